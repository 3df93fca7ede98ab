// The engine against hostile, malformed and out-of-order input: every defect gets its one
// error reply, and the link keeps answering afterwards.

#include "YTestSupport.h"

#include "config/JsonSchema.h"
#include "ground/Timing.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

namespace ytest
{
namespace
{
using yserver::Request;
using yserver::YProtocolClient;

// Sends good and bad texts through the engine and checks the reply to each. A text can fail as
// JSON, as a message, on the context rule, in its payload or in the method call, and the code and
// type of the error tell these apart. EngineTest registers small methods that succeed or fail in
// known ways, and InboundCases pairs texts with the errors they must get. After a bad text, a good
// request on the same connection shows that the link survived. The later tests cover a client
// without a handler table, the send and close path, and the form of server messages.
JsonSchema SumSchema()
{
  return JsonSchema(std::map<std::string, JsonSchema>{{"a", JsonSchema(Json::intValue, "first term")},
                                                      {"b", JsonSchema(Json::intValue, "second term", Json::Value(2),
                                                                       /*required=*/false)}},
                    "two numbers", /*required=*/true);
}

// Lets the schema itself refuse the data and returns its words, so the expected reply does not
// repeat the schema's wording. If the data were accepted, the fallback sentence would end up in
// the expected text and show in the failure.
std::string SchemaErrorText(const JsonSchema& schema, const Json::Value& data)
{
  try {
    schema.GenerateConfig(data, ESchemaScopeType::Uncommented);
  } catch (const SchemaError& e) {
    return e.what();
  }
  return "(schema accepted the data)";
}

class EngineTest : public ProtocolFixture
{
 protected:
  void SetUp() override
  {
    ProtocolFixture::SetUp();
    // Has to follow the base SetUp, which provides the transport and the client. Without a
    // connection the client would drop its replies, and the exchanges would have nothing to check.
    transport->OpenAndAdopt(*client);
  }

  // The failing methods end in different ways: a RequestError with its own context, a standard
  // exception, an exception from the JSON library and a parameter that is not there. The engine
  // must turn each into one error reply. Their default-built schema lets through whatever data the
  // tests send.
  void RegisterMethods(yserver::YRequestHandler& table) override
  {
    table.RegisterMethod(
      "echo", [](YProtocolClient&, const Request& request) { return request.RawPayload(); }, JsonSchema());
    // The body reads both parameters without checks because the schema runs first: it refuses an
    // "a" that is not an integer and fills in 2 for a missing "b".
    table.RegisterMethod(
      "sum",
      [](YProtocolClient&, const Request& request) {
        return Json::Value(request.GetParam("a").asInt() + request.GetParam("b").asInt());
      },
      SumSchema());
    // The return type is spelled out because the body only throws; it would otherwise be deduced
    // as void, which does not fit a method that returns a Json::Value.
    table.RegisterMethod(
      "fail-request",
      [](YProtocolClient&, const Request& request) -> Json::Value {
        throw yserver::RequestError(request, "bad thing", Json::Value("the context"));
      },
      JsonSchema());
    table.RegisterMethod(
      "fail-runtime", [](YProtocolClient&, const Request&) -> Json::Value { throw std::runtime_error("boom"); },
      JsonSchema());
    table.RegisterMethod(
      "fail-json",
      [](YProtocolClient&, const Request& request) {
        return Json::Value(request.RawPayload()["word"].asInt());  // a string: the library throws
      },
      JsonSchema());
    table.RegisterMethod(
      "get-missing", [](YProtocolClient&, const Request& request) { return request.GetParam("nope"); }, JsonSchema());
  }

