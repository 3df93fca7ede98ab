#include "foundation/WSServer.h"

#include "foundation/TcpProgress.h"
#include "foundation/WSCountedFrames.h"
#include "foundation/WSEndpointSteps.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <websocketpp/frame.hpp>
#include <websocketpp/utf8_validator.hpp>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <optional>

const char* const WSServer::ReasonUnsentOverBound = "Too much data waiting to be sent";
const char* const WSServer::ReasonUnsentTotalOverBound = "Too much data waiting to be sent to all clients";
const char* const WSServer::ReasonTooManyMessages = "Too many messages";
const char* const WSServer::ReasonNoPong = "No answer to ping";
const char* const WSServer::ReasonRequestsOverSourceBound = "Too much request data from one address";
const char* const WSServer::ReasonRequestsOverTotalBound = "Too much request data held";

namespace
{
using Connection = WSServer::Endpoint::connection_type;
using ConnectionPtr = WSServer::Endpoint::connection_ptr;

// How often the sweep runs: a silent stream is pinged within this of its idle time, and the
// unsent data of all connections is looked at this often (at once when a send finds the
// total past its bound).
constexpr auto SweepPeriod = std::chrono::seconds(1);
// A sweep brought forward comes no sooner than this after the last: the total may stay past
// its bound through connections already closing (their shares go when they do), and every
// send would otherwise bring one.
constexpr int64_t SweepSpacingMs = 100;
constexpr unsigned Ipv6Bits = 128;
// A source's budget of pings and pongs is whole again this long after its last (it refills at
// its rate a second, up to one second's worth).
constexpr int64_t ControlBudgetRefillMs = 1000;
// websocketpp's own time-out of a request's head (5 s by default) runs from the accept, not
// from the client's last byte, and covers the body too, without ever being put off: a busy
// server whose threads read a request late (writing many copies of a large answer, on a loaded
// machine) closed connections whose requests had long arrived, unanswered, and a client that
// sent all of a large body but its last byte held it for the whole time. The server's sweep
// keeps the deadlines instead: the head's from the accept (web servers give a head half a
// minute; the connections a source may hold bound what slow clients take meanwhile), the
// body's from the end of its head.
constexpr long LibraryHeadWaitNone = 0;

int64_t SteadyMs()
{
  return std::chrono::duration_cast<std::chrono::milliseconds>(WSServer::Clock::now().time_since_epoch()).count();
}

bool IsOpen(const Connection& con) { return con.get_state() == websocketpp::session::state::open; }

using Message = WSServerConfig::message_type;

// What websocketpp's own server frames are: final, unmasked, uncompressed.
std::string FrameHeader(websocketpp::frame::opcode::value op, std::size_t payloadBytes)
{
  return websocketpp::frame::prepare_header(
    websocketpp::frame::basic_header(op, payloadBytes, /*fin=*/true, /*mask=*/false, /*rsv1=*/false),
    websocketpp::frame::extended_header(payloadBytes));
}

// A message of one connection's own, with its hold: websocketpp keeps the message in the
// connection's queue, then in the write that took it from there until that write has completed
// (for a client that does not read, until the connection goes), and the hold goes with it.
struct FOwnMessage
{
  FOwnMessage(const std::shared_ptr<UnsentAccounting::FAccount>& account, websocketpp::frame::opcode::value op,
              const std::string& payload) :
      message(Message::con_msg_man_ptr(), op, payload.size()),
      hold(account, FrameHeader(op, payload.size()).size() + payload.size() + WSServer::QueuedFrameBytes)
  {
    message.set_header(FrameHeader(op, payload.size()));
    message.set_payload(payload);
    message.set_prepared(true);
  }
  Message message;
  UnsentAccounting::FHold hold;
};

WSServer::Endpoint::message_ptr OwnMessage(const std::shared_ptr<UnsentAccounting::FAccount>& account,
                                           websocketpp::frame::opcode::value op, const std::string& payload)
{
  const auto held = std::make_shared<FOwnMessage>(account, op, payload);
  return WSServer::Endpoint::message_ptr(held, &held->message);
}

// A frame made for many connections, held for one of them while websocketpp keeps it for that
// connection.
struct FHeldFrame
{
  FHeldFrame(WSServer::Endpoint::message_ptr frame_, const std::shared_ptr<UnsentAccounting::FAccount>& account,
             const std::shared_ptr<UnsentAccounting::FShare>& share) :
      frame(std::move(frame_)),
      hold(account, share)
  {
  }
  const WSServer::Endpoint::message_ptr frame;
  UnsentAccounting::FHold hold;
};

// Runs the work on the connection's strand, where its handlers run.
template <typename Work>
void PostOnStrand(const ConnectionPtr& con, Work work)
{
  const auto strand = con->get_strand();
  if (strand)
    boost::asio::post(*strand, std::move(work));
  else
    boost::asio::post(con->get_raw_socket().get_executor(), std::move(work));
}
}  // namespace

