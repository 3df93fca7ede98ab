/*
 * Runs one websocketpp client connection on its own thread and turns its callbacks into state a
 * test can wait for. The constructor registers the handlers, starts the connection and then
 * launches the thread; the handlers write the shared fields under one mutex and notify a condition
 * variable. The Wait methods block on that variable for at most 20 seconds, and the getters copy
 * fields out under the same mutex. Destruction closes the connection and joins the thread, so the
 * fields outlive the handlers that refer to them.
 */
#include "wallet/server/tests/StreamClient.h"

#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace wallet_testing
{
namespace
{
using Client = websocketpp::client<websocketpp::config::asio_client>;
// Long enough for a loaded sanitizer build; every wait ends as soon as its event arrives.
constexpr std::chrono::seconds kDeadline{20};
}  // namespace

struct StreamClient::State
{
  Client client;
  websocketpp::connection_hdl hdl;
  mutable std::mutex mutex;  // guards the fields below
  std::condition_variable changed;
  bool open = false;
  bool ended = false;
  bool failed = false;
  int handshakeStatus = 0;
  uint16_t closeCode = 0;
  std::string closeReason;
  std::vector<std::string> frames;
  std::thread thread;  // last: joined before the fields above die

  // The predicate runs with the mutex held, so it reads the fields directly and must not call a
  // getter, which would lock the mutex again. On timeout the result is the predicate's last value.
  template <typename Pred>
  bool Wait(Pred pred)
  {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, kDeadline, pred);
  }
};

StreamClient::StreamClient(uint16_t port, const std::string& target) : state(std::make_unique<State>())
{
  State& s = *state;
  s.client.clear_access_channels(websocketpp::log::alevel::all);
  s.client.clear_error_channels(websocketpp::log::elevel::all);
  s.client.init_asio();
  s.client.set_open_handler([&s](websocketpp::connection_hdl hdl) {
    const auto con = s.client.get_con_from_hdl(hdl);
    std::lock_guard<std::mutex> lock(s.mutex);
    s.open = true;
    s.handshakeStatus = con->get_response_code();
    s.changed.notify_all();
  });
  // Sets ended as well as failed, so a refused handshake wakes both WaitOpen and WaitEnded at once
  // instead of leaving them to the deadline.
  s.client.set_fail_handler([&s](websocketpp::connection_hdl hdl) {
    const auto con = s.client.get_con_from_hdl(hdl);
    std::lock_guard<std::mutex> lock(s.mutex);
    s.failed = true;
    s.ended = true;
    s.handshakeStatus = con->get_response_code();
    s.changed.notify_all();
  });
  s.client.set_close_handler([&s](websocketpp::connection_hdl hdl) {
    const auto con = s.client.get_con_from_hdl(hdl);
    std::lock_guard<std::mutex> lock(s.mutex);
    s.ended = true;
    s.closeCode = con->get_remote_close_code();
    s.closeReason = con->get_remote_close_reason();
    s.changed.notify_all();
  });
  s.client.set_message_handler([&s](websocketpp::connection_hdl, Client::message_ptr message) {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.frames.push_back(message->get_payload());
    s.changed.notify_all();
  });
  // This error covers a bad URI or setup; a refused or unreachable server shows up later through
  // the fail handler.
  websocketpp::lib::error_code ec;
  const auto con = s.client.get_connection("ws://127.0.0.1:" + std::to_string(port) + target, ec);
  if (ec) throw std::runtime_error("cannot make a client connection: " + ec.message());
  s.hdl = con->get_handle();
  s.client.connect(con);
  // Started last, when the handlers and the handle are in place. run() returns once the connection
  // has no work left, which is what the destructor's join waits for.
  s.thread = std::thread([&s] { s.client.run(); });
}

StreamClient::~StreamClient()
{
  Close();
  // A connection the server keeps open ends with the client's close handshake; one that
  // never answers is cut by the library's close timeout.
  state->thread.join();
}

bool StreamClient::WaitOpen()
{
  // Waiting for either outcome avoids the full deadline on a failure. open is never reset, so a
  // connection that opened and has since closed still gives true.
  return state->Wait([this] { return state->open || state->ended; }) && state->open && !state->failed;
}

bool StreamClient::WaitEnded()
{
  return state->Wait([this] { return state->ended; });
}

bool StreamClient::WaitFrames(std::size_t count)
{
  // The count is the total since connecting, not the number of new frames, and more frames than
  // that also satisfy it.
  return state->Wait([this, count] { return state->frames.size() >= count; });
}

void StreamClient::Send(const std::string& text)
{
  websocketpp::lib::error_code ec;
  state->client.send(state->hdl, text, websocketpp::frame::opcode::text, ec);
  if (ec) throw std::runtime_error("cannot send: " + ec.message());
}

void StreamClient::Close()
{
  websocketpp::lib::error_code ec;
  // Ignored: the connection may be closed or failed already.
  state->client.close(state->hdl, websocketpp::close::status::normal, "", ec);
}

std::vector<std::string> StreamClient::Frames() const
{
  // The copy lets the caller walk the frames while the client thread goes on appending.
  std::lock_guard<std::mutex> lock(state->mutex);
  return state->frames;
}

bool StreamClient::Failed() const
{
  std::lock_guard<std::mutex> lock(state->mutex);
  return state->failed;
}

int StreamClient::HandshakeStatus() const
{
  std::lock_guard<std::mutex> lock(state->mutex);
  return state->handshakeStatus;
}

uint16_t StreamClient::CloseCode() const
{
  std::lock_guard<std::mutex> lock(state->mutex);
  return state->closeCode;
}

std::string StreamClient::CloseReason() const
{
  std::lock_guard<std::mutex> lock(state->mutex);
  return state->closeReason;
}
}  // namespace wallet_testing
