/*
 * Runs a TLS WebSocket server on a thread of its own and records what the node does to it, so that
 * a test can wait for it, read it back or provoke it. The server's handlers run on that thread;
 * they store registrations, link events and frames under one mutex and signal one condition
 * variable. The test's calls take the same mutex to copy a value out, or sleep on the condition
 * until what they look for is recorded. A registration issues the ID that the next link handshake
 * must name, and sends go to the link opened last.
 */
#include "FakeHub.h"
#include "LoopFreeze.h"
#include "PeerBuffers.h"
#include "TestServerConfig.h"

#include <json/reader.h>
#include <json/writer.h>

#include <websocketpp/config/asio.hpp>
#include <websocketpp/server.hpp>

#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace nodetest
{
namespace
{
using Server = websocketpp::server<TestTlsServerConfig>;
using SslContext = boost::asio::ssl::context;

// Wall clock, not monotonic, since the value travels to the node as a message's "sentTS".
uint64_t NowMs()
{
  return uint64_t(
    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// The path as an HTTP server reads it: %XX escapes decoded.
std::string PercentDecoded(const std::string& text)
{
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs two more characters after the sign, which must be hex digits: "%2D" at the
    // end of the text has its last digit at i + 2 and becomes "-", while a trailing "%2" is copied
    // as it is.
    if (text[i] == '%' && i + 2 < text.size()) {
      decoded += char(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else
      decoded += text[i];
  }
  return decoded;
}

std::string Compact(const Json::Value& value)
{
  Json::StreamWriterBuilder builder;
  // An empty indentation makes the writer put the whole value on one line.
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}
}  // namespace

// What the loop thread and the test's threads share. The port and the two contexts are set in the
// constructor before the loop thread starts and do not change afterwards, so they are read without
// the mutex.
struct FakeHub::FImpl
{
  Server server;
  LoopFreeze freeze;
  std::shared_ptr<SslContext> firstContext;
  std::shared_ptr<SslContext> laterContext;
  uint16_t port = 0;

  mutable std::mutex mutex;  // guards everything below
  mutable std::condition_variable changed;
  // Contexts handed out so far. One is taken when an accept is armed, so this runs ahead of the
  // connections that have really come in.
  int tlsConnections = 0;
  int registrations = 0;
  int nextId = 1;
  // Status, reason and optional body of the scripted reply. While empty, each registration gets a
  // fresh ID.
  std::optional<std::tuple<int, std::string, std::optional<std::string>>> registrationReply;
  std::vector<HubRegistration> registrationLog;
  std::string issuedId;
  bool refuseLink = false;
  bool answerPings = true;
  int linksOpened = 0;
  int linksClosed = 0;
  // A weak handle to the link opened last. It is not cleared when the link closes; sending through
  // it then gives an error code.
  websocketpp::connection_hdl link;
  // The link while StopReading holds it.
  Server::connection_ptr pausedLink;
  bool linkOpen = false;
  std::string linkResource;
  std::pair<int, std::string> lastCloseFromNode{0, ""};
  // The receive buffer of the last link, as the system gives it.
  std::size_t linkReceiveBufferBytes = 0;
  std::vector<std::string> pingPayloads;
  int pongs = 0;
  uint64_t nextContext = 1;
  std::vector<HubFrame> frames;
  // Indexes into `frames` of the events WaitForEvent has returned. They stay right because frames
  // are only ever appended.
  std::set<std::size_t> takenEvents;

  std::thread thread;  // last

  template <typename Predicate>
  bool WaitUntil(std::chrono::milliseconds deadline, Predicate predicate) const
  {
    // The predicate runs with the mutex held, so it may read the guarded members directly but must
    // not call a method that locks. A condition that already holds returns true at once; on
    // timeout the result is the predicate's last answer. Any handler that changes what a predicate
    // reads has to notify, or the waiter sleeps on to its deadline.
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, deadline, predicate);
  }
};

// Everything is configured, listening and accepting before the loop thread starts, so handlers
// need no check for a half-built hub and a client may connect as soon as the constructor returns.
FakeHub::FakeHub(const TestCert& cert, std::optional<TestCert> laterCert, TlsOffer firstOffer, TlsOffer laterOffer) :
    impl(std::make_unique<FImpl>())
{
  FImpl& hub = *impl;
  // Both before the first accept is armed: the endpoint takes the context for the next
  // connection when it arms its accept.
  hub.firstContext = ServerTlsContext(cert, firstOffer);
  hub.laterContext = ServerTlsContext(laterCert.value_or(cert), laterOffer);

  Server& server = hub.server;
  server.clear_access_channels(websocketpp::log::alevel::all);
  server.clear_error_channels(websocketpp::log::elevel::all);
  server.init_asio();
  server.set_reuse_addr(true);
  server.set_tcp_pre_bind_handler(FixReceiveBuffer<Server::transport_type::acceptor_ptr>);
  server.set_tls_init_handler([&hub](websocketpp::connection_hdl) {
    std::lock_guard<std::mutex> lock(hub.mutex);
    return hub.tlsConnections++ == 0 ? hub.firstContext : hub.laterContext;
  });
  // Called for plain HTTP requests, not for WebSocket handshakes. Every request is logged, also
  // one that gets a 404, but only a POST to "/reg" counts as a registration.
  server.set_http_handler([&hub](websocketpp::connection_hdl handle) {
    Server::connection_ptr connection = hub.server.get_con_from_hdl(handle);
    HubRegistration registration{connection->get_request().get_method(), connection->get_resource(),
                                 connection->get_request_header("Content-Type"), connection->get_request_body()};
    std::lock_guard<std::mutex> lock(hub.mutex);
    hub.registrationLog.push_back(registration);
    if (registration.resource != "/reg" || registration.method != "POST") {
      connection->set_status(websocketpp::http::status_code::not_found);
    } else if (hub.registrationReply) {
      // A scripted reply counts as a registration whatever its status. Only a 200 with a body
      // replaces the issued ID: after "node-1", a scripted 503 leaves "/link/node-1" valid.
      const auto& [status, reason, body] = *hub.registrationReply;
      connection->set_status(websocketpp::http::status_code::value(status), reason);
      if (body) connection->set_body(*body);
      ++hub.registrations;
      if (status == 200 && body) hub.issuedId = *body;
    } else {
      hub.issuedId = "node-" + std::to_string(hub.nextId++);
      connection->set_status(websocketpp::http::status_code::ok);
      connection->set_body(hub.issuedId);
      ++hub.registrations;
    }
    hub.changed.notify_all();
  });
  // Only the ID issued last opens a link: once "node-2" is out, "/link/node-1" is refused. The
  // path is decoded first, so a node that escapes characters of its ID still matches.
  server.set_validate_handler([&hub](websocketpp::connection_hdl handle) {
    Server::connection_ptr connection = hub.server.get_con_from_hdl(handle);
    std::lock_guard<std::mutex> lock(hub.mutex);
    return !hub.refuseLink && PercentDecoded(connection->get_resource()) == "/link/" + hub.issuedId;
  });
  server.set_open_handler([&hub](websocketpp::connection_hdl handle) {
    Server::connection_ptr connection = hub.server.get_con_from_hdl(handle);
    const std::size_t receiveBuffer = ReceiveBufferBytes(connection->get_raw_socket());
    std::lock_guard<std::mutex> lock(hub.mutex);
    hub.linkReceiveBufferBytes = receiveBuffer;
    hub.link = handle;
    hub.linkOpen = true;
    hub.linkResource = connection->get_resource();
    ++hub.linksOpened;
    hub.changed.notify_all();
  });
  // Runs only for links that had opened, not for refused handshakes, so linksClosed does not
  // overtake linksOpened.
  server.set_close_handler([&hub](websocketpp::connection_hdl handle) {
    Server::connection_ptr connection = hub.server.get_con_from_hdl(handle);
    std::lock_guard<std::mutex> lock(hub.mutex);
    hub.linkOpen = false;
    ++hub.linksClosed;
    hub.lastCloseFromNode = {connection->get_remote_close_code(), connection->get_remote_close_reason()};
    hub.changed.notify_all();
  });
  // The returned value tells the library whether to send the pong. The payload is recorded either
  // way, so a test can count pings that stay unanswered.
  server.set_ping_handler([&hub](websocketpp::connection_hdl, std::string payload) {
    std::lock_guard<std::mutex> lock(hub.mutex);
    hub.pingPayloads.push_back(payload);
    hub.changed.notify_all();
    return hub.answerPings;
  });
  server.set_pong_handler([&hub](websocketpp::connection_hdl, std::string) {
    std::lock_guard<std::mutex> lock(hub.mutex);
    ++hub.pongs;
    hub.changed.notify_all();
  });
  server.set_message_handler([&hub](websocketpp::connection_hdl, Server::message_ptr message) {
    HubFrame frame;
    frame.binary = message->get_opcode() == websocketpp::frame::opcode::binary;
    frame.payload = message->get_payload();
    Json::CharReaderBuilder builder;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    // Parsed before the mutex is taken, so a large message does not hold up the test's calls. A
    // failed parse may leave part of a value behind, hence the reset to null; the raw payload is
    // kept.
    if (!reader->parse(frame.payload.data(), frame.payload.data() + frame.payload.size(), &frame.message, &errors))
      frame.message = Json::Value();
    std::lock_guard<std::mutex> lock(hub.mutex);
    hub.frames.push_back(std::move(frame));
    hub.changed.notify_all();
  });

  // Port 0 lets the system pick a free one, so several hubs can run side by side; the real number
  // is read back from the acceptor.
  server.listen(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  boost::system::error_code error;
  hub.port = server.get_local_endpoint(error).port();
  server.start_accept();
  hub.thread = std::thread([&hub] { hub.server.run(); });
}

// The order matters: a frozen loop would never return from run() and the join would hang, and the
// paused link has to be let go while the server still works. The join comes before `impl` is freed
// because the handlers use it until run() returns. Stopping is abrupt, with no closing handshake
// to the node.
FakeHub::~FakeHub()
{
  Thaw();
  ResumeReading();
  impl->server.stop();
  impl->thread.join();
}

void FakeHub::Freeze() { impl->freeze.Freeze(impl->server.get_io_service()); }

void FakeHub::Thaw() { impl->freeze.Thaw(); }

// Needs a link that still exists: looking up an expired handle throws.
void FakeHub::StopReading()
{
  std::lock_guard<std::mutex> lock(impl->mutex);
  // A connection lives by the handlers it waits for: without a read, it is held here.
  impl->pausedLink = impl->server.get_con_from_hdl(impl->link);
  impl->pausedLink->pause_reading();
}

void FakeHub::ResumeReading()
{
  std::lock_guard<std::mutex> lock(impl->mutex);
  // Nothing paused is no error, which lets the destructor call this every time.
  if (!impl->pausedLink) return;
  impl->pausedLink->resume_reading();
  impl->pausedLink.reset();
}

std::size_t FakeHub::BytesLeavingWhileNotReadingMax() const
{
  std::lock_guard<std::mutex> lock(impl->mutex);
  // The qualified name reaches the free function, which this method would otherwise hide.
  return nodetest::BytesLeavingWhileNotReadingMax(impl->linkReceiveBufferBytes);
}

uint16_t FakeHub::Port() const { return impl->port; }
std::string FakeHub::Address() const { return "127.0.0.1:" + std::to_string(impl->port); }

// Stays in force for every later registration until ResetRegistrationReply; it is not used up by
// the first.
void FakeHub::SetRegistrationReply(int status, const std::string& reason, std::optional<std::string> body)
{
  std::lock_guard<std::mutex> lock(impl->mutex);
  impl->registrationReply = std::make_tuple(status, reason, std::move(body));
}

void FakeHub::ResetRegistrationReply()
{
  std::lock_guard<std::mutex> lock(impl->mutex);
  impl->registrationReply.reset();
}

int FakeHub::Registrations() const
{
  std::lock_guard<std::mutex> lock(impl->mutex);
  return impl->registrations;
}

std::vector<HubRegistration> FakeHub::RegistrationLog() const
{
  std::lock_guard<std::mutex> lock(impl->mutex);
  return impl->registrationLog;
}

std::string FakeHub::IssuedId() const
{
  std::lock_guard<std::mutex> lock(impl->mutex);
  return impl->issuedId;
}

void FakeHub::SetRefuseLink(bool refuse)
{
  std::lock_guard<std::mutex> lock(impl->mutex);
  impl->refuseLink = refuse;
}

// Counts links ever opened, closed ones included, so waiting for 2 waits for a first reconnection.
bool FakeHub::WaitForLinks(int count, std::chrono::milliseconds deadline) const
{
  return impl->WaitUntil(deadline, [&] { return impl->linksOpened >= count; });
}

int FakeHub::LinksOpened() const
{
  std::lock_guard<std::mutex> lock(impl->mutex);
  return impl->linksOpened;
}

bool FakeHub::LinkOpen() const
{
  std::lock_guard<std::mutex> lock(impl->mutex);
  return impl->linkOpen;
}

std::string FakeHub::LinkResource() const
{
  std::lock_guard<std::mutex> lock(impl->mutex);
  return impl->linkResource;
}

bool FakeHub::WaitForLinkClosed(std::chrono::milliseconds deadline) const
{
  // The close of an older link clears linkOpen too, so the counts have to agree as well: with two
  // links opened and one closed, 1 >= 2 fails and the wait goes on. True at once when no link has
  // opened yet.
  return impl->WaitUntil(deadline, [&] { return !impl->linkOpen && impl->linksClosed >= impl->linksOpened; });
}

std::pair<int, std::string> FakeHub::LastCloseFromNode() const
{
  std::lock_guard<std::mutex> lock(impl->mutex);
  return impl->lastCloseFromNode;
}

void FakeHub::SetAnswerPings(bool answer)
{
  std::lock_guard<std::mutex> lock(impl->mutex);
  impl->answerPings = answer;
}

int FakeHub::PingsReceived() const
{
  std::lock_guard<std::mutex> lock(impl->mutex);
  return int(impl->pingPayloads.size());
}

std::vector<std::string> FakeHub::PingPayloads() const
{
  std::lock_guard<std::mutex> lock(impl->mutex);
  return impl->pingPayloads;
}

bool FakeHub::WaitForPings(int count, std::chrono::milliseconds deadline) const
{
  return impl->WaitUntil(deadline, [&] { return int(impl->pingPayloads.size()) >= count; });
}

// The pong count is read before the ping goes out, so a pong that arrives before the wait begins
// still counts. The payload is not compared: any pong after that moment will do. False at once
// when the ping cannot be sent.
bool FakeHub::PingNode(std::chrono::milliseconds deadline)
{
  websocketpp::connection_hdl link;
  int before = 0;
  {
    std::lock_guard<std::mutex> lock(impl->mutex);
    link = impl->link;
    before = impl->pongs;
  }
  std::error_code error;
  impl->server.ping(link, "hub-ping", error);
  if (error) return false;
  return impl->WaitUntil(deadline, [&] { return impl->pongs > before; });
}

// IDs run 1, 3, 5 and so on, over all links of this hub. The ID is returned even if the send
// fails; the test then sees no answer by its deadline.
uint64_t FakeHub::SendRequest(const std::string& method, const Json::Value& data)
{
  websocketpp::connection_hdl link;
  uint64_t context = 0;
  {
    std::lock_guard<std::mutex> lock(impl->mutex);
    link = impl->link;
    context = impl->nextContext;
    impl->nextContext += 2;
  }
  Json::Value payload(Json::objectValue);
  payload["request"] = method;
  payload["data"] = data;
  Json::Value message(Json::objectValue);
  message["type"] = "request";
  message["contextID"] = Json::UInt64(context);
  message["sentTS"] = Json::UInt64(NowMs());
  message["payload"] = payload;
  std::error_code error;
  // Sent with the mutex released, so the handlers on the loop thread are not kept waiting.
  impl->server.send(link, Compact(message), websocketpp::frame::opcode::binary, error);
  return context;
}

void FakeHub::SendRaw(const std::string& text, bool binary)
{
  websocketpp::connection_hdl link;
  {
    std::lock_guard<std::mutex> lock(impl->mutex);
    link = impl->link;
  }
  std::error_code error;
  impl->server.send(link, text, binary ? websocketpp::frame::opcode::binary : websocketpp::frame::opcode::text, error);
}

void FakeHub::CloseLink(uint16_t code, const std::string& reason)
{
  websocketpp::connection_hdl link;
  {
    std::lock_guard<std::mutex> lock(impl->mutex);
    link = impl->link;
  }
  std::error_code error;
  impl->server.close(link, code, reason, error);
}

// Searches all frames from the first and takes none, so an answer that came before the call is
// found, and asking twice gives the same one.
std::optional<Json::Value> FakeHub::WaitForAnswer(uint64_t contextID, std::chrono::milliseconds deadline)
{
  std::optional<Json::Value> found;
  impl->WaitUntil(deadline, [&] {
    for (const HubFrame& frame : impl->frames) {
      const Json::Value& message = frame.message;
      if (!message.isObject()) continue;
      const std::string type = message.get("type", "").asString();
      if ((type == "response" || type == "error") && message.get("contextID", 0).asUInt64() == contextID) {
        found = message;
        return true;
      }
    }
    return false;
  });
  return found;
}

// Each event is returned once: with matches at frames 4 and 7, the first call gives 4 and the
// second 7. One the filter turns down is not taken and stays for another call. The filter runs
// with the mutex held, so it must not call this hub's methods.
std::optional<Json::Value> FakeHub::WaitForEvent(const std::string& name,
                                                 const std::function<bool(const Json::Value&)>& filter,
                                                 std::chrono::milliseconds deadline)
{
  std::optional<Json::Value> found;
  impl->WaitUntil(deadline, [&] {
    for (std::size_t i = 0; i < impl->frames.size(); ++i) {
      const Json::Value& message = impl->frames[i].message;
      if (impl->takenEvents.count(i) || !message.isObject() || message.get("type", "").asString() != "event") continue;
      const Json::Value& payload = message["payload"];
      if (payload.get("name", "").asString() != name) continue;
      if (filter && !filter(payload["data"])) continue;
      impl->takenEvents.insert(i);
      found = message;
      return true;
    }
    return false;
  });
  return found;
}

std::vector<HubFrame> FakeHub::Frames() const
{
  std::lock_guard<std::mutex> lock(impl->mutex);
  return impl->frames;
}

// Lists events in the order of arrival, those WaitForEvent has taken included, and takes none
// itself.
std::vector<Json::Value> FakeHub::Events(const std::string& name) const
{
  std::vector<Json::Value> events;
  std::lock_guard<std::mutex> lock(impl->mutex);
  for (const HubFrame& frame : impl->frames) {
    const Json::Value& message = frame.message;
    if (message.isObject() && message.get("type", "").asString() == "event" &&
        message["payload"].get("name", "").asString() == name)
      events.push_back(message);
  }
  return events;
}
}  // namespace nodetest