template <>
websocketpp::lib::error_code websocketpp::connection<WSServerConfig>::initialize_processor()
{
  return wsendpoint::ChooseProcessor(m_request, m_response, [this] {
    if (!notes) {
      m_processor = get_processor(wsendpoint::WebSocketVersion);
      return;
    }
    m_processor = lib::make_shared<wsframes::CountedFrames<WSServerConfig>>(
      transport_con_type::is_secure(), m_is_server, m_msg_manager, lib::ref(m_rng), notes->account, m_max_message_size);
  });
}

std::string WSServer::SourceKey(const boost::asio::ip::address& address, unsigned ipv6PrefixBits)
{
  if (!address.is_v6()) return address.to_string();
  const boost::asio::ip::address_v6 v6 = address.to_v6();
  // An IPv4 client of the dual-stack listener counts the same whichever way it came.
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  if (ipv6PrefixBits >= Ipv6Bits) return v6.to_string();
  // The network: the leading bits kept, the rest dropped. A link-local address keeps its scope
  // (the interface of ours it came in on): every link has its own fe80::/64, and the clients
  // of one are not those of another.
  boost::asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
  for (unsigned bit = ipv6PrefixBits; bit < Ipv6Bits; ++bit)
    bytes[bit / 8] &= static_cast<unsigned char>(~(0x80u >> (bit % 8)));
  return boost::asio::ip::address_v6(bytes, v6.scope_id()).to_string() + "/" + std::to_string(ipv6PrefixBits);
}

std::string WSServer::SourceOf(const Endpoint::connection_type& con)
{
  return con.notes ? con.notes->source : std::string("an address gone");
}

bool WSServer::RefusalLoggedInFull(const std::string&) { return true; }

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
  // Only RFC 6455 handshakes get here (initialize_processor below). The request is answered
  // by the handshake's answer, whatever it is: it holds nothing in the requests' count from
  // here on.
  endpoint.set_validate_handler([this](websocketpp::connection_hdl hdl) {
    websocketpp::lib::error_code ec;
    const Endpoint::connection_ptr con = endpoint.get_con_from_hdl(hdl, ec);
    if (!ec && con && con->notes) RequestAccounting::Done(*con->notes->request);
    return ValidateHandshake(std::move(hdl));
  });
  // Every connection that ends before it is served comes here (a stream's own handlers take
  // over once its handshake is taken); those the server answered with a refusal count against
  // their source.
  endpoint.set_fail_handler([this](websocketpp::connection_hdl hdl) { NoteRefusal(std::move(hdl)); });
  endpoint.set_ping_handler(
    [this](websocketpp::connection_hdl hdl, std::string payload) { return OnPing(std::move(hdl), payload); });
  // No pong time-out handler: the library's timer of a ping holds its connection until it
  // fires, whatever ended the connection meanwhile (a stream closed to make room kept its
  // place, its descriptor and what it held for the whole wait). The sweep judges the wait.
  endpoint.set_pong_handler([this](websocketpp::connection_hdl hdl, std::string) { OnPong(std::move(hdl)); });
  endpoint.set_open_handshake_timeout(LibraryHeadWaitNone);
  // The head's deadline holds whether or not the limits were set before.
  requests.SetLimits({inputLimits.requestBytesPerSourceMax, inputLimits.requestBytesTotalMax, RequestHeadWaitMax,
                      inputLimits.requestBodyStallMax, inputLimits.requestBodyBytesPerSecondMin,
                      inputLimits.requestsSharePercent});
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
  accounting.SetLimits({limits.unsentBytesMax, limits.unsentBytesTotalMax, limits.answerWriteMax,
                        limits.answerBytesPerSecondMin, limits.answersSharePercent});
  requests.SetLimits({limits.requestBytesPerSourceMax, limits.requestBytesTotalMax, RequestHeadWaitMax,
                      limits.requestBodyStallMax, limits.requestBodyBytesPerSecondMin, limits.requestsSharePercent});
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
  const std::string address = SourceKey(remote.address(), inputLimits.ipv6PrefixBits);
  ConnectionAdmission::FDecision decision = admission.Admit(address);
  if (decision.heldUntil) {
    con->HoldUntil(*decision.heldUntil);
    if (decision.report)
      Log(logs::EVerbosity::Warning,
          "Held the connections of %s unread until its second ends: %zu of its requests were refused within a "
          "second, the most one address may have (%zu refused or held since the last report)",
          address.c_str(), decision.requestsRefused, decision.refusedUnreported);
  }
  if (decision.place) {
    con->admissionPlace = std::move(decision.place);
    auto notes = std::make_shared<WSConnectionNotes>();
    notes->source = address;
    notes->account = accounting.Open(con, address);
    notes->request = requests.Open(con, address, Clock::now());
    notes->lastHeardMs = SteadyMs();
    // The request is the connection's own, and nothing of it has been read: the library hands
    // out only a view of it. Told of each read on the connection's strand, while the
    // connection, and its notes with it, live.
    WSConnectionNotes* const noted = notes.get();
    const_cast<WSServerConfig::request_type&>(con->get_request())
      .WatchReads([this, noted](const RequestAccounting::FProgress& progress) { RequestRead(*noted, progress); });
    con->notes = std::move(notes);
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
        "Refused a connection from %s: it has %zu connections open, the most one address may have (%zu refused or "
        "held since the last report)",
        address.c_str(), decision.openFromAddress, decision.refusedUnreported);
  else
    Log(logs::EVerbosity::Warning,
        "Refused a connection from %s: %zu connections are open, the most the server takes (%zu refused or held "
        "from that address since the last report)",
        address.c_str(), decision.open, decision.refusedUnreported);
}

