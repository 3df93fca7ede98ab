#include "wallet/http/tests/SignedClient.h"

#include "wallet/http/HttpSignature.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <sstream>
#include <stdexcept>

namespace wallet_testing
{
namespace
{
// An "Expires" this far ahead.
constexpr long long ExpiresAheadMs = 60000;

// Every header of a response head, names in lower case.
void ReadHeaders(const std::string& head, std::multimap<std::string, std::string>& headers)
{
  std::istringstream lines(head);
  std::string line;
  std::getline(lines, line);  // status line
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    std::size_t start = colon + 1;
    while (start < line.size() && line[start] == ' ') ++start;
    headers.emplace(key, line.substr(start));
  }
}

// The first value of a header (name in lower case) in a response head; empty when missing.
std::string HeaderValue(const std::string& head, const std::string& name)
{
  std::multimap<std::string, std::string> headers;
  ReadHeaders(head, headers);
  const auto found = headers.find(name);
  return found == headers.end() ? std::string() : found->second;
}
}  // namespace

SignedClient::SignedClient(uint16_t serverPort, std::string signatureSalt, std::string sourceAddress) :
    port(serverPort),
    salt(std::move(signatureSalt)),
    source(std::move(sourceAddress))
{
}

SignedClient::~SignedClient() { Close(); }

void SignedClient::Close()
{
  if (socket >= 0) ::close(socket);
  socket = -1;
  pending.clear();
}

void SignedClient::Connect()
{
  Close();
  socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  const int one = 1;
  ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (!source.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source.c_str(), &local.sin_addr) != 1 ||
        ::bind(socket, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      const int error = errno;
      Close();
      throw std::runtime_error("bind " + source + ": " + std::strerror(error));
    }
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    Close();
    throw std::runtime_error(std::string("connect: ") + std::strerror(error));
  }
  ++connects;
}

HttpAnswer SignedClient::Send(const std::string& target, const std::string& body)
{
  const std::string expires = ExpiresIn(ExpiresAheadMs);
  const std::string request = "POST " + target +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\nExpires: " + expires +
                              "\r\nAuthorization: " + nano_http::Signature(salt, expires, body) +
                              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  for (int attempt = 0;; ++attempt) {
    const bool reused = socket >= 0;
    if (!reused) Connect();
    bool broken = false;
    for (std::size_t sent = 0; sent < request.size() && !broken;) {
      const ssize_t wrote = ::send(socket, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (wrote <= 0)
        broken = true;
      else
        sent += static_cast<std::size_t>(wrote);
    }
    std::string raw = std::move(pending);
    pending.clear();
    std::size_t headEnd = std::string::npos;
    std::size_t length = 0;
    bool closed = false;
    bool complete = false;
    while (!broken && !complete) {
      headEnd = raw.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        const std::string value = HeaderValue(raw.substr(0, headEnd), "content-length");
        length = value.empty() ? 0 : std::stoul(value);
        if (raw.size() >= headEnd + 4 + length) {
          complete = true;
          break;
        }
      }
      char buffer[8192];
      const ssize_t got = ::recv(socket, buffer, sizeof buffer, 0);
      if (got <= 0) {
        closed = true;
        break;
      }
      raw.append(buffer, static_cast<std::size_t>(got));
    }
    if (!complete) {
      Close();
      // A kept connection that the server had closed meanwhile: once more on a new one.
      if (attempt == 0 && reused) continue;
      throw std::runtime_error("no answer for " + target);
    }
    HttpAnswer answer;
    const std::string head = raw.substr(0, headEnd);
    const std::size_t firstSpace = head.find(' ');
    const std::size_t secondSpace = head.find(' ', firstSpace + 1);
    const std::size_t lineEnd = head.find("\r\n");
    answer.status = std::stoi(head.substr(firstSpace + 1, secondSpace - firstSpace - 1));
    answer.reason =
      secondSpace == std::string::npos ? std::string() : head.substr(secondSpace + 1, lineEnd - secondSpace - 1);
    answer.body = raw.substr(headEnd + 4, length);
    answer.salt = salt;
    ReadHeaders(head, answer.headers);
    pending = raw.substr(headEnd + 4 + length);
    std::string connection = HeaderValue(head, "connection");
    std::transform(connection.begin(), connection.end(), connection.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (closed || connection == "close") Close();
    return answer;
  }
}
}  // namespace wallet_testing
