/*
 * Turns raw client JSON into typed messages and throws on malformed input. BaseMessage checks the
 * envelope; Request, Response and Pong take over that envelope and read its payload in their
 * constructors, so one that returns has accepted the payload's shape. A request's parameters come
 * later: SetMethodSchema has to run before GetParam or HasParam can find what the client sent. The
 * parse errors built here hold their own copy of the offending JSON, and receive and event times
 * come from one replaceable clock.
 */
#include "yprotocol/YProtocolTypes.h"

#include "config/JsonSchema.h"
#include "ground/Timing.h"

#include <json/value.h>

#include <atomic>

namespace yserver
{
namespace
{
std::atomic<MonotonicClock> gMonotonicClock{nullptr};

// The envelope holds at most 'type', 'sentTS', 'contextID', 'payload', 'executionTime'.
constexpr Json::ArrayIndex EnvelopeMembersMax = 5;
// A request holds 'request' and 'data'; a response 'question' and 'answer'.
constexpr Json::ArrayIndex PayloadMembersMax = 2;
constexpr Json::ArrayIndex PongMembersMax = 1;

// Returns nullptr for an absent name and, unlike operator[], never inserts one. The JSON library
// throws if the value is neither an object nor null, so callers test isObject() first.
const Json::Value* Member(const Json::Value& object, const char* name)
{
  return object.find(name, name + std::char_traits<char>::length(name));
}

// Accepts a null pointer as "not there". The JSON library also counts 5.0 as a uint64, while -1
// and "5" fail.
bool IsUInt64Member(const Json::Value* value) { return value && value->isUInt64(); }
}  // namespace

uint64_t MonotonicMs()
{
  // Loaded once, so the null test and the call use the same pointer even if
  // SetMonotonicClock(nullptr) runs in between. Relaxed order is enough for the pointer itself,
  // but it publishes no other data a test clock might read.
  const MonotonicClock clock = gMonotonicClock.load(std::memory_order_relaxed);
  return clock ? clock() : ytime::GetTimeMsec();
}

void SetMonotonicClock(MonotonicClock clock) { gMonotonicClock.store(clock); }

template <typename EMessageType>
BaseMessage<EMessageType>::BaseMessage(const Json::Value& message)
{
  // Always throws, which the code below relies on: each pointer is dereferenced right after the
  // check that calls this.
  auto fail = [&message](const std::string& text) { throw BaseMessageParseError(text, message); };

  if (!message.isObject()) fail("Message must be an object!");

  const Json::Value* type = Member(message, "type");
  if (!type || !type->isString()) fail("Message has no 'type' that is string!");
  const std::string typeText = type->asString();
  mType = EMessageType::_from_string_nocase_nothrow(typeText);
  if (!mType) fail("Message has unknown type '" + typeText + "'");

  const Json::Value* sentTS = Member(message, "sentTS");
  if (!IsUInt64Member(sentTS)) fail("Message has no 'sentTS' that is uint64!");
  mSentTS = sentTS->asUInt64();

  const Json::Value* contextID = Member(message, "contextID");
  if (!IsUInt64Member(contextID)) fail("Message has no 'contextID' that is uint64!");
  mContextID = contextID->asUInt64();

  // Read before the payload is copied, so the time spent copying a large one does not shift it.
  mReceiveTime = MonotonicMs();

  // A missing payload stays null, the same as an explicit null; Request and Response then refuse
  // both as having no body.
  if (const Json::Value* payload = Member(message, "payload")) mPayload = *payload;

  // Nothing reads executionTime further, but a value the JSON library cannot turn into
  // a number must not escape as a stray exception: it is one more envelope defect.
  if (const Json::Value* executionTime = Member(message, "executionTime")) {
    try {
      // The conversion is lenient: null gives 0 and 2.7 gives 2, whereas -1 or "5" throws and ends
      // in the catch.
      mExecutionTime = executionTime->asUInt64();
    } catch (const Json::Exception&) {
      fail("Message has no 'executionTime' that is uint64!");
    }
  }

  // Counts members and does not compare names: three required and two optional ones make 5, so a
  // sixth is refused whatever it is called.
  if (message.size() > EnvelopeMembersMax)
    fail(
      "There is junk data in the message! (needed: 'type', 'sentTS', 'contextID', 'payload'; "
      "optional: 'executionTime')");

  if (mSentTS == 0) fail("The sent timestamp must be greater than 0!");
}

// The constructor's body is visible only here, and the header declares this instantiation extern.
// Another message type would need its own line here to link.
template class BaseMessage<EClientMessageType>;

BaseMessageParseError::BaseMessageParseError(const std::string& message, const Json::Value& context) :
    std::runtime_error(message),
    mContext(std::make_shared<const Json::Value>(context))
{
}

// The cast keeps the low 32 bits: a contextID of 4294967297 is stored as 1.
MessageParseError::MessageParseError(const std::string& message, const Json::Value& context, uint64_t contextID) :
    BaseMessageParseError(message, context),
    mContextID(static_cast<uint32_t>(contextID))
{
}

Request::Request(const ClientMessage& message, std::weak_ptr<YProtocolClient> source) :
    ClientMessage(message),
    mSource(std::move(source))
{
  ReadPayload();
}

Request::Request(ClientMessage&& message, std::weak_ptr<YProtocolClient> source) :
    ClientMessage(std::move(message)),
    mSource(std::move(source))
{
  // If this throws, the caller's message may already have lost its payload to the move. Its
  // contextID is a plain number that a move only copies, so it can still be used for the reply.
  ReadPayload();
}

void Request::ReadPayload()
{
  if (mPayload.isNull()) throw MessageParseError("Request has no body!", mPayload, mContextID);

  // The isObject() test keeps Member from throwing a JSON library exception: a payload of [1] ends
  // as "no 'request'" instead. Past the next check the payload is known to be an object.
  const Json::Value* method = mPayload.isObject() ? Member(mPayload, "request") : nullptr;
  if (!method || !method->isString())
    throw MessageParseError("Request has no 'request' that is a string!", mPayload, mContextID);
  mMethod = method->asString();

  // "data" is optional; without it mData stays null, and that null is what the schema is given.
  if (const Json::Value* data = Member(mPayload, "data")) mData = *data;

  if (mPayload.size() > PayloadMembersMax)
    throw MessageParseError("There is junk data in the request object! (needed: 'request', 'data')", mPayload,
                            mContextID);
}

// Fills mParameters from mData and leaves mData as received. If the schema refuses the data, the
// assignment never happens and mParameters keeps its former value. Only SchemaError is translated;
// other exceptions pass through.
void Request::SetMethodSchema(const JsonSchema& schema)
{
  try {
    mParameters = schema.GenerateConfig(mData, ESchemaScopeType::Uncommented);
  } catch (const SchemaError& e) {
    throw RequestError(*this, std::string("Invalid method call payload: ") + e.what());
  }
}

// Looks only in mParameters, never in the raw data. Do not keep the reference beyond this request
// or across another SetMethodSchema call.
const Json::Value& Request::GetParam(const JsonPath& path) const
{
  const Json::Value* value = path.Resolve(mParameters);
  if (!value) throw RequestError(*this, "Could not find parameter '" + static_cast<std::string>(path) + "'");
  return *value;
}

bool Request::HasParam(const JsonPath& path) const { return path.Resolve(mParameters) != nullptr; }

Response::Response(const ClientMessage& message) : ClientMessage(message)
{
  if (mPayload.isNull()) throw MessageParseError("Response has no body!", mPayload, mContextID);

  const Json::Value* question = mPayload.isObject() ? Member(mPayload, "question") : nullptr;
  if (!IsUInt64Member(question))
    throw MessageParseError("Response has no 'question' field to identify the question it is responding to!", mPayload,
                            mContextID);
  mQuestion = question->asUInt64();

  // Only absence is refused: {"question": 3, "answer": null} is accepted with a null answer.
  const Json::Value* answer = Member(mPayload, "answer");
  if (!answer) throw MessageParseError("Response has no 'answer' field!", mPayload, mContextID);
  mAnswer = *answer;

  // Both members are required by now, so a count of at most two means there is nothing else.
  if (mPayload.size() > PayloadMembersMax)
    throw MessageParseError("There is junk data in the request object! (needed: 'question', 'answer')", mPayload,
                            mContextID);
}

Pong::Pong(const ClientMessage& message) : ClientMessage(message)
{
  // Also covers a missing payload, since null is not an object.
  if (!mPayload.isObject()) throw MessageParseError("Pong has no body that is an object!", mPayload, mContextID);

  const Json::Value* received = Member(mPayload, "received");
  if (!IsUInt64Member(received))
    throw MessageParseError("Pong has no 'received' that is uint64!", mPayload, mContextID);
  mReceived = received->asUInt64();

  if (mPayload.size() > PongMembersMax)
    throw MessageParseError("There is junk data in the pong object! (needed: 'received')", mPayload, mContextID);
}

// Copies the whole request, so a handler can read it after the original is gone. The copy holds
// its source weakly and does not keep the client alive.
RequestError::RequestError(const Request& request, const std::string& message, const Json::Value& context) :
    MessageParseError(message, context, request.ContextID()),
    mRequest(std::make_shared<const Request>(request))
{
}

RequestError::RequestError(const Request& request, const std::string& message) :
    RequestError(request, message, request.Payload())
{
}

ResponseError::ResponseError(const Response& response, const std::string& message, const Json::Value& context) :
    MessageParseError(message, context, response.ContextID()),
    mResponse(std::make_shared<const Response>(response))
{
}

ResponseError::ResponseError(const Response& response, const std::string& message) :
    ResponseError(response, message, response.Payload())
{
}

// Not a BaseMessageParseError, so handlers for the parse errors do not catch it.
InitError::InitError(const std::string& message, const Json::Value& context, bool) :
    std::runtime_error(message),
    mContext(std::make_shared<const Json::Value>(context))
{
}

Event::Event(const std::string& name) : Event(name, Json::Value()) {}

Event::Event(const std::string& name, const Json::Value& data) : mName(name), mData(data), mTriggered(MonotonicMs()) {}

Json::Value Event::AsJsonObject() const
{
  Json::Value object(Json::objectValue);
  object["name"] = mName;
  object["data"] = mData;
  // The cast names the library's own type; where uint64_t is a different one, the conversion would
  // be ambiguous.
  object["triggered"] = Json::UInt64(mTriggered);
  return object;
}

// Stamps the event now and passes it to the virtual overload. A subclass that overrides that
// overload hides this one unless it adds a using declaration.
void EventInterface::TriggerEvent(const std::string& name, const Json::Value& data) { TriggerEvent(Event(name, data)); }
}  // namespace yserver
