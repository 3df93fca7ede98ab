/*
 * Runs real servers on loopback ports and checks them from outside, through WebSocket clients,
 * plain HTTP requests, raw sockets, captured log lines and the thread names in /proc. EchoServer
 * is the common base: its handlers are set at construction, and Run then loads the configuration,
 * initialises, listens and starts the workers, in that order. Subclasses change one point of that
 * path, a throwing message handler or a probe in the pre-bind hook. Tests of configuration,
 * initialisation order and refused binding call the steps one by one instead of using Run. Clients
 * work on threads of their own, so tests wait for a state before checking it.
 */
#include "foundation/WSServer.h"

#include "FreePort.h"
#include "HttpProbe.h"
#include "LogCapture.h"
#include "NetNamespace.h"
#include "WsEchoClient.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{
using namespace std::chrono_literals;
using tcp = boost::asio::ip::tcp;

// Echoes every frame with its opcode and answers plain HTTP on the same port.
class EchoServer : public WSServer
{
 public:
  EchoServer()
  {
    endpoint.clear_access_channels(websocketpp::log::alevel::all);
    endpoint.set_error_channels(websocketpp::log::elevel::rerror | websocketpp::log::elevel::fatal);
    // Runs on a worker thread. The overload of send that takes an error code is used so that a
    // connection already closing gives an ignored error instead of an exception out of the
    // handler.
    endpoint.set_message_handler([this](websocketpp::connection_hdl hdl, Endpoint::message_ptr msg) {
      websocketpp::lib::error_code ec;
      endpoint.send(hdl, msg->get_payload(), msg->get_opcode(), ec);
    });
    // The body repeats the requested resource, query included, so a test can tell that its own
    // request was answered: "/status?x=1" gives "plain http on /status?x=1".
    endpoint.set_http_handler([this](websocketpp::connection_hdl hdl) {
      auto con = endpoint.get_con_from_hdl(hdl);
      con->set_status(websocketpp::http::status_code::ok);
      con->set_body("plain http on " + con->get_resource());
    });
  }
  // The handlers above use this object: stop before it goes.
  ~EchoServer() override { Stop(); }

  // Takes the port from the server's settings, so a configuration or SetPort has to come first,
  // and InitServer too. The default address is IPv4 loopback, which is where EchoClient connects.
  void Listen(const boost::asio::ip::address& address = boost::asio::ip::address_v4::loopback())
  {
    endpoint.listen(tcp::endpoint(address, static_cast<unsigned short>(Port())));
  }

  // Loads {"port-wss": listenPort, "threads": n} and brings the server up with that many
  // workers.
  void Run(uint16_t listenPort, unsigned threadCount, const std::string& name,
           const boost::asio::ip::address& address = boost::asio::ip::address_v4::loopback())
  {
    Json::Value config;
    config["port-wss"] = listenPort;
    config["threads"] = threadCount;
    LoadSubconfiguration(config, "ws.conf");
    // A failed ASSERT leaves just this function, not the calling test, and needs a void return
    // type. Here it keeps Listen and Start from running on an endpoint that was not initialised.
    ASSERT_EQ(InitServer(), 0);
    Listen(address);
    Start(name);
  }
};

// Connects to the echo resource of the server on the port.
class EchoClient : public nettest::WsEchoClient<websocketpp::config::asio_client>
{
 public:
  // The base constructor starts connecting and returns without waiting for the handshake, hence
  // the WaitOpen call in the tests before anything is sent.
  explicit EchoClient(uint16_t port) : WsEchoClient("ws://127.0.0.1:" + std::to_string(port) + "/echo") {}
};