  // Checks one error message and returns its payload.
  static void ExpectError(const Json::Value& message, uint32_t code, const std::string& type, const std::string& text,
                          uint64_t contextID)
  {
    EXPECT_EQ(message["type"].asString(), "error");
    EXPECT_EQ(message["contextID"].asUInt64(), contextID);
    // The time of sending varies from run to run, so just its type is checked.
    EXPECT_TRUE(message["sentTS"].isUInt64());
    EXPECT_EQ(message.size(), 4u);  // type, payload, contextID, sentTS
    const Json::Value& error = message["payload"];
    EXPECT_EQ(error["code"].asUInt(), code);
    EXPECT_EQ(error["type"].asString(), type);
    EXPECT_EQ(error["message"].asString(), text);
    // The member has to be there even when its value is null. Tests that care about the value
    // compare it themselves.
    EXPECT_TRUE(error.isMember("context"));
  }

  // The link still answers a good request after whatever came before.
  void ExpectLinkUsable()
  {
    // 99 is odd, so the context rule lets it through wherever the server's counter stands.
    const Json::Value reply = ExchangeOne(RequestText("echo", Json::Value("still here"), 99));
    EXPECT_EQ(reply["type"].asString(), "response");
    EXPECT_EQ(reply["contextID"].asUInt64(), 99u);
    EXPECT_EQ(reply["payload"].asString(), "still here");
  }
};

// One row of the table: a text to send and the code, type, message and contextID its single error
// reply must carry.
struct InboundCase
{
  // Given to SCOPED_TRACE, so a failure inside the loop names its row.
  std::string name;
  std::string text;
  uint32_t code;
  std::string type;
  std::string message;
  uint64_t contextID;
  // Leaving it empty skips the comparison, whereas a default Json::Value demands a context of
  // null. The two are not interchangeable.
  std::optional<Json::Value> context;  // checked when given
};

// Rows with two defects pin down the order of the checks, since just the first defect is reported.
// They show that type is checked before sentTS, sentTS before contextID, and the number of members
// before a sentTS of 0. Reordering those checks in the engine changes which error a peer sees and
// breaks these rows.
std::vector<InboundCase> InboundCases()
{
  // Six members are one more than a message can have, with four needed and one optional. The value
  // is used twice: as the text that is sent and as the context expected back.
  const Json::Value sixMembersSentZero =
    ParseJson(R"({"type":"Request","sentTS":0,"contextID":1,"payload":{"request":"echo"},"a":1,"b":2})");
  // The schema wants an integer for "a", so the string is refused. The request and the expected
  // error text are both built from this value, which keeps them in step.
  const Json::Value sumData = ParseJson(R"({"a":"x"})");
  const std::string junk =
    "There is junk data in the message! (needed: 'type', 'sentTS', 'contextID', 'payload'; "
    "optional: 'executionTime')";
  // A text refused as a message is answered under contextID 0, even if it holds a usable contextID
  // of 1. Once the message itself is accepted, later errors carry its own contextID, which is why
  // the rows for payloads and methods use distinct odd numbers.
  return {
    // Not a message at all: contextID 0.
    {"array", "[1,2]", 507, "msg-parse", "Message must be an object!", 0, ParseJson("[1,2]")},
    {"no type", R"({"sentTS":5,"contextID":1})", 507, "msg-parse", "Message has no 'type' that is string!", 0,
     std::nullopt},
    {"type not string", R"({"type":1,"sentTS":5,"contextID":1})", 507, "msg-parse",
     "Message has no 'type' that is string!", 0, std::nullopt},
    {"type unknown", R"({"type":"Req","sentTS":5,"contextID":1})", 507, "msg-parse", "Message has unknown type 'Req'",
     0, std::nullopt},
    {"type checked before sentTS", R"({"type":"Req","contextID":1})", 507, "msg-parse",
     "Message has unknown type 'Req'", 0, std::nullopt},
    {"no sentTS", R"({"type":"Request","contextID":1})", 507, "msg-parse", "Message has no 'sentTS' that is uint64!", 0,
     std::nullopt},
    {"negative sentTS", R"({"type":"Request","sentTS":-5,"contextID":1})", 507, "msg-parse",
     "Message has no 'sentTS' that is uint64!", 0, std::nullopt},
    {"string sentTS", R"({"type":"Request","sentTS":"5","contextID":1})", 507, "msg-parse",
     "Message has no 'sentTS' that is uint64!", 0, std::nullopt},
    {"sentTS checked before contextID", R"({"type":"Request","sentTS":"5"})", 507, "msg-parse",
     "Message has no 'sentTS' that is uint64!", 0, std::nullopt},
    {"no contextID", R"({"type":"Request","sentTS":5})", 507, "msg-parse", "Message has no 'contextID' that is uint64!",
     0, std::nullopt},
    {"negative contextID", R"({"type":"Request","sentTS":5,"contextID":-1})", 507, "msg-parse",
     "Message has no 'contextID' that is uint64!", 0, std::nullopt},
    {"six members", R"({"type":"Request","sentTS":5,"contextID":1,"payload":null,"a":1,"b":2})", 507, "msg-parse", junk,
     0, std::nullopt},
    {"six members and sentTS 0: junk first", Compact(sixMembersSentZero), 507, "msg-parse", junk, 0,
     sixMembersSentZero},
    {"sentTS 0 last", R"({"type":"Request","sentTS":0,"contextID":1})", 507, "msg-parse",
     "The sent timestamp must be greater than 0!", 0, std::nullopt},
    {"executionTime not a number", R"({"type":"Request","sentTS":5,"contextID":1,"executionTime":"soon"})", 507,
     "msg-parse", "Message has no 'executionTime' that is uint64!", 0, std::nullopt},
    // Context rule: even and above the counter (0 right after connecting).
    {"even contextID never sent", RequestText("echo", Json::Value(), 4), 508, "invalid-context",
     "The server never sent this message... Are you ok?", 4, ParseJson(RequestText("echo", Json::Value(), 4))},
    // Request payloads, answered under the message's contextID.
    {"request without payload", R"({"type":"Request","sentTS":5,"contextID":1})", 502, "request-parse",
     "Request has no body!", 1, Json::Value()},
    {"request payload not object", R"({"type":"Request","sentTS":5,"contextID":3,"payload":[1]})", 502, "request-parse",
     "Request has no 'request' that is a string!", 3, ParseJson("[1]")},
    {"request name not string", R"({"type":"Request","sentTS":5,"contextID":3,"payload":{"request":5}})", 502,
     "request-parse", "Request has no 'request' that is a string!", 3, std::nullopt},
    {"request junk", R"({"type":"Request","sentTS":5,"contextID":3,"payload":{"request":"echo","data":1,"x":2}})", 502,
     "request-parse", "There is junk data in the request object! (needed: 'request', 'data')", 3, std::nullopt},
    // Response payloads.
    {"response without payload", R"({"type":"Response","sentTS":5,"contextID":5})", 502, "response-parse",
     "Response has no body!", 5, std::nullopt},
    {"response without question", R"({"type":"Response","sentTS":5,"contextID":5,"payload":{"answer":1}})", 502,
     "response-parse", "Response has no 'question' field to identify the question it is responding to!", 5,
     std::nullopt},
    {"response without answer", R"({"type":"Response","sentTS":5,"contextID":5,"payload":{"question":3}})", 502,
     "response-parse", "Response has no 'answer' field!", 5, ParseJson(R"({"question":3})")},
    {"response junk", R"({"type":"Response","sentTS":5,"contextID":5,"payload":{"question":3,"answer":1,"x":0}})", 502,
     "response-parse", "There is junk data in the request object! (needed: 'question', 'answer')", 5, std::nullopt},
    {"well-formed response", R"({"type":"response","sentTS":5,"contextID":5,"payload":{"question":3,"answer":null}})",
     505, "request-execute", "No question was asked!", 5, ParseJson(R"({"question":3,"answer":null})")},
    // Methods.
    {"unknown method", RequestText("nosuch", Json::Value(1), 7), 505, "request-execute", "nosuch: No such method!", 7,
     ParseJson(R"({"request":"nosuch","data":1})")},
    {"method names are case-sensitive", RequestText("ECHO", Json::Value(), 7), 505, "request-execute",
     "ECHO: No such method!", 7, std::nullopt},
    {"data breaks the schema", RequestText("sum", sumData, 9), 505, "request-execute",
     "sum: Invalid method call payload: " + SchemaErrorText(SumSchema(), sumData), 9,
     ParseJson(R"({"request":"sum","data":{"a":"x"}})")},
    {"missing parameter", RequestText("get-missing", Json::Value(), 11), 505, "request-execute",
     "get-missing: Could not find parameter 'nope'", 11, std::nullopt},
    {"method throws RequestError", RequestText("fail-request", Json::Value(), 13), 505, "request-execute",
     "fail-request: bad thing", 13, Json::Value("the context")},
    {"method throws runtime_error", RequestText("fail-runtime", Json::Value(5), 15), 505, "request-execute",
     "fail-runtime (uncaught): boom", 15, Json::Value(5)},
  };
}

TEST_F(EngineTest, EveryDefectGetsItsOneErrorAndTheLinkStaysUsable)
{
  // The rows share one connection. Replies go out under the request's contextID and do not advance
  // the server's counter, so 4 is still an ID that was never sent when its row comes up.
  for (const InboundCase& c : InboundCases()) {
    SCOPED_TRACE(c.name);
    const Json::Value reply = ExchangeOne(c.text);
    ExpectError(reply, c.code, c.type, c.message, c.contextID);
    if (c.context) {
      EXPECT_EQ(reply["payload"]["context"], *c.context);
    }
    ExpectLinkUsable();
    // None of these errors may cost the peer its connection.
    EXPECT_TRUE(client->Connected());
  }
}

TEST_F(EngineTest, JsonExceptionInMethodIs507WithTheData)
{
  const Json::Value data = ParseJson(R"({"word":"seven"})");
  const Json::Value reply = ExchangeOne(RequestText("fail-json", data, 17));
  std::string libraryText;
  try {
    (void)data["word"].asInt();
  } catch (const Json::Exception& e) {
    // Repeats the failing conversion to get the library's own wording, so the test does not depend
    // on how the library phrases it.
    libraryText = e.what();
  }
  // If the conversion did not throw, the expected text below would be a bare prefix, and the
  // comparison would mislead.
  ASSERT_FALSE(libraryText.empty());
  // Differs from the runtime_error case in three ways: the code is 507 instead of 505, the text
  // has no "(uncaught)" mark, and the type stays request-execute although 507 is otherwise used
  // here for parse errors.
  ExpectError(reply, 507, "request-execute", "fail-json: " + libraryText, 17);
  EXPECT_EQ(reply["payload"]["context"], data);
  ExpectLinkUsable();
}

TEST_F(EngineTest, TextThatIsNotJsonIs507JsonParseWithTheTextAsContext)
{
  const Json::Value reply = ExchangeOne("hello");
  EXPECT_EQ(reply["payload"]["code"].asUInt(), 507u);
  EXPECT_EQ(reply["payload"]["type"].asString(), "json-parse");
  // No contextID could be read from the text, so the reply falls back to 0.
  EXPECT_EQ(reply["contextID"].asUInt64(), 0u);
  EXPECT_EQ(reply["payload"]["context"], Json::Value("hello"));
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test. The rest of the library's message is left open.
  EXPECT_EQ(reply["payload"]["message"].asString().rfind("* Line 1, Column 1", 0), 0u);
  ExpectLinkUsable();
}

TEST_F(EngineTest, DeepNestingIsAParseErrorNotACrash)
{
  // Each bracket opens another level, so a reader that recurses without a limit would go 5000
  // levels deep on the stack. The text has to come back as an ordinary parse error.
  const Json::Value reply = ExchangeOne(std::string(5000, '['));
  EXPECT_EQ(reply["payload"]["code"].asUInt(), 507u);
  EXPECT_EQ(reply["payload"]["type"].asString(), "json-parse");
  EXPECT_EQ(reply["contextID"].asUInt64(), 0u);
  ExpectLinkUsable();
}

TEST_F(EngineTest, BinaryJunkIsAnsweredWithItsTextAsContext)
{
  // The length is needed because the third byte is zero: built from the literal alone, the string
  // would end after two bytes.
  const std::string junk("\xff\xfe\x00{\x80\"", 6);
  const Json::Value reply = ExchangeOne(junk);
  EXPECT_EQ(reply["payload"]["code"].asUInt(), 507u);
  EXPECT_EQ(reply["payload"]["type"].asString(), "json-parse");
  // How the invalid bytes are represented in the reply is left open; the context just has to be a
  // string.
  EXPECT_TRUE(reply["payload"]["context"].isString());
  ExpectLinkUsable();

  // Invalid UTF-8 inside a well-formed message comes back in its error's context too.
  const Json::Value wrongType = ExchangeOne("{\"type\":\"\xc3\x28\",\"sentTS\":5,\"contextID\":1}");
  EXPECT_EQ(wrongType["payload"]["code"].asUInt(), 507u);
  // The byte c3 begins a two-byte sequence that 28 cannot continue. The JSON reader lets it
  // through, so the text fails one step later, as a message of unknown type.
  EXPECT_EQ(wrongType["payload"]["type"].asString(), "msg-parse");
  ExpectLinkUsable();
}

TEST_F(EngineTest, CommentsAreAllowedAroundAMessage)
{
  // The newline ends the leading comment; without it the whole message would be part of the
  // comment.
  const Json::Value reply = ExchangeOne(
    "// leading\n{\"type\":\"Request\",/* inner */\"sentTS\":5,\"contextID\":21,"
    "\"payload\":{\"request\":\"echo\",\"data\":3}}");
  EXPECT_EQ(reply["type"].asString(), "response");
  EXPECT_EQ(reply["payload"].asInt(), 3);
}

TEST_F(EngineTest, ResultComesBackAsOneCompactResponseWithTheRequestsContext)
{
  client->ProcessClientMessage(RequestText("sum", ParseJson(R"({"a":40})"), 23));
  const std::vector<InMemoryTransport::Sent> sent = transport->TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  // An indenting writer would put line breaks or tabs between the members; the wire form has
  // neither.
  EXPECT_EQ(sent[0].text.find_first_of("\n\t"), std::string::npos);
  const Json::Value reply = ParseJson(sent[0].text);
  EXPECT_EQ(reply["type"].asString(), "response");
  EXPECT_EQ(reply["contextID"].asUInt64(), 23u);
  EXPECT_EQ(reply["payload"].asInt(), 42);  // b came from the schema's default
  const uint64_t now = ytime::GetSystemTimeMsec();
  // sentTS comes from the system clock and not from the fake one, so it is checked against a
  // range. The current time is read after the reply was made, so it cannot be the smaller of the
  // two.
  EXPECT_LE(reply["sentTS"].asUInt64(), now);
  EXPECT_GT(reply["sentTS"].asUInt64(), now - 60000);
}

TEST_F(EngineTest, RequestTypeMatchesInAnyLetterCase)
{
  // Message types ignore letter case, unlike method names, for which "ECHO" is unknown.
  for (const char* type : {"request", "REQUEST", "rEqUeSt"}) {
    SCOPED_TRACE(type);
    const Json::Value reply = ExchangeOne(std::string(R"({"type":")") + type +
                                          R"(","sentTS":5,"contextID":1,"payload":{"request":"echo","data":1}})");
    EXPECT_EQ(reply["type"].asString(), "response");
  }
}

TEST_F(EngineTest, ContextRuleLetsOddIdsZeroAndUsedEvenIdsPass)
{
  // Two server messages: the counter stands at 4 (IDs 0 and 2 went out).
  client->TriggerEvent("one", Json::Value());
  client->TriggerEvent("two", Json::Value());
  // Throws away the two events, so that the exchanges below see just their own replies.
  transport->TakeSent();
  ASSERT_EQ(client->ServerContext(/*next=*/false), 4u);

  // 4 passes although it has not been sent yet, because an even ID is refused only when it is
  // above the counter, and the counter stands at 4. Odd IDs pass whatever their size, as 1001
  // shows.
  for (uint64_t id : {0u, 1u, 2u, 3u, 4u, 5u, 7u, 1001u}) {
    SCOPED_TRACE(id);
    const Json::Value reply = ExchangeOne(RequestText("echo", Json::Value(), id));
    EXPECT_EQ(reply["type"].asString(), "response");
    EXPECT_EQ(reply["contextID"].asUInt64(), id);
  }
  // These are even and greater than 4. The eight replies above have not moved the counter, or 6
  // would pass by now.
  for (uint64_t id : {6u, 8u, 1000u}) {
    SCOPED_TRACE(id);
    ExpectError(ExchangeOne(RequestText("echo", Json::Value(), id)), 508, "invalid-context",
                "The server never sent this message... Are you ok?", id);
  }
}

TEST_F(EngineTest, LastMessageTimeIsTheSentTSOfMessagesThatPassTheContextRule)
{
  Exchange(RequestText("echo", Json::Value(), 1, /*sentTS=*/1234));
  EXPECT_EQ(client->LastMessageFromClient(), 1234u);
  Exchange(RequestText("echo", Json::Value(), 8, /*sentTS=*/5555));  // refused: even, unsent
  EXPECT_EQ(client->LastMessageFromClient(), 1234u);
  Exchange(RequestText("nosuch", Json::Value(), 3, /*sentTS=*/777));  // passes the rule, then fails
  // The value goes down from 1234 to 777: the latest message that passed counts, not the highest
  // time.
  EXPECT_EQ(client->LastMessageFromClient(), 777u);
}

TEST_F(EngineTest, ErrorsAreLoggedAsWarnings)
{
  Exchange(RequestText("nosuch", Json::Value(), 7));
  // The log line is built from the same code, type and message as the reply.
  EXPECT_TRUE(logLines.Has(logs::EVerbosity::Warning, "Error 505(request-execute): nosuch: No such method!"));
}

TEST_F(EngineTest, MessageAgeIsNotCheckedWhenTheMaximumIsZero)
{
  ASSERT_EQ(transport->MaxMessageAgeMs(), 0u);
  // One time is as old as can be, as 0 is refused earlier, and the other is a day ahead (86400000
  // ms). Both would fail if a maximum were set.
  for (uint64_t sentTS : {uint64_t(1), ytime::GetSystemTimeMsec() + 86400000}) {
    const Json::Value reply = ExchangeOne(RequestText("echo", Json::Value(1), 1, sentTS));
    EXPECT_EQ(reply["type"].asString(), "response");
  }
}

TEST_F(EngineTest, MessageAgeCheckRefusesOldAndFutureMessages)
{
  transport->SetMaxMessageAgeMs(1000);
  // A sentTS of 1 passes the check for 0 but is far more than 1000 ms in the past. The error is
  // answered under the request's own contextID.
  ExpectError(ExchangeOne(RequestText("echo", Json::Value(), 3, /*sentTS=*/1)), 506, "time",
              "Message is too old! (max 1000ms)", 3);

  const uint64_t future = ytime::GetSystemTimeMsec() + 3600000;
  const Json::Value reply = ExchangeOne(RequestText("echo", Json::Value(), 5, future));
  EXPECT_EQ(reply["payload"]["code"].asUInt(), 506u);
  EXPECT_EQ(reply["contextID"].asUInt64(), 5u);
  const std::string prefix = "Time out of sync with server: sent at " + std::to_string(future) + " but received at " +
                             std::to_string(FakeClock()) + " (delta of -";
  // The expected prefix stops at the minus sign because the size of the delta depends on the
  // instant of receipt.
  EXPECT_EQ(reply["payload"]["message"].asString().rfind(prefix, 0), 0u) << reply["payload"]["message"].asString();

  // Within the limits, in either direction.
  const uint64_t now = ytime::GetSystemTimeMsec();
  // Time goes on while the test runs. An offset of 100 ms leaves 900 ms of the limit for delays
  // before the engine looks at the message.
  EXPECT_EQ(ExchangeOne(RequestText("echo", Json::Value(), 7, now - 100))["type"].asString(), "response");
  EXPECT_EQ(ExchangeOne(RequestText("echo", Json::Value(), 7, now + 100))["type"].asString(), "response");
}

// Swaps the fixture's client for one built with a null handler table, and makes it the transport's
// default client too.
class NoHandlerTableTest : public ProtocolFixture
{
 protected:
  void SetUp() override
  {
    ProtocolFixture::SetUp();
    transport->SetClient(nullptr);
    bare = std::make_shared<YProtocolClient>(transport.get(), nullptr);
    // Without a self reference the close at the end of the connection would be logged as an error
    // and would not reach the close delegate.
    bare->SetSelfReference(bare);
    transport->SetClient(bare.get());
    transport->OpenAndAdopt(*bare);
  }
  void TearDown() override
  {
    // The transport holds a raw pointer to this client and delivers closes from its own thread, so
    // it has to go before the client does.
    transport.reset();
    bare.reset();
    ProtocolFixture::TearDown();
  }
  std::shared_ptr<YProtocolClient> bare;
};

TEST_F(NoHandlerTableTest, RequestIsAnswered502RequestSetup)
{
  bare->ProcessClientMessage(RequestText("echo", Json::Value(), 3));
  const std::vector<Json::Value> sent = transport->TakeSentMessages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["contextID"].asUInt64(), 3u);
  // The code is the same as for a malformed request; the type request-setup is what tells a peer
  // that the fault is not in its message.
  EXPECT_EQ(sent[0]["payload"]["code"].asUInt(), 502u);
  EXPECT_EQ(sent[0]["payload"]["type"].asString(), "request-setup");
  EXPECT_EQ(sent[0]["payload"]["message"].asString(), "There is no request handler for this client");
  EXPECT_TRUE(sent[0]["payload"]["context"].isNull());
}

