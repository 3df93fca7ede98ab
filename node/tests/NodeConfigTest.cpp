// The node's configuration file and its subnode files.

#include "foundation/tests/LogCapture.h"
#include "node/NodeLog.h"
#include "node/ServerHubUtils.h"
#include "node/TNode.h"

#include "NodeTestSupport.h"

#include <gtest/gtest.h>

#include <cctype>

using logs::EVerbosity;
using nodetest::SubnodeJson;
using nodetest::TempDir;
using nodetest::WriteText;

namespace
{
// A configuration in a fresh folder; the node itself is loaded by each test.
struct ConfigFixture : ::testing::Test
{
  // gtest builds a new fixture for each test, so no files or captured log lines carry over from
  // one test to the next.
  TempDir dir;
  nettest::LogCapture log{LogNode};

  // Writes node.conf in the test's folder and returns its path. Each call writes the file anew, so
  // extra settings of an earlier call are gone. The hub address is only stored and compared here;
  // these tests never connect.
  std::filesystem::path Config(const Json::Value& extra = Json::Value(Json::objectValue))
  {
    return nodetest::WriteNodeConfig(dir.Path(), "hub.example:8443", 0, extra);
  }
  // The nodes folder comes into being with the first file written here; a test that never calls
  // this loads a node without one. Call it before LoadConfiguration, which reads the files.
  void Subnode(const std::string& file, const Json::Value& json)
  {
    WriteText(dir.Path() / "nodes" / file, nodetest::JsonText(json));
  }
};
}  // namespace

TEST_F(ConfigFixture, SettingsDefaultsAndInfo)
{
  Json::Value extra(Json::objectValue);
  extra["description"] = "Site 7";
  extra["public-address"] = "site7.example";
  auto node = nodetest::MakeNode();
  node->LoadConfiguration(Config(extra));

  EXPECT_EQ(node->Address(), "hub.example:8443");
  // The configuration gives a relative folder, which is resolved against the configuration file's
  // own folder, not the working directory.
  EXPECT_EQ(node->NodeDir(), dir.Path() / "nodes");
  const Json::Value& info = node->Info();
  // The name is the machine's host name, so the test can only check that both agree and are not
  // empty.
  EXPECT_EQ(info["name"].asString(), node->HostName());
  EXPECT_FALSE(node->HostName().empty());
  EXPECT_EQ(info["desc"].asString(), "Site 7");
  EXPECT_EQ(info["address"].asString(), "site7.example");
  EXPECT_EQ(NodeJsonLine(info["version"]), "{\"major\":1,\"minor\":4,\"revision\":3}\n");
  // No folder: no subnodes and no complaint.
  EXPECT_TRUE(node->Endpoints().empty());
  EXPECT_TRUE(log.MessagesStartingWith("Config of subnode").empty());

  // A second node on a rewritten file, so that the description and address set above cannot hide
  // the defaults.
  auto plain = nodetest::MakeNode();
  plain->LoadConfiguration(Config());
  EXPECT_EQ(plain->Info()["desc"].asString(), "Generic Vudide Zuz Node");
  EXPECT_EQ(plain->Info()["address"].asString(), "");
  EXPECT_EQ(plain->GetConfig(JsonPath("async-workers")).asUInt(), 4u);
  EXPECT_EQ(plain->GetConfig(JsonPath("utility-host")).asString(), "127.0.0.1");
  EXPECT_EQ(plain->RelayedClientsMax(), serverhub::RelayedClientsMaxDefault);
  EXPECT_EQ(plain->RelayedRequestsMax(), serverhub::RelayedRequestsMaxDefault);
  // Shifting by 20 counts in MiB: 8u << 20 is 8388608 bytes.
  EXPECT_EQ(plain->SubnodeMessageBytesMax(), 8u << 20);
  EXPECT_EQ(plain->RelayedAnswerBytesMax(), 16u << 20);
  EXPECT_EQ(plain->HubUnsentBytesMax(), 32u << 20);
  EXPECT_EQ(plain->SubnodeUnsentBytesMax(), 4u << 20);
  EXPECT_EQ(plain->AllSubnodesUnsentBytesMax(), 32u << 20);
  EXPECT_EQ(plain->GetConfig(JsonPath("max-hub-message-bytes")).asUInt64(), 8u << 20);
  EXPECT_EQ(plain->GetConfig(JsonPath("utility-body-bytes")).asUInt64(), 16u * 1024);
  EXPECT_EQ(plain->GetConfig(JsonPath("utility-connections")).asUInt64(), 64u);
  EXPECT_EQ(plain->GetConfig(JsonPath("utility-connections-per-address")).asUInt64(), 16u);

  // Every bound gets a different number, so a setting read into the wrong field shows up as a
  // mismatch.
  Json::Value bounds(Json::objectValue);
  bounds["max-relayed-clients"] = 3;
  bounds["max-relayed-requests"] = 5;
  bounds["max-subnode-message-bytes"] = 6;
  bounds["max-relayed-answer-bytes"] = 7;
  bounds["max-hub-unsent-bytes"] = 8;
  bounds["max-subnode-unsent-bytes"] = 9;
  bounds["max-all-subnodes-unsent-bytes"] = 10;
  auto bounded = nodetest::MakeNode();
  bounded->LoadConfiguration(Config(bounds));
  EXPECT_EQ(bounded->RelayedClientsMax(), 3u);
  EXPECT_EQ(bounded->RelayedRequestsMax(), 5u);
  EXPECT_EQ(bounded->SubnodeMessageBytesMax(), 6u);
  EXPECT_EQ(bounded->RelayedAnswerBytesMax(), 7u);
  EXPECT_EQ(bounded->HubUnsentBytesMax(), 8u);
  EXPECT_EQ(bounded->SubnodeUnsentBytesMax(), 9u);
  EXPECT_EQ(bounded->AllSubnodesUnsentBytesMax(), 10u);
}

