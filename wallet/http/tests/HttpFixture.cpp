/*
 * Runs the wallet's HTTP interface on a real loopback port and talks to it as a client over a
 * plain socket. The harness builds a TestHost over the wallet, then an FServer whose handler
 * passes each request to the host's TNanoHttp. Requests go out either through SignedClient or,
 * with Raw, with just the headers the test gives; SendHttp writes the request, then reads and
 * parses the answer. Meanwhile the host records events, contributions and stream closes under one
 * mutex, because server threads may add to them while the test reads.
 */
#include "wallet/http/tests/HttpFixture.h"

#include "ground/Timing.h"
#include "wallet/http/HttpSignature.h"
#include "wallet/http/WsHttpConnection.h"
#include "wallet/http/tests/SignedClient.h"
#include "wallet/jackpot/TNanoJackpot.h"
#include "wallet/records/CreditJson.h"
#include "wallet/records/tests/JsonText.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <poll.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <sstream>
#include <stdexcept>

namespace wallet_testing
{
namespace
{
using boost::asio::ip::tcp;

std::string Lower(std::string text)
{
  // The unsigned char parameter matters: std::tolower is undefined for the negative values a plain
  // char may hold.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Copes with a partial answer, since SendHttp parses again after each read: until the blank line
// that ends the head is there, the result is a default HttpAnswer. A status that is not a number
// makes std::stoi throw.
HttpAnswer ParseAnswer(const std::string& raw)
{
  HttpAnswer answer;
  const std::size_t headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string::npos) return answer;
  std::istringstream head(raw.substr(0, headEnd));
  std::string line;
  std::getline(head, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // "HTTP/1.1 200 OK"
  const std::size_t first = line.find(' ');
  // In the example first is 8 and second 12, so the status is the 3 characters from 9 and the
  // reason starts at 13. Without a reason phrase second is npos, and substr simply stops at the
  // end of the line.
  const std::size_t second = line.find(' ', first + 1);
  answer.status = std::stoi(line.substr(first + 1, second - first - 1));
  answer.reason = second == std::string::npos ? std::string() : line.substr(second + 1);
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    // A value of nothing but spaces gives npos here, which erases all of it.
    value.erase(0, value.find_first_not_of(' '));
    // Header names ignore case, so they are stored lowered, and Header and HeaderCount lower the
    // name they look up.
    answer.headers.emplace(Lower(line.substr(0, colon)), value);
  }
  answer.body = raw.substr(headEnd + 4);
  const std::string length = answer.Header("content-length");
  // Drops bytes past the declared length; a body still shorter than that stays as it is.
  if (!length.empty()) answer.body = answer.body.substr(0, std::stoul(length));
  return answer;
}
}  // namespace

std::string HttpAnswer::Header(const std::string& name) const
{
  const auto found = headers.find(Lower(name));
  return found == headers.end() ? std::string() : found->second;
}

std::size_t HttpAnswer::HeaderCount(const std::string& name) const { return headers.count(Lower(name)); }

Json::Value HttpAnswer::Json() const { return ParseJson(body); }

// Computes the signature again from the salt, the Expires header and the body, so the salt must be
// filled in first, as Raw does. Whether the expiry has passed is not checked.
bool HttpAnswer::Signed() const
{
  const std::string expires = Header("Expires");
  return !expires.empty() && Header("Authorization") == nano_http::Signature(salt, expires, body);
}

// A negative ms gives a time already past, for requests meant to be expired.
std::string ExpiresIn(long long ms) { return std::to_string(static_cast<long long>(ytime::GetSystemTimeMsec()) + ms); }

void TestHost::BroadcastEvent(const std::string& event, const Json::Value& context)
{
  std::lock_guard<std::mutex> lock(mutex);
  events.emplace_back(event, context);
}

TestHost::TestHost(TestWallet& wallet, TNanoJackpot* jackpotServed) : WalletHttp(wallet, jackpotServed), served(wallet)
{
  // The base constructor has just given the wallet the jackpot itself; this host takes its place
  // to record the contributions and pass them on.
  served.SetJackpotContributions(this);
}

TestHost::~TestHost()
{
  // The base destructor would stop the workers too, but only after this class's mutex and records
  // were gone, which a running request may still use.
  Http().StopRequestWorkers();
  served.SetJackpotContributions(nullptr);
}

// Works in two steps: the jackpot is asked at once, but recording and contributing wait until the
// returned function is called. It holds its own copy of the bets, since the reference may be gone
// by then, and a pointer to this host, which must outlive it.
std::function<void()> TestHost::KeepJackpotContribution(const credit::CreditArray& bets,
                                                        const std::shared_ptr<PlayerView>& player, uint64_t gid)
{
  std::function<void()> contribute = Jackpot() ? Jackpot()->KeepJackpotContribution(bets, player, gid) : nullptr;
  return [this, bets, contribute = std::move(contribute)] {
    {
      std::lock_guard<std::mutex> lock(mutex);
      contributions.push_back(bets);
    }
    // Called after the lock is released: the mutex is not recursive, so a jackpot broadcast coming
    // back through BroadcastEvent on this thread would otherwise deadlock.
    if (contribute) contribute();
  };
}

void TestHost::CloseRegisteredStreams(uint16_t, const std::string&)
{
  std::lock_guard<std::mutex> lock(mutex);
  ++streamCloses;
}

// Returns a copy, so that a test can walk through it while requests go on adding events.
std::vector<std::pair<std::string, Json::Value>> TestHost::Events() const
{
  std::lock_guard<std::mutex> lock(mutex);
  return events;
}

std::vector<credit::CreditArray> TestHost::Contributions() const
{
  std::lock_guard<std::mutex> lock(mutex);
  return contributions;
}

int TestHost::StreamCloses() const
{
  std::lock_guard<std::mutex> lock(mutex);
  return streamCloses;
}

struct HttpHarness::FServer : public WSServer
{
  FServer(TNanoHttp& http_, unsigned threadCount) : http(http_)
  {
    endpoint.clear_access_channels(websocketpp::log::alevel::all);
    endpoint.clear_error_channels(websocketpp::log::elevel::all);
    endpoint.set_http_handler(
      [this](websocketpp::connection_hdl handle) { http.on_http(WsHttpConnection(*this, endpoint, handle)); });
    Json::Value config;
    config["port-wss"] = 0;
    config["threads"] = threadCount;
    LoadSubconfiguration(config, "http-test.conf");
    if (InitServer() != 0) throw std::runtime_error("server does not initialise");
    // Port 0 lets the system pick a free port, so that several harnesses can run at once; the
    // number chosen is read back below.
    endpoint.listen(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    websocketpp::lib::asio::error_code error;
    port = endpoint.get_local_endpoint(error).port();
    if (error) throw std::runtime_error("server does not listen");
    Start("http-test");
  }
  // The request workers end before the endpoint their exchanges use, as in the program.
  ~FServer() override
  {
    Stop();
    http.StopRequestWorkers();
  }

  TNanoHttp& http;
  uint16_t port = 0;
};

// The server takes a reference into the host, so the host must be declared before it in the class:
// members are built in that order and destroyed in reverse, the server first.
HttpHarness::HttpHarness(TestWallet& wallet, unsigned threads, TNanoJackpot* jackpot) :
    host(wallet, jackpot),
    server(std::make_unique<FServer>(host.Http(), threads))
{
}

// Defined here because destroying the unique_ptr needs the complete FServer.
HttpHarness::~HttpHarness() = default;

uint16_t HttpHarness::Port() const { return server->port; }

// A zero timeout waits without limit. Otherwise the deadline runs from the call, but only the
// reading gives up at it: connecting and writing still block. A failed connect throws, while an
// answer that does not come in time has status 0.
HttpAnswer SendHttp(uint16_t port, const std::string& method, const std::string& target,
                    const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body,
                    std::chrono::milliseconds timeout, const std::string& source)
{
  const auto until = std::chrono::steady_clock::now() + timeout;
  boost::asio::io_context io;
  tcp::socket socket(io);
  if (!source.empty()) {
    socket.open(tcp::v4());
    // Fixes only the local address, so that the server sees the request come from that host; the
    // system picks the port.
    socket.bind(tcp::endpoint(boost::asio::ip::make_address_v4(source), 0));
  }
  socket.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  // A server may answer and close before it has read the whole request (a body over its
  // bound): the answer is read all the same.
  boost::system::error_code writeError;
  boost::asio::write(socket, boost::asio::buffer(request), writeError);
  // A blocking read never gives up: with a time-out, wait for the socket with poll first.
  if (timeout != std::chrono::milliseconds::zero()) socket.non_blocking(true);
  std::string raw;
  boost::system::error_code error;
  char buffer[4096];
  for (;;) {
    const std::size_t got = socket.read_some(boost::asio::buffer(buffer), error);
    raw.append(buffer, got);
    if (error == boost::asio::error::would_block) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        HttpAnswer partial = ParseAnswer(raw);
        // Status 0 marks the time-out even when the head had arrived; the headers and the part of
        // the body read so far are kept.
        partial.status = 0;
        return partial;
      }
      pollfd watched{socket.native_handle(), POLLIN, 0};
      // The result is not needed: after data, a time-out or an interruption the loop reads again
      // and works out the time left afresh.
      poll(&watched, 1, static_cast<int>(left.count()));
      continue;
    }
    if (error) break;
    // websocketpp closes after an HTTP answer; stop early once the whole body is here.
    const HttpAnswer partial = ParseAnswer(raw);
    const std::string length = partial.Header("content-length");
    const std::size_t headEnd = raw.find("\r\n\r\n");
    // With the head ending at 100 and a length of 20, reading stops at 124 bytes. An answer
    // without a length is read until the connection closes.
    if (partial.status != 0 && !length.empty() && raw.size() >= headEnd + 4 + std::stoul(length)) break;
  }
  HttpAnswer answer = ParseAnswer(raw);
  // For a test's message: why no answer came.
  if (answer.status == 0 && error)
    answer.reason = "no answer, " + std::to_string(raw.size()) + " bytes read: " + error.message();
  return answer;
}

