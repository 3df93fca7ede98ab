/*
 * Stands in for a socket transport in tests: it records what the client sends and how it asks to
 * disconnect, and lets a test close or lose a connection at will. The client sees connections
 * through weak handles, while mLive holds strong references. Closes asked for through DoDisconnect
 * are queued and reported by a closer thread; CloseNow reports on the caller's thread. mMutex
 * guards the records and is released before OnClose or OnPong is called.
 */
#include "InMemoryTransport.h"

#include <json/reader.h>
#include <json/writer.h>

#include <algorithm>
#include <stdexcept>

namespace ytest
{
// The thread starts at once and uses the mutex, the condition variable, the queue and the stop
// flag, so these members must be declared before mCloser.
InMemoryTransport::InMemoryTransport() : mCloser([this] { CloserLoop(); }) {}

InMemoryTransport::~InMemoryTransport()
{
  CloseAllConnections();
  {
    std::lock_guard<std::mutex> lock(mMutex);
    // Set under the mutex so the closer cannot miss the wake-up between testing its condition and
    // going to sleep.
    mStopping = true;
  }
  mChanged.notify_all();
  mCloser.join();  // delivers the closes still queued first
}

// The returned pointer is a strong reference too: while a test keeps it, the client's weak handle
// does not expire, even after Drop.
std::shared_ptr<InMemoryTransport::Connection> InMemoryTransport::Open(yserver::YProtocolClient* client)
{
  std::lock_guard<std::mutex> lock(mMutex);
  auto connection = std::make_shared<Connection>(Connection{mNextId++, client});
  mLive.push_back(connection);
  return connection;
}

std::shared_ptr<InMemoryTransport::Connection> InMemoryTransport::OpenAndAdopt(yserver::YProtocolClient& client)
{
  client.StartConnect();
  auto connection = Open(&client);
  AddRemoveConnection(connection, /*add=*/true);
  client.Reconnect(connection);
  return connection;
}

void InMemoryTransport::Drop(const std::shared_ptr<Connection>& connection)
{
  std::lock_guard<std::mutex> lock(mMutex);
  mLive.erase(std::remove(mLive.begin(), mLive.end(), connection), mLive.end());
}

void InMemoryTransport::CloseNow(const std::shared_ptr<Connection>& connection)
{
  std::weak_ptr<void> handle = connection;
  // The connection's own client wins over mClient; one of the two must be set.
  yserver::YProtocolClient* client = connection->client ? connection->client : mClient;
  Drop(connection);
  // Drop has released mMutex by now, so the client may call back into the transport from OnClose.
  client->OnClose(handle);
}

// Reports nothing to the client, which can notice only through an expired handle.
void InMemoryTransport::Vanish(const std::shared_ptr<Connection>& connection) { Drop(connection); }

void InMemoryTransport::SetSendError(std::error_code error)
{
  std::lock_guard<std::mutex> lock(mMutex);
  mSendError = error;
}

std::vector<InMemoryTransport::Sent> InMemoryTransport::TakeSent()
{
  std::lock_guard<std::mutex> lock(mMutex);
  std::vector<Sent> sent;
  sent.swap(mSent);
  return sent;
}

// Empties the record before parsing, so a throw loses the messages not yet returned. JSON escapes
// line breaks inside strings, so a raw one can only come from the layout.
std::vector<Json::Value> InMemoryTransport::TakeSentMessages()
{
  std::vector<Json::Value> messages;
  for (const Sent& sent : TakeSent()) {
    if (sent.text.find('\n') != std::string::npos)
      throw std::runtime_error("server message is not one line: " + sent.text);
    Json::Value message;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    if (!reader->parse(sent.text.data(), sent.text.data() + sent.text.size(), &message, &errors))
      throw std::runtime_error("server message is not JSON: " + sent.text);
    messages.push_back(std::move(message));
  }
  return messages;
}

std::vector<InMemoryTransport::Closing> InMemoryTransport::Closings() const
{
  std::lock_guard<std::mutex> lock(mMutex);
  return mClosings;
}

int InMemoryTransport::PingsSent() const
{
  std::lock_guard<std::mutex> lock(mMutex);
  return mPings;
}

// Waits for a total, not for n more, and returns false at the deadline. It shows that a disconnect
// was requested, not that OnClose ran.
bool InMemoryTransport::WaitForClosings(std::size_t n) const
{
  std::unique_lock<std::mutex> lock(mMutex);
  return mChanged.wait_for(lock, WaitDeadline, [&] { return mClosings.size() >= n; });
}

// Counted after OnClose has returned, so its effects are visible by then. Closes made through
// CloseNow do not count.
bool InMemoryTransport::WaitForDeliveredCloses(std::size_t n) const
{
  std::unique_lock<std::mutex> lock(mMutex);
  return mChanged.wait_for(lock, WaitDeadline, [&] { return mDeliveredCloses >= n; });
}

std::error_code InMemoryTransport::SendMessage(ConnectionHandle handle, const std::string& text)
{
  auto connection = std::static_pointer_cast<Connection>(handle.lock());
  std::lock_guard<std::mutex> lock(mMutex);
  // The text is recorded even when an error is returned; id 0 marks an expired handle.
  mSent.push_back(Sent{connection ? connection->id : 0, text});
  return mSendError;
}

bool InMemoryTransport::SendPing(ConnectionHandle handle)
{
  if (!mPingResult || handle.expired()) return false;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    ++mPings;
  }
  // Runs inside the ping call on the caller's thread, after mMutex is released. Only mClient gets
  // the pong, not a client set on the connection.
  if (mPongAtOnce && mClient) mClient->OnPong(handle, std::string());
  return true;
}

