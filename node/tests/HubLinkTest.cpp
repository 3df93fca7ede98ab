// Registration at the fake hub and the link to it.

#include "foundation/tests/FreePort.h"
#include "foundation/tests/LogCapture.h"
#include "node/NodeLog.h"
#include "node/TNode.h"

#include "FakeHub.h"
#include "NodeTestSupport.h"

#include <gtest/gtest.h>

#include <cctype>

using logs::EVerbosity;
using nodetest::FakeHub;
using nodetest::SubnodeJson;

namespace
{
// Runs a node against a fake hub on this machine, over TLS, and checks the registration, the link
// that follows it and the ways either side ends that link. ConnectToServerHub does both steps in
// one call: a POST of the node's info yields the ID, and the link's path then carries that ID. A
// test writes its subnode files first, starts the hub, then loads the node, because loading reads
// the files and needs the hub's address. The two ends learn of an opening or a close at different
// moments, so tests wait or poll for the later one.
struct HubFixture : ::testing::Test
{
  nodetest::TempDir dir;
  // Built from dir's path, so it must stay declared below dir: members are initialised in
  // declaration order.
  nodetest::TestCert cert = nodetest::TrustedCert(dir.Path());
  std::unique_ptr<FakeHub> hub;
  nettest::LogCapture log{LogNode};
  std::shared_ptr<TNode> node;  // after the hub: it goes first

