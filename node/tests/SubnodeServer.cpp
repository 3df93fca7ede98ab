/*
 * Runs a websocketpp server, plain or TLS, on a thread of its own and keeps a record of what its
 * handlers see. The handlers run on the event loop's thread, write the record under one mutex and
 * notify a condition variable. A test's thread gets copies of the record through the getters, or
 * blocks in a WaitFor method until the record satisfies a predicate or the deadline passes. Plain
 * and TLS servers share one template and differ in its config; SubnodeServer holds either through
 * their common base. Its constructor returns with the server already listening, so the port can be
 * used at once.
 */
#include "SubnodeServer.h"
#include "LoopFreeze.h"
#include "PeerBuffers.h"
#include "TestServerConfig.h"

#include <websocketpp/config/asio.hpp>
#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace nodetest
{
struct SubnodeServer::FImpl
{
  // Virtual because SubnodeServer deletes the server through this base; the derived destructor is
  // what stops the loop and joins its thread.
  virtual ~FImpl() = default;

  // Set in Start before the loop's thread exists and not changed after, so Port reads it without
  // the mutex.
  uint16_t port = 0;
  mutable std::mutex mutex;  // guards everything below
  mutable std::condition_variable changed;
  int open = 0;
  int closes = 0;
  std::vector<std::string> resources;
  std::vector<std::string> messages;
  std::pair<int, std::string> lastClose{0, ""};
  std::vector<SubnodeHttpRequest> httpRequests;
  // The receive buffer of the last connection opened, as the system gives it.
  std::size_t receiveBufferBytes = 0;
  LoopFreeze freeze;

  virtual boost::asio::io_context& Loop() = 0;

  // The predicate runs with the mutex held, so it reads the fields directly and must not lock
  // again. The result is the predicate's last value: true at once if it already holds, false if it
  // still fails at the deadline.
  template <typename Predicate>
  bool WaitUntil(std::chrono::milliseconds deadline, Predicate predicate) const
  {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, deadline, predicate);
  }
};

namespace
{
// A flood keeps this much waiting in the subnode at most, and looks again after the pause.
constexpr std::size_t FloodQueuedBytesMax = 1 << 20;
constexpr std::chrono::milliseconds FloodPause{1};

template <typename Config>
struct FServer : SubnodeServer::FImpl
{
  using Server = websocketpp::server<Config>;

  Server server;
  // Being declared after server, it is destroyed first.
  std::thread thread;  // last

