// The message readers and the parsed message classes, without an engine.

#include "YTestSupport.h"

#include "config/JsonSchema.h"
#include "yprotocol/YProtocolTypes.h"

#include <gtest/gtest.h>

namespace ytest
{
namespace
{
using yserver::BaseMessageParseError;
using yserver::ClientMessage;
using yserver::EClientMessageType;
using yserver::MessageParseError;
using yserver::Request;
using yserver::Response;

// Runs the callable and turns its outcome into text that can be compared: the message of a
// BaseMessageParseError, or an empty string when it returns normally. Exceptions of other types
// are not caught here, so they reach the test runner and fail the test.
template <typename Read>
std::string FailureOf(Read read)
{
  try {
    read();
  } catch (const BaseMessageParseError& e) {
    return e.what();
  }
  return "";
}

TEST(Envelope, ReadsEveryMember)
{
  // The clock is process-wide state, so it is replaced only while the message is built. It is
  // cleared before the first ASSERT, which may leave the test early and would otherwise carry the
  // fake time into later tests.
  gFakeNowMs = 4242;
  yserver::SetMonotonicClock(&FakeClock);
  const ClientMessage message(
    ParseJson(R"({"type":"response","sentTS":5,"contextID":18446744073709551615,"payload":[1],"executionTime":9})"));
  yserver::SetMonotonicClock(nullptr);
  ASSERT_TRUE(message.Type());
  // The type name is spelled "response" here and "Response" in other tests; the reader takes both
  // as the same type.
  EXPECT_EQ(*message.Type(), EClientMessageType::Response);
  EXPECT_EQ(message.SentTS(), 5u);
  // This is 2^64 - 1, the largest value the envelope can hold, so a reader that went through a
  // signed or 32-bit number would fail here.
  EXPECT_EQ(message.ContextID(), 18446744073709551615u);
  EXPECT_EQ(message.Payload(), ParseJson("[1]"));
  EXPECT_EQ(message.ExecutionTime(), 9u);
  EXPECT_EQ(message.ReceiveTime(), 4242u);

  const ClientMessage empty;
  EXPECT_FALSE(empty.Type());
  EXPECT_TRUE(empty.Payload().isNull());
  EXPECT_EQ(empty.SentTS() + empty.ContextID() + empty.ExecutionTime() + empty.ReceiveTime(), 0u);
}

TEST(Envelope, OnlyTheNumberOfMembersCounts)
{
  // Two members of other names beside the three required ones pass.
  EXPECT_EQ(FailureOf([] { ClientMessage(ParseJson(R"({"type":"Request","sentTS":5,"contextID":1,"x":1,"y":2})")); }),
            "");
  // A request envelope without payload passes; its payload reader then refuses it.
  const ClientMessage bare(ParseJson(R"({"type":"Request","sentTS":5,"contextID":1})"));
  // A missing payload reads as null instead of failing, which leaves the refusal to the class that
  // needs the payload.
  EXPECT_TRUE(bare.Payload().isNull());
  EXPECT_EQ(FailureOf([&] { Request(bare, {}); }), "Request has no body!");
}

TEST(Envelope, ErrorsCarryTheWholeMessage)
{
  // The zero sentTS is what makes this envelope fail: the same three members with sentTS 5 are
  // accepted in the test above.
  const Json::Value message = ParseJson(R"({"type":"Request","sentTS":0,"contextID":1})");
  try {
    ClientMessage read(message);
    // Reached only if the constructor did not throw. FAIL records the failure and returns, so the
    // catch block cannot hide it.
    FAIL();
  } catch (const BaseMessageParseError& e) {
    EXPECT_EQ(e.Context(), message);
  }
}

TEST(RequestPayload, ReadsMethodAndData)
{
  // The empty second argument is the request's source. No client exists in this test, so
  // GetSource() has to be expired below.
  const Request request(ClientMessage(ParseJson(RequestText("ws", ParseJson(R"({"k":1})"), 3))), {});
  EXPECT_EQ(request.Method(), "ws");
  EXPECT_EQ(request.RawPayload(), ParseJson(R"({"k":1})"));
  // Parameters are separate from the raw data and stay null, because no method schema has been
  // applied to this request.
  EXPECT_TRUE(request.RawParameters().isNull());
  EXPECT_EQ(request.ContextID(), 3u);
  EXPECT_TRUE(request.GetSource().expired());

  // "request" and one member of another name: passes with null data.
  const Request other(
    ClientMessage(ParseJson(R"({"type":"Request","sentTS":5,"contextID":1,"payload":{"request":"ws","x":1}})")), {});
  EXPECT_TRUE(other.RawPayload().isNull());
}

TEST(RequestPayload, FailuresCarryTheContextID)
{
  // The envelope itself is valid and only the payload has the wrong type. The context ID is
  // therefore already known when Request throws, and the error can carry it.
  const ClientMessage message(ParseJson(R"({"type":"Request","sentTS":5,"contextID":77,"payload":"text"})"));
  try {
    Request read(message, {});
    FAIL();
  } catch (const MessageParseError& e) {
    EXPECT_STREQ(e.what(), "Request has no 'request' that is a string!");
    EXPECT_EQ(e.ContextID(), 77u);
    // Payload errors carry just the payload as context, while envelope errors carry the whole
    // message.
    EXPECT_EQ(e.Context(), Json::Value("text"));
  }
}

TEST(RequestPayload, GetParamReadsTheParametersWithDefaults)
{
  // One required string and one optional number with default 443, so a request that gives only the
  // host satisfies the schema.
  JsonSchema schema(std::map<std::string, JsonSchema>{{"host", JsonSchema(Json::stringValue, "host")},
                                                      {"port", JsonSchema(Json::uintValue, "port", Json::Value(443),
                                                                          /*required=*/false)}},
                    "target", /*required=*/true);
  Request request(ClientMessage(ParseJson(RequestText("connect", ParseJson(R"({"host":"h"})"), 1))), {});
  EXPECT_FALSE(request.HasParam("port"));  // nothing until the schema ran
  // Applying the schema builds the parameters from the data: {"host":"h"} becomes host "h" plus
  // port 443. GetParam and HasParam look there, not in the raw payload.
  request.SetMethodSchema(schema);
  EXPECT_EQ(request.GetParam("port").asUInt(), 443u);
  EXPECT_TRUE(request.HasParam("host"));
  EXPECT_FALSE(request.RawPayload().isMember("port"));  // the data as received stays as it was
  try {
    request.GetParam("path.inner");
    FAIL();
  } catch (const yserver::RequestError& e) {
    EXPECT_STREQ(e.what(), "Could not find parameter 'path.inner'");
    // The error holds its request, so a catcher can tell which method failed without keeping the
    // request itself.
    EXPECT_EQ(e.GetRequest().Method(), "connect");
    EXPECT_EQ(e.Context(), request.Payload());
  }
}

TEST(RequestPayload, SchemaFailureBecomesRequestError)
{
  JsonSchema schema(std::map<std::string, JsonSchema>{{"host", JsonSchema(Json::stringValue, "host")}}, "target",
                    /*required=*/true);
  // The data has a port but lacks the required host, so the schema refuses it.
  Request request(ClientMessage(ParseJson(RequestText("connect", ParseJson(R"({"port":1})"), 1))), {});
  try {
    request.SetMethodSchema(schema);
    FAIL();
  } catch (const yserver::RequestError& e) {
    // rfind with start position 0 can match only at the very beginning, which makes this a "starts
    // with" check. The size check after it makes sure that some detail follows the prefix, without
    // fixing its wording.
    EXPECT_EQ(std::string(e.what()).rfind("Invalid method call payload: ", 0), 0u);
    EXPECT_GT(std::string(e.what()).size(), std::string("Invalid method call payload: ").size());
  }
}

TEST(ResponsePayload, NullAnswerIsValid)
{
  const Response response(
    ClientMessage(ParseJson(R"({"type":"Response","sentTS":5,"contextID":9,"payload":{"question":3,"answer":null}})")));
  // The question ID comes from the payload (3) and is independent of the envelope's context ID
  // (9).
  EXPECT_EQ(response.QuestionID(), 3u);
  EXPECT_TRUE(response.Answer().isNull());
  const Response empty;
  EXPECT_EQ(empty.QuestionID(), 0u);
  EXPECT_EQ(empty.ContextID(), 0u);
}

TEST(PongPayload, Readers)
{
  // Each row gives a payload and the expected error text, where an empty text means the payload is
  // accepted. Unlike the envelope, the pong reader refuses an additional member even when
  // 'received' is valid.
  const struct
  {
    const char* payload;
    const char* failure;
  } cases[] = {
    {R"({"received":12})", ""},
    {R"("text")", "Pong has no body that is an object!"},
    {"null", "Pong has no body that is an object!"},
    {R"({"received":-1})", "Pong has no 'received' that is uint64!"},
    {R"({"other":1})", "Pong has no 'received' that is uint64!"},
    {R"({"received":1,"x":2})", "There is junk data in the pong object! (needed: 'received')"},
  };
  for (const auto& c : cases) {
    // The envelope is the same valid one in each row, so a failure can come only from the Pong
    // constructor.
    Json::Value message = ParseJson(R"({"type":"Response","sentTS":5,"contextID":1})");
    message["payload"] = ParseJson(c.payload);
    const ClientMessage envelope(message);
    EXPECT_EQ(FailureOf([&] { yserver::Pong pong(envelope); }), c.failure) << c.payload;
  }
  const yserver::Pong pong(
    ClientMessage(ParseJson(R"({"type":"Response","sentTS":5,"contextID":1,"payload":{"received":12}})")));
  EXPECT_EQ(pong.Received(), 12u);
}

TEST(Exceptions, ContextDefaultsToThePayload)
{
  // The two-argument form falls back to the request's payload as context; a third argument
  // replaces it.
  const Request request(ClientMessage(ParseJson(RequestText("m", Json::Value(1), 5))), {});
  const yserver::RequestError defaulted(request, "text");
  EXPECT_EQ(defaulted.Context(), request.Payload());
  EXPECT_EQ(defaulted.ContextID(), 5u);
  const yserver::RequestError given(request, "text", Json::Value("ctx"));
  EXPECT_EQ(given.Context(), Json::Value("ctx"));

  const Response response(
    ClientMessage(ParseJson(R"({"type":"Response","sentTS":5,"contextID":9,"payload":{"question":3,"answer":1}})")));
  const yserver::ResponseError refused(response, "no");
  EXPECT_EQ(refused.Context(), response.Payload());
  EXPECT_EQ(refused.Source().QuestionID(), 3u);

  // The contextID is kept in 32 bits.
  const yserver::MessageParseError wide("w", Json::Value(), 0x100000005ull);
  // 0x100000005 is 2^32 + 5, so keeping the low 32 bits leaves 5.
  EXPECT_EQ(wide.ContextID(), 5u);

  const yserver::InitError init("i", Json::Value(2), true);
  EXPECT_EQ(init.Context(), Json::Value(2));
  EXPECT_STREQ(yserver::InternalError("Connection terminated").what(), "Connection terminated");
}

TEST(Event, JsonFormAndTime)
{
  gFakeNowMs = 777;
  yserver::SetMonotonicClock(&FakeClock);
  yserver::Event event("ws-closed");
  yserver::SetMonotonicClock(nullptr);
  EXPECT_TRUE(event.Data().isNull());
  // The data is set after the fake clock is gone, yet 'triggered' below is still 777: the time is
  // taken when the event is constructed.
  event.SetData(Json::Value("ref"));
  EXPECT_EQ(Compact(event.AsJsonObject()), Compact(ParseJson(R"({"name":"ws-closed","data":"ref","triggered":777})")));
}
}  // namespace
}  // namespace ytest
