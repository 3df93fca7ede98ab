#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace nettest
{
struct HttpReply
{
  int status = 0;                              // 0: no reply (connection refused or closed early)
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// One plain HTTP/1.1 request to 127.0.0.1:port with "Connection: close", read to the end.
// A blocking socket client of its own, so a test sees exactly the server's bytes.
HttpReply HttpRequest(uint16_t port, const std::string& method, const std::string& path,
                      const std::string& body = std::string());
// The request's bytes exactly as given, and the reply read until the server closes.
HttpReply HttpExchange(uint16_t port, const std::string& request);
}  // namespace nettest