void WSServer::NoteRefusal(websocketpp::connection_hdl hdl)
{
  websocketpp::lib::error_code ec;
  const Endpoint::connection_ptr con = endpoint.get_con_from_hdl(hdl, ec);
  if (ec || !con || !con->notes) return;
  // A request or handshake refused as it arrived (a version not taken, a stream the server does
  // not open, a head or body over its bound, text that is no HTTP): not a client that went away
  // before its answer, which leaves no status.
  const int status = static_cast<int>(con->get_response_code());
  if (status >= 400 && status < 600) admission.NoteRefusedRequest(con->notes->source);
}

std::optional<WSServer::FTextFrame> WSServer::PrepareTextFrame(const std::string& text, std::error_code& error) const
{
  error.clear();
  if (!websocketpp::utf8_validator::validate(text)) {
    error = websocketpp::processor::error::make_error_code(websocketpp::processor::error::invalid_payload);
    return std::nullopt;
  }
  return SharedMessage(FrameHeader(websocketpp::frame::opcode::text, text.size()), text);
}

WSServer::FTextFrame WSServer::JoinFrames(const std::vector<FTextFrame>& frames) const
{
  if (frames.size() == 1) return frames.front();
  std::string bytes;
  std::size_t size = 0;
  for (const FTextFrame& frame : frames)
    size += frame.message->get_header().size() + frame.message->get_payload().size();
  bytes.reserve(size);
  for (const FTextFrame& frame : frames) bytes.append(frame.message->get_header()).append(frame.message->get_payload());
  // No header of its own: its payload, every frame whole, is what websocketpp counts and sends.
  return SharedMessage(std::string(), std::move(bytes));
}

WSServer::FTextFrame WSServer::SharedMessage(const std::string& header, std::string payload)
{
  // Nothing changes a prepared message once made, so every connection's send queue may hold
  // the same one: websocketpp sends a prepared message's header and payload unchanged.
  FTextFrame frame(std::make_shared<Message>(Message::con_msg_man_ptr(), websocketpp::frame::opcode::text, 0),
                   UnsentAccounting::Share(header.size() + payload.size()));
  frame.message->set_header(header);
  frame.message->get_raw_payload() = std::move(payload);
  frame.message->set_prepared(true);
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
  const std::size_t unsent = UnsentOf(con);
  if (inputLimits.unsentBytesMax == 0 || unsent <= inputLimits.unsentBytesMax) return con;
  websocketpp::lib::error_code ignored;
  con->close(CloseUnsentOverBound, ReasonUnsentOverBound, ignored);
  // What it holds goes once its close has been sent or has timed out.
  if (con->notes) UnsentAccounting::Closing(*con->notes->account);
  if (!ignored && RefusalLoggedInFull(SourceOf(*con)))
    Log(logs::EVerbosity::Warning, "Closed the connection of %s with %u: %zu bytes waiting to be sent (at most %zu)",
        con->get_remote_endpoint().c_str(), unsigned(CloseUnsentOverBound), unsent, inputLimits.unsentBytesMax);
  error = std::make_error_code(std::errc::no_buffer_space);
  return nullptr;
}

