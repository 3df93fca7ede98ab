#pragma once

#include "foundation/ConnectionAdmission.h"
#include "foundation/RequestAccounting.h"
#include "foundation/UnsentAccounting.h"
#include "foundation/WSCountedRequest.h"
#include "foundation/WSHeldSocket.h"
#include "foundation/WSServerBase.h"

#include <boost/asio/steady_timer.hpp>
#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

// What the server keeps of one admitted connection beside websocketpp's own state.
struct WSConnectionNotes
{
  // When the client was last heard (a message, a ping or a pong), in ms on the steady clock.
  std::atomic<int64_t> lastHeardMs{0};
  // The idle check's ping is out and not yet answered, and when it was sent (ms on the steady
  // clock): the sweep closes the stream once no pong came within the wait.
  std::atomic<bool> pinged{false};
  std::atomic<int64_t> pingedAtMs{0};
  // The source the connection counts against, as SourceKey makes it: its address, or its IPv6
  // network. Set when it is admitted, before any handler sees it.
  std::string source;
  // The messages the client may still send now, and when that was worked out. Only the
  // connection's message handlers touch them, and websocketpp runs those one at a time.
  double messageCredit = 0;
  int64_t creditAtMs = 0;
  // What is held for the connection until it has been written: its account with the server's
  // accounting, which every message queued on the connection holds until websocketpp lets it go
  // (its write completed, or the connection gone). Set when it is admitted.
  std::shared_ptr<UnsentAccounting::FAccount> account;
  // What its request holds while it is read and until it is answered (or taken as a stream's
  // handshake), with the server's accounting of requests. Set when it is admitted.
  std::shared_ptr<RequestAccounting::FRequest> request;

  WSConnectionNotes() = default;
  WSConnectionNotes(const WSConnectionNotes&) = delete;
  WSConnectionNotes& operator=(const WSConnectionNotes&) = delete;
};

// The endpoint configuration of WSServer: websocketpp's plain server over Boost.Asio, whose
// connections each carry their place among the admitted ones (ConnectionAdmission) for their
// whole life, so a connection's count is given back whichever way it ends, and the server's
// notes on them, may be held before they are read (WSHeldSocket.h), and tell what their
// requests hold as they are read (WSCountedRequest.h).
struct WSServerConfig : public websocketpp::config::asio
{
  typedef wsrequest::request request_type;
  struct transport_config : public websocketpp::config::asio::transport_config
  {
    typedef wsheld::endpoint socket_type;
    typedef wsrequest::request request_type;
  };
  typedef websocketpp::transport::asio::endpoint<transport_config> transport_type;

  // websocketpp derives every connection from this.
  struct connection_base
  {
    std::shared_ptr<void> admissionPlace;
    // Null for a connection that was never admitted.
    std::shared_ptr<WSConnectionNotes> notes;
  };
};

// Only RFC 6455 handshakes are taken: the library's choice of a connection's processor is the
// server's own for this configuration (wsendpoint::ChooseProcessor, WSServer.cpp).
template <>
websocketpp::lib::error_code websocketpp::connection<WSServerConfig>::initialize_processor();

// The plain-TCP WebSocket server (websocketpp over Boost.Asio, no TLS). Derived servers
// install their message and HTTP handlers on `endpoint`, check handshakes in
// ValidateHandshake, and make the endpoint listen on Port() between InitServer and Start;
// HTTP and WebSocket share that port. The server answers pings itself (set no ping or pong
// handler of your own), and takes RFC 6455 handshakes only (set no validate handler).
//
// What a client may make it hold is bounded by its input limits (SetInputLimits): the size of
// a message and of an HTTP body, the connections from one source address (an IPv6 client by
// its network prefix) and in all, the messages a stream may send in a second, what the
// requests of one source and of all hold while they are read and until they are answered
// (RequestAccounting: a request's head and body from their first byte), the deadlines of a
// request's head and body, and the data held for one connection and for all of them together
// until it has been written (UnsentAccounting: what waits in a connection's queue and what
// websocketpp is writing, the answers to its pings and the HTTP answers being written with the
// requests they answer; a frame made for many connections counts once in the total). A stream
// silent for a while is pinged, and closed when no pong comes; an HTTP answer of which its
// client takes nothing for the answer's time, or that its client takes slower than the floor
// rate, ends its connection. Until the limits are set, websocketpp's own sizes and the
// request's head deadline hold, and nothing else is bounded. A cut for no progress, a request
// or answer refused for room, and a refusal the derived server reports (CountRefusal) count
// against the source's refused requests, which hold its new connections once past their bound.
//
// Threads: the handlers run on the server's threads; SendBounded may be called from any
// thread, TakeRoomForHttpAnswer from any other (it may wait). A timer on the server's threads
// ("the sweep") pings the silent streams and closes those that did not answer within the pong
// wait, cuts the requests past their deadlines, looks at the progress of the HTTP answers (on
// each connection's strand) and ends those whose client took nothing for the answer's time or
// took them slower than the floor rate, and closes the connections holding most when all
// together hold too much.
class WSServer : public WSServerBase
{
 public:
  using Endpoint = websocketpp::server<WSServerConfig>;
  using Clock = std::chrono::steady_clock;

