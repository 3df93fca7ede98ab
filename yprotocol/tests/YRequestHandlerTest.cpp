// Request-handler tables: lookup rules, deferred methods and client-typed tables.

#include "YTestSupport.h"

#include "config/JsonSchema.h"

#include <gtest/gtest.h>

namespace ytest
{
namespace
{
using yserver::Request;
using yserver::YProtocolClient;
using yserver::YRequestHandler;

// Builds a request with null data, context ID 1 and no source client, which is enough for a table
// lookup by name.
Request MakeRequest(const std::string& method)
{
  return Request(yserver::ClientMessage(ParseJson(RequestText(method, Json::Value(), 1))), {});
}

TEST(RequestHandlerTable, FirstRegistrationWinsAndNamesAreCaseSensitive)
{
  YRequestHandler table;
  table.RegisterMethod(
    "ws", [](YProtocolClient&, const Request&) { return Json::Value("first"); }, JsonSchema());
  table.RegisterMethod(
    "ws", [](YProtocolClient&, const Request&) { return Json::Value("second"); }, JsonSchema());
  // Deferred and ordinary methods share one set of names. This registration is dropped as well, so
  // the entry below must not be marked as deferred.
  table.RegisterDeferredMethod(
    "ws", [](YProtocolClient&, const Request&) {}, JsonSchema());

  InMemoryTransport transport;
  // The client gets no table of its own, as the test queries the table directly. The transport is
  // declared first so that it is destroyed after the client that points to it.
  YProtocolClient client(&transport, nullptr);
  const YRequestHandler::MethodInfo& entry = table.GetRequestHandlerFor(MakeRequest("ws"), client);
  ASSERT_TRUE(entry.function);
  EXPECT_FALSE(entry.deferred);
  EXPECT_EQ(entry.function(client, MakeRequest("ws")).asString(), "first");

  const YRequestHandler::MethodInfo& missing = table.GetRequestHandlerFor(MakeRequest("WS"), client);
  // Compares addresses: an unknown name yields the one shared empty entry, not null and not a new
  // object. Callers can therefore use the reference and test its function.
  EXPECT_EQ(&missing, &YRequestHandler::EmptyMethod());
  EXPECT_FALSE(missing.function);
  EXPECT_FALSE(missing.deferred);
  EXPECT_EQ(table.Methods().size(), 1u);
}

TEST(RequestHandlerTable, DeferredWrapperReturnsNullWhateverTheFunctionDoes)
{
  YRequestHandler table;
  int calls = 0;
  table.RegisterDeferredMethod(
    "later", [&](YProtocolClient&, const Request&) { ++calls; }, JsonSchema());
  InMemoryTransport transport;
  YProtocolClient client(&transport, nullptr);
  const auto& entry = table.GetRequestHandlerFor(MakeRequest("later"), client);
  EXPECT_TRUE(entry.deferred);
  // The stored function has the same signature as an ordinary method, so the wrapper must return
  // something. The null is only a placeholder; the deferred mark tells the caller not to send it
  // as the answer.
  EXPECT_TRUE(entry.function(client, MakeRequest("later")).isNull());
  EXPECT_EQ(calls, 1);
}

TEST(RequestHandlerTable, EntryKeepsTheMethodsSchema)
{
  YRequestHandler table;
  const JsonSchema schema(std::map<std::string, JsonSchema>{{"n", JsonSchema(Json::uintValue, "n")}}, "numbers",
                          /*required=*/true);
  table.RegisterMethod(
    "count", [](YProtocolClient&, const Request&) { return Json::Value(); }, schema);
  EXPECT_TRUE(table.Methods().at("count").GetSchema() == schema);
}

class DeferredMethodTest : public ProtocolFixture
{
 protected:
  // The deferred method only stores a copy of the request, so it can be answered after the handler
  // has returned. The two other names are registered with empty functions, to show that a table
  // entry alone does not make a method callable.
  void RegisterMethods(YRequestHandler& table) override
  {
    table.RegisterDeferredMethod(
      "later", [this](YProtocolClient&, const Request& request) { pending.push_back(request); }, JsonSchema());
    table.RegisterMethod("empty", YRequestHandler::MethodFunction(), JsonSchema());
    table.RegisterDeferredMethod("empty-deferred", YRequestHandler::DeferredMethodFunction(), JsonSchema());
  }
  std::vector<Request> pending;
};

TEST_F(DeferredMethodTest, SendsNothingUntilItAnswers)
{
  transport->OpenAndAdopt(*client);
  EXPECT_TRUE(Exchange(RequestText("later", Json::Value(8), 31)).empty());
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].RawParameters(), Json::Value(8));
  // A request that arrives through a client refers back to it, unlike those built by hand. The
  // reference is weak, so a stored request does not keep its client alive.
  EXPECT_EQ(pending[0].GetSource().lock(), client);