std::error_code WSServer::SendBounded(websocketpp::connection_hdl hdl, const std::string& text)
{
  std::error_code error;
  const Endpoint::connection_ptr con = BoundedConnection(std::move(hdl), error);
  if (!con) return error;
  if (!con->notes) return con->send(text, websocketpp::frame::opcode::text);
  // What websocketpp's own sending of a text checks.
  if (!websocketpp::utf8_validator::validate(text))
    return websocketpp::processor::error::make_error_code(websocketpp::processor::error::invalid_payload);
  error = con->send(OwnMessage(con->notes->account, websocketpp::frame::opcode::text, text));
  if (accounting.OverTotal()) SweepSoon();
  return error;
}

std::error_code WSServer::SendBounded(websocketpp::connection_hdl hdl, const FTextFrame& frame)
{
  std::error_code error;
  const Endpoint::connection_ptr con = BoundedConnection(std::move(hdl), error);
  if (!con) return error;
  if (!con->notes) return con->send(frame.message);
  // The connection's hold shares the count of the message websocketpp keeps: the frame itself
  // is kept, and sent, as it is.
  const auto held = std::make_shared<FHeldFrame>(frame.message, con->notes->account, frame.share);
  error = con->send(Endpoint::message_ptr(held, held->frame.get()));
  if (accounting.OverTotal()) SweepSoon();
  return error;
}

namespace
{
// What an HTTP answer with a body of this size holds until its connection goes: the answer (see
// HttpAnswerHeadBytes), and the request's body, which the connection keeps until then however
// little of it the answer read (the reads that need no body ignore one), as the string it was
// read into holds it.
std::size_t HttpAnswerBytes(const Connection& con, std::size_t bodyBytes)
{
  return 2 * bodyBytes + WSServer::HttpAnswerHeadBytes + con.get_request_body().capacity();
}

// Whether a connection that may give way is not on its way out already. An HTTP connection
// never opens: it stays "connecting" while its answer is made and written. Taken for gone, a
// request waiting for its answer was marked closing, and the answer it was then handed had no
// deadline: a client that did not read it held its connection and memory for good.
bool StillOpen(const std::weak_ptr<void>& connection)
{
  const ConnectionPtr con = std::static_pointer_cast<Connection>(connection.lock());
  if (!con) return false;
  const websocketpp::session::state::value state = con->get_state();
  return state == websocketpp::session::state::open || state == websocketpp::session::state::connecting;
}

// How often an answer waiting for room asks again: the connections given way to it may have
// gone without telling (their sends written), and answers that took nothing may give way now.
constexpr auto AnswerRoomLook = std::chrono::milliseconds(100);
}  // namespace

bool WSServer::TakeRoomForHttpAnswer(const Endpoint::connection_type& con, std::size_t bodyBytes)
{
  if (!con.notes) return true;
  WSConnectionNotes& notes = *con.notes;
  // From here on its request counts with its answer.
  RequestAccounting::Done(*notes.request);
  const std::size_t bytes = HttpAnswerBytes(con, bodyBytes);
  const std::size_t totalMax = inputLimits.unsentBytesTotalMax;
  const bool mayWait = !OnServerThread();
  const Clock::time_point until = Clock::now() + AnswerRoomWaitMax;
  UnsentAccounting::FAnswerRoom room;
  for (;;) {
    room = accounting.ReserveAnswer(*notes.account, bytes, Clock::now(), StillOpen);
    GiveWay(room.giveWay, "to make room for an HTTP answer of " + std::to_string(bytes) + " bytes to " + notes.source +
                            " (at most " + std::to_string(totalMax) + " for all connections together)");
    if (room.room == UnsentAccounting::EAnswerRoom::Reserved) return true;
    if (room.room != UnsentAccounting::EAnswerRoom::Wait || !mayWait || Clock::now() >= until) break;
    accounting.WaitForRelease(std::min(until, Clock::now() + AnswerRoomLook));
  }
  admission.NoteRefusedRequest(notes.source);
  if (RefusalLoggedInFull(notes.source)) {
    const char* why = room.room == UnsentAccounting::EAnswerRoom::RefusedShare
                        ? "the answers of its address hold their share of"
                      : room.room == UnsentAccounting::EAnswerRoom::RefusedRoom ? "no connection may give way within"
                                                                                : "no room came in time within";
    Log(logs::EVerbosity::Warning,
        "Refused an HTTP answer of %zu bytes to %s with 503: %s the %zu bytes all connections may hold (%zu held)",
        bytes, notes.source.c_str(), why, totalMax, room.total);
  }
  return false;
}

void WSServer::CountRefusal(const Endpoint::connection_type& con)
{
  if (con.notes) admission.NoteRefusedRequest(con.notes->source);
}