// Opens nothing: it only reports whether the client already has a live connection.
bool InMemoryTransport::Connect(yserver::YProtocolClient* client) { return !client->ConnectionHandle().expired(); }

void InMemoryTransport::DoDisconnect(ConnectionHandle handle, uint16_t code, const std::string& reason)
{
  auto connection = std::static_pointer_cast<Connection>(handle.lock());
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mClosings.push_back(Closing{connection ? connection->id : 0, code, reason});
    // Queued rather than reported here, so OnClose does not run inside the client's own disconnect
    // call. An expired handle is recorded but never queued.
    if (mCloseOnDisconnect && connection) mToClose.push_back(handle);
  }
  mChanged.notify_all();
}

void InMemoryTransport::CloserLoop()
{
  std::unique_lock<std::mutex> lock(mMutex);
  for (;;) {
    mChanged.wait(lock, [this] { return mStopping || !mToClose.empty(); });
    if (mToClose.empty()) return;  // stopping, and nothing left to deliver
    std::weak_ptr<void> handle = mToClose.front();
    mToClose.pop_front();
    yserver::YProtocolClient* client = mClient;
    {
      // The connection is gone before its close is reported, as with a real socket.
      const auto connection = std::static_pointer_cast<Connection>(handle.lock());
      if (connection) {
        if (connection->client) client = connection->client;
        mLive.erase(std::remove(mLive.begin(), mLive.end(), connection), mLive.end());
      }
    }
    // OnClose may call back into the transport, and a std::mutex cannot be locked twice by one
    // thread.
    lock.unlock();
    if (client) client->OnClose(handle);
    lock.lock();
    ++mDeliveredCloses;
    mChanged.notify_all();
  }
}

std::string Compact(const Json::Value& value)
{
  Json::StreamWriterBuilder builder;
  // An empty indentation puts the whole value on one line.
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

std::string RequestText(const std::string& method, const Json::Value& data, uint64_t contextID, uint64_t sentTS)
{
  Json::Value message(Json::objectValue);
  message["type"] = "Request";
  message["sentTS"] = Json::UInt64(sentTS);
  message["contextID"] = Json::UInt64(contextID);
  message["payload"]["request"] = method;
  // Null data leaves the member out, which is how a test builds a request without "data".
  if (!data.isNull()) message["payload"]["data"] = data;
  return Compact(message);
}
}  // namespace ytest