// Adopts no connection in advance, unlike EngineTest, because some of these tests work with
// handles that no client has adopted.
class SendPathTest : public ProtocolFixture
{
};

TEST_F(SendPathTest, SendErrorValue15ClosesWith1006AndOtherErrorsAreOnlyLogged)
{
  // Keeps the transport's thread from delivering a close, so the test sees just what the engine
  // asks for.
  transport->SetCloseOnDisconnect(false);
  transport->OpenAndAdopt(*client);

  transport->SetSendError(std::error_code(5, std::generic_category()));
  client->TriggerEvent("x", Json::Value());
  EXPECT_TRUE(transport->Closings().empty());
  // The log names the kind of message, 'Event', and not the event's own name "x".
  EXPECT_EQ(logLines.Count("Error sending message 'Event': " + std::error_code(5, std::generic_category()).message()),
            1u);

  // Only the value counts, not the category.
  transport->SetSendError(std::error_code(15, std::system_category()));
  client->TriggerEvent("y", Json::Value());
  const auto closings = transport->Closings();
  // One request to close in all: the error with value 5 caused none, the one with value 15 did.
  ASSERT_EQ(closings.size(), 1u);
  EXPECT_EQ(closings[0].code, 1006);
  EXPECT_EQ(closings[0].reason, "Bad connection");
}