  struct FInputLimits
  {
    // Bytes of one WebSocket message; a larger one closes its connection with 1009.
    std::size_t messageBytesMax = WSServerConfig::max_message_size;
    // Bytes of an HTTP request body; a larger one is answered 413 before it is read.
    std::size_t httpBodyBytesMax = WSServerConfig::max_http_body_size;
    // A connection over a bound of connections is closed as soon as it is accepted; one of a
    // source past its refused requests is held unread until the source's second ends.
    ConnectionAdmission::FLimits connections;
    // IPv6 clients count per network of this many leading bits against the per-address bound
    // (a host takes any number of addresses of its own network, link-local ones without any
    // right); 128 counts each address.
    unsigned ipv6PrefixBits = 128;
    // Bytes held for one connection (queued, or being written; a frame it shares with others
    // in full) past which a bounded send, or a ping, closes it with 1008 instead; 0 is no
    // bound.
    std::size_t unsentBytesMax = 0;
    // Bytes held for all the connections together (a frame shared by many once) past which
    // those holding most are closed with 1008 until the rest hold no more; 0 is no bound.
    std::size_t unsentBytesTotalMax = 0;
    // Bytes the system may hold unsent for one connection (TCP_NOTSENT_LOWAT) before the
    // server's own queue above takes the rest: a client that does not read fills it, and
    // until it is full every frame costs a write. 0 leaves the system's, which is the whole
    // send buffer (up to megabytes, grown by the system).
    std::size_t socketUnsentBytes = 0;
    // Frames (messages, pings and pongs) a stream may send in a second, and as many at once;
    // past it the stream is closed with 1008. 0 is no bound.
    std::size_t messagesPerSecondMax = 0;
    // Pings and pongs all the streams of one source may send in a second, and as many at once:
    // each costs the server an answer or a look, whoever sends it. Past it the stream that sends
    // one is closed with 1008, and the close counts as its source's refusal. 0 is no bound.
    std::size_t controlFramesPerSourcePerSecondMax = 0;
    // A stream that sent nothing for this long is pinged, and closed with 1001 when no pong
    // comes within pongWait. Zero idle: no check.
    std::chrono::milliseconds idleBeforePing{0};
    std::chrono::milliseconds pongWait{0};
    // An HTTP answer of which its client takes nothing for this long ends its connection (the
    // library's own timer ends when an answer is deferred): a client that reads slowly gets a
    // large answer whole, one that does not read holds it no longer. Zero: no deadline.
    std::chrono::milliseconds answerWriteMax{0};
    // The least rate (bytes a second) at which a client must take its HTTP answer: one not
    // taken whole within answerWriteMax plus its size at this rate ends its connection, and one
    // taken slower gives way to another answer that would not fit the unsent bound of all
    // connections, so that clients that trickle cannot hold that bound. 0: no floor.
    std::size_t answerBytesPerSecondMin = 0;
    // The share (percent) of unsentBytesTotalMax that the HTTP answers of one source may hold
    // while another source's answer finds no room: past it they give way to that answer, and an
    // answer of the source that does not fit is refused. 0: no share.
    std::size_t answersSharePercent = 0;
    // Bytes the requests of one source, and of all, may hold while they are read and until
    // they are answered (their heads and bodies); past the first, or past the source's share
    // (percent) of the second, a request is refused with 503; past the second the requests of
    // the sources holding more than the request's own are cut first, the source holding most
    // first whatever their progress, then the other sources' requests without progress. 0 is no
    // bound (no share).
    std::size_t requestBytesPerSourceMax = 0;
    std::size_t requestBytesTotalMax = 0;
    std::size_t requestsSharePercent = 0;
    // A request body of which nothing comes for this long from the end of its head, or from its
    // last byte, ends its connection; so does one not whole within this and its size at the
    // floor rate, and a head that began and comes slower than that rate from the accept. Zero:
    // no deadline (0: no floor).
    std::chrono::milliseconds requestBodyStallMax{0};
    std::size_t requestBodyBytesPerSecondMin = 0;
  };