  // Must run before LoadNode, which takes the address from hub. The optional certificate is
  // FakeHub's second one, the place where the certificate test below passes the link's.
  void StartHub(std::optional<nodetest::TestCert> laterCert = std::nullopt)
  {
    hub = std::make_unique<FakeHub>(cert, laterCert);
  }
  // Subnode files must be on disk by now, since the load reads them once. The extra settings go
  // into the configuration file, for example a smaller message bound.
  void LoadNode(const Json::Value& extra = Json::Value(Json::objectValue))
  {
    node = nodetest::MakeNode();
    node->LoadConfiguration(nodetest::WriteNodeConfig(dir.Path(), hub->Address(), nettest::FreeLoopbackPort(), extra));
  }
  // The file name is free: the subnode's name comes from the JSON, so 1.json may hold zeta.
  void Subnode(const std::string& file, const Json::Value& json)
  {
    nodetest::WriteText(dir.Path() / "nodes" / file, nodetest::JsonText(json));
  }
  // Turns the exception into its text, so a test can compare the outcome with one string. A call
  // that returns normally gives "no failure", which a test expecting an error then reports.
  std::string ConnectFailure()
  {
    try {
      node->ConnectToServerHub();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no failure";
  }
};
}  // namespace

TEST_F(HubFixture, RegistersLinksAndAnnouncesSubnodesInNameOrder)
{
  // File names run against the subnode names, 1.json holding zeta and 2.json alpha, so announcing
  // in file order would fail the checks below.
  Json::Value zeta = SubnodeJson("zeta", "games", 9002);
  zeta["external-port"] = 8443;
  zeta["secure"] = true;
  zeta["ping-uri"] = "/alive";
  Subnode("1.json", zeta);
  Subnode("2.json", SubnodeJson("alpha", "tools", 9001));
  StartHub();
  LoadNode();
  // Loading alone contacts no hub, so there is no ID yet.
  EXPECT_EQ(node->NodeId(), "");

  node->ConnectToServerHub();
  EXPECT_TRUE(node->Connected());
  EXPECT_EQ(node->NodeId(), "node-1");

  const auto registrations = hub->RegistrationLog();
  ASSERT_EQ(registrations.size(), 1u);
  EXPECT_EQ(registrations[0].method, "POST");
  EXPECT_EQ(registrations[0].resource, "/reg");
  EXPECT_EQ(registrations[0].contentType, "text/plain; charset=utf-8");
  EXPECT_EQ(registrations[0].body, NodeJsonLine(node->Info()));
  ASSERT_TRUE(hub->WaitForLinks(1));
  EXPECT_EQ(hub->LinkResource(), "/link/node-1");
  EXPECT_TRUE(log.Has(EVerbosity::Important, "Successfully connected to Vudide Zuz at " + hub->Address() +
                                               " with node ID node-1(" + node->HostName() + ")"));

  const auto first = hub->WaitForEvent("endpoint-added");
  const auto second = hub->WaitForEvent("endpoint-added");
  // Both optionals are dereferenced below, so a missing event must end the test here.
  ASSERT_TRUE(first && second);
  // Only the external port is announced: alpha has none and shows 0 instead of its local 9001,
  // while zeta shows 8443 instead of 9002. Having a ping-uri is what makes zeta pingable.
  EXPECT_EQ(NodeJsonLine((*first)["payload"]["data"]),
            "{\"group\":\"tools\",\"name\":\"alpha\",\"pingable\":false,\"port\":0,\"secure\":false}\n");
  EXPECT_EQ(NodeJsonLine((*second)["payload"]["data"]),
            "{\"group\":\"games\",\"name\":\"zeta\",\"pingable\":true,\"port\":8443,\"secure\":true}\n");
  // Server messages count up in even context IDs.
  EXPECT_LT((*first)["contextID"].asUInt64(), (*second)["contextID"].asUInt64());
  for (const nodetest::HubFrame& frame : hub->Frames()) EXPECT_TRUE(frame.binary);
}

TEST_F(HubFixture, IdIsTakenAsSentAndEscapedInTheLinkPath)
{
  StartHub();
  LoadNode();
  // A body ending in a line feed is the ID, line feed included; in the link's request line it
  // travels escaped, so the request stays well-formed and the hub reads the ID back.
  hub->SetRegistrationReply(200, "OK", std::string("node 7/x\n"));
  node->ConnectToServerHub();
  EXPECT_TRUE(node->Connected());
  EXPECT_EQ(node->NodeId(), "node 7/x\n");
  ASSERT_TRUE(hub->WaitForLinks(1));
  // The space becomes %20, the slash %2F and the line feed %0A. A bare slash would split the ID
  // into two path segments.
  EXPECT_EQ(hub->LinkResource(), "/link/node%207%2Fx%0A");
}

TEST(LinkPath, SegmentEscaping)
{
  struct Case
  {
    const char* text;
    const char* encoded;
  };
  // Letters, digits, -._~ and the marks a path segment may hold stay as they are; other bytes
  // become % and two uppercase hex digits. The work goes byte by byte, so the two-byte character
  // C3 A9 gives %C3%A9. The percent sign itself becomes %25, or decoding would be ambiguous, and
  // CR LF is escaped so that text cannot start a new header line.
  const Case cases[] = {
    {"node-1", "node-1"},
    {"AZaz09-._~", "AZaz09-._~"},
    {"!$&'()*+,;=:@", "!$&'()*+,;=:@"},
    {"", ""},
    {"a b", "a%20b"},
    {"x\r\nHost: evil", "x%0D%0AHost:%20evil"},
    {"a/b?c#d%e", "a%2Fb%3Fc%23d%25e"},
    {"\xc3\xa9\x7f", "%C3%A9%7F"},
  };
  for (const Case& c : cases) EXPECT_EQ(serverhub::EncodePathSegment(c.text), c.encoded) << c.text;
}

TEST_F(HubFixture, RegistrationFailures)
{
  StartHub();
  LoadNode();

  // The message takes the status and its phrase; the body "go away" must not end up as the ID.
  hub->SetRegistrationReply(403, "Forbidden", std::string("go away"));
  EXPECT_EQ(ConnectFailure(), "Registration returned 403: Forbidden");
  EXPECT_EQ(node->NodeId(), "");
  // Without an ID there is no path to link to, so no link may have been opened.
  EXPECT_EQ(hub->LinksOpened(), 0);

  // Status 200 alone is not enough: a reply without a body carries no ID.
  hub->SetRegistrationReply(200, "OK", std::nullopt);
  EXPECT_EQ(ConnectFailure(), "No ID was received as register response");
  EXPECT_EQ(node->NodeId(), "");

  // A later registration works, and a failed one keeps the last ID.
  hub->ResetRegistrationReply();
  node->ConnectToServerHub();
  EXPECT_EQ(node->NodeId(), "node-1");
  // Ends the open link so that the next attempt starts from a closed one.
  node->CleanupClient();
  hub->SetRegistrationReply(500, "Internal Server Error", std::string("oops"));
  EXPECT_EQ(ConnectFailure(), "Registration returned 500: Internal Server Error");
  EXPECT_EQ(node->NodeId(), "node-1");
}

TEST_F(HubFixture, RefusedLinkFailsAndTheNextAttemptWorks)
{
  StartHub();
  LoadNode();
  hub->SetRefuseLink(true);
  // Nothing follows the colon: a refused link gives no reason text.
  EXPECT_EQ(ConnectFailure(), "Could not connect to Vudide Zuz: ");
  EXPECT_EQ(node->ConnectionState(), yserver::YProtocolClient::StateClosed);

  hub->SetRefuseLink(false);
  node->ConnectToServerHub();
  EXPECT_TRUE(node->Connected());
  // The first attempt did register and used up node-1 before its link was refused. A new attempt
  // registers again, so the ID and the link's path both move on to node-2.
  EXPECT_EQ(node->NodeId(), "node-2");
  // The node may see the link open before the hub's side has it.
  ASSERT_TRUE(hub->WaitForLinks(1));
  EXPECT_EQ(hub->LinkResource(), "/link/node-2");
}

TEST_F(HubFixture, HubCertificatesAreVerified)
{
  // Each certificate fails one check only: this one names the right host but is missing from the
  // bundle, the next is in the bundle but names another host.
  const nodetest::TestCert stranger =
    nodetest::MakeSelfSignedCert(dir.Path(), "stranger", "not trusted", "IP:127.0.0.1,DNS:localhost");
  const nodetest::TestCert wrongHost =
    nodetest::MakeSelfSignedCert(dir.Path(), "wrong-host", "ekvar test hub", "DNS:elsewhere.example");
  // One file trusts the test's certificate and the wrong-host one, not the stranger.
  {
    // The block ends the streams' lives, so the bundle is flushed and closed before the node's TLS
    // code reads it.
    std::ifstream a(cert.certPath), b(wrongHost.certPath);
    std::ofstream bundle(dir.Path() / "bundle.pem");
    bundle << a.rdbuf() << b.rdbuf();
  }
  // OpenSSL takes its default trusted certificates from the file this variable names. It applies
  // to the whole process and must be set before the first connection below; the 1 replaces a value
  // set earlier.
  setenv("SSL_CERT_FILE", (dir.Path() / "bundle.pem").c_str(), 1);

  struct Case
  {
    const char* name;
    nodetest::TestCert registrationCert;
    std::optional<nodetest::TestCert> linkCert;
    // Whether the registration gets through: false where its own TLS handshake must fail, so the
    // hub counts 0.
    bool registers;
  };
  const Case cases[] = {
    {"registration with an untrusted certificate", stranger, std::nullopt, false},
    {"registration with a certificate for another host", wrongHost, std::nullopt, false},
    {"link with an untrusted certificate", cert, stranger, true},
    {"link with a certificate for another host", cert, wrongHost, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hub = std::make_unique<FakeHub>(c.registrationCert, c.linkCert);
    LoadNode();
    const std::string failure = ConnectFailure();
    EXPECT_EQ(hub->Registrations(), c.registers ? 1 : 0);
    // A failed link has a fixed message. For a failed registration only the presence of an error
    // is checked, not its wording.
    if (c.registers)
      EXPECT_EQ(failure, "Could not connect to Vudide Zuz: ");
    else
      EXPECT_NE(failure, "no failure");
    EXPECT_EQ(hub->LinksOpened(), 0);
    EXPECT_FALSE(node->Connected());
    // The node goes before the next round replaces the hub, the same order the fixture's members
    // keep.
    node.reset();
  }
}

TEST_F(HubFixture, TextFrameFromTheHubClosesTheLink)
{
  StartHub();
  LoadNode();
  node->ConnectToServerHub();
  ASSERT_TRUE(hub->WaitForLinks(1));
  // The JSON is well-formed, so the frame's type is what the node objects to. 1003 is WebSocket's
  // code for data of a kind the endpoint does not accept.
  hub->SendRaw("{\"type\":\"request\"}", /*binary=*/false);
  ASSERT_TRUE(hub->WaitForLinkClosed());
  EXPECT_EQ(hub->LastCloseFromNode(), std::make_pair(1003, std::string("Unsupported data type!")));
  // The hub sees the close frame before the node has finished closing, so the state is polled.
  EXPECT_TRUE(nodetest::Eventually([&] { return node->ConnectionState() == yserver::YProtocolClient::StateClosed; }));
}

TEST_F(HubFixture, AMessageOverTheBoundClosesTheLink)
{
  StartHub();
  Json::Value bounds(Json::objectValue);
  bounds["max-hub-message-bytes"] = 4096;
  LoadNode(bounds);
  node->ConnectToServerHub();
  ASSERT_TRUE(hub->WaitForLinks(1));
  // Within the bound the hub's request is answered (a client the node does not have).
  Json::Value data(Json::objectValue);
  // 3000 characters plus the envelope stay below 4096; the 5000 used further down exceed it on
  // their own.
  data["client"] = std::string(3000, 'c');
  data["msg"] = "x";
  const auto answer = hub->WaitForAnswer(hub->SendRequest("ws", data));
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["type"], "error");

  data["client"] = std::string(5000, 'c');
  hub->SendRequest("ws", data);
  ASSERT_TRUE(hub->WaitForLinkClosed());
  // 1009 is WebSocket's code for a message that is too big.
  EXPECT_EQ(hub->LastCloseFromNode().first, 1009);
  EXPECT_TRUE(nodetest::Eventually([&] { return node->ConnectionState() == yserver::YProtocolClient::StateClosed; }));
}

TEST_F(HubFixture, PingsBothWays)
{
  StartHub();
  LoadNode();
  node->ConnectToServerHub();
  ASSERT_TRUE(hub->WaitForLinks(1));

  // The hub's ping is answered by the library.
  EXPECT_TRUE(hub->PingNode());

  // The node's own ping carries its monotonic milliseconds.
  const uint64_t before = yserver::MonotonicMs();
  EXPECT_TRUE(node->Ping(0));
  ASSERT_TRUE(hub->WaitForPings(1));
  const std::string payload = hub->PingPayloads().front();
  // An empty payload would pass the digit loop unnoticed and then make stoull throw.
  ASSERT_FALSE(payload.empty());
  for (const char c : payload) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c))) << payload;
  EXPECT_GE(std::stoull(payload), before);
  // The pong arrives on its own time, so the flag is polled rather than read once.
  EXPECT_TRUE(nodetest::Eventually([&] { return !node->PingOutstanding(); }));
}