TEST_F(SendPathTest, DisconnectFlagClosesWith1008AfterSending)
{
  transport->SetCloseOnDisconnect(false);
  transport->OpenAndAdopt(*client);
  client->SendMessage(7, yserver::EServerMessageType::Error, Json::Value("bye"), /*disconnect=*/true);
  // The message has to go out before the disconnect begins, since a client that is Disconnecting
  // drops what it is given to send.
  EXPECT_EQ(transport->TakeSent().size(), 1u);
  const auto closings = transport->Closings();
  ASSERT_EQ(closings.size(), 1u);
  EXPECT_EQ(closings[0].code, 1008);
  EXPECT_EQ(closings[0].reason, "Server rule violation");
}

TEST_F(SendPathTest, SendToAConnectionThatIsGoneIsDroppedSilently)
{
  auto gone = transport->Open();
  std::weak_ptr<void> handle = gone;
  transport->Vanish(gone);
  gone.reset();
  // Calls the transport directly, past the client's own check for a connection, so it is the
  // engine that has to notice the expired handle.
  transport->SendMessage(handle, 1, yserver::EServerMessageType::Response, Json::Value(1), false);
  EXPECT_TRUE(transport->TakeSent().empty());
  EXPECT_TRUE(transport->Closings().empty());
}

TEST_F(SendPathTest, CloseAllConnectionsClosesEachWith1001AndTheyLeaveThroughOnClose)
{
  transport->OpenAndAdopt(*client);
  ASSERT_EQ(transport->Connections().size(), 1u);
  transport->CloseAllConnections();
  // The close arrives on the transport's thread, so the connection set and the client's state are
  // settled only after this wait.
  ASSERT_TRUE(transport->WaitForDeliveredCloses(1));
  const auto closings = transport->Closings();
  ASSERT_EQ(closings.size(), 1u);
  EXPECT_EQ(closings[0].code, 1001);
  EXPECT_EQ(closings[0].reason, "Shutting down!");
  EXPECT_TRUE(transport->Connections().empty());
  EXPECT_EQ(client->ConnectionState(), YProtocolClient::StateClosed);

  transport->CloseAllConnections();  // an empty set does nothing
  EXPECT_EQ(transport->Closings().size(), 1u);
}

