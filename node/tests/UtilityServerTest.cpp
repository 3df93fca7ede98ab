// The utility interface: "/GetInfo" and "/GetSubNodes", and the bounds of its server.

#include "foundation/tests/FreePort.h"
#include "foundation/tests/HttpProbe.h"
#include "foundation/tests/LogCapture.h"
#include "node/NodeLog.h"
#include "node/TNode.h"

#include "FakeHub.h"
#include "NodeTestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

using nodetest::SubnodeJson;

namespace
{
// A connection to 127.0.0.1:port from a source address of the loopback network (any
// 127.x.y.z), byte by byte.
class RawConnection
{
 public:
  RawConnection(const std::string& source, uint16_t port)
  {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the kernel picks a free one and several connections can share a
    // source address.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect is only recorded, leaving the caller to decide through Connected whether it
    // matters.
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof(server)) == 0;
    timeval wait{};
    // The cast drops fractions of a second, so WaitDeadline must be at least one second: a zero
    // time-out would make recv wait for good.
    wait.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(nodetest::WaitDeadline).count();
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
  }
  ~RawConnection() { ::close(fd); }
  // A copy would close the same descriptor a second time.
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool Connected() const { return connected; }
  // MSG_NOSIGNAL keeps a connection the server has already closed from killing the test with
  // SIGPIPE. The result is ignored, so a failed send shows up only as a missing answer.
  void Send(const std::string& bytes) { ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // What the server sent until it closed the connection (or the deadline passed).
  std::string ReadToEnd()
  {
    std::string received;
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
      // An orderly close (0) and a time-out or reset (-1) end the read alike. An empty result
      // therefore means only that no byte came, and the time-out applies to each recv, not to the
      // whole read.
      if (got <= 0) return received;
      received.append(buffer, std::size_t(got));
    }
  }

 private:
  int fd = -1;
  bool connected = false;
};

// One GET on a connection of its own from the source address; the answer's bytes.
std::string GetFrom(const std::string& source, uint16_t port, const std::string& path)
{
  RawConnection connection(source, port);
  // "Connection: close" asks the server to end the connection after its answer; otherwise
  // ReadToEnd would sit out the receive time-out.
  connection.Send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  return connection.ReadToEnd();
}

// Searching backwards from position 0 can match only at the start, so this is a prefix test; an
// empty answer fails it.
bool IsOk(const std::string& answer) { return answer.rfind("HTTP/1.1 200 ", 0) == 0; }

// Runs a node with its utility server on a free loopback port. Members are destroyed in reverse
// order, so the node goes before the log capture and the directory it was configured from.
struct UtilityFixture : ::testing::Test
{
  nodetest::TempDir dir;
  uint16_t port = nettest::FreeLoopbackPort();
  nettest::LogCapture log{LogNode};
  std::shared_ptr<TNode> node;

  void Start(const std::string& hubAddress = "hub.example:443",
             const Json::Value& extra = Json::Value(Json::objectValue))
  {
    // Only this subnode sets the optional members; the other two show what the server reports when
    // they are left out.
    Json::Value secure = SubnodeJson("zeta", "games", 9003);
    secure["secure"] = true;
    secure["external-port"] = 8443;
    secure["ip"] = "10.0.0.9";
    secure["ping-uri"] = "/ping";
    Write("1.json", secure);
    Write("2.json", SubnodeJson("alpha", "games", 9001));
    Write("3.json", SubnodeJson("mid", "tools", 9002));
    node = nodetest::MakeNode();
    node->LoadConfiguration(nodetest::WriteNodeConfig(dir.Path(), hubAddress, port, extra));
    node->StartUtilServer();
  }
  void Write(const std::string& file, const Json::Value& json)
  {
    nodetest::WriteText(dir.Path() / "nodes" / file, nodetest::JsonText(json));
  }
  // The expected text of one subnode, compared byte for byte. It has no "ip" or "ping-uri", so a
  // listing that gave away those configured values for zeta would fail the comparison.
  static std::string Entry(const std::string& name, const std::string& group, int portNumber, int external, bool secure)
  {
    return "\"" + serverhub::SubNodeId(name) + "\":{\"external-port\":" + std::to_string(external) + ",\"group\":\"" +
           group + "\",\"name\":\"" + name + "\",\"port\":" + std::to_string(portNumber) +
           ",\"secure\":" + (secure ? "true" : "false") + "}";
  }
  // Members in key order, as the server writes them.
  static std::string Object(std::vector<std::pair<std::string, std::string>> entries)
  {
    // Pairs sort by their first half, the subnode id, so callers may pass entries in any order.
    std::sort(entries.begin(), entries.end());
    std::string text = "{";
    // The comma goes before every entry but the first: entries A and B give "{A,B}" and a newline.
    for (std::size_t i = 0; i < entries.size(); ++i) text += (i ? "," : "") + entries[i].second;
    return text + "}\n";
  }
};
}  // namespace