  FServer()
  {
    server.clear_access_channels(websocketpp::log::alevel::all);
    server.clear_error_channels(websocketpp::log::elevel::all);
    server.init_asio();
    server.set_reuse_addr(true);
    // Set before Start calls listen, since the library calls this handler just before it binds the
    // acceptor.
    server.set_tcp_pre_bind_handler(FixReceiveBuffer<typename Server::transport_type::acceptor_ptr>);
    server.set_open_handler([this](websocketpp::connection_hdl handle) {
      auto connection = server.get_con_from_hdl(handle);
      const std::size_t receiveBuffer = ReceiveBufferBytes(connection->get_raw_socket());
      std::lock_guard<std::mutex> lock(mutex);
      receiveBufferBytes = receiveBuffer;
      ++open;
      resources.push_back(connection->get_resource());
      changed.notify_all();
    });
    server.set_close_handler([this](websocketpp::connection_hdl handle) {
      auto connection = server.get_con_from_hdl(handle);
      std::lock_guard<std::mutex> lock(mutex);
      --open;
      ++closes;
      lastClose = {connection->get_remote_close_code(), connection->get_remote_close_reason()};
      changed.notify_all();
    });
    server.set_message_handler([this](websocketpp::connection_hdl handle, typename Server::message_ptr message) {
      const std::string text = message->get_payload();
      {
        // The message is recorded before its command is obeyed, so a test woken by WaitForMessages
        // may look before the answer has been sent.
        std::lock_guard<std::mutex> lock(mutex);
        messages.push_back(text);
        changed.notify_all();
      }
      // The calls below report failure here instead of throwing, so an answer to a connection that
      // is already closing is dropped quietly.
      std::error_code error;
      if (text.rfind("close:", 0) == 0) {
        // For "close:4001:bye" the second colon is at 10, so the code is the 4 characters from 6
        // and the reason "bye". With no second colon, substr cuts the oversized length at the end
        // of the text and the reason is empty.
        const std::size_t colon = text.find(':', 6);
        const auto code = uint16_t(std::stoi(text.substr(6, colon - 6)));
        server.close(handle, code, colon == std::string::npos ? "" : text.substr(colon + 1), error);
      } else if (text.rfind("binary:", 0) == 0) {
        server.send(handle, text.substr(7), websocketpp::frame::opcode::binary, error);
      } else if (text.rfind("flood:", 0) == 0) {
        // One shared string serves the whole flood; each timer callback holds a reference to it.
        Flood(handle, std::make_shared<const std::string>(std::stoul(text.substr(6)), 'f'));
      } else if (text.rfind("quiet:", 0) == 0) {
        // Recorded only.
      } else if (text.rfind("burst:", 0) == 0) {
        // "burst:3" queues frame-0, frame-1 and frame-2 ahead of the close, so they go out before
        // it.
        const int count = std::stoi(text.substr(6));
        for (int i = 0; i < count; ++i)
          server.send(handle, "frame-" + std::to_string(i), websocketpp::frame::opcode::text, error);
        server.close(handle, 1000, "done", error);
      } else {
        // The answer keeps the opcode of the message, so a binary one goes back as binary.
        server.send(handle, text, message->get_opcode(), error);
      }
    });
    server.set_http_handler([this](websocketpp::connection_hdl handle) {
      auto connection = server.get_con_from_hdl(handle);
      SubnodeHttpRequest request;
      request.method = connection->get_request().get_method();
      request.resource = connection->get_resource();
      for (const auto& [name, value] : connection->get_request().get_headers()) request.headers[name] = value;
      request.body = connection->get_request_body();
      {
        // Recorded before the answer is set, so a client that has its response finds the request
        // already in HttpRequests.
        std::lock_guard<std::mutex> lock(mutex);
        httpRequests.push_back(request);
        changed.notify_all();
      }
      if (request.resource == "/missing") {
        connection->set_status(websocketpp::http::status_code::not_found, "Not Found");
        connection->set_body("missing");
      } else {
        connection->set_status(websocketpp::http::status_code::ok);
        connection->append_header("X-Sub", "1");
        connection->set_body("got " + request.method + " " + request.body);
      }
    });
  }

  // One more frame of the flood when the last ones have gone out, again and again while the
  // connection is open; a pause when they have not.
  void Flood(websocketpp::connection_hdl handle, const std::shared_ptr<const std::string>& frame)
  {
    std::error_code error;
    const auto connection = server.get_con_from_hdl(handle, error);
    // The way a flood ends: the connection is gone or no longer open, and no new timer is started.
    if (error || connection->get_state() != websocketpp::session::state::open) return;
    // The amount is checked before the frame is added, so one frame may carry it past the limit:
    // with 1,000,000 bytes waiting, a frame of 100,000 is still sent, and the next pass pauses.
    const bool sent = connection->get_buffered_amount() < FloodQueuedBytesMax;
    if (sent) connection->send(*frame, websocketpp::frame::opcode::text);
    auto timer = std::make_shared<boost::asio::steady_timer>(server.get_io_service());
    // Even a wait of zero goes through the event loop, so other handlers get their turn and the
    // calls don't nest.
    timer->expires_after(sent ? std::chrono::milliseconds(0) : FloodPause);
    // The callback holds the timer itself, since destroying the timer would cancel the wait.
    timer->async_wait([this, handle, frame, timer](const boost::system::error_code& waited) {
      if (!waited) Flood(handle, frame);
    });
  }