TEST_F(SendPathTest, ConnectionSetKeepsAHandleOnceAndFindsItAfterItsConnectionIsGone)
{
  auto connection = transport->Open();
  std::weak_ptr<void> handle = connection;
  transport->AddRemoveConnection(handle, true);
  transport->AddRemoveConnection(handle, true);
  EXPECT_EQ(transport->Connections().size(), 1u);
  transport->Vanish(connection);
  connection.reset();
  // The handle has expired by now and can no longer be locked. The set therefore has to identify
  // handles by ownership, which outlives the object, and not by the pointer they lead to;
  // otherwise the entry could not be removed.
  transport->AddRemoveConnection(handle, false);
  EXPECT_TRUE(transport->Connections().empty());
}

TEST(ServerMessageForm, TypeIsTheLowerCaseNameAndMembersAreExactlyFour)
{
  using yserver::EServerMessageType;
  const struct
  {
    EServerMessageType type;
    const char* wire;
  } cases[] = {{EServerMessageType::Init, "init"},         {EServerMessageType::Error, "error"},
               {EServerMessageType::Event, "event"},       {EServerMessageType::Response, "response"},
               {EServerMessageType::Question, "question"}, {EServerMessageType::Cookie, "cookie"}};
  for (const auto& c : cases) {
    // formMessage is called without a transport or a client: the contextID is passed in, so no
    // counter is involved.
    const Json::Value message = yserver::YProtocol::formMessage(c.type, 6, Json::Value("p"));
    EXPECT_EQ(message["type"].asString(), c.wire);
    EXPECT_EQ(message["contextID"].asUInt64(), 6u);
    EXPECT_EQ(message["payload"].asString(), "p");
    EXPECT_TRUE(message["sentTS"].isUInt64());
    EXPECT_EQ(message.size(), 4u);
  }
}

TEST(ServerMessageForm, ErrorObject)
{
  const Json::Value error = yserver::YProtocol::make_error_object(yserver::YErrorInvalidContext, "invalid-context",
                                                                  "text", ParseJson(R"({"a":1})"));
  // Compared as text because the parsed 508 is a signed integer and the built code an unsigned
  // one, and JsonCpp values of different types are unequal even when the numbers match.
  EXPECT_EQ(Compact(error),
            Compact(ParseJson(R"({"code":508,"type":"invalid-context","message":"text","context":{"a":1}})")));
  // The comparison of texts cannot see whether the code is unsigned, so that is checked
  // separately.
  EXPECT_TRUE(error["code"].isUInt());
  // This variant takes the context as plain text and stores it as a JSON string.
  EXPECT_EQ(yserver::YProtocol::make_error_object_str(yserver::YErrorTime, "time", "m", "c")["context"],
            Json::Value("c"));
}
}  // namespace
}  // namespace ytest
