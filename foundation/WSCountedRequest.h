#pragma once

// websocketpp's HTTP request parser, telling after each read what the request holds: the
// endpoint configuration of WSServer names it as its request type, and websocketpp calls its
// `consume` (which stands for the parser's own) with every chunk it reads of a request's head
// and body, on the connection's strand.

#include "foundation/RequestAccounting.h"

#include <websocketpp/http/request.hpp>

#include <cstddef>
#include <functional>

// Named as websocketpp names its request type.
namespace wsrequest
{
class request : public websocketpp::http::parser::request
{
 public:
  // Told what the request holds after each read. It may refuse the request by throwing
  // websocketpp::http::exception, which websocketpp answers with its status.
  using Watch = std::function<void(const RequestAccounting::FProgress&)>;

  // Set before anything of the request is read.
  void WatchReads(Watch watch_) { watch = std::move(watch_); }

  size_t consume(char const* buf, size_t len)
  {
    const size_t used = websocketpp::http::parser::request::consume(buf, len);
    consumed += used;
    if (!watch) return used;
    RequestAccounting::FProgress progress;
    // The head as read (the parser keeps its lines and headers), and the body as held: the
    // string it grows into.
    progress.heldBytes = consumed - m_body.size() + m_body.capacity();
    progress.complete = ready();
    progress.headDone = progress.complete || m_body_bytes_needed > 0;
    progress.bodyRead = m_body.size();
    progress.bodyBytes = m_body.size() + m_body_bytes_needed;
    watch(progress);
    return used;
  }

 private:
  Watch watch;
  size_t consumed = 0;
};
}  // namespace wsrequest