TEST_F(HubFixture, CleanupClosesTheLinkAndJoinsItsThread)
{
  StartHub();
  LoadNode();
  node->ConnectToServerHub();
  ASSERT_TRUE(hub->WaitForLinks(1));

  node->CleanupClient();
  // Checked without polling: CleanupClient must not return before the link is closed.
  EXPECT_EQ(node->ConnectionState(), yserver::YProtocolClient::StateClosed);
  ASSERT_TRUE(hub->WaitForLinkClosed());
  EXPECT_EQ(hub->LastCloseFromNode(), std::make_pair(1001, std::string("Shutting down!")));
  // The hub echoed the node's reason; the node's own reason follows the slash.
  EXPECT_TRUE(log.Has(EVerbosity::Important, "Vudide Zuz connection closed: Shutting down!/Shutting down!"));
  EXPECT_TRUE(node->Connections().empty());
  // Nothing is left to close or join.
  node->CleanupClient();

  // The hub's own close reason is kept and logged.
  node->ConnectToServerHub();
  // The hub counts links from its start, so the second connection makes two.
  ASSERT_TRUE(hub->WaitForLinks(2));
  hub->CloseLink(1000, "see you");
  EXPECT_TRUE(
    nodetest::Eventually([&] { return !log.MessagesStartingWith("Vudide Zuz connection closed: see you/").empty(); }));
  EXPECT_TRUE(nodetest::Eventually([&] { return node->ConnectionState() == yserver::YProtocolClient::StateClosed; }));
}