void WSServer::GiveWay(const std::vector<UnsentAccounting::FGiveWay>& giveWay, const std::string& why)
{
  using EWhy = UnsentAccounting::FGiveWay::EWhy;
  for (const UnsentAccounting::FGiveWay& given : giveWay) {
    const ConnectionPtr con = std::static_pointer_cast<Connection>(given.connection.lock());
    if (!con) continue;
    if (given.Answer()) {
      CutAnswer(con);
      // An answer that gives way was taken slowly, or not at all, or held more than its
      // source's share: its source's refusal, as a cut for no progress is.
      admission.NoteRefusedRequest(given.source);
      if (!RefusalLoggedInFull(given.source)) continue;
      const char* reason = given.why == EWhy::AnswerBelowFloor ? "which its client takes slower than the floor rate"
                           : given.why == EWhy::AnswerIdle     ? "of which its client took nothing for a few seconds"
                           : given.why == EWhy::AnswerOverShare
                             ? "of an address whose answers held more than their share"
                             : "the most of any answer, no stream holding any more";
      Log(logs::EVerbosity::Warning, "Closed the connection of %s: %zu bytes held for its answer, %s, %s",
          con->get_remote_endpoint().c_str(), given.held, reason, why.c_str());
      continue;
    }
    const websocketpp::lib::error_code ec = CloseToMakeRoom(con);
    if (!ec && RefusalLoggedInFull(given.source))
      Log(logs::EVerbosity::Warning,
          "Closed the connection of %s with %u: %zu bytes waiting to be sent (%zu of them held by it alone), the most "
          "of any stream, %s",
          con->get_remote_endpoint().c_str(), unsigned(CloseUnsentOverBound), given.held, given.credited, why.c_str());
  }
}

void WSServer::NoteHttpAnswer(Endpoint::connection_type& con)
{
  // A second send of one answer does nothing, and does not put its deadline off. Counted at
  // once, not at the next sweep: the answers handed over together (a read made once for many)
  // see each other.
  if (!con.notes) return;
  RequestAccounting::Done(*con.notes->request);
  const std::size_t bodyBytes = con.get_response().get_body().size();
  UnsentAccounting::NoteAnswer(*con.notes->account, HttpAnswerBytes(con, bodyBytes), bodyBytes + HttpAnswerHeadBytes,
                               Clock::now());
}

void WSServer::CutAnswer(const Endpoint::connection_ptr& con)
{
  // On the connection's strand, where its write runs: the write then fails, and the
  // connection goes with the answer it held.
  PostOnStrand(con, [con] {
    con->terminate(websocketpp::transport::error::make_error_code(websocketpp::transport::error::timeout));
  });
}

websocketpp::lib::error_code WSServer::CloseToMakeRoom(const Endpoint::connection_ptr& con)
{
  websocketpp::lib::error_code ec;
  con->close(CloseUnsentOverBound, ReasonUnsentTotalOverBound, ec);
  if (ec) return ec;
  // The close frame waits behind all the stream holds, which its client is not taking: the
  // library would keep that for its close's time-out (seconds), while the sweep and the room
  // made for an answer count it as gone. Under a steady flow of broadcasts the streams closed
  // within that time-out held more than the bound itself. Ended at once on its strand, where
  // its write runs; the close frame reaches a client only if it was already written.
  PostOnStrand(con, [con] { con->terminate(websocketpp::lib::error_code()); });
  return ec;
}

void WSServer::CheckAnswerProgress(const Endpoint::connection_ptr& con)
{
  UnsentAccounting::FAccount& account = *con->notes->account;
  // A connection whose answer was written has ended.
  if (con->get_state() == websocketpp::session::state::closed) return;
  const Clock::time_point now = Clock::now();
  // The answer is all that is sent on an HTTP connection: what its client acknowledged is what
  // it took of it. Where the system does not tell, the deadline runs from the hand-over.
  const std::optional<uint64_t> acked = tcp_progress::BytesAcked(con->get_raw_socket().native_handle());
  if (acked) UnsentAccounting::AnswerTaken(account, *acked, now);
  const UnsentAccounting::FAnswerDue due = UnsentAccounting::AnswerDue(account, now);
  if (due.due == UnsentAccounting::EAnswerDue::No || !UnsentAccounting::Closing(account)) return;
  CutAnswer(con);
  // A cut for no progress: its source's refusal.
  admission.NoteRefusedRequest(con->notes->source);
  if (!RefusalLoggedInFull(con->notes->source)) return;
  if (due.due == UnsentAccounting::EAnswerDue::Stalled)
    Log(logs::EVerbosity::Warning, "Closed the connection of %s: its client took nothing of its answer for %lld s",
        con->get_remote_endpoint().c_str(), static_cast<long long>(inputLimits.answerWriteMax.count() / 1000));
  else
    Log(logs::EVerbosity::Warning,
        "Closed the connection of %s: its client took %llu of the %zu bytes of its answer in %lld s, slower than %zu "
        "bytes a second",
        con->get_remote_endpoint().c_str(), static_cast<unsigned long long>(due.taken), due.written,
        static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(due.since).count()),
        inputLimits.answerBytesPerSecondMin);
}