// Two kinds of failure are kept apart: a file that parses but breaks the schema throws
// SchemaError, one that cannot be read or parsed throws ConfigError.
TEST_F(ConfigFixture, SchemaFailures)
{
  struct Case
  {
    const char* name;
    std::string text;
  };
  // Each row breaks one rule and is valid otherwise, so the failure can only come from the named
  // setting. The counts and sizes start at 1: zero is refused, and so is -1, which must not wrap
  // round to a huge unsigned number.
  const Case cases[] = {
    {"no server-hub", R"({"node-dir": "nodes"})"},
    {"no node-dir", R"({"server-hub": "hub"})"},
    {"zero workers", R"({"server-hub": "hub", "node-dir": "nodes", "async-workers": 0})"},
    {"zero relayed clients", R"({"server-hub": "hub", "node-dir": "nodes", "max-relayed-clients": 0})"},
    {"zero relayed requests", R"({"server-hub": "hub", "node-dir": "nodes", "max-relayed-requests": 0})"},
    {"negative relayed clients", R"({"server-hub": "hub", "node-dir": "nodes", "max-relayed-clients": -1})"},
    {"zero hub message bytes", R"({"server-hub": "hub", "node-dir": "nodes", "max-hub-message-bytes": 0})"},
    {"zero subnode message bytes", R"({"server-hub": "hub", "node-dir": "nodes", "max-subnode-message-bytes": 0})"},
    {"zero relayed answer bytes", R"({"server-hub": "hub", "node-dir": "nodes", "max-relayed-answer-bytes": 0})"},
    {"zero hub unsent bytes", R"({"server-hub": "hub", "node-dir": "nodes", "max-hub-unsent-bytes": 0})"},
    {"zero subnode unsent bytes", R"({"server-hub": "hub", "node-dir": "nodes", "max-subnode-unsent-bytes": 0})"},
    {"zero all subnodes unsent bytes",
     R"({"server-hub": "hub", "node-dir": "nodes", "max-all-subnodes-unsent-bytes": 0})"},
    {"zero utility body bytes", R"({"server-hub": "hub", "node-dir": "nodes", "utility-body-bytes": 0})"},
    {"zero utility connections", R"({"server-hub": "hub", "node-dir": "nodes", "utility-connections": 0})"},
    {"zero utility connections per address",
     R"({"server-hub": "hub", "node-dir": "nodes", "utility-connections-per-address": 0})"},
    {"hub not a string", R"({"server-hub": [1], "node-dir": "nodes"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteText(dir.Path() / "bad.conf", c.text);
    // A new node for each row, so nothing from an earlier failed load can affect this one.
    auto node = nodetest::MakeNode();
    EXPECT_THROW(node->LoadConfiguration(dir.Path() / "bad.conf"), SchemaError);
  }
  auto node = nodetest::MakeNode();
  EXPECT_THROW(node->LoadConfiguration(dir.Path() / "absent.conf"), ConfigError);
  WriteText(dir.Path() / "broken.conf", "{ not json");
  EXPECT_THROW(node->LoadConfiguration(dir.Path() / "broken.conf"), ConfigError);
}

// The folder gets nine entries and four subnodes come out of it: two files repeat a name, two are
// invalid and one is a folder.
TEST_F(ConfigFixture, SubnodeFilesWithDefaultsWarningsAndDuplicates)
{
  Subnode("a.json", SubnodeJson("alpha", "games", 9001));
  // The four subnodes cover each pairing of external port and TLS. Beta has only the port and
  // gamma only TLS, which draw a warning each; delta has both and alpha neither, which draw none.
  Json::Value external = SubnodeJson("beta", "games", 9002);
  external["external-port"] = 8443;
  Subnode("b.json", external);
  Json::Value secure = SubnodeJson("gamma", "tools", 9003);
  secure["secure"] = true;
  secure["ip"] = "10.1.2.3";
  secure["ping-uri"] = "/ping";
  secure["tls-ca-file"] = "/etc/ekvar/gamma.pem";
  Subnode("c.json", secure);
  Json::Value both = SubnodeJson("delta", "tools", 9004);
  both["secure"] = true;
  both["external-port"] = 443;
  both["tls-verify"] = true;
  // With tls-verify on, the CA file is put to use, so delta must not get the warning that gamma
  // gets.
  both["tls-ca-file"] = "/etc/ekvar/delta.pem";
  Subnode("d.json", both);
  // Same content under another file name: whichever the listing meets first stays.
  Subnode("e-duplicate.json", SubnodeJson("alpha", "games", 9001));
  // Files are not picked by extension: this one is read like the others and reported as invalid.
  WriteText(dir.Path() / "nodes" / "README.txt", "not a subnode");
  // An empty object is valid JSON but lacks the required members, so it fails at the schema and
  // not at the parser.
  Subnode("f-bad.json", Json::Value(Json::objectValue));
  // The file inside is a valid subnode, so entering the folder would show up as a fifth endpoint.
  std::filesystem::create_directories(dir.Path() / "nodes" / "sub");
  nodetest::WriteText(dir.Path() / "nodes" / "sub" / "deep.json", nodetest::JsonText(SubnodeJson("deep", "x", 1)));
  // The link is followed to a.json and read as one more file, which makes it a third claim to the
  // name alpha.
  std::filesystem::create_symlink(dir.Path() / "nodes" / "a.json", dir.Path() / "nodes" / "g-link.json");

  auto node = nodetest::MakeNode();
  node->LoadConfiguration(Config());
  const TNode::EndpointMap endpoints = node->Endpoints();
  ASSERT_EQ(endpoints.size(), 4u);

  // Nothing was added to alpha's JSON beyond name, group and port, so the remaining checks show
  // what a subnode gets without settings of its own.
  const serverhub::ChildEndpointInfo alpha = node->GetEndpoint("alpha");
  EXPECT_EQ(alpha.group, "games");
  EXPECT_EQ(alpha.port, 9001u);
  EXPECT_EQ(alpha.ip, "127.0.0.1");
  EXPECT_FALSE(alpha.secure);
  EXPECT_EQ(alpha.externalPort, 0u);
  EXPECT_EQ(alpha.pingUri, "");
  EXPECT_FALSE(alpha.tlsVerify);
  EXPECT_EQ(alpha.tlsCaFile, "");
  const serverhub::ChildEndpointInfo gamma = node->GetEndpoint("gamma");
  EXPECT_TRUE(gamma.secure);
  EXPECT_EQ(gamma.ip, "10.1.2.3");
  EXPECT_EQ(gamma.pingUri, "/ping");
  const serverhub::ChildEndpointInfo delta = node->GetEndpoint("delta");
  EXPECT_TRUE(delta.tlsVerify);
  EXPECT_EQ(delta.tlsCaFile, "/etc/ekvar/delta.pem");
  // A CA file is used only to verify: named without verification, the operator is told.
  EXPECT_TRUE(
    log.Has(EVerbosity::Warning, "Subnode gamma names a tls-ca-file, which is not used while tls-verify is off"));
  EXPECT_TRUE(log.MessagesStartingWith("Subnode delta names").empty());
  // An unknown name yields a record with port 0 instead of an exception, so callers have to check
  // for it.
  EXPECT_EQ(node->GetEndpoint("nobody").port, 0u);

  EXPECT_TRUE(log.Has(EVerbosity::Important, "Subnode alpha on port 9001 loaded successfully."));
  EXPECT_TRUE(log.Has(EVerbosity::Warning,
                      "Attention!! Subnode beta has an external port configured (which implies that it is publicly "
                      "visible), but is not using TLS!"));
  EXPECT_TRUE(log.Has(EVerbosity::Warning,
                      "Attention!! Subnode gamma does not have an external port configured (which implies that it is "
                      "not publicly visible), but is using TLS!"));
  // An empty result for the whole prefix rules out both warnings at once, whatever their wording
  // after the name.
  EXPECT_TRUE(log.MessagesStartingWith("Attention!! Subnode delta").empty());
  EXPECT_TRUE(log.MessagesStartingWith("Attention!! Subnode alpha").empty());

  // Despite its name this holds the invalid files' lines too, as both kinds share the prefix; the
  // loop tells them apart by their text.
  const auto duplicates = log.MessagesStartingWith("Config of subnode ");
  int duplicateCount = 0;
  int invalidCount = 0;
  for (const std::string& line : duplicates) {
    if (line.find("has duplicate name 'alpha'") != std::string::npos) ++duplicateCount;
    if (line.find(" is invalid: ") != std::string::npos) ++invalidCount;
  }
  // e-duplicate.json and the link to a.json name alpha once more.
  EXPECT_EQ(duplicateCount, 2);
  // README.txt and f-bad.json; the sub folder is not entered.
  EXPECT_EQ(invalidCount, 2);
  // The prefix stops before the member's name, so the test does not depend on which missing member
  // is reported first.
  EXPECT_FALSE(log
                 .MessagesStartingWith("Config of subnode " + (dir.Path() / "nodes" / "f-bad.json").string() +
                                       " is invalid: Missing required member")
                 .empty());
}

TEST_F(ConfigFixture, SubnodeIdsDependOnTheNameOnly)
{
  // 16 lowercase hex digits; each four-byte draw is below 2^31, so the high digit of
  // each draw's last byte (the 7th and 15th characters) is 0 to 7.
  const auto wellFormed = [](const std::string& id) {
    if (id.size() != 16) return false;
    // The casts matter: the character functions are undefined for negative values other than EOF,
    // which a plain char may hold.
    for (const char c : id)
      if (!std::isxdigit(static_cast<unsigned char>(c)) || std::isupper(static_cast<unsigned char>(c))) return false;
    // Each draw takes eight characters, lowest byte first, so its highest byte is the last pair.
    // The largest draw, 0x7fffffff, reads ffffff7f, with the 7 at index 6; the second draw has the
    // same place at index 14.
    return id[6] <= '7' && id[14] <= '7';
  };
  for (const std::string name : {"alpha", "beta", "a much longer subnode name"}) {
    const std::string id = serverhub::SubNodeId(name);
    EXPECT_TRUE(wellFormed(id)) << name << " -> " << id;
    // A second call must give the same ID, so no generator state may carry over between calls.
    EXPECT_EQ(id, serverhub::SubNodeId(name));
  }
  // One changed letter is enough to give another ID.
  EXPECT_NE(serverhub::SubNodeId("alpha"), serverhub::SubNodeId("alphb"));

  Subnode("a.json", SubnodeJson("alpha", "games", 9001));
  auto node = nodetest::MakeNode();
  node->LoadConfiguration(Config());
  // The loader must use the same function, so the ID stays the same when a subnode's port or group
  // changes.
  EXPECT_EQ(node->GetEndpoint("alpha").id, serverhub::SubNodeId("alpha"));
}

TEST_F(ConfigFixture, NodeDirectoryResolution)
{
  // Absolute: used as it is.
  const std::filesystem::path elsewhere = dir.Path() / "elsewhere";
  // This folder lies beside nodes, so finding x shows that the setting was followed and not the
  // usual place.
  WriteText(elsewhere / "x.json", nodetest::JsonText(SubnodeJson("x", "g", 1)));
  Json::Value extra(Json::objectValue);
  extra["node-dir"] = elsewhere.string();
  auto absolute = nodetest::MakeNode();
  absolute->LoadConfiguration(Config(extra));
  EXPECT_EQ(absolute->NodeDir(), elsewhere);
  EXPECT_EQ(absolute->Endpoints().size(), 1u);

  // A main file given as a bare name: relative to the working directory.
  Config();
  // Config has just rewritten node.conf without the absolute folder, so the load below reads nodes
  // again and finds y alone.
  Subnode("y.json", SubnodeJson("y", "g", 2));
  // The working directory belongs to the whole process, so it is kept here and put back once the
  // load is done; later relative paths would otherwise start from the test's folder.
  const auto oldCwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.Path());
  auto bare = nodetest::MakeNode();
  // Has to run while the working directory is the test's folder, because both node.conf and nodes
  // are found through it.
  bare->LoadConfiguration("node.conf");
  std::filesystem::current_path(oldCwd);
  // A bare file name has an empty parent path, so joining it with the setting leaves just "nodes".
  // The result stays relative and is not turned into an absolute path.
  EXPECT_EQ(bare->NodeDir(), std::filesystem::path("nodes"));
  EXPECT_EQ(bare->Endpoints().size(), 1u);

  // A regular file where the folder should be fails the start.
  Json::Value fileDir(Json::objectValue);
  // Names the configuration file itself, which surely exists and is no folder. An absent folder is
  // accepted as having no subnodes, but this makes the listing throw.
  fileDir["node-dir"] = "node.conf";
  auto broken = nodetest::MakeNode();
  EXPECT_THROW(broken->LoadConfiguration(Config(fileDir)), std::filesystem::filesystem_error);
}

TEST_F(ConfigFixture, PortsAboveTheTcpRangeAreStoredAsGiven)
{
  Json::Value big = SubnodeJson("big", "games", 0);
  // Set on the JSON directly, above 65535, the highest TCP port.
  big["port"] = 70000;
  Subnode("b.json", big);
  auto node = nodetest::MakeNode();
  node->LoadConfiguration(Config());
  // The number is neither refused nor cut down: a 16-bit field would have left 70000 - 65536 =
  // 4464.
  EXPECT_EQ(node->GetEndpoint("big").port, 70000u);
}
