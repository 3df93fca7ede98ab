#include "wallet/server/tests/ProgramClient.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <istream>

namespace wallet_testing
{
std::string HandshakeResponse(int port, const std::string& path)
{
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), uint16_t(port)));
  const std::string request = "GET " + path +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  boost::asio::write(socket, boost::asio::buffer(request));
  boost::asio::streambuf response;
  // May read past the blank line; those extra bytes stay in the buffer and are dropped.
  boost::asio::read_until(socket, response, "\r\n\r\n");
  std::istream in(&response);
  std::string head;
  // getline strips only the newline, so the blank line arrives as "\r".
  std::string line;
  while (std::getline(in, line) && line != "\r") head += line + "\n";
  return head;
}
}  // namespace wallet_testing