TEST_F(UtilityFixture, GetInfoBeforeAndAfterRegistration)
{
  nodetest::TestCert cert = nodetest::TrustedCert(dir.Path());
  nodetest::FakeHub hub(cert);
  Start(hub.Address());

  nettest::HttpReply before = nettest::HttpRequest(port, "GET", "/GetInfo");
  EXPECT_EQ(before.status, 200);
  EXPECT_EQ(before.headers["content-type"], "application/json");
  const std::string infoText = NodeJsonLine(node->Info());
  // Drops the line's final character so that the object can be nested inside the expected answer.
  const std::string info = infoText.substr(0, infoText.size() - 1);
  EXPECT_EQ(before.body, "{\"id\":\"\",\"info\":" + info + ",\"server-hub\":\"" + hub.Address() + "\"}\n");

  // The next request already expects the id "node-1", so registration has to be complete when this
  // call returns.
  node->ConnectToServerHub();
  nettest::HttpReply after = nettest::HttpRequest(port, "GET", "/GetInfo");
  EXPECT_EQ(after.body, "{\"id\":\"node-1\",\"info\":" + info + ",\"server-hub\":\"" + hub.Address() + "\"}\n");
  // The hub is local to this test while the node belongs to the fixture, so without this the node
  // would outlive the hub it is connected to.
  node.reset();
}

