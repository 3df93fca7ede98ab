#include "yprotocol/YProtocol.h"

#include "ground/Timing.h"
#include "yprotocol/YProtocolClient.h"
#include "yprotocol/YRequestHandler.h"

#include <json/reader.h>

#include <array>
#include <cassert>
#include <cctype>
#include <optional>
#include <sstream>

DEFINE_LOG_CATEGORY(LogYProtocol, "yprotocol", Normal);

namespace yserver
{
namespace
{
// The server message types as they travel: the value names in lower case.
const std::string& WireName(EServerMessageType type)
{
  static const auto names = [] {
    std::array<std::string, EServerMessageType::_size()> lower;
    for (const EServerMessageType value : EServerMessageType::_values()) {
      std::string name = value._to_string();
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      lower.at(static_cast<std::size_t>(value._to_integral())) = std::move(name);
    }
    return lower;
  }();
  return names.at(static_cast<std::size_t>(type._to_integral()));
}

// Writes compactly with the engine's writer settings. The writer built from them, and its
// stream, are kept per thread: building a writer reads every setting again, which cost
// more than writing a small message. Sends come from several threads, hence not shared.
// Every engine has the same settings, so a writer kept for an engine that is gone (and
// whose address a new one took) still writes exactly what a fresh one would.
std::string WriteCompact(const Json::StreamWriterBuilder& settings, const Json::Value& message)
{
  thread_local const Json::StreamWriterBuilder* cachedFor = nullptr;
  thread_local std::unique_ptr<Json::StreamWriter> writer;
  thread_local std::ostringstream stream;
  if (cachedFor != &settings || !writer) {
    writer.reset(settings.newStreamWriter());
    cachedFor = &settings;
  }
  stream.str(std::string());
  stream.clear();
  writer->write(message, &stream);
  return stream.str();
}

// The classic reader in its default mode: comments allowed and collected.
bool ParseText(const std::string& text, Json::Value& root, std::string& errors)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  Json::Reader reader;
#pragma GCC diagnostic pop
  try {
    const bool parsed = reader.parse(text, root, /*collectComments=*/true);
    if (parsed && reader.good()) return true;
    errors = reader.getFormattedErrorMessages();
  } catch (const Json::Exception& e) {
    // The reader throws rather than reports when nesting exceeds its depth limit: a peer
    // must not be able to end the link with a text of a thousand brackets.
    errors = e.what();
  }
  return false;
}
}  // namespace

YProtocol::YProtocol() :
    mMessageRateRule("max-message-rate", "The maximum number of messages allowed for the client in a given interval")
{
  mWriterSettings["indentation"] = "";
  mWriterSettings["commentStyle"] = "None";
}

YProtocol::~YProtocol()
{
  // CloseAllConnections() is the transport's to call from its own destructor: here its
  // DoDisconnect is already gone, and calling the pure operation would end the process.
  const std::size_t open = mConnections.getCopy().size();
  if (open != 0)
    logs::Logger::Log(LogYProtocol, logs::EVerbosity::Warning,
                      "Protocol engine destroyed with %zu connections still open", open);
}

void YProtocol::AddRemoveConnection(ConnectionHandle handle, bool add)
{
  ScopedLock lock(mConnections);
  if (add)
    mConnections->insert(std::move(handle));
  else
    mConnections->erase(handle);
}

void YProtocol::CloseAllConnections()
{
  const ConnectionSet connections = mConnections.getCopy();
  for (const ConnectionHandle& handle : connections) DoDisconnect(handle, CloseShuttingDown, "Shutting down!");
}

Json::Value YProtocol::formMessage(EServerMessageType type, uint64_t contextID, const Json::Value& payload)
{
  Json::Value message(Json::objectValue);
  message["type"] = WireName(type);
  message["payload"] = payload;
  message["contextID"] = Json::UInt64(contextID);
  message["sentTS"] = Json::UInt64(ytime::GetSystemTimeMsec());
  return message;
}

