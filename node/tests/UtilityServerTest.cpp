// The utility REST interface: "/GetInfo" and "/GetSubNodes".

#include "foundation/tests/FreePort.h"
#include "foundation/tests/HttpProbe.h"
#include "node/TNode.h"

#include "FakeHub.h"
#include "NodeTestSupport.h"

#include <gtest/gtest.h>

using nodetest::SubnodeJson;

namespace
{
struct UtilityFixture : ::testing::Test
{
  nodetest::TempDir dir;
  uint16_t port = nettest::FreeLoopbackPort();
  std::shared_ptr<TNode> node;

  void Start(const std::string& hubAddress = "hub.example:443")
  {
    Json::Value secure = SubnodeJson("zeta", "games", 9003);
    secure["secure"] = true;
    secure["external-port"] = 8443;
    secure["ip"] = "10.0.0.9";
    secure["ping-uri"] = "/ping";
    Write("1.json", secure);
    Write("2.json", SubnodeJson("alpha", "games", 9001));
    Write("3.json", SubnodeJson("mid", "tools", 9002));
    node = nodetest::MakeNode();
    node->LoadConfiguration(nodetest::WriteNodeConfig(dir.Path(), hubAddress, port));
    node->StartUtilServer();
  }
  void Write(const std::string& file, const Json::Value& json)
  {
    nodetest::WriteText(dir.Path() / "nodes" / file, nodetest::JsonText(json));
  }
  static std::string Entry(const std::string& name, const std::string& group, int portNumber, int external, bool secure)
  {
    return "\"" + serverhub::SubNodeId(name) + "\":{\"external-port\":" + std::to_string(external) + ",\"group\":\"" +
           group + "\",\"name\":\"" + name + "\",\"port\":" + std::to_string(portNumber) +
           ",\"secure\":" + (secure ? "true" : "false") + "}";
  }
  // Members in key order, as the server writes them.
  static std::string Object(std::vector<std::pair<std::string, std::string>> entries)
  {
    std::sort(entries.begin(), entries.end());
    std::string text = "{";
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
  const std::string info = infoText.substr(0, infoText.size() - 1);
  EXPECT_EQ(before.body, "{\"id\":\"\",\"info\":" + info + ",\"server-hub\":\"" + hub.Address() + "\"}\n");

  node->ConnectToServerHub();
  nettest::HttpReply after = nettest::HttpRequest(port, "GET", "/GetInfo");
  EXPECT_EQ(after.body, "{\"id\":\"node-1\",\"info\":" + info + ",\"server-hub\":\"" + hub.Address() + "\"}\n");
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
    EXPECT_EQ(reply.headers["content-type"], c.status == 200 ? "application/json" : "text/plain; charset=utf-8");
  }

  EXPECT_EQ(nettest::HttpRequest(port, "POST", "/GetSubNodes").status, 501);
  EXPECT_EQ(nettest::HttpRequest(port, "POST", "/GetInfo").status, 501);
}

TEST_F(UtilityFixture, NoSubnodesGiveTheEmptyObject)
{
  node = nodetest::MakeNode();
  node->LoadConfiguration(nodetest::WriteNodeConfig(dir.Path(), "hub", port));
  node->StartUtilServer();
  EXPECT_EQ(nettest::HttpRequest(port, "GET", "/GetSubNodes").body, "{}\n");
}
