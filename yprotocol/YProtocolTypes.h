#pragma once

// The Y protocol's wire vocabulary: the message types, the parsed client messages
// (requests, responses to questions, pongs), events, and the exceptions the readers throw.
// The engine (YProtocol.h) turns every reader exception into one error message for the peer.

#include "ground/YEnum.h"

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

class JsonSchema;
class JsonPath;

namespace yserver
{
class YProtocolClient;

// "type" of a client message; matched ignoring case.
YENUM(EClientMessageType, int32_t, Request, Response);
// "type" of a server message; written as the value name in lower case.
YENUM(EServerMessageType, int32_t, Init, Error, Event, Response, Question, Cookie);

// "code" of an error object. No name table: peers only ever see the number.
enum YError : uint32_t
{
  YErrorBadRequest = 502,        // request or response payload unreadable, no handler table
  YErrorRequestExecution = 505,  // a method or an answer was refused
  YErrorTime = 506,              // message too old, or clocks out of step
  YErrorParse = 507,             // not JSON, bad envelope, JSON conversion inside a method
  YErrorInvalidContext = 508,    // the contextID names a server message never sent
};

// WebSocket close codes the protocol asks its transport for.
inline constexpr uint16_t CloseAlreadyConnected = 1000;
inline constexpr uint16_t CloseShuttingDown = 1001;
inline constexpr uint16_t CloseBadConnection = 1006;
inline constexpr uint16_t CloseRuleViolation = 1008;

// Monotonic milliseconds as the protocol reads them (receive times, pings, latency, ban
// windows, event times). ytime::GetTimeMsec unless a test has installed its own clock,
// so that timing behaviour is tested without waiting for real time to pass.
uint64_t MonotonicMs();
using MonotonicClock = uint64_t (*)();
// nullptr restores the steady clock.
void SetMonotonicClock(MonotonicClock clock);

// A parsed message envelope. Only the client form (EClientMessageType) is ever read.
template <typename EMessageType>
class BaseMessage
{
 public:
  BaseMessage() = default;
  // Reads and validates the envelope; throws BaseMessageParseError.
  explicit BaseMessage(const Json::Value& message);

  const std::optional<EMessageType>& Type() const { return mType; }
  const Json::Value& Payload() const { return mPayload; }
  uint64_t SentTS() const { return mSentTS; }
  // Monotonic milliseconds, taken while the envelope was read.
  uint64_t ReceiveTime() const { return mReceiveTime; }
  uint64_t ContextID() const { return mContextID; }
  uint64_t ExecutionTime() const { return mExecutionTime; }

 protected:
  std::optional<EMessageType> mType;
  Json::Value mPayload;
  uint64_t mSentTS = 0;
  uint64_t mReceiveTime = 0;
  uint64_t mContextID = 0;
  uint64_t mExecutionTime = 0;
};
using ClientMessage = BaseMessage<EClientMessageType>;
extern template class BaseMessage<EClientMessageType>;

// The envelope reader's failure; context is the whole message.
class BaseMessageParseError : public std::runtime_error
{
 public:
  BaseMessageParseError(const std::string& message, const Json::Value& context);
  const Json::Value& Context() const { return *mContext; }

 private:
  std::shared_ptr<const Json::Value> mContext;  // shared: copying an exception must not throw
};

// A payload reader's failure.
class MessageParseError : public BaseMessageParseError
{
 public:
  MessageParseError(const std::string& message, const Json::Value& context, uint64_t contextID);
  // Kept in 32 bits; replies take the contextID from the message itself, never from here.
  uint32_t ContextID() const { return mContextID; }

 private:
  uint32_t mContextID;
};

// A client message of type Request: {"request": method, "data": parameters}.
class Request : public ClientMessage
{
 public:
  Request() = default;
  // Reads the request payload; throws MessageParseError.
  Request(const ClientMessage& message, std::weak_ptr<YProtocolClient> source);
  Request(ClientMessage&& message, std::weak_ptr<YProtocolClient> source);

  std::weak_ptr<YProtocolClient> GetSource() const { return mSource; }
  const std::string& Method() const { return mMethod; }
  // "data" as received.
  const Json::Value& RawPayload() const { return mData; }
  // "data" after the method's schema checked it and filled its defaults; null until then.
  const Json::Value& RawParameters() const { return mParameters; }

  // Throws RequestError "Invalid method call payload: ..." when the data breaks the schema.
  void SetMethodSchema(const JsonSchema& schema);
  // Throws RequestError "Could not find parameter '...'" when the path does not resolve.
  const Json::Value& GetParam(const JsonPath& path) const;
  bool HasParam(const JsonPath& path) const;

 private:
  void ReadPayload();

  std::string mMethod;
  Json::Value mData;
  Json::Value mParameters;
  std::weak_ptr<YProtocolClient> mSource;
};

// A client message of type Response, answering a server question:
// {"question": question ID, "answer": anything}.
class Response : public ClientMessage
{
 public:
  Response() = default;
  // Reads the response payload; throws MessageParseError.
  explicit Response(const ClientMessage& message);

  uint64_t QuestionID() const { return mQuestion; }
  const Json::Value& Answer() const { return mAnswer; }

 private:
  uint64_t mQuestion = 0;
  Json::Value mAnswer;
};

// {"received": time}. Pings travel as transport control frames, so nothing builds one.
class Pong : public ClientMessage
{
 public:
  Pong() = default;
  explicit Pong(const ClientMessage& message);

  uint64_t Received() const { return mReceived; }

 private:
  uint64_t mReceived = 0;
};

class RequestError : public MessageParseError
{
 public:
  RequestError(const Request& request, const std::string& message, const Json::Value& context);
  // The context is the request's payload.
  RequestError(const Request& request, const std::string& message);
  const Request& GetRequest() const { return *mRequest; }

 private:
  std::shared_ptr<const Request> mRequest;
};

class ResponseError : public MessageParseError
{
 public:
  ResponseError(const Response& response, const std::string& message, const Json::Value& context);
  // The context is the response's payload.
  ResponseError(const Response& response, const std::string& message);
  const Response& Source() const { return *mResponse; }

 private:
  std::shared_ptr<const Response> mResponse;
};

class InitError : public std::runtime_error
{
 public:
  // The flag is accepted for the callers' sake and not kept.
  InitError(const std::string& message, const Json::Value& context, bool flag = false);
  const Json::Value& Context() const { return *mContext; }

 private:
  std::shared_ptr<const Json::Value> mContext;
};

class InternalError : public std::runtime_error
{
 public:
  using std::runtime_error::runtime_error;
};

// Payload of a message of type "event".
class Event
{
 public:
  explicit Event(const std::string& name);
  Event(const std::string& name, const Json::Value& data);

  void SetData(const Json::Value& data) { mData = data; }
  const std::string& Name() const { return mName; }
  const Json::Value& Data() const { return mData; }
  // Monotonic milliseconds at construction.
  uint64_t Triggered() const { return mTriggered; }
  // {"name", "data", "triggered"}
  Json::Value AsJsonObject() const;

 private:
  std::string mName;
  Json::Value mData;
  uint64_t mTriggered;
};

class EventInterface
{
 public:
  virtual void TriggerEvent(const Event& event) = 0;
  void TriggerEvent(const std::string& name, const Json::Value& data = Json::Value());

 protected:
  ~EventInterface() = default;
};
}  // namespace yserver
