#include "foundation/WSServer.h"

#include "foundation/WSEndpointSteps.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <websocketpp/frame.hpp>
#include <websocketpp/utf8_validator.hpp>

const char* const WSServer::ReasonUnsentOverBound = "Too much data waiting to be sent";

namespace
{
// The address a client connects from, as text; an IPv4 client of the dual-stack listener in
// its IPv4 form, so it counts the same whichever way it came.
std::string SourceAddress(const boost::asio::ip::address& address)
{
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).to_string();
  return address.to_string();
}
}  // namespace

WSServer::~WSServer()
{
  if (WorkerCount() != 0) {
    Log(logs::EVerbosity::Warning, "Server destroyed without Stop; stopping it");
    Stop();
  }
}

int WSServer::Initialize()
{
  // Dispatched virtually: a derived server's own pre_tcp_bind is honoured.
  endpoint.set_tcp_pre_bind_handler(
    [this](std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor) { return pre_tcp_bind(std::move(acceptor)); });
  endpoint.set_tcp_pre_init_handler([this](websocketpp::connection_hdl hdl) { AdmitConnection(std::move(hdl)); });
  endpoint.set_reuse_addr(true);
  endpoint.init_asio();
  return 0;
}

void WSServer::SetInputLimits(const FInputLimits& limits)
{
  inputLimits = limits;
  endpoint.set_max_message_size(limits.messageBytesMax);
  endpoint.set_max_http_body_size(limits.httpBodyBytesMax);
  admission.SetLimits(limits.connections);
}

void WSServer::AdmitConnection(websocketpp::connection_hdl hdl)
{
  websocketpp::lib::error_code ec;
  const Endpoint::connection_ptr con = endpoint.get_con_from_hdl(hdl, ec);
  if (ec || !con) return;
  boost::system::error_code socketError;
  auto& socket = con->get_raw_socket();
  const auto remote = socket.remote_endpoint(socketError);
  // A client already gone: its first read fails and ends the connection.
  if (socketError) return;
  const std::string address = SourceAddress(remote.address());
  ConnectionAdmission::FDecision decision = admission.Admit(address);
  if (decision.place) {
    con->admissionPlace = std::move(decision.place);
    if (inputLimits.socketUnsentBytes != 0) {
      // What is on its way to the client (its window) is not counted: a client that reads
      // gets its data as fast as without the bound.
      using UnsentBytes = boost::asio::detail::socket_option::integer<IPPROTO_TCP, TCP_NOTSENT_LOWAT>;
      socket.set_option(UnsentBytes(static_cast<int>(inputLimits.socketUnsentBytes)), socketError);
      if (socketError)
        Log(logs::EVerbosity::Warning, "Could not bound the unsent data of a connection from %s: %s", address.c_str(),
            socketError.message().c_str());
    }
    return;
  }
  // Closed before anything is read: the connection's first read fails and ends it, and no
  // handler of ours sees it.
  socket.close(socketError);
  if (!decision.report) return;
  if (decision.refusal == ConnectionAdmission::ERefusal::Address)
    Log(logs::EVerbosity::Warning,
        "Refused a connection from %s: it has %zu connections open, the most one address may have (%zu refused "
        "since the last report)",
        address.c_str(), decision.openFromAddress, decision.refusedUnreported);
  else
    Log(logs::EVerbosity::Warning,
        "Refused a connection from %s: %zu connections are open, the most the server takes (%zu refused from that "
        "address since the last report)",
        address.c_str(), decision.open, decision.refusedUnreported);
}

WSServer::Endpoint::message_ptr WSServer::PrepareTextFrame(const std::string& text, std::error_code& error) const
{
  error.clear();
  if (!websocketpp::utf8_validator::validate(text)) {
    error = websocketpp::processor::error::make_error_code(websocketpp::processor::error::invalid_payload);
    return nullptr;
  }
  // What websocketpp's own server frames are: final, unmasked, uncompressed. Nothing changes a
  // prepared frame once made, so every connection's send queue may hold the same one.
  const auto op = websocketpp::frame::opcode::text;
  using Message = WSServerConfig::message_type;
  auto frame = std::make_shared<Message>(Message::con_msg_man_ptr(), op, text.size());
  frame->set_header(websocketpp::frame::prepare_header(
    websocketpp::frame::basic_header(op, text.size(), /*fin=*/true, /*mask=*/false, /*rsv1=*/false),
    websocketpp::frame::extended_header(text.size())));
  frame->set_payload(text);
  frame->set_prepared(true);
  return frame;
}

WSServer::Endpoint::connection_ptr WSServer::BoundedConnection(websocketpp::connection_hdl hdl, std::error_code& error)
{
  Endpoint::connection_ptr con = endpoint.get_con_from_hdl(hdl, error);
  if (error) return nullptr;
  // A closing connection takes no more frames (its send would refuse them anyway): it is
  // closed once, by the send that found it over the bound.
  if (con->get_state() != websocketpp::session::state::open) {
    error = websocketpp::error::make_error_code(websocketpp::error::invalid_state);
    return nullptr;
  }
  // websocketpp counts the bytes queued and not yet handed to the socket. It offers no locked
  // way to read the count; a stale value moves the close by one frame at most.
  const std::size_t unsent = con->get_buffered_amount();
  if (inputLimits.unsentBytesMax == 0 || unsent <= inputLimits.unsentBytesMax) return con;
  websocketpp::lib::error_code ignored;
  con->close(CloseUnsentOverBound, ReasonUnsentOverBound, ignored);
  if (!ignored)
    Log(logs::EVerbosity::Warning, "Closed the connection of %s with %u: %zu bytes waiting to be sent (at most %zu)",
        con->get_remote_endpoint().c_str(), unsigned(CloseUnsentOverBound), unsent, inputLimits.unsentBytesMax);
  error = std::make_error_code(std::errc::no_buffer_space);
  return nullptr;
}

std::error_code WSServer::SendBounded(websocketpp::connection_hdl hdl, const std::string& text)
{
  std::error_code error;
  const Endpoint::connection_ptr con = BoundedConnection(std::move(hdl), error);
  return con ? con->send(text, websocketpp::frame::opcode::text) : error;
}

std::error_code WSServer::SendBounded(websocketpp::connection_hdl hdl, const Endpoint::message_ptr& frame)
{
  std::error_code error;
  const Endpoint::connection_ptr con = BoundedConnection(std::move(hdl), error);
  return con ? con->send(frame) : error;
}

void WSServer::RunServer() { endpoint.run(); }

void WSServer::PreRun() { wsendpoint::StartAccepting(endpoint); }

void WSServer::PreStop() { wsendpoint::StopAccepting(*this, endpoint); }

void WSServer::PostStop() { wsendpoint::CloseAcceptor(*this, endpoint); }

void WSServer::AbortServer() { endpoint.stop(); }