  // Port 0 lets the system pick a free port, which can be read only once listen has bound it.
  // Accepting starts before the thread does, because run returns at once when the loop has nothing
  // to wait for.
  void Start()
  {
    server.listen(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    boost::system::error_code error;
    port = server.get_local_endpoint(error).port();
    server.start_accept();
    thread = std::thread([this] { server.run(); });
  }

  boost::asio::io_context& Loop() override { return server.get_io_service(); }

  ~FServer() override
  {
    // Thawed first, since a loop that is still frozen could not leave run and the join would wait
    // forever.
    freeze.Thaw();
    server.stop();
    if (thread.joinable()) thread.join();
  }
};
}  // namespace

SubnodeServer::SubnodeServer(std::optional<TestCert> cert, TlsOffer offer)
{
  if (cert) {
    auto server = std::make_unique<FServer<TestTlsServerConfig>>();
    auto context = ServerTlsContext(*cert, offer);
    // Set before Start, so that the first connection already finds it. All connections share the
    // one context, which the handler keeps alive.
    server->server.set_tls_init_handler([context](websocketpp::connection_hdl) { return context; });
    server->Start();
    impl = std::move(server);
  } else {
    auto server = std::make_unique<FServer<websocketpp::config::asio>>();
    server->Start();
    impl = std::move(server);
  }
}

// Defined here because deleting impl needs the complete FImpl, which the header only declares.
SubnodeServer::~SubnodeServer() = default;

uint16_t SubnodeServer::Port() const { return impl->port; }

void SubnodeServer::Freeze() { impl->freeze.Freeze(impl->Loop()); }

void SubnodeServer::Thaw() { impl->freeze.Thaw(); }

std::size_t SubnodeServer::BytesLeavingWhileNotReadingMax() const
{
  std::lock_guard<std::mutex> lock(impl->mutex);
  // Qualified because the bare name would find this member function itself.
  return nodetest::BytesLeavingWhileNotReadingMax(impl->receiveBufferBytes);
}

int SubnodeServer::OpenConnections() const
{
  std::lock_guard<std::mutex> lock(impl->mutex);
  return impl->open;
}

bool SubnodeServer::WaitForConnections(int count, std::chrono::milliseconds deadline) const
{
  // Counts the connections ever opened, one resource each, so one that has closed again still
  // counts; the number of open ones could fall back before the waiter looks.
  return impl->WaitUntil(deadline, [&] { return int(impl->resources.size()) >= count; });
}

std::vector<std::string> SubnodeServer::Resources() const
{
  std::lock_guard<std::mutex> lock(impl->mutex);
  return impl->resources;
}

std::vector<std::string> SubnodeServer::ReceivedMessages() const
{
  std::lock_guard<std::mutex> lock(impl->mutex);
  return impl->messages;
}

bool SubnodeServer::WaitForMessages(std::size_t count, std::chrono::milliseconds deadline) const
{
  return impl->WaitUntil(deadline, [&] { return impl->messages.size() >= count; });
}

// Written in the same locked step as the count of closes, so after WaitForCloses it belongs to the
// close waited for or to a later one.
std::pair<int, std::string> SubnodeServer::LastCloseFromNode() const
{
  std::lock_guard<std::mutex> lock(impl->mutex);
  return impl->lastClose;
}

bool SubnodeServer::WaitForCloses(int count, std::chrono::milliseconds deadline) const
{
  return impl->WaitUntil(deadline, [&] { return impl->closes >= count; });
}

std::vector<SubnodeHttpRequest> SubnodeServer::HttpRequests() const
{
  std::lock_guard<std::mutex> lock(impl->mutex);
  return impl->httpRequests;
}

bool SubnodeServer::WaitForHttpRequests(std::size_t count, std::chrono::milliseconds deadline) const
{
  return impl->WaitUntil(deadline, [&] { return impl->httpRequests.size() >= count; });
}
}  // namespace nodetest