std::size_t WSServer::UnsentOf(const Endpoint::connection_ptr& con)
{
  if (accounting.OverTotal()) SweepSoon();
  return con->notes ? UnsentAccounting::Held(*con->notes->account) : con->get_buffered_amount();
}

bool WSServer::TakeFrame(const Endpoint::connection_ptr& con, WSConnectionNotes& notes)
{
  const std::size_t perSecond = inputLimits.messagesPerSecondMax;
  if (perSecond == 0) return true;
  const int64_t nowMs = SteadyMs();
  if (notes.creditAtMs == 0) notes.messageCredit = double(perSecond);
  notes.messageCredit =
    std::min(double(perSecond), notes.messageCredit + double(nowMs - notes.creditAtMs) * double(perSecond) / 1000.0);
  notes.creditAtMs = nowMs;
  if (notes.messageCredit >= 1) {
    notes.messageCredit -= 1;
    return true;
  }
  websocketpp::lib::error_code ec;
  con->close(CloseTooManyMessages, ReasonTooManyMessages, ec);
  if (!ec && RefusalLoggedInFull(SourceOf(*con)))
    Log(logs::EVerbosity::Warning, "Closed the connection of %s with %u: more than %zu messages in a second",
        con->get_remote_endpoint().c_str(), unsigned(CloseTooManyMessages), perSecond);
  return false;
}

bool WSServer::TakeControlFrame(const Endpoint::connection_ptr& con, const WSConnectionNotes& notes)
{
  const std::size_t perSecond = inputLimits.controlFramesPerSourcePerSecondMax;
  if (perSecond == 0) return true;
  const int64_t nowMs = SteadyMs();
  {
    std::lock_guard<std::mutex> lock(controlMutex);
    FControlCredit& budget = controlCredits[notes.source];
    if (budget.atMs == 0) budget.credit = double(perSecond);
    budget.credit =
      std::min(double(perSecond), budget.credit + double(nowMs - budget.atMs) * double(perSecond) / 1000.0);
    budget.atMs = nowMs;
    if (budget.credit >= 1) {
      budget.credit -= 1;
      return true;
    }
  }
  websocketpp::lib::error_code ec;
  con->close(CloseTooManyMessages, ReasonTooManyMessages, ec);
  if (ec) return false;
  // Streams that do not read and keep pinging cost their source, not the server's threads.
  admission.NoteRefusedRequest(notes.source);
  if (RefusalLoggedInFull(notes.source))
    Log(logs::EVerbosity::Warning,
        "Closed the connection of %s with %u: its address sent more than %zu pings and pongs in a second",
        con->get_remote_endpoint().c_str(), unsigned(CloseTooManyMessages), perSecond);
  return false;
}

bool WSServer::TakeMessage(websocketpp::connection_hdl hdl)
{
  websocketpp::lib::error_code ec;
  const Endpoint::connection_ptr con = endpoint.get_con_from_hdl(hdl, ec);
  if (ec || !con || !IsOpen(*con)) return false;
  if (!con->notes) return true;
  con->notes->lastHeardMs = SteadyMs();
  return TakeFrame(con, *con->notes);
}

bool WSServer::OnPing(websocketpp::connection_hdl hdl, const std::string& payload)
{
  websocketpp::lib::error_code ec;
  const Endpoint::connection_ptr con = endpoint.get_con_from_hdl(hdl, ec);
  if (ec || !con || !con->notes || !IsOpen(*con)) return false;
  const std::shared_ptr<WSConnectionNotes> notes = con->notes;
  notes->lastHeardMs = SteadyMs();
  if (!TakeFrame(con, *notes) || !TakeControlFrame(con, *notes)) return false;
  // A client that pings and never reads would have the answers pile up without end:
  // websocketpp counts an empty one as nothing.
  std::error_code error;
  if (!BoundedConnection(hdl, error)) return false;
  // The answer websocketpp would make, counted until it has been written.
  con->send(OwnMessage(notes->account, websocketpp::frame::opcode::pong, payload));
  return false;
}