  // The reason phrases of a request refused with 503 for what the requests of its source, or of
  // all, hold.
  static const char* const ReasonRequestsOverSourceBound;
  static const char* const ReasonRequestsOverTotalBound;
  // How long a connection may take, from when it is accepted, until its request's head (an HTTP
  // request, or a WebSocket handshake) has been read.
  static constexpr std::chrono::milliseconds RequestHeadWaitMax{30000};
  // How long an HTTP answer that does not fit waits, at most, for the connections that give way
  // to it to go.
  static constexpr std::chrono::milliseconds AnswerRoomWaitMax{10000};
  // The close of a connection whose unsent data passed its bound.
  static constexpr uint16_t CloseUnsentOverBound = 1008;
  static const char* const ReasonUnsentOverBound;
  // ... whose share of the unsent data of all connections was the largest when they passed theirs.
  static const char* const ReasonUnsentTotalOverBound;
  // ... which sent more frames in a second than it may.
  static constexpr uint16_t CloseTooManyMessages = 1008;
  static const char* const ReasonTooManyMessages;
  // ... which did not answer the idle check's ping.
  static constexpr uint16_t CloseNoPong = 1001;
  static const char* const ReasonNoPong;
  // What one message of a connection's own (a text sent to it alone, the answer to its ping)
  // holds beside its frame: the message with its shared pointer's control block and its hold,
  // and the queue's slot; counted against the unsent bounds as if it were payload.
  static constexpr std::size_t QueuedFrameBytes = 256;
  // What a frame made for many connections costs each queue that holds it beside the frame,
  // which counts once (UnsentAccounting::SharedSlotBytes).
  static constexpr std::size_t SharedFrameSlotBytes = UnsentAccounting::SharedSlotBytes;
  // What an HTTP answer holds beside twice its body (the response, and the bytes being
  // written): its head, once in each.
  static constexpr std::size_t HttpAnswerHeadBytes = 1024;

  WSServer() = default;
  // Stops a server still running (see WSServerBase on why the derived server stops first).
  ~WSServer() override;

  void RunServer() override;
  // Starts accepting and the sweep; throws websocketpp::exception when the endpoint is not
  // listening.
  void PreRun() override;
  // Stops the sweep and listening, then lets the event loop end once the open connections
  // have closed.
  void PreStop() override;
  // Closes the acceptor if PreStop could not do it safely.
  void PostStop() override;
  // Installs pre_tcp_bind, the admission of new connections, the count of refused requests
  // and the answers to pings, turns on address reuse and initialises the endpoint's I/O
  // service. A derived server sets no fail handler on the endpoint (a stream's own, on its
  // connection, is its own).
  int Initialize() override;

  // Set before the server accepts connections.
  void SetInputLimits(const FInputLimits& limits);
  const FInputLimits& InputLimits() const { return inputLimits; }
  // Connections accepted and not yet gone.
  std::size_t OpenConnections() const { return admission.Open(); }
  // What the per-address bound counts the address as: itself, or its IPv6 network
  // ("2001:db8::/64"); an IPv4 client of the dual-stack listener in its IPv4 form.
  static std::string SourceKey(const boost::asio::ip::address& address, unsigned ipv6PrefixBits);