  // The answer comes later, from another thread, without the client's lock.
  std::thread([&] { client->Reply(pending[0], Json::Value("result")); }).join();
  // The thread has been joined, so the reply is already recorded. Its context ID 31 comes from the
  // stored request, which is how the client matches a late answer.
  const std::vector<Json::Value> sent = transport->TakeSentMessages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["type"].asString(), "response");
  EXPECT_EQ(sent[0]["contextID"].asUInt64(), 31u);
  EXPECT_EQ(sent[0]["payload"].asString(), "result");
}

TEST_F(DeferredMethodTest, EmptyFunctionsAreAnsweredLikeMissingNames)
{
  transport->OpenAndAdopt(*client);
  for (const char* method : {"empty", "empty-deferred"}) {
    const Json::Value reply = ExchangeOne(RequestText(method, Json::Value(), 3));
    EXPECT_EQ(reply["payload"]["message"].asString(), std::string(method) + ": No such method!");
    EXPECT_EQ(reply["payload"]["code"].asUInt(), 505u);
  }
}

// A client type of its own, as the node's is.
class SpecialClient : public YProtocolClient
{
 public:
  using YProtocolClient::YProtocolClient;
  // Changed only by the methods of the test below, which shows that they ran on this very object.
  int served = 0;
};

TEST(DedicatedRequestHandler, MethodsReceiveTheClientAsItsOwnType)
{
  auto table = std::make_shared<yserver::YDedicatedRequestHandler<SpecialClient>>();
  // The lambdas take SpecialClient directly; the table converts the client before it calls them.
  table->RegisterMethod(
    "count", [](SpecialClient& c, const Request&) { return Json::Value(++c.served); }, JsonSchema());
  table->RegisterDeferredMethod(
    "later", [](SpecialClient& c, const Request&) { c.served += 10; }, JsonSchema());

  auto transport = std::make_unique<InMemoryTransport>();
  auto client = std::make_shared<SpecialClient>(transport.get(), table);
  client->SetSelfReference(client);
  transport->OpenAndAdopt(*client);

  client->ProcessClientMessage(RequestText("count", Json::Value(), 1));
  client->ProcessClientMessage(RequestText("later", Json::Value(), 3));
  const std::vector<Json::Value> sent = transport->TakeSentMessages();
  // Two calls but one message, because the deferred method sends nothing by itself. The counter
  // shows that both ran: 1 from "count" and 10 from "later" give 11.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["payload"].asInt(), 1);
  EXPECT_EQ(client->served, 11);

  // Handed to a client of another type, the method fails cleanly instead of misbehaving.
  auto plain = std::make_shared<YProtocolClient>(transport.get(), table);
  plain->SetSelfReference(plain);
  transport->OpenAndAdopt(*plain);
  plain->ProcessClientMessage(RequestText("count", Json::Value(), 5));
  const std::vector<Json::Value> refused = transport->TakeSentMessages();
  ASSERT_EQ(refused.size(), 1u);
  // The method is found, but the plain client cannot be converted to SpecialClient. The failure is
  // reported as an error reply that names the method, and the exception does not leave
  // ProcessClientMessage.
  EXPECT_EQ(refused[0]["payload"]["code"].asUInt(), 505u);
  EXPECT_EQ(refused[0]["payload"]["message"].asString().rfind("count (uncaught): ", 0), 0u);

  transport.reset();  // delivers the last closes while both clients live
}
}  // namespace
}  // namespace ytest