void WSServer::OnPong(websocketpp::connection_hdl hdl)
{
  websocketpp::lib::error_code ec;
  const Endpoint::connection_ptr con = endpoint.get_con_from_hdl(hdl, ec);
  if (ec || !con || !con->notes || !IsOpen(*con)) return;
  con->notes->lastHeardMs = SteadyMs();
  con->notes->pinged = false;
  if (TakeFrame(con, *con->notes)) TakeControlFrame(con, *con->notes);
}

void WSServer::CloseSilent(const Endpoint::connection_ptr& con)
{
  if (!IsOpen(*con)) return;
  // Its client is gone without a word (a terminal that lost power) or does not answer: its
  // place is given back once the close has been sent or has timed out.
  websocketpp::lib::error_code ec;
  con->close(CloseNoPong, ReasonNoPong, ec);
  // Anyone may open streams and let them fall silent, thousands at a time: their lines fall
  // within the volume of their source's refusals.
  if (!ec && RefusalLoggedInFull(SourceOf(*con)))
    Log(logs::EVerbosity::Info, "Closed the connection of %s with %u: silent for %lld ms and no answer to a ping",
        con->get_remote_endpoint().c_str(), unsigned(CloseNoPong),
        static_cast<long long>((inputLimits.idleBeforePing + inputLimits.pongWait).count()));
}

void WSServer::RequestRead(WSConnectionNotes& notes, const RequestAccounting::FProgress& progress)
{
  const RequestAccounting::FRead read = requests.Read(*notes.request, progress, Clock::now());
  for (const RequestAccounting::FCut& cut : read.cuts) {
    const ConnectionPtr con = std::static_pointer_cast<Connection>(cut.connection.lock());
    if (!con) continue;
    CutRequest(con, std::to_string(cut.held) + " bytes of its request held, its last byte " +
                      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(cut.idle).count()) +
                      " ms ago, to make room for a request of " + notes.source + " while all requests held " +
                      std::to_string(read.total) + " (at most " + std::to_string(inputLimits.requestBytesTotalMax) +
                      ")");
  }
  if (read.refusal == RequestAccounting::ERefusal::None) return;
  const bool source = read.refusal == RequestAccounting::ERefusal::Source;
  if (RefusalLoggedInFull(notes.source)) {
    if (source)
      Log(logs::EVerbosity::Warning,
          "Refused a request of %s with 503: the requests of its address held %zu bytes (at most %zu, or %zu %% of "
          "%zu)",
          notes.source.c_str(), read.sourceHeld, inputLimits.requestBytesPerSourceMax, inputLimits.requestsSharePercent,
          inputLimits.requestBytesTotalMax);
    else
      Log(logs::EVerbosity::Warning,
          "Refused a request of %s with 503: all requests held %zu bytes (at most %zu), and no address holding "
          "more, and no request without progress, was left to cut",
          notes.source.c_str(), read.total, inputLimits.requestBytesTotalMax);
  }
  // Answered by the library, which stops reading it; its refusal counts against its source
  // (NoteRefusal).
  throw websocketpp::http::exception(source ? ReasonRequestsOverSourceBound : ReasonRequestsOverTotalBound,
                                     websocketpp::http::status_code::service_unavailable);
}

void WSServer::CutRequest(const Endpoint::connection_ptr& con, const std::string& why)
{
  PostOnStrand(con, [con] {
    con->terminate(websocketpp::transport::error::make_error_code(websocketpp::transport::error::timeout));
  });
  const std::string source = SourceOf(*con);
  admission.NoteRefusedRequest(source);
  if (RefusalLoggedInFull(source))
    Log(logs::EVerbosity::Warning, "Closed the connection of %s: %s", source.c_str(), why.c_str());
}

void WSServer::CheckRequestDeadlines(const Endpoint::connection_ptr& con, Clock::time_point now)
{
  RequestAccounting::FRequest& request = *con->notes->request;
  const RequestAccounting::FDue due = requests.Due(request, now);
  if (due.due == RequestAccounting::EDue::No || !RequestAccounting::Cut(request)) return;
  const auto seconds = [](auto duration) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(duration).count());
  };
  switch (due.due) {
    case RequestAccounting::EDue::Head:
      CutRequest(con, "its request's head did not come within " + seconds(RequestHeadWaitMax) + " s");
      break;
    case RequestAccounting::EDue::HeadBelowFloor:
      CutRequest(con, "its request's head came slower than " +
                        std::to_string(inputLimits.requestBodyBytesPerSecondMin) + " bytes a second (" +
                        std::to_string(due.bodyRead) + " bytes in " + seconds(due.since) + " s)");
      break;
    case RequestAccounting::EDue::BodyStalled:
      CutRequest(con, "nothing of its request's body came for " + seconds(inputLimits.requestBodyStallMax) + " s");
      break;
    case RequestAccounting::EDue::BodyBelowFloor:
      CutRequest(con, "its request's body came slower than " +
                        std::to_string(inputLimits.requestBodyBytesPerSecondMin) + " bytes a second (" +
                        std::to_string(due.bodyRead) + " of " + std::to_string(due.bodyBytes) + " bytes in " +
                        seconds(due.since) + " s)");
      break;
    case RequestAccounting::EDue::No: break;
  }
}

