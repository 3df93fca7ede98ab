#pragma once

// The server side of the Y protocol over a transport it does not know. A transport derives
// from YProtocol and implements the pure virtual operations; it drives the engine like this:
//   1. builds its YProtocolClient with this engine as owner and a handler table, and sets
//      the client's self reference;
//   2. calls client.StartConnect() before opening a connection, FailConnect() if that fails;
//   3. on open: AddRemoveConnection(handle, true), then client.Reconnect(handle);
//   4. for each received text: client.ProcessClientMessage(text);
//   5. for each transport pong: client.OnPong(handle, payload);
//   6. on every close: client.OnClose(handle), from a thread other than one that may be
//      waiting in Reconnect or WaitForConnectionEnd.
// The transport's own destructor must call CloseAllConnections(): by the time ~YProtocol
// runs, the transport's DoDisconnect no longer exists.

#include "ground/Lockable.h"
#include "ground/Logger.h"
#include "yprotocol/YBanRule.h"
#include "yprotocol/YProtocolTypes.h"

#include <json/value.h>
#include <json/writer.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

// The engine's and its clients' log category, "yprotocol".
DECLARE_LOG_CATEGORY(LogYProtocol, VeryVerbose);

namespace yserver
{
class YProtocolClient;

class YProtocol
{
 public:
  using ConnectionHandle = std::weak_ptr<void>;
  using ConnectionSet = std::set<ConnectionHandle, std::owner_less<ConnectionHandle>>;

  // A transport's send error with this value means the connection is bad; the engine
  // closes it with 1006.
  static constexpr int BadConnectionErrorValue = 15;

  YProtocol();
  YProtocol(const YProtocol&) = delete;
  YProtocol& operator=(const YProtocol&) = delete;

  // Sends the text over the connection; a non-zero code reports the failure. Called from
  // any thread.
  virtual std::error_code SendMessage(ConnectionHandle handle, const std::string& text) = 0;
  // Hands one message the engine formed to the transport: SendMessage by default. A transport
  // that treats a message by its type (a reply apart from an event) overrides it.
  virtual std::error_code SendFormed(ConnectionHandle handle, EServerMessageType type, const std::string& text);
  // Sends a transport ping; true when it went out.
  virtual bool SendPing(ConnectionHandle handle) = 0;
  // Reads and answers one received text. Runs on the transport's receiving thread.
  virtual void OnMessage(YProtocolClient* client, const std::string& text);
  // True when the client's current connection handle refers to a live connection.
  virtual bool Connect(YProtocolClient* client) = 0;
  // Closes the connection with that WebSocket close code and reason. Called from any thread.
  virtual void DoDisconnect(ConnectionHandle handle, uint16_t code, const std::string& reason) = 0;
  // Inserts or erases the handle; an override also calls this one.
  virtual void AddRemoveConnection(ConnectionHandle handle, bool add);

  // Closes every connection in the set with 1001 "Shutting down!". Connections leave the
  // set through their client's OnClose.
  void CloseAllConnections();

  // Forms one server message and hands it to the transport (a connection that is gone is
  // skipped silently). disconnect closes the connection afterwards with 1008.
  void SendMessage(ConnectionHandle handle, uint64_t contextID, EServerMessageType type, const Json::Value& payload,
                   bool disconnect);

  // {"type", "payload", "contextID", "sentTS" (wall clock)}
  static Json::Value formMessage(EServerMessageType type, uint64_t contextID, const Json::Value& payload);
  // {"code", "type", "message", "context"}
  static Json::Value make_error_object(YError code, const std::string& type, const std::string& message,
                                       const Json::Value& context);
  static Json::Value make_error_object_str(YError code, const std::string& type, const std::string& message,
                                           const std::string& context);
  // What an error sent to a peer echoes of what it refused: a refused message of megabytes,
  // echoed whole, would be held again for the peer in full. A context whose compact JSON text
  // is longer than EchoBytesMax goes as a string of that text's first EchoBytesMax bytes
  // followed by "...", and a message longer than ErrorMessageBytesMax is cut the same way.
  static constexpr std::size_t EchoBytesMax = 1024;
  static constexpr std::size_t ErrorMessageBytesMax = 512;
  static Json::Value BoundedError(const Json::Value& error);

  ConnectionSet Connections() const { return mConnections.getCopy(); }

  // 0 turns the message-age check off, as it is in the node.
  uint32_t MaxMessageAgeMs() const { return mMaxMessageAgeMs; }
  void SetMaxMessageAgeMs(uint32_t maxAgeMs) { mMaxMessageAgeMs = maxAgeMs; }

  // Every client built with this engine copies it.
  const IntervalBanRule& MessageRateRule() const { return mMessageRateRule; }
  IntervalBanRule& MessageRateRule() { return mMessageRateRule; }

 protected:
  // Not virtual: a transport is destroyed as its own type, and must have called
  // CloseAllConnections() by then.
  ~YProtocol();

 private:
  void HandleResponse_AssumesLocked(YProtocolClient& client, ClientMessage&& message);
  void HandleRequest_AssumesLocked(YProtocolClient& client, ClientMessage&& message);

  Json::StreamWriterBuilder mWriterSettings;
  // Open connections; a leaf lock, released before DoDisconnect is called.
  ThreadSafeProperty<ConnectionSet, std::recursive_mutex> mConnections;
  uint32_t mMaxMessageAgeMs = 0;
  IntervalBanRule mMessageRateRule;
};
}  // namespace yserver
