#pragma once

// A transport of the tests' own under the protocol engine: connections are plain objects
// held by the transport, sent texts are recorded, and closes are delivered to the client
// from the transport's own thread, as a real transport's event loop would deliver them.

#include "yprotocol/YProtocol.h"
#include "yprotocol/YProtocolClient.h"

#include <json/value.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace ytest
{
// Every wait in the tests is bounded by this; a healthy run never comes near it.
inline constexpr std::chrono::seconds WaitDeadline{10};

class InMemoryTransport : public yserver::YProtocol
{
 public:
  struct Connection
  {
    int id;
    yserver::YProtocolClient* client = nullptr;  // receives the close; else the default client
  };
  struct Closing
  {
    int connection;
    uint16_t code;
    std::string reason;
  };
  struct Sent
  {
    int connection;
    std::string text;
  };

  InMemoryTransport();
  ~InMemoryTransport();

  // The client that receives closes of connections not adopted through OpenAndAdopt.
  void SetClient(yserver::YProtocolClient* client) { mClient = client; }

  // A new live connection; it lives until it is closed.
  std::shared_ptr<Connection> Open(yserver::YProtocolClient* client = nullptr);
  // What a transport does when a connection opens: StartConnect, register it, Reconnect.
  std::shared_ptr<Connection> OpenAndAdopt(yserver::YProtocolClient& client);
  // Ends the connection and delivers OnClose from the calling thread.
  void CloseNow(const std::shared_ptr<Connection>& connection);
  // Drops the connection without telling anyone, as a connection that vanished.
  void Vanish(const std::shared_ptr<Connection>& connection);

  // DoDisconnect also ends the connection, from the transport's thread (the default).
  void SetCloseOnDisconnect(bool close) { mCloseOnDisconnect = close; }
  void SetSendError(std::error_code error);
  void SetPingResult(bool sent) { mPingResult = sent; }
  // The pong comes back before SendPing returns, as a near peer's can while the sender's
  // thread is held up.
  void SetPongBeforeSendReturns(bool answer) { mPongAtOnce = answer; }

  std::vector<Sent> TakeSent();
  // The sent texts parsed; a text that is not one compact JSON line fails the test.
  std::vector<Json::Value> TakeSentMessages();
  std::vector<Closing> Closings() const;
  int PingsSent() const;
  // Waits until the transport has been asked to close at least n times, or the deadline.
  bool WaitForClosings(std::size_t n) const;
  // Waits until the transport's thread has delivered n closes, or the deadline.
  bool WaitForDeliveredCloses(std::size_t n) const;

  std::error_code SendMessage(ConnectionHandle handle, const std::string& text) override;
  bool SendPing(ConnectionHandle handle) override;
  bool Connect(yserver::YProtocolClient* client) override;
  void DoDisconnect(ConnectionHandle handle, uint16_t code, const std::string& reason) override;
  using YProtocol::SendMessage;

 private:
  void CloserLoop();
  void Drop(const std::shared_ptr<Connection>& connection);

  yserver::YProtocolClient* mClient = nullptr;
  bool mCloseOnDisconnect = true;
  bool mPingResult = true;
  bool mPongAtOnce = false;

  // Guards everything below; never held while the client or the engine is called.
  mutable std::mutex mMutex;
  mutable std::condition_variable mChanged;
  int mNextId = 1;
  std::vector<std::shared_ptr<Connection>> mLive;
  std::vector<Sent> mSent;
  std::vector<Closing> mClosings;
  std::error_code mSendError;
  int mPings = 0;
  std::deque<std::weak_ptr<void>> mToClose;
  std::size_t mDeliveredCloses = 0;
  bool mStopping = false;
  std::thread mCloser;  // last: joined before the fields above die
};

// Builds a request text.
std::string RequestText(const std::string& method, const Json::Value& data, uint64_t contextID, uint64_t sentTS = 5);
std::string Compact(const Json::Value& value);
}  // namespace ytest
