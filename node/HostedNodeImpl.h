#pragma once

// The relayed WebSocket client over one of the WebSocket library's client endpoints. Only
// HostedNodePlain.cpp and HostedNodeTLS.cpp include this header.

#include "ground/ThreadName.h"
#include "node/HostedNode.h"
#include "node/MaskedFrame.h"

#include <websocketpp/client.hpp>

#include <type_traits>

#include <chrono>
#include <condition_variable>

namespace serverhub
{
// Open and close handshakes towards a subnode are each given this long.
inline constexpr long SubNodeHandshakeTimeoutMs = 2000;
// A closed connection whose code the library could not read (the connection is gone).
inline constexpr uint16_t UnknownCloseCode = 1001;

template <typename TClient>
class HostedNodeImpl : public HostedNode
{
  static_assert(std::is_same_v<typename TClient::message_ptr, std::shared_ptr<FramedMessage>>);

 public:
  HostedNodeImpl(const std::string& nodeReference, const ChildEndpointInfo& endpointInfo, uint64_t clientSerial,
                 std::shared_ptr<TSubnodeUnsent::FShare> share, std::size_t messageBytesMax) :
      HostedNode(nodeReference, endpointInfo, clientSerial, std::move(share))
  {
    client.set_max_message_size(messageBytesMax);
    client.clear_access_channels(websocketpp::log::alevel::all);
    client.clear_error_channels(websocketpp::log::elevel::all);
    client.set_open_handshake_timeout(SubNodeHandshakeTimeoutMs);
    client.set_close_handshake_timeout(SubNodeHandshakeTimeoutMs);
    client.init_asio();
    client.set_close_handler([this](websocketpp::connection_hdl handle) { OnCloseHandler(handle); });
    client.set_fail_handler([this](websocketpp::connection_hdl handle) { OnCloseHandler(handle); });
    client.set_ping_handler(
      [this](websocketpp::connection_hdl handle, std::string payload) { return OnPing(handle, payload); });
    client.set_message_handler([this](websocketpp::connection_hdl, typename TClient::message_ptr message) {
      if (messageCallback)
        messageCallback(message->get_payload(), message->get_opcode() == websocketpp::frame::opcode::text);
    });
  }

  // The thread runs this object's loop: it is ended before the endpoint dies.
  ~HostedNodeImpl() override
  {
    if (clientThread.joinable()) {
      client.stop();
      JoinClientThread();
    }
  }

  std::error_code Close(uint16_t code, const std::string& reason, bool join) override
  {
    const std::error_code error = StartClose(code, reason);
    if (join) JoinClientThread();
    return error;
  }

  std::error_code StartClose(uint16_t code, const std::string& reason) override
  {
    std::error_code error;
    client.close(connectionHandle.getCopy(), code, reason, error);
    return error;
  }

  std::error_code Message(const std::string& text, TSubnodeUnsent::ERoom& room) override
  {
    room = TSubnodeUnsent::ERoom::Taken;
    std::error_code error;
    const typename TClient::connection_ptr connection = client.get_con_from_hdl(connectionHandle.getCopy(), error);
    if (error) return error;
    // The library's own count (get_buffered_amount) leaves out what it is writing: the message
    // is counted here, whole, until the library lets go of it.
    const std::size_t bytes = ClientFrameBytes(text.size());
    room = unsentShare->Reserve(bytes);
    if (room != TSubnodeUnsent::ERoom::Taken) return std::make_error_code(std::errc::no_buffer_space);
    const std::shared_ptr<FramedMessage> message = MaskedFrame(text, websocketpp::frame::opcode::text);
    // Released when the library lets go of it, or here when it refuses it.
    ReleaseOf(message).released = [share = unsentShare, bytes] { share->Release(bytes); };
    return connection->send(message);
  }

  void TryConnect(const std::string& uri) override
  {
    std::error_code error;
    typename TClient::connection_ptr connection = client.get_connection(uri, error);
    if (error) throw std::runtime_error("Connection creation failed - " + error.message());
    client.connect(connection);
    {
      ScopedLock lock(connectionHandle);
      *connectionHandle = connection->get_handle();
    }
    clientThread = std::thread([this] { ClientThread(); });
  }

  void Terminate(uint16_t code, const std::string& reason, std::chrono::steady_clock::time_point deadline) override
  {
    // No thread, no loop: nothing would ever end the wait.
    if (!clientThread.joinable()) return;
    std::error_code ignored;
    client.close(connectionHandle.getCopy(), code, reason, ignored);
    {
      std::unique_lock<std::mutex> lock(loopMutex);
      loopEndedCv.wait_until(lock, deadline, [this] { return loopEnded; });
    }
    client.stop();
    JoinClientThread();
  }

 protected:
  TClient client;

 private:
  void OnCloseHandler(websocketpp::connection_hdl handle)
  {
    uint16_t code = UnknownCloseCode;
    std::string reason = "unknown";
    std::error_code error;
    typename TClient::connection_ptr connection = client.get_con_from_hdl(handle, error);
    if (!error && connection) {
      code = connection->get_remote_close_code();
      reason = connection->get_remote_close_reason();
      // The library's own close of a message over the bound: the subnode's answer may be
      // unreadable behind the rest of the message, and the hub learns the node's code. (Should
      // that close frame not go out within the close time-out, the library keeps only its 1006.)
      if (connection->get_local_close_code() == websocketpp::close::status::message_too_big) {
        code = connection->get_local_close_code();
        reason = connection->get_local_close_reason();
      }
    }
    if (const std::optional<FCloseCode> bound = BoundClose()) {
      code = bound->code;
      reason = bound->reason;
    }
    if (closeCallback) closeCallback(code, reason);
  }

  // Answers a subnode's ping with a pong of the node's own, counted as its other messages to the
  // subnode are: the library's own answer is queued uncounted, and a subnode that pings without
  // reading would make the node hold its pongs without end. Past the bound the client is closed
  // instead. Always false: the library's answer is never sent. On the client thread.
  bool OnPing(websocketpp::connection_hdl handle, const std::string& payload)
  {
    std::error_code error;
    const typename TClient::connection_ptr connection = client.get_con_from_hdl(handle, error);
    if (error || !connection) return false;
    const std::size_t bytes = ClientFrameBytes(payload.size());
    const TSubnodeUnsent::ERoom room = unsentShare->Reserve(bytes);
    if (room != TSubnodeUnsent::ERoom::Taken) {
      StartBoundClose(CloseUnsentOverBound, room == TSubnodeUnsent::ERoom::OverClient ? ReasonSubnodeUnsentOverBound
                                                                                      : ReasonSubnodesUnsentOverBound);
      return false;
    }
    const std::shared_ptr<FramedMessage> pong = MaskedFrame(payload, websocketpp::frame::opcode::pong);
    ReleaseOf(pong).released = [share = unsentShare, bytes] { share->Release(bytes); };
    connection->send(pong);
    return false;
  }

  void ClientThread()
  {
    ythread::SetCurrentThreadName(ClientThreadName(reference));
    client.run();
    {
      ScopedLock lock(connectionHandle);
      connectionHandle->reset();
    }
    {
      std::lock_guard<std::mutex> lock(loopMutex);
      loopEnded = true;
    }
    loopEndedCv.notify_all();
  }

  // Guards loopEnded; a leaf lock.
  std::mutex loopMutex;
  std::condition_variable loopEndedCv;
  bool loopEnded = false;
};
}  // namespace serverhub