void WSServer::Sweep()
{
  sweepPosted = false;
  // One at a time: the timer's and one brought forward may meet.
  if (sweeping.exchange(true)) return;
  lastSweepMs = SteadyMs();
  const int64_t nowMs = SteadyMs();
  const Clock::time_point now = Clock::now();
  const int64_t idleMs = inputLimits.idleBeforePing.count();
  const int64_t pongMs = inputLimits.pongWait.count();
  const int64_t answerMs = inputLimits.answerWriteMax.count();
  for (const std::weak_ptr<void>& each : accounting.Connections()) {
    const ConnectionPtr con = std::static_pointer_cast<Connection>(each.lock());
    if (!con || !con->notes) continue;
    WSConnectionNotes& notes = *con->notes;
    CheckRequestDeadlines(con, now);
    if (UnsentAccounting::HasAnswer(*notes.account)) {
      // On its strand, where its socket is written and closed.
      if (answerMs > 0) PostOnStrand(con, [this, con] { CheckAnswerProgress(con); });
      continue;
    }
    if (!IsOpen(*con)) continue;
    if (notes.pinged) {
      if (pongMs > 0 && nowMs - notes.pingedAtMs >= pongMs) PostOnStrand(con, [this, con] { CloseSilent(con); });
      continue;
    }
    if (idleMs > 0 && nowMs - notes.lastHeardMs >= idleMs) {
      notes.pingedAtMs = nowMs;
      notes.pinged = true;
      // On the connection's strand, where its frames are written.
      PostOnStrand(con, [con] {
        websocketpp::lib::error_code ignored;
        con->ping("", ignored);
      });
    }
  }
  const UnsentAccounting::FRoom room = accounting.Sweep(now, StillOpen);
  GiveWay(room.giveWay, "while all connections together had " + std::to_string(room.total) + " (at most " +
                          std::to_string(inputLimits.unsentBytesTotalMax) + ")");
  {
    // A source whose budget is whole again is as one never seen.
    std::lock_guard<std::mutex> lock(controlMutex);
    for (auto it = controlCredits.begin(); it != controlCredits.end();)
      it = nowMs - it->second.atMs >= ControlBudgetRefillMs ? controlCredits.erase(it) : std::next(it);
  }
  const ConnectionAdmission::FPruned pruned = admission.PruneReports(now);
  if (pruned.refused != 0)
    Log(logs::EVerbosity::Warning,
        "Refused or held %zu more connections from %zu addresses (or networks) since their last report, at their "
        "bounds",
        pruned.refused, pruned.addresses);
  sweeping = false;
}

void WSServer::ArmSweep()
{
  std::lock_guard<std::mutex> lock(sweepMutex);
  if (sweepStopped || !sweepTimer) return;
  sweepTimer->expires_after(SweepPeriod);
  sweepTimer->async_wait([this](const boost::system::error_code& error) {
    if (error) return;  // cancelled by the stop
    Sweep();
    ArmSweep();
  });
}

void WSServer::SweepSoon()
{
  if (SteadyMs() - lastSweepMs.load() < SweepSpacingMs || sweepPosted.exchange(true)) return;
  boost::asio::post(endpoint.get_io_service(), [this] { Sweep(); });
}

void WSServer::RunServer() { endpoint.run(); }

void WSServer::PreRun()
{
  wsendpoint::StartAccepting(endpoint);
  {
    std::lock_guard<std::mutex> lock(sweepMutex);
    sweepTimer = std::make_unique<boost::asio::steady_timer>(endpoint.get_io_service());
    sweepStopped = false;
  }
  ArmSweep();
}

void WSServer::PreStop()
{
  {
    // A pending timer would keep the event loop from running dry.
    std::lock_guard<std::mutex> lock(sweepMutex);
    sweepStopped = true;
    if (sweepTimer) sweepTimer->cancel();
  }
  wsendpoint::StopAccepting(*this, endpoint);
}

void WSServer::PostStop() { wsendpoint::CloseAcceptor(*this, endpoint); }

void WSServer::AbortServer() { endpoint.stop(); }
