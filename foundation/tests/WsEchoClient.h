#pragma once

// A WebSocket client of the tests' own, on a thread of its own, that records what comes
// back: over websocketpp's plain or TLS client endpoint (a TLS endpoint needs its TLS init
// handler, which the configure step installs).

#include <websocketpp/client.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace nettest
{
template <typename Config>
class WsEchoClient
{
 public:
  using Client = websocketpp::client<Config>;
  using Opcode = websocketpp::frame::opcode::value;
  // Runs before the connection is made, on the constructing thread.
  using Configure = std::function<void(Client&)>;
  // Runs on the client thread when the connection opens; what it returns is kept as the
  // connection's detail (for example the certificate the server presented).
  using InspectOpen = std::function<std::string(Client&, websocketpp::connection_hdl)>;

  // How long a wait for the server lasts before it fails: generous, for busy machines.
  static constexpr std::chrono::seconds WaitDeadline{30};

  explicit WsEchoClient(const std::string& url, const Configure& configure = {}, InspectOpen inspectOpen = {}) :
      inspect(std::move(inspectOpen))
  {
    client.clear_access_channels(websocketpp::log::alevel::all);
    client.clear_error_channels(websocketpp::log::elevel::all);
    client.init_asio();
    if (configure) configure(client);
    client.set_open_handler([this](websocketpp::connection_hdl opened) {
      std::string detail = inspect ? inspect(client, opened) : std::string();
      std::lock_guard<std::mutex> lock(mutex);
      openDetail = std::move(detail);
      open = true;
      changed.notify_all();
    });
    auto ended = [this](websocketpp::connection_hdl) {
      std::lock_guard<std::mutex> lock(mutex);
      closed = true;
      changed.notify_all();
    };
    client.set_close_handler(ended);
    client.set_fail_handler(ended);
    client.set_message_handler([this](websocketpp::connection_hdl, typename Client::message_ptr msg) {
      std::lock_guard<std::mutex> lock(mutex);
      received.emplace_back(msg->get_opcode(), msg->get_payload());
      changed.notify_all();
    });
    websocketpp::lib::error_code ec;
    auto con = client.get_connection(url, ec);
    if (ec) throw std::runtime_error(ec.message());
    hdl = con->get_handle();
    client.connect(con);
    thread = std::thread([this] { client.run(); });
  }
  ~WsEchoClient()
  {
    Close();
    thread.join();
  }
  WsEchoClient(const WsEchoClient&) = delete;
  WsEchoClient& operator=(const WsEchoClient&) = delete;

  // True once open; false when the connection failed or closed first.
  bool WaitOpen()
  {
    return Wait([this] { return open || closed; }) && open;
  }
  bool WaitClosed()
  {
    return Wait([this] { return closed; });
  }
  bool WaitReceived(size_t count)
  {
    return Wait([&] { return received.size() >= count; });
  }
  void Send(const std::string& payload, Opcode opcode)
  {
    websocketpp::lib::error_code ec;
    client.send(hdl, payload, opcode, ec);
    EXPECT_FALSE(ec) << ec.message();
  }
  // Sends and waits for the echo.
  bool Echoes(const std::string& payload, Opcode opcode = websocketpp::frame::opcode::text)
  {
    size_t before;
    {
      std::lock_guard<std::mutex> lock(mutex);
      before = received.size();
    }
    Send(payload, opcode);
    return Wait([&] { return received.size() > before; }) && Received().back() == std::make_pair(opcode, payload);
  }
  void Close()
  {
    websocketpp::lib::error_code ec;
    client.close(hdl, websocketpp::close::status::normal, "", ec);
  }
  std::vector<std::pair<Opcode, std::string>> Received()
  {
    std::lock_guard<std::mutex> lock(mutex);
    return received;
  }
  // What the open inspection returned; empty before the connection opened.
  std::string OpenDetail()
  {
    std::lock_guard<std::mutex> lock(mutex);
    return openDetail;
  }

 private:
  template <typename Pred>
  bool Wait(Pred pred)
  {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, WaitDeadline, pred);
  }

  const InspectOpen inspect;
  Client client;
  websocketpp::connection_hdl hdl;
  std::mutex mutex;  // guards open, closed, received, openDetail
  std::condition_variable changed;
  bool open = false;
  bool closed = false;
  std::vector<std::pair<Opcode, std::string>> received;
  std::string openDetail;
  std::thread thread;  // last: joined before the fields above die
};
}  // namespace nettest