Json::Value YProtocol::make_error_object(YError code, const std::string& type, const std::string& message,
                                         const Json::Value& context)
{
  Json::Value error(Json::objectValue);
  error["code"] = Json::UInt(code);
  error["type"] = type;
  error["message"] = message;
  error["context"] = context;
  return error;
}

namespace
{
// The text's first bytesMax bytes (never splitting a UTF-8 sequence) and "...", or the text
// when it is no longer.
std::string CutText(const std::string& text, std::size_t bytesMax)
{
  if (text.size() <= bytesMax) return text;
  std::size_t end = bytesMax;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end) + "...";
}
}  // namespace

Json::Value YProtocol::BoundedError(const Json::Value& error)
{
  if (!error.isObject()) return error;
  Json::Value bounded(Json::objectValue);
  for (const std::string& name : error.getMemberNames()) {
    const Json::Value& member = error[name];
    if (name == "message" && member.isString()) {
      bounded[name] = CutText(member.asString(), ErrorMessageBytesMax);
    } else if (name == "context" && (member.isObject() || member.isArray() || member.isString())) {
      // Written to be measured: a context is what one message held, within the bound of a
      // message, and this copy goes at once.
      Json::StreamWriterBuilder compact;
      compact["indentation"] = "";
      const std::string text = member.isString() ? member.asString() : Json::writeString(compact, member);
      bounded[name] = text.size() <= EchoBytesMax ? member : Json::Value(CutText(text, EchoBytesMax));
    } else {
      bounded[name] = member;
    }
  }
  return bounded;
}

Json::Value YProtocol::make_error_object_str(YError code, const std::string& type, const std::string& message,
                                             const std::string& context)
{
  return make_error_object(code, type, message, Json::Value(context));
}

void YProtocol::SendMessage(ConnectionHandle handle, uint64_t contextID, EServerMessageType type,
                            const Json::Value& payload, bool disconnect)
{
  if (handle.expired()) return;

  std::string text;
  try {
    text = WriteCompact(mWriterSettings, formMessage(type, contextID, payload));
  } catch (const std::exception& e) {
    logs::Logger::Log(LogYProtocol, logs::EVerbosity::Warning, "Error writing message: %s", e.what());
    return;
  }

  const std::error_code error = SendFormed(handle, type, text);
  if (error) {
    logs::Logger::Log(LogYProtocol, logs::EVerbosity::Warning, "Error sending message '%s': %s", type._to_string(),
                      error.message().c_str());
    // Only the value counts, whatever the category: transports report a bad connection as 15.
    if (error.value() == BadConnectionErrorValue) {
      DoDisconnect(handle, CloseBadConnection, "Bad connection");
      return;
    }
  }

  if (disconnect) DoDisconnect(handle, CloseRuleViolation, "Server rule violation");
}

std::error_code YProtocol::SendFormed(ConnectionHandle handle, EServerMessageType, const std::string& text)
{
  return SendMessage(handle, text);
}

