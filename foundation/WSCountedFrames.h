#pragma once

// websocketpp's RFC 6455 processor, whose message being read counts while it is read: the
// processor that our servers' configurations choose for a connection with an account (their
// specialisations of websocketpp::connection<Config>::initialize_processor), on the plain
// transport as on TLS.

#include "foundation/UnsentAccounting.h"

#include <websocketpp/processors/hybi13.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace wsframes
{
// The message being read (the payload the processor reserved when the frame's header came, and
// what it grew to since) and the control frame being read count against the connection's
// account, its source's and the total until the next read: a stream that announces a large
// frame and sends all of it but a byte holds that while it is silent.
template <typename Config>
class CountedFrames : public websocketpp::processor::hybi13<Config>
{
  using Base = websocketpp::processor::hybi13<Config>;

 public:
  CountedFrames(bool secure, bool isServer, typename Base::msg_manager_ptr manager, typename Base::rng_type& rng,
                std::shared_ptr<UnsentAccounting::FAccount> account_, size_t maxMessageSize) :
      Base(secure, isServer, std::move(manager), rng),
      account(std::move(account_))
  {
    // What the library's own making of a processor sets after its constructor: without it a
    // message may grow to the library's default size, not the stream's bound.
    this->set_max_message_size(maxMessageSize);
  }

  size_t consume(uint8_t* buf, size_t len, websocketpp::lib::error_code& ec) override
  {
    const size_t used = Base::consume(buf, len, ec);
    std::size_t bytes = 0;
    if (this->m_data_msg.msg_ptr) bytes += this->m_data_msg.msg_ptr->get_raw_payload().capacity();
    if (this->m_control_msg.msg_ptr) bytes += this->m_control_msg.msg_ptr->get_raw_payload().capacity();
    if (bytes != counted) {
      held.reset();
      if (bytes != 0) held.emplace(account, bytes);
      counted = bytes;
    }
    return used;
  }

 private:
  const std::shared_ptr<UnsentAccounting::FAccount> account;
  // Only the connection's reads touch these, one at a time on its strand.
  std::optional<UnsentAccounting::FHold> held;
  std::size_t counted = 0;
};
}  // namespace wsframes
