#pragma once

// websocketpp's plain socket policy with a connection that may be held after it is accepted and
// before anything of it is read: the endpoint configuration of WSServer names it as its socket
// type. Holding costs a timer: the connection keeps its descriptor and place, and its handshake
// timer starts only when it is read.

#include <websocketpp/transport/asio/security/none.hpp>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <optional>

// Named as websocketpp names the parts of its socket policies.
namespace wsheld
{
class connection : public websocketpp::transport::asio::basic_socket::connection
{
 public:
  typedef connection type;
  typedef websocketpp::lib::shared_ptr<type> ptr;
  using Clock = std::chrono::steady_clock;

  // Called by the connection's tcp_pre_init handler, before anything of it is read: it is read
  // from `until` on.
  void HoldUntil(Clock::time_point until) { heldUntil = until; }

 protected:
  // The transport calls these two by the socket type's name: they stand for the plain
  // socket's own.
  websocketpp::lib::error_code init_asio(io_service_ptr service, strand_ptr strand, bool isServer)
  {
    heldService = service;
    heldStrand = strand;
    return websocketpp::transport::asio::basic_socket::connection::init_asio(service, strand, isServer);
  }
  // The last step before the transport reads the request (the plain socket's own has nothing
  // to do). The transport gives up on it after its post-init time-out (5 s), longer than any
  // hold.
  void post_init(websocketpp::transport::init_handler callback)
  {
    if (!heldUntil) {
      callback(websocketpp::lib::error_code());
      return;
    }
    const auto timer = std::make_shared<boost::asio::steady_timer>(*heldService, *heldUntil);
    const auto read = [timer, callback](const boost::system::error_code& error) {
      // Cancelled only with the event loop: the connection then ends unread.
      callback(error ? websocketpp::transport::error::make_error_code(websocketpp::transport::error::operation_aborted)
                     : websocketpp::lib::error_code());
    };
    if (heldStrand)
      timer->async_wait(boost::asio::bind_executor(*heldStrand, read));
    else
      timer->async_wait(read);
  }

 private:
  io_service_ptr heldService = nullptr;
  strand_ptr heldStrand;
  std::optional<Clock::time_point> heldUntil;
};

class endpoint : public websocketpp::transport::asio::basic_socket::endpoint
{
 public:
  typedef endpoint type;
  typedef connection socket_con_type;
  typedef socket_con_type::ptr socket_con_ptr;
};
}  // namespace wsheld
