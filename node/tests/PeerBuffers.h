#pragma once

// Test support: how much of what the node sends on one connection to a peer of the tests (the
// fake hub, a subnode) can still leave the node once the peer stops reading. The system takes
// that much into its buffers whatever the program does; a test that has the node send more than
// this to a peer that does not read knows that the rest stays in the node, however fast the
// machine writes.

#include <websocketpp/common/connection_hdl.hpp>
#include <websocketpp/error.hpp>

#include <boost/asio/socket_base.hpp>

#include <cstddef>
#include <fstream>
#include <stdexcept>

namespace nodetest
{
// The receive buffer of every connection a peer of the tests accepts, set on its listening
// socket, so that the system neither grows it nor lets a larger window through before it is set
// (the system doubles the figure for its own overhead).
inline constexpr int PeerReceiveBufferBytes = 256 * 1024;
// Beyond the two buffers: what the peer may still read after it has stopped (the read under way,
// into the library's buffer of 16 KiB, through a TLS record of up to 17 KiB), and the one segment
// (64 KiB on the loopback device) by which a send buffer may pass its size, with room to spare.
inline constexpr std::size_t PeerSlackBytes = 256 * 1024;

// For the server's set_tcp_pre_bind_handler: the listening socket's receive buffer, which the
// connections it accepts inherit.
template <typename AcceptorPtr>
websocketpp::lib::error_code FixReceiveBuffer(const AcceptorPtr& acceptor)
{
  boost::system::error_code error;
  acceptor->set_option(boost::asio::socket_base::receive_buffer_size(PeerReceiveBufferBytes), error);
  return error ? websocketpp::error::make_error_code(websocketpp::error::general) : websocketpp::lib::error_code();
}

// The receive buffer of an accepted connection as the system gives it; 0 when it cannot be read.
template <typename Socket>
std::size_t ReceiveBufferBytes(Socket& socket)
{
  boost::asio::socket_base::receive_buffer_size option;
  boost::system::error_code error;
  socket.get_option(option, error);
  return error ? 0 : std::size_t(option.value());
}

// The node's socket's send buffer at its largest (the third figure of net.ipv4.tcp_wmem: the
// node never sets its own), the peer's receive buffer and the slack. Throws std::runtime_error
// when a figure is not known.
inline std::size_t BytesLeavingWhileNotReadingMax(std::size_t peerReceiveBufferBytes)
{
  if (peerReceiveBufferBytes == 0) throw std::runtime_error("The peer's receive buffer is not known");
  std::ifstream file("/proc/sys/net/ipv4/tcp_wmem");
  std::size_t least = 0;
  std::size_t initial = 0;
  std::size_t most = 0;
  if (!(file >> least >> initial >> most)) throw std::runtime_error("Cannot read /proc/sys/net/ipv4/tcp_wmem");
  return most + peerReceiveBufferBytes + PeerSlackBytes;
}
}  // namespace nodetest