HttpAnswer HttpHarness::Raw(const std::string& method, const std::string& target,
                            const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body)
{
  HttpAnswer answer = SendHttp(Port(), method, target, headers, body);
  // Lets Signed() check the answer, although the request itself was not signed here.
  answer.salt = Http().Salt();
  return answer;
}

// Uses the same function as HttpAnswer::Signed, so that a test can build its own Authorization
// header for Raw, right or deliberately wrong.
std::string HttpHarness::Sign(const std::string& expires, const std::string& body) const
{
  return nano_http::Signature(host.Http().Salt(), expires, body);
}

HttpAnswer HttpHarness::Send(const std::string& target, const std::string& body, const std::string& method)
{
  return SignedClient(Port(), Http().Salt()).Send(target, body, method);
}

HttpAnswer HttpHarness::SendJson(const std::string& target, const Json::Value& body)
{
  return Send(target, writeJSON(body));
}

// Returns the answer's body unchanged; it is the session that Action puts into its path. Any
// status but 200 throws, so a test cannot go on without a session.
std::string HttpHarness::Login(const std::string& username, const std::string& pass)
{
  Json::Value body;
  body["username"] = username;
  body["pass"] = pass;
  const HttpAnswer answer = SendJson("/session", body);
  if (answer.status != 200) throw std::runtime_error("login failed: " + answer.reason);
  return answer.body;
}

HttpAnswer HttpHarness::Action(const std::string& session, const std::string& action, const std::string& body)
{
  return Send("/action/" + session + "/" + action, body);
}

// The credits go in as bare JSON, so "500" is sent as a number and an array stays an array.
// Nothing is escaped: a quote in the username or source would break the body.
HttpAnswer HttpHarness::Deposit(const std::string& username, const std::string& credits, const std::string& source)
{
  return Send("/deposit", R"({"username": ")" + username + R"(", "source": ")" + source +
                            R"(", "time": 1, "credits": )" + credits + "}");
}
}  // namespace wallet_testing