// Names of this process's threads, from /proc.
std::vector<std::string> ThreadNames()
{
  std::vector<std::string> names;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return names;
  while (dirent* entry = ::readdir(dir)) {
    // Skips "." and ".."; the other entries are named by thread ID.
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    // A thread may end between the directory read and this one; its name then cannot be read and
    // it is left out of the list.
    if (std::getline(comm, name)) names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

// Compares whole names, and Linux keeps at most 15 characters of a thread name. Callers have to
// pass the shortened form: "nanothread-long" is found, "nanothread-long-name" would count 0.
size_t CountThreadsNamed(const std::string& name)
{
  size_t count = 0;
  for (const std::string& n : ThreadNames()) count += n == name ? 1 : 0;
  return count;
}

TEST(WSServer, EchoesFramesAndServesHttpOnOnePort)
{
  const uint16_t port = nettest::FreeLoopbackPort();
  EchoServer server;
  server.Run(port, 3, "nanothread-long-name");
  ASSERT_TRUE(server.Initialized());
  EXPECT_EQ(server.WorkerCount(), 3u);
  // Every worker carries the first 15 characters of the name.
  EXPECT_EQ(CountThreadsNamed("nanothread-long"), 3u);

  {
    // The inner scope ends the client, joining its thread, before the server is stopped, so Stop
    // does not have to wait for this connection.
    EchoClient client(port);
    ASSERT_TRUE(client.WaitOpen());
    // The length is given because the first byte is zero and would end a C string at once. The
    // eight bytes are 00 01 ff 7f, a blank and "bin"; ff is not valid UTF-8, so the payload also
    // has to travel as a binary frame.
    const std::string binary("\x00\x01\xff\x7f bin", 8);
    client.Send("hello text", websocketpp::frame::opcode::text);
    client.Send(binary, websocketpp::frame::opcode::binary);
    ASSERT_TRUE(client.WaitReceived(2));
    const auto received = client.Received();
    EXPECT_EQ(received[0], std::make_pair(websocketpp::frame::opcode::text, std::string("hello text")));
    EXPECT_EQ(received[1], std::make_pair(websocketpp::frame::opcode::binary, binary));

    // Asked while the WebSocket connection is still open, so both protocols are in use on the port
    // at the same time.
    const nettest::HttpReply http = nettest::HttpRequest(port, "GET", "/status?x=1");
    EXPECT_EQ(http.status, 200);
    EXPECT_EQ(http.body, "plain http on /status?x=1");

    client.Close();
    ASSERT_TRUE(client.WaitClosed());
  }
  server.Stop();
  EXPECT_EQ(server.WorkerCount(), 0u);
  EXPECT_FALSE(server.Initialized());
  EXPECT_EQ(CountThreadsNamed("nanothread-long"), 0u);
  EXPECT_EQ(nettest::HttpRequest(port, "GET", "/").status, 0);  // no longer listening
}

// The library also serves the drafts before RFC 6455, whose processors bound no message and
// answer no ping: every server takes version 13 only, whatever its own handshake check says.
TEST(WSServer, OnlyRfc6455HandshakesAreTaken)
{
  const uint16_t port = nettest::FreeLoopbackPort();
  EchoServer server;
  server.Run(port, 1, "ws-versions");
  const std::string head = "GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n";
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  struct Case
  {
    const char* name;
    std::string request;
  };
  // The draft 76 handshake comes twice, with and without the eight key bytes that follow its
  // header. Without them the refusal must still arrive, so the server may not wait for the rest
  // before answering.
  const Case cases[] = {
    {"draft 76 (no version)", head + "Upgrade: WebSocket\r\nSec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\n"
                                     "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\n\r\n^n:ds[4U"},
    {"version 7", head + "Upgrade: websocket\r\n" + key + "Sec-WebSocket-Version: 7\r\n\r\n"},
    {"version 8", head + "Upgrade: websocket\r\n" + key + "Sec-WebSocket-Version: 8\r\n\r\n"},
    {"draft 76 before its key bytes", head + "Upgrade: WebSocket\r\nSec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\n"
                                             "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\n\r\n"},
    {"version 9", head + "Upgrade: websocket\r\n" + key + "Sec-WebSocket-Version: 9\r\n\r\n"},
    {"version 14", head + "Upgrade: websocket\r\n" + key + "Sec-WebSocket-Version: 14\r\n\r\n"},
    {"no version number", head + "Upgrade: websocket\r\n" + key + "Sec-WebSocket-Version: x\r\n\r\n"},
  };
  for (const Case& c : cases) {
    const nettest::HttpReply reply = nettest::HttpExchange(port, c.request);
    EXPECT_EQ(reply.status, 426) << c.name;
    const auto version = reply.headers.find("sec-websocket-version");
    // The refusal has to name the version that would be accepted, so that a client can tell what
    // to retry with.
    EXPECT_TRUE(version != reply.headers.end() && version->second == "13") << c.name;
  }
  // The one worker must still take a proper handshake after all the refusals.
  EchoClient client(port);
  ASSERT_TRUE(client.WaitOpen());
}

TEST(WSServer, StopEndsEveryThreadDespiteOpenConnections)
{
  const uint16_t port = nettest::FreeLoopbackPort();
  nettest::LogCapture log(LogComponent);
  // Held by pointer so that the test can destroy the server while the client still exists and
  // watch what the client sees.
  auto server = std::make_unique<EchoServer>();
  // A short grace keeps the test quick; the same 200 ms appear in the expected warning below, so
  // change both together.
  server->SetStopGrace(200ms);
  server->Run(port, 2, "ws-stop");
  EchoClient client(port);
  ASSERT_TRUE(client.WaitOpen());
  // The client keeps its connection: after the grace the event loop is ended.
  server->Stop();
  EXPECT_EQ(server->WorkerCount(), 0u);
  EXPECT_EQ(CountThreadsNamed("ws-stop"), 0u);
  EXPECT_TRUE(log.Has(logs::EVerbosity::Warning, "Connections still open 200 ms after stop; closing them"));
  server->Stop();  // a second Stop finds nothing to do
  // Destroying the server closes the abandoned socket; the client sees its connection end.
  server.reset();
  // The client marks itself closed from its close handler and its fail handler alike, so this
  // holds whether or not a closing handshake took place.
  EXPECT_TRUE(client.WaitClosed());
}

// Echoes like its base except for the payload "boom", which throws out of the handler into the
// worker running it.
class ThrowingServer : public EchoServer
{
 public:
  ThrowingServer()
  {
    // Replaces the handler set by the EchoServer constructor, which has already run. It touches
    // nothing but the inherited endpoint, which still exists when ~EchoServer stops the workers.
    endpoint.set_message_handler([this](websocketpp::connection_hdl hdl, Endpoint::message_ptr msg) {
      if (msg->get_payload() == "boom") throw std::runtime_error("handler failed");
      websocketpp::lib::error_code ec;
      endpoint.send(hdl, msg->get_payload(), msg->get_opcode(), ec);
    });
  }
};

TEST(WSServer, HandlerExceptionIsLoggedAndTheThreadServesOn)
{
  const uint16_t port = nettest::FreeLoopbackPort();
  nettest::LogCapture log(LogComponent);
  ThrowingServer server;
  server.Run(port, 1, "ws-throw");
  {
    EchoClient failing(port);
    ASSERT_TRUE(failing.WaitOpen());
    failing.Send("boom", websocketpp::frame::opcode::text);
    // Waiting for the log line makes sure that the exception has been handled before the thread
    // count is taken.
    EXPECT_TRUE(log.WaitFor(logs::EVerbosity::Error, "Exception escaped a server handler: handler failed"));
  }
  // With a single worker there is no other thread to hide behind: had the exception ended it, the
  // count would be 0 and the next client would get no echo.
  EXPECT_EQ(CountThreadsNamed("ws-throw"), 1u);
  EchoClient next(port);
  ASSERT_TRUE(next.WaitOpen());
  next.Send("still here", websocketpp::frame::opcode::text);
  ASSERT_TRUE(next.WaitReceived(1));
  EXPECT_EQ(next.Received()[0].second, "still here");
}

TEST(WSServer, UnnamedThreadsKeepTheInheritedName)
{
  std::string inherited;
  std::getline(std::ifstream("/proc/self/comm"), inherited);
  const uint16_t port = nettest::FreeLoopbackPort();
  // A new Linux thread takes the name of the thread that creates it. Other threads may already
  // carry the same name, so the test compares the growth, two for two workers, rather than a fixed
  // total.
  const size_t before = CountThreadsNamed(inherited);
  EchoServer server;
  server.Run(port, 2, "");
  EXPECT_EQ(CountThreadsNamed(inherited), before + 2);
}

TEST(WSServer, ConfigurationLoading)
{
  // One configuration with its expected outcome. For a refused one, port and threads are the
  // values the server had before loading: port 8080 with 0 threads must leave 443 and 1, so the
  // valid port may not be taken over from a configuration that fails elsewhere.
  struct Case
  {
    const char* json;
    const char* errorStart;  // null: loads
    int port;
    unsigned threads;
    const char* logged;
  };
  const Case cases[] = {
    {R"({"port-wss": 8080})", nullptr, 8080, 1, "Server will run in SINGLE threaded mode."},
    {R"({"port-wss": 10036, "threads": 4})", nullptr, 10036, 4, "Server will use 4 threads."},
    {R"({"threads": 2})", "Missing required member 'port-wss'", 443, 1, nullptr},
    {R"({})", "Missing required member 'port-wss'", 443, 1, nullptr},
    {R"({"port-wss": 8080, "threads": 0})", "Member 'threads' doesn't satisfy limits: ", 443, 1, nullptr},
    {R"({"port-wss": "8080"})", "", 443, 1, nullptr},
    {R"({"port-wss": 65536})", "Member 'port-wss' doesn't satisfy limits: ", 443, 1, nullptr},
    {R"({"port-wss": 65535})", nullptr, 65535, 1, "Server will run in SINGLE threaded mode."},
  };
  for (const Case& c : cases) {
    // A fresh capture for each case, made before loading, so a message from an earlier case cannot
    // satisfy this one.
    nettest::LogCapture log(LogComponent);
    EchoServer server;
    Json::Value value;
    ASSERT_TRUE(Json::Reader().parse(c.json, value)) << c.json;
    if (c.errorStart) {
      try {
        server.LoadSubconfiguration(value, "ws.conf");
        ADD_FAILURE() << "loaded " << c.json;
      } catch (const SchemaError& e) {
        // rfind with position 0 matches at the start only, so this is a prefix test; the rest of
        // the message, such as the limits themselves, is left open.
        EXPECT_EQ(std::string(e.what()).rfind(c.errorStart, 0), 0u) << c.json << ": " << e.what();
      }
    } else {
      server.LoadSubconfiguration(value, "ws.conf");
      EXPECT_TRUE(log.Has(logs::EVerbosity::Info, c.logged)) << c.json;
    }
    EXPECT_EQ(server.Port(), c.port) << c.json;
    EXPECT_EQ(server.Threads(), c.threads) << c.json;
  }
}

TEST(WSServer, ZeroThreadsIsTheLastGuard)
{
  // Below the schema (which refuses 0 first), OnConfigLoaded itself refuses a zero count.
  EchoServer server;
  // Default limits replace those of the schema, so that 0 gets past it. With the limits in place
  // loading would end in a SchemaError and the check under test would not be reached.
  server.Schema().Member("threads").GetLimits() = ParameterLimits();
  Json::Value value;
  value["port-wss"] = 1;
  value["threads"] = 0;
  try {
    server.LoadSubconfiguration(value, "ws.conf");
    ADD_FAILURE() << "zero threads loaded";
  } catch (const ConfigError& e) {
    EXPECT_STREQ(e.what(), "Server cannot work on 0 threads!");
    EXPECT_TRUE(e.Context().isNull());
  }
}

TEST(WSServer, InitServerOnlyOnce)
{
  EchoServer server;
  EXPECT_FALSE(server.Initialized());
  EXPECT_EQ(server.InitServer(), 0);
  EXPECT_TRUE(server.Initialized());
  // The second call reports 1 and must leave the endpoint alone, since websocketpp treats a
  // repeated asio initialisation as an error.
  EXPECT_EQ(server.InitServer(), 1);  // without initialising the endpoint again
}

TEST(WSServer, StartWithoutListeningThrowsBeforeAnyThread)
{
  EchoServer server;
  ASSERT_EQ(server.InitServer(), 0);
  // Initialised but not listening: Start has to fail before it creates a worker, or a thread would
  // be left behind by a call that threw.
  EXPECT_THROW(server.Start("never"), websocketpp::exception);
  EXPECT_EQ(server.WorkerCount(), 0u);
  EXPECT_EQ(CountThreadsNamed("never"), 0u);
}

// Records the listening socket as the transport hands it over for binding.
class ProbingServer : public EchoServer
{
 public:
  std::error_code pre_tcp_bind(std::shared_ptr<tcp::acceptor> acceptor) override
  {
    // The base runs first, because the values read below are to show what it did to the socket.
    const std::error_code ec = EchoServer::pre_tcp_bind(acceptor);
    int value = 0;
    socklen_t length = sizeof(value);
    ::getsockopt(acceptor->native_handle(), IPPROTO_TCP, TCP_NODELAY, &value, &length);
    noDelay = value;
    // Zeroed, and a socket without a bound address reports port 0, so any other port here would
    // mean that the hook ran after the bind.
    sockaddr_in bound{};
    socklen_t boundLength = sizeof(bound);
    ::getsockname(acceptor->native_handle(), reinterpret_cast<sockaddr*>(&bound), &boundLength);
    portAtCall = ntohs(bound.sin_port);
    ++calls;
    // A set refuse overrides the base's result; returning an error from this hook makes
    // websocketpp give up listening.
    return refuse ? std::make_error_code(std::errc::operation_not_permitted) : ec;
  }
  // The -1 in this field and the next means that the hook has not run, which differs from an
  // option that is off or a port of 0.
  int noDelay = -1;
  int portAtCall = -1;
  int calls = 0;
  bool refuse = false;
};

TEST(WSServer, NoDelaySetBeforeBind)
{
  const uint16_t port = nettest::FreeLoopbackPort();
  ProbingServer server;
  server.Run(port, 1, "ws-nodelay");
  EXPECT_EQ(server.calls, 1);
  // Set on the listening socket, the option is inherited by accepted connections on Linux.
  EXPECT_EQ(server.noDelay, 1);
  EXPECT_EQ(server.portAtCall, 0);  // not bound yet
  EchoClient client(port);
  EXPECT_TRUE(client.WaitOpen());
}

TEST(WSServer, PreBindFailureAbortsListening)
{
  nettest::LogCapture log(LogComponent);
  ProbingServer server;
  // The port is set directly and the steps are called singly, since Run would go on to Start, and
  // both failures are to be checked separately.
  server.SetPort(nettest::FreeLoopbackPort());
  ASSERT_EQ(server.InitServer(), 0);
  server.refuse = true;
  EXPECT_THROW(server.Listen(), websocketpp::exception);
  // The refused Listen leaves the endpoint not listening, so Start throws as it does when Listen
  // was not called at all.
  EXPECT_THROW(server.Start("ws-refused"), websocketpp::exception);
  EXPECT_EQ(server.WorkerCount(), 0u);

  // A socket that is not open: EBADF, logged with the code and its message.
  EchoServer plain;
  boost::asio::io_context io;
  // An acceptor built from the io_context alone has no open descriptor, so setting an option on it
  // fails.
  const std::error_code ec = plain.pre_tcp_bind(std::make_shared<tcp::acceptor>(io));
  EXPECT_EQ(ec, std::error_code(EBADF, std::system_category()));
  const std::string message = ec.message();
  // The message stands in the line twice, plain and in brackets. On Linux, where EBADF is 9, it
  // begins "Error code 9 setting up socket: ".
  EXPECT_TRUE(log.Has(logs::EVerbosity::Error,
                      "Error code " + std::to_string(EBADF) + " setting up socket: " + message + " (" + message + ")"));
}
TEST(WSServer, SourceKeyCountsIpv6ByItsNetwork)
{
  struct Case
  {
    const char* address;
    unsigned prefixBits;
    const char* key;
  };
  // An IPv4 address, also in its IPv6-mapped form, ignores the prefix length. An IPv6 address
  // keeps its first prefixBits bits: with 60, the fourth group 2f loses its low four bits and
  // becomes 20. With 128 the whole address is the key and no length is appended. The scope %1 is
  // written as the interface name, lo for index 1 on Linux.
  const Case cases[] = {
    {"10.1.2.3", 64, "10.1.2.3"},
    {"::ffff:10.1.2.3", 64, "10.1.2.3"},
    {"2001:db8:1:2:3:4:5:6", 128, "2001:db8:1:2:3:4:5:6"},
    {"2001:db8:1:2:3:4:5:6", 64, "2001:db8:1:2::/64"},
    {"2001:db8:1:2f:3:4:5:6", 60, "2001:db8:1:20::/60"},
    // The link of a link-local address stays in its key: each link has its own clients.
    {"fe80::1%1", 64, "fe80::%lo/64"},
    {"fe80::1%1", 128, "fe80::1%lo"},
    {"fe80::2%1", 64, "fe80::%lo/64"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(WSServer::SourceKey(boost::asio::ip::make_address(c.address), c.prefixBits), c.key)
      << c.address << "/" << c.prefixBits;
  // Compared with each other and not with fixed text, because the name of interface 2 depends on
  // the machine.
  EXPECT_NE(WSServer::SourceKey(boost::asio::ip::make_address("fe80::1%1"), 64),
            WSServer::SourceKey(boost::asio::ip::make_address("fe80::1%2"), 64));
}

// A WebSocket handshake from the IPv6 source address to [::1]:port: true when the server took it
// (the connection then stays open in `held`), false when it closed the connection.
bool HandshakeFrom(const std::string& source, uint16_t port, std::vector<int>& held)
{
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  // The port stays 0, so the kernel picks a free one; just the source address is fixed, as that is
  // what the server counts by.
  sockaddr_in6 local{};
  local.sin6_family = AF_INET6;
  ::inet_pton(AF_INET6, source.c_str(), &local.sin6_addr);
  sockaddr_in6 server{};
  server.sin6_family = AF_INET6;
  server.sin6_port = htons(port);
  server.sin6_addr = in6addr_loopback;
  const std::string request =
    "GET /echo HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
    "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  std::string reply;
  // Binding before connecting is what makes the server see the chosen source. MSG_NOSIGNAL turns a
  // send on a connection the server has already closed into an error, where SIGPIPE would end the
  // test process.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
    char buffer[1024];
    while (reply.find("\r\n\r\n") == std::string::npos) {
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      // End of stream or an error ends the loop with whatever arrived; a refused client thus has
      // no complete 101 reply.
      if (got <= 0) break;
      reply.append(buffer, std::size_t(got));
    }
  }
  // Also false when the socket could not be bound or connected, as the reply is then empty. An
  // accepted socket passes to the caller, who has to close it; any other is closed here.
  const bool taken = reply.rfind("HTTP/1.1 101 ", 0) == 0;
  if (taken)
    held.push_back(fd);
  else
    ::close(fd);
  return taken;
}

// Any host may take many addresses of its network (link-local ones without any right): IPv6
// clients count against the per-address bound by their network. Run in a network namespace of
// its own, whose loopback interface takes the addresses.
TEST(WSServer, Ipv6ClientsCountByTheirNetworkAgainstThePerAddressBound)
{
  constexpr uint16_t Port = 18080;  // the namespace is the test's alone
  const std::vector<std::string> sameNetwork = {"fd00:1::1", "fd00:1::2", "fd00:1::3"};
  const std::string otherNetwork = "fd00:2::1";
  // Problems are collected as text inside the namespace and reported after the run, behind the
  // check for a skip.
  std::string failure;
  const std::string whyNot = nettest::RunInFreshNetns([&] {
    for (const std::string& address : {sameNetwork[0], sameNetwork[1], sameNetwork[2], otherNetwork})
      if (nettest::Ip({"-6", "addr", "add", address + "/64", "dev", "lo", "nodad"}) != 0)
        failure = "cannot add " + address;
    if (!failure.empty()) return;
    // Both rounds use the same port, so the first server has to be stopped before the second
    // listens.
    for (const unsigned prefixBits : {64u, 128u}) {
      EchoServer server;
      WSServer::FInputLimits limits;
      // With 64 bits the three fd00:1:: sources share one count, so the third exceeds 2, while
      // fd00:2::1 has a count of its own. With 128 bits each source counts alone and reaches just
      // 1.
      limits.connections.perAddressMax = 2;
      limits.ipv6PrefixBits = prefixBits;
      server.SetInputLimits(limits);
      server.Run(Port, 1, "ws-ipv6", boost::asio::ip::address_v6::any());
      // Keeps accepted connections open through the round; closing them early would free their
      // places and let the third source in.
      std::vector<int> held;
      std::vector<bool> taken;
      for (const std::string& source : sameNetwork) taken.push_back(HandshakeFrom(source, Port, held));
      taken.push_back(HandshakeFrom(otherNetwork, Port, held));
      // Per network, the third of the same network is refused; per address, none is.
      const std::vector<bool> expected = {true, true, prefixBits == 128, true};
      if (taken != expected) failure += "prefix " + std::to_string(prefixBits) + " took a different set; ";
      // Closed before Stop, so that it need not wait out its grace for these connections.
      for (const int fd : held) ::close(fd);
      server.Stop();
    }
  });
  // A non-empty reason means that the namespace run was not possible here, so the test is skipped
  // rather than passed.
  if (!whyNot.empty()) GTEST_SKIP() << whyNot;
  EXPECT_TRUE(failure.empty()) << failure;
}
}  // namespace
