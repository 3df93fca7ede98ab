#pragma once

// websocketpp's HTTP request parser, telling after each read what the request holds: the
// endpoint configuration of WSServer names it as its request type, and websocketpp calls its
// `consume` (which stands for the parser's own) with every chunk it reads of a request's head
// and body, on the connection's strand.

#include "foundation/RequestAccounting.h"

#include <websocketpp/http/request.hpp>

#include <algorithm>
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

  // The most header lines a head may have: each is parsed into an entry of its own (a node of
  // the header map with its two strings), which holds about 100 bytes however short the line,
  // so that a head of thousands of two-letter names held 20-25 times its bytes. Web servers
  // take about a hundred; the clients of ours send a handful.
  static constexpr std::size_t HeaderLinesMax = 100;
  // What a header entry holds beside its name's and value's characters: the map's node, the two
  // strings within it, and the allocation's own cost, rounded up.
  static constexpr std::size_t HeaderEntryBytes = 128;
  // The parser is handed a read this much at a time, so that a head past HeaderLinesMax is
  // refused before it has parsed much more than that.
  static constexpr std::size_t ParseSliceBytes = 2048;

  // Set before anything of the request is read.
  void WatchReads(Watch watch_) { watch = std::move(watch_); }

  size_t consume(char const* buf, size_t len)
  {
    size_t used = 0;
    while (used < len) {
      const size_t slice = std::min(len - used, ParseSliceBytes);
      const size_t took = websocketpp::http::parser::request::consume(buf + used, slice);
      used += took;
      if (m_headers.size() > HeaderLinesMax)
        throw websocketpp::http::exception("Too many header lines",
                                           websocketpp::http::status_code::request_header_fields_too_large);
      // Less taken than handed: the request is whole.
      if (took < slice) break;
    }
    consumed += used;
    if (!watch) return used;
    RequestAccounting::FProgress progress;
    // The head at its parsed cost (its bytes as read, again as the strings parsed from them, and
    // each entry's own), and the body as held: the string it grows into.
    const size_t headBytes = consumed - m_body.size();
    progress.heldBytes = 2 * headBytes + m_headers.size() * HeaderEntryBytes + m_body.capacity();
    progress.readBytes = consumed;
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
