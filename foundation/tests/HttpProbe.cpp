/*
 * Sends one request to a loopback server over a blocking socket and splits the reply into status,
 * headers and body. HttpRequest only builds the text; HttpExchange connects, sends, reads until
 * the server closes and parses. Without a socket, a connection or a complete header block, the
 * reply keeps its defaults.
 */
#include "HttpProbe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <sstream>

namespace nettest
{
namespace
{
// A server that never answers must not hang the test.
constexpr int kReceiveTimeoutSeconds = 10;

std::string Lower(std::string text)
{
  // tolower is undefined for negative values, so each character passes through unsigned char
  // first.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}
}  // namespace

HttpReply HttpRequest(uint16_t port, const std::string& method, const std::string& path, const std::string& body)
{
  // "Connection: close" makes the server end the connection, which is what ends the read loop in
  // HttpExchange.
  return HttpExchange(port, method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
                              (body.empty() ? "" : "Content-Type: text/plain\r\n") + "\r\n" + body);
}

HttpReply HttpExchange(uint16_t port, const std::string& request)
{
  HttpReply reply;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return reply;
  timeval timeout{kReceiveTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return reply;
  }
  size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL turns a connection closed by the server into an error return; SIGPIPE would end
    // the whole test program.
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string raw;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    // Ends on a close, an error or the timeout, which applies to each recv and not to the whole
    // reply; what has arrived is still parsed.
    if (n <= 0) break;
    raw.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);

  const size_t headerEnd = raw.find("\r\n\r\n");
  if (headerEnd == std::string::npos) return reply;
  std::istringstream head(raw.substr(0, headerEnd));
  std::string line;
  std::getline(head, line);
  std::istringstream statusLine(line);
  std::string version;
  statusLine >> version >> reply.status;
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    // For a blank value the search gives npos, and erase then empties the string.
    value.erase(0, value.find_first_not_of(' '));
    reply.headers[Lower(line.substr(0, colon))] = value;
  }
  reply.body = raw.substr(headerEnd + 4);
  return reply;
}
}  // namespace nettest