void YProtocol::OnMessage(YProtocolClient* client, const std::string& text)
{
  assert(client);

  Json::Value root;
  std::string parseErrors;
  if (!ParseText(text, root, parseErrors)) {
    client->SendError(0, make_error_object(YErrorParse, "json-parse", parseErrors, Json::Value(text)),
                      /*disconnect=*/false);
    return;
  }

  std::optional<ClientMessage> message;
  try {
    message.emplace(root);
  } catch (const BaseMessageParseError& e) {
    client->SendError(0, make_error_object(YErrorParse, "msg-parse", e.what(), e.Context()),
                      /*disconnect=*/false);
    return;
  }

  // Even IDs name server messages: a client may only echo one the server already used.
  const uint64_t contextID = message->ContextID();
  if (contextID != 0 && contextID % 2 == 0 && contextID > client->ServerContext(/*next=*/false)) {
    client->SendError(contextID,
                      make_error_object(YErrorInvalidContext, "invalid-context",
                                        "The server never sent this message... Are you ok?", root),
                      /*disconnect=*/false);
    return;
  }

  client->UpdateLastMessage(*message);

  if (mMaxMessageAgeMs != 0) {
    const uint64_t sentTS = message->SentTS();
    const auto delta = static_cast<int64_t>(ytime::GetSystemTimeMsec() - sentTS);
    if (delta > static_cast<int64_t>(mMaxMessageAgeMs)) {
      client->SendError(contextID,
                        make_error_object(YErrorTime, "time",
                                          "Message is too old! (max " + std::to_string(mMaxMessageAgeMs) + "ms)", root),
                        /*disconnect=*/false);
      return;
    }
    const uint64_t aheadMs = uint64_t(0) - static_cast<uint64_t>(delta);
    if (delta < 0 && aheadMs > mMaxMessageAgeMs / 2) {
      client->SendError(
        contextID,
        make_error_object(YErrorTime, "time",
                          "Time out of sync with server: sent at " + std::to_string(sentTS) + " but received at " +
                            std::to_string(message->ReceiveTime()) + " (delta of " + std::to_string(delta) + "ms)",
                          root),
        /*disconnect=*/false);
      return;
    }
  }

  // One message of a client at a time; methods run with the client's lock held.
  ScopedLock<std::recursive_mutex> lock(*client);
  if (*message->Type() == EClientMessageType::Response)
    HandleResponse_AssumesLocked(*client, std::move(*message));
  else
    HandleRequest_AssumesLocked(*client, std::move(*message));
}

void YProtocol::HandleResponse_AssumesLocked(YProtocolClient& client, ClientMessage&& message)
{
  std::optional<Response> response;
  try {
    response.emplace(message);
  } catch (const MessageParseError& e) {
    client.SendError(message.ContextID(), make_error_object(YErrorBadRequest, "response-parse", e.what(), e.Context()),
                     /*disconnect=*/false);
    return;
  }

  try {
    const Json::Value result = client.AnswerReceived(*response);
    client.SendMessage(response->ContextID(), EServerMessageType::Response, result,
                       /*disconnect=*/false);
  } catch (const ResponseError& e) {
    client.SendError(response->ContextID(),
                     make_error_object(YErrorRequestExecution, "request-execute", e.what(), e.Context()),
                     /*disconnect=*/false);
  }
}

void YProtocol::HandleRequest_AssumesLocked(YProtocolClient& client, ClientMessage&& message)
{
  const std::shared_ptr<YRequestHandler>& handlers = client.RequestHandlers();
  if (!handlers) {
    client.SendError(message.ContextID(),
                     make_error_object(YErrorBadRequest, "request-setup", "There is no request handler for this client",
                                       Json::Value()),
                     /*disconnect=*/false);
    return;
  }

  const uint64_t contextID = message.ContextID();
  std::optional<Request> request;
  try {
    request.emplace(std::move(message), client.SelfReference());
  } catch (const MessageParseError& e) {
    client.SendError(contextID, make_error_object(YErrorBadRequest, "request-parse", e.what(), e.Context()),
                     /*disconnect=*/false);
    return;
  }

  try {
    const YRequestHandler::MethodInfo& method = handlers->GetRequestHandlerFor(*request, client);
    if (!method.function) throw RequestError(*request, "No such method!");
    request->SetMethodSchema(method.GetSchema());
    const Json::Value result = method.function(client, *request);
    // A deferred method answers later through Reply or ReplyError.
    if (!method.deferred) client.SendMessage(contextID, EServerMessageType::Response, result, /*disconnect=*/false);
  } catch (const RequestError& e) {
    client.ReplyError(*request, e.what(), e.Context());
  } catch (const Json::Exception& e) {
    client.SendError(
      contextID,
      make_error_object(YErrorParse, "request-execute", request->Method() + ": " + e.what(), request->RawPayload()),
      /*disconnect=*/false);
  } catch (const std::exception& e) {
    client.SendError(contextID,
                     make_error_object(YErrorRequestExecution, "request-execute",
                                       request->Method() + " (uncaught): " + e.what(), request->RawPayload()),
                     /*disconnect=*/false);
  }
}
}  // namespace yserver