  // Text frames made once (PrepareTextFrame), or joined into one message (JoinFrames), to be
  // sent to any number of connections without a copy each: it counts once in the data held for
  // all connections, however many hold it. Only the server makes one, so one is never null and
  // holds frames only (no close, no other message).
  class FTextFrame
  {
   private:
    friend class WSServer;
    FTextFrame(Endpoint::message_ptr message_, std::shared_ptr<UnsentAccounting::FShare> share_) :
        message(std::move(message_)),
        share(std::move(share_))
    {
    }
    Endpoint::message_ptr message;
    std::shared_ptr<UnsentAccounting::FShare> share;
  };
  // A text frame of the text; none, with the error, for text that is not UTF-8 (a text frame
  // must be).
  std::optional<FTextFrame> PrepareTextFrame(const std::string& text, std::error_code& error) const;
  // The frames, in order, as one message: a connection sent it takes them in one send, and the
  // frames go out as they are.
  FTextFrame JoinFrames(const std::vector<FTextFrame>& frames) const;
  // Send to one connection unless the data already held for it has passed the bound: then the
  // connection is closed with 1008 and the result is std::errc::no_buffer_space. A connection
  // that is not open gives websocketpp's error. Callable from any thread.
  std::error_code SendBounded(websocketpp::connection_hdl hdl, const std::string& text);
  std::error_code SendBounded(websocketpp::connection_hdl hdl, const FTextFrame& frame);
  // The data held for all connections until it has been written (a frame shared by many
  // once).
  std::size_t NotedUnsentTotal() const { return accounting.Total(); }
  // What the requests being read or waiting for their answers hold (heads and bodies).
  std::size_t NotedRequestTotal() const { return requests.Total(); }
  // Whether an HTTP answer with a body of this size may be handed over: room for all it will
  // hold (twice its body, its head, and the request it answers, which its connection keeps) is
  // decided and counted in one step (UnsentAccounting::ReserveAnswer), small answers as large
  // ones. When it does not fit, connections give way to it: the open streams holding most
  // closed with 1008 (the server answers HTTP requests of its own choice, the wallet only
  // signed ones, while anyone who reaches the port may open a stream and not read it), then the
  // answers of sources holding more than their share, then those that took nothing for a few
  // seconds, then those taken slower than the floor rate; and it waits until they have gone
  // (at most AnswerRoomWaitMax; on a server thread it does not wait). False, closing nothing,
  // when even all of those gone would leave no room, when its source's answers hold their share
  // and it does not fit, or when the room did not come in time: the refusal counts against its
  // source. Asked before the body is copied into the response: an answer that may not be handed
  // over is not made. From here on the request counts with its answer.
  bool TakeRoomForHttpAnswer(const Endpoint::connection_type& con, std::size_t bodyBytes);
  // Called by whoever sends a deferred HTTP answer, before the send: from then on the answer,
  // with the request that its connection keeps, counts as data waiting to be sent (what its
  // room counted, or, for an answer without a body, what it holds, unchecked: it is refused
  // nothing), and its client must take some of it within each answerWriteMax. Any thread that
  // may use the connection.
  static void NoteHttpAnswer(Endpoint::connection_type& con);
  // A refusal of the connection's request by the derived server (a bad signature) counts
  // against its source's refused requests, as the server's own refusals do. Any thread.
  void CountRefusal(const Endpoint::connection_type& con);

  // The source the connection counts against (WSConnectionNotes::source); "an address gone"
  // for one never admitted.
  static std::string SourceOf(const Endpoint::connection_type& con);

 protected:
  void AbortServer() override;
  // Whether a refusal of a client from this source (a connection closed for what it sent or
  // made the server hold) is logged in full: such refusals need no salt and come in loops, so
  // a derived server may bound their lines per source and count the rest. Any thread.
  // Default: every one.
  virtual bool RefusalLoggedInFull(const std::string& source);
  // Called by the derived server's message handlers first: notes the client as heard, and
  // closes its stream with 1008 (false) once it has sent more messages in a second than it
  // may. False also for a connection that is gone or closing.
  bool TakeMessage(websocketpp::connection_hdl hdl);

  Endpoint endpoint;