TEST_F(UtilityFixture, GetSubNodesFilters)
{
  Start();
  const std::string zeta = Entry("zeta", "games", 9003, 8443, true);
  const std::string alpha = Entry("alpha", "games", 9001, 0, false);
  const std::string mid = Entry("mid", "tools", 9002, 0, false);
  const auto id = [](const std::string& name) { return serverhub::SubNodeId(name); };
  const std::string all = Object({{id("zeta"), zeta}, {id("alpha"), alpha}, {id("mid"), mid}});
  const std::string games = Object({{id("zeta"), zeta}, {id("alpha"), alpha}});

  struct Case
  {
    const char* path;
    int status;
    std::string body;
  };
  // A query string does not filter, and group names are case-sensitive. One segment after the
  // group is ignored, but two are refused. An unknown group is no error: it gives 200 with an
  // empty object.
  const Case cases[] = {
    {"/GetSubNodes", 200, all},
    {"/GetSubNodes/", 200, all},
    {"/GetSubNodes?group=tools", 200, all},
    {"/GetSubNodes/games", 200, games},
    {"/GetSubNodes/games/", 200, games},
    {"/GetSubNodes/games/ignored", 200, games},
    {"/GetSubNodes/tools", 200, Object({{id("mid"), mid}})},
    {"/GetSubNodes/Games", 200, "{}\n"},
    {"/GetSubNodes/nobody", 200, "{}\n"},
    {"/GetSubNodes/a/b/c", 400, "Bad request format"},
    {"/GetSubNodes//", 400, "Bad request format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    nettest::HttpReply reply = nettest::HttpRequest(port, "GET", c.path);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    // Refusals are plain text, so the expected type follows from the status.
    EXPECT_EQ(reply.headers["content-type"], c.status == 200 ? "application/json" : "text/plain; charset=utf-8");
  }

  EXPECT_EQ(nettest::HttpRequest(port, "POST", "/GetSubNodes").status, 501);
  EXPECT_EQ(nettest::HttpRequest(port, "POST", "/GetInfo").status, 501);
}

TEST_F(UtilityFixture, NoSubnodesGiveTheEmptyObject)
{
  // Start is not used here because it would write three subnode files.
  node = nodetest::MakeNode();
  node->LoadConfiguration(nodetest::WriteNodeConfig(dir.Path(), "hub", port));
  node->StartUtilServer();
  EXPECT_EQ(nettest::HttpRequest(port, "GET", "/GetSubNodes").body, "{}\n");
}

TEST_F(UtilityFixture, RequestsAndConnectionsAreBounded)
{
  Json::Value bounds(Json::objectValue);
  // The bounds are set low enough for a handful of connections to reach them. The bound for one
  // address (3) is below the total (5), so each can be hit without the other.
  bounds["utility-body-bytes"] = 1024;
  bounds["utility-connections-per-address"] = 3;
  bounds["utility-connections"] = 5;
  Start("hub.example:443", bounds);

  // A body over its bound is answered 413 before it is read; at the bound it is read, and the
  // method refused as usual.
  EXPECT_EQ(nettest::HttpRequest(port, "POST", "/GetInfo", std::string(1025, 'b')).status, 413);
  EXPECT_EQ(nettest::HttpRequest(port, "POST", "/GetInfo", std::string(1024, 'b')).status, 501);
  // A header block over the library's 16,000 bytes.
  RawConnection bigHeader("127.0.0.1", port);
  bigHeader.Send("GET /GetInfo HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(17000, 'h') + "\r\n\r\n");
  EXPECT_EQ(bigHeader.ReadToEnd().rfind("HTTP/1.1 431 ", 0), 0u);
  // An ordinary request is still served after the refusals above.
  EXPECT_TRUE(IsOk(GetFrom("127.0.0.1", port, "/GetInfo")));

  // Connections that send nothing hold their places (until the library's handshake time-out
  // ends them, after which the case is tried again): one more from the same address is closed
  // unanswered, while another address is served.
  const auto refusedAtBound = [&](const std::vector<std::string>& heldFrom, const std::string& refusedFrom,
                                  const std::string& servedFrom) {
    // The held connections close when the lambda returns, so each new try starts by opening its
    // own.
    std::vector<std::unique_ptr<RawConnection>> held;
    for (const std::string& source : heldFrom) {
      held.push_back(std::make_unique<RawConnection>(source, port));
      // Without all the places taken the try proves nothing, so it counts as failed and Eventually
      // repeats it.
      if (!held.back()->Connected()) return false;
    }
    const std::string refused = GetFrom(refusedFrom, port, "/GetInfo");
    // An empty servedFrom skips this check, for the case where no address could be served.
    const bool served = servedFrom.empty() || IsOk(GetFrom(servedFrom, port, "/GetInfo"));
    return refused.empty() && served;
  };
  EXPECT_TRUE(nodetest::Eventually([&] {
    return refusedAtBound({"127.0.0.3", "127.0.0.3", "127.0.0.3"}, "127.0.0.3", "127.0.0.2");
  }));
  EXPECT_FALSE(log.MessagesStartingWith("Refused a connection from 127.0.0.3: it has 3 connections open").empty());
  // In all: five held from two addresses, and a sixth from a third is closed.
  EXPECT_TRUE(nodetest::Eventually([&] {
    return refusedAtBound({"127.0.0.3", "127.0.0.3", "127.0.0.4", "127.0.0.4", "127.0.0.4"}, "127.0.0.5", "");
  }));
  // The places come back once the connections have gone.
  EXPECT_TRUE(nodetest::Eventually([&] { return IsOk(GetFrom("127.0.0.3", port, "/GetInfo")); }));
  node.reset();
}