 private:
  // Called for each accepted connection before it reads anything: holds its place and bounds
  // what the system holds unsent for it or, over a bound, closes it.
  void AdmitConnection(websocketpp::connection_hdl hdl);
  // The endpoint's fail handler: counts a refused request against its source's admission.
  void NoteRefusal(websocketpp::connection_hdl hdl);
  // The connection if it is open and its unsent data within the bound; else null with the
  // error (the connection closed with 1008 when it was over the bound).
  Endpoint::connection_ptr BoundedConnection(websocketpp::connection_hdl hdl, std::error_code& error);
  // Answers a ping with a pong of its own, counted against the unsent bound; over the bound it
  // closes the connection instead. Always false: websocketpp's own answer is never sent.
  bool OnPing(websocketpp::connection_hdl hdl, const std::string& payload);
  void OnPong(websocketpp::connection_hdl hdl);
  // The stream pinged did not answer within the pong wait: closed with 1001, on its strand,
  // and logged within its source's volume of lines (RefusalLoggedInFull).
  void CloseSilent(const Endpoint::connection_ptr& con);
  // After each read of a request: what it holds counted against its source and in all; past
  // the bound of its source, or of all once those holding most without progress are cut, it is
  // refused with 503 (websocketpp::http::exception, which the library answers).
  void RequestRead(WSConnectionNotes& notes, const RequestAccounting::FProgress& progress);
  // Cuts a request being read (its connection ended on its strand, no answer), counted as a
  // refusal of its source; the log line says why.
  void CutRequest(const Endpoint::connection_ptr& con, const std::string& why);
  // The request of a connection whose head or body is past its deadline is cut.
  void CheckRequestDeadlines(const Endpoint::connection_ptr& con, Clock::time_point now);
  // Its frame budget after one more frame: false (and closed with 1008) when it had none left.
  bool TakeFrame(const Endpoint::connection_ptr& con, WSConnectionNotes& notes);
  // Its source's budget of pings and pongs after one more: false (and the stream closed with
  // 1008, its source's refusal) when it had none left.
  bool TakeControlFrame(const Endpoint::connection_ptr& con, const WSConnectionNotes& notes);
  // A prepared text message of the header and payload (no header: frames whole), with its share.
  static FTextFrame SharedMessage(const std::string& header, std::string payload);
  // What is held for the connection (queued, or being written, and its HTTP answer), as its
  // bound counts it; brings the sweep forward when all together hold more than their bound.
  std::size_t UnsentOf(const Endpoint::connection_ptr& con);
  // Ends a connection whose HTTP answer is being written, on its strand.
  static void CutAnswer(const Endpoint::connection_ptr& con);
  // Closes a stream with 1008 for the unsent bound of all connections and ends it at once,
  // whatever it holds going with it; the close's error, if any (it is closing already).
  static websocketpp::lib::error_code CloseToMakeRoom(const Endpoint::connection_ptr& con);
  // Closes the streams and cuts the answers that the accounting chose to give way, each logged
  // with what it held: `why` ends the log line. An answer cut counts as a refusal of its
  // source.
  void GiveWay(const std::vector<UnsentAccounting::FGiveWay>& giveWay, const std::string& why);
  // On the connection's strand: notes what its client has taken of its HTTP answer, and ends
  // the connection when that has not grown for answerWriteMax.
  void CheckAnswerProgress(const Endpoint::connection_ptr& con);
  // The sweep: the silent streams pinged and those that did not answer closed, the requests
  // past their deadlines cut, the answers' progress looked at, and while all together hold
  // more than their bound connections closed as UnsentAccounting::Sweep chooses them.
  void Sweep();
  void ArmSweep();
  void SweepSoon();

  FInputLimits inputLimits;
  ConnectionAdmission admission;
  RequestAccounting requests;
  UnsentAccounting accounting;
  // The pings and pongs each source may still send now, and when that was worked out (ms on the
  // steady clock); a source leaves once its budget would be whole again (the sweep).
  struct FControlCredit
  {
    double credit = 0;
    int64_t atMs = 0;
  };
  // Guards controlCredits; taken alone.
  std::mutex controlMutex;
  std::map<std::string, FControlCredit> controlCredits;
  // A sweep runs: another that comes meanwhile (the timer's, or one brought forward) is dropped.
  std::atomic<bool> sweeping{false};
  // Guards sweepTimer's arming and sweepStopped; taken alone.
  std::mutex sweepMutex;
  std::unique_ptr<boost::asio::steady_timer> sweepTimer;
  bool sweepStopped = true;
  // A sweep is posted ahead of the timer.
  std::atomic<bool> sweepPosted{false};
  // When the last sweep began (ms on the steady clock).
  std::atomic<int64_t> lastSweepMs{0};
};
