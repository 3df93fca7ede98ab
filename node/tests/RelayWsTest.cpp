// The WebSocket relay: "connect", "ws" and "disconnect" from the hub, "client-ws" and
// "ws-closed" back to it, against real subnode servers.

#include "RelayFixture.h"

#include <gtest/gtest.h>

#include <algorithm>

using logs::EVerbosity;
using nodetest::ThreadNames;

namespace
{
struct WsRelayFixture : nodetest::RelayFixture
{
  void SetUp() override
  {
    // An address the WebSocket library cannot make a URL of (an unclosed IPv6 bracket).
    Json::Value badAddress = nodetest::SubnodeJson("bad-address", "games", plain.Port());
    badAddress["ip"] = "[::1";
    WriteSubnode("bad-address", badAddress);
    nodetest::RelayFixture::SetUp();
  }

  // The hub's "ws" of the message to the clients in turn, eight at a time without waiting for
  // their answers, until one is refused or sentMax bytes have gone; the bytes of the messages the
  // node took, and the refusals.
  void SendInBursts(const std::vector<std::string>& references, const std::string& message, std::size_t sentMax,
                    std::size_t& accepted, std::vector<Json::Value>& refusals)
  {
    constexpr int BurstMessages = 8;
    Json::Value data(Json::objectValue);
    data["msg"] = message;
    for (std::size_t sent = 0, turn = 0; refusals.empty() && sent < sentMax; ++turn) {
      data["client"] = references[turn % references.size()];
      std::vector<uint64_t> burst;
      for (int i = 0; i < BurstMessages; ++i) burst.push_back(hub.SendRequest("ws", data));
      sent += BurstMessages * message.size();
      for (const uint64_t request : burst) {
        const auto answer = hub.WaitForAnswer(request);
        ASSERT_TRUE(answer);
        if (IsResponse(*answer, Json::Value()))
          accepted += message.size();
        else
          refusals.push_back(*answer);
      }
    }
  }

  // A node started anew with the bounds, and a relayed client of "echo" whose first message
  // has come back.
  void StartWithEchoClient(const Json::Value& bounds, const std::string& reference)
  {
    node.reset();
    StartNode(bounds);
    ASSERT_TRUE(IsResponse(Connect(reference, "echo"), reference));
    ASSERT_TRUE(IsResponse(WsWhenOpen(reference, "hello"), Json::Value()));
    ASSERT_TRUE(Event("client-ws", reference));
  }
};
}  // namespace

TEST_F(WsRelayFixture, ConnectMessagesAndDisconnect)
{
  ASSERT_TRUE(IsResponse(Connect("c1", "echo", "chat?room=7"), "c1"));
  ASSERT_TRUE(plain.WaitForConnections(1));
  EXPECT_EQ(plain.Resources(), std::vector<std::string>{"/chat?room=7"});
  EXPECT_TRUE(log.Has(EVerbosity::Info, "New WS client with id c1 connected to subnode echo!"));
  EXPECT_EQ(node->HostedReferences(), std::vector<std::string>{"c1"});

  EXPECT_TRUE(IsResponse(WsWhenOpen("c1", "hello"), Json::Value()));
  auto echoed = Event("client-ws", "c1");
  ASSERT_TRUE(echoed);
  EXPECT_EQ(NodeJsonLine(*echoed), "{\"client\":\"c1\",\"msg\":\"hello\",\"text\":true}\n");

  EXPECT_TRUE(IsResponse(Ws("c1", "binary:raw bytes"), Json::Value()));
  auto binary = Event("client-ws", "c1");
  ASSERT_TRUE(binary);
  EXPECT_EQ((*binary)["text"], false);
  EXPECT_EQ((*binary)["msg"], "raw bytes");

  // Answered at once; the entry goes when the closing handshake has ended.
  EXPECT_TRUE(IsResponse(Call("disconnect", "c1"), Json::Value()));
  auto closed = Event("ws-closed", "c1");
  ASSERT_TRUE(closed);
  EXPECT_EQ(NodeJsonLine(*closed), "{\"client\":\"c1\",\"close-type\":1001,\"reason\":\"Node client closed\"}\n");
  EXPECT_TRUE(node->HostedReferences().empty());
  EXPECT_TRUE(log.Has(EVerbosity::Info, "WS client with id c1 disconnected from subnode echo!"));
  ASSERT_TRUE(plain.WaitForCloses(1));
  EXPECT_EQ(plain.LastCloseFromNode(), std::make_pair(1001, std::string("Node client closed")));

  // The reference is free again.
  EXPECT_TRUE(IsResponse(Connect("c1", "echo"), "c1"));
}

TEST_F(WsRelayFixture, RefusedRequests)
{
  ASSERT_TRUE(IsResponse(Connect("c1", "echo"), "c1"));
  ASSERT_TRUE(plain.WaitForConnections(1));

  struct Case
  {
    const char* name;
    std::function<Json::Value()> call;
    std::string error;
  };
  Json::Value noTarget(Json::objectValue);
  noTarget["uri"] = "x";
  noTarget["ref"] = "c9";
  const Case cases[] = {
    {"unknown subnode", [&] { return Connect("c2", "nobody"); }, "connect: Could not find a sub node by name nobody"},
    {"reference in use", [&] { return Connect("c1", "echo"); }, "connect: Node ID c1 is taken!"},
    {"ws to an unknown client", [&] { return Ws("zz", "x"); }, "ws: No such client 'zz' on this node!"},
    {"disconnect of an unknown client", [&] { return Call("disconnect", "zz"); },
     "disconnect: No such client to disconnect!"},
    {"connect without a target", [&] { return Call("connect", noTarget); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string error = ErrorText(c.call());
    if (c.error.empty())
      EXPECT_EQ(error.rfind("connect: Invalid method call payload: ", 0), 0u) << error;
    else
      EXPECT_EQ(error, c.error);
  }
  EXPECT_EQ(node->HostedReferences(), std::vector<std::string>{"c1"});
  // The first client goes on.
  EXPECT_TRUE(IsResponse(WsWhenOpen("c1", "still here"), Json::Value()));
  EXPECT_TRUE(Event("client-ws", "c1"));
}

TEST_F(WsRelayFixture, SubnodeThatRefusesTheConnection)
{
  // Answered as soon as the attempt has started; the failure follows as "ws-closed".
  EXPECT_TRUE(IsResponse(Connect("r1", "refused"), "r1"));
  auto closed = Event("ws-closed", "r1");
  ASSERT_TRUE(closed);
  EXPECT_EQ(NodeJsonLine(*closed), "{\"client\":\"r1\",\"close-type\":1006,\"reason\":\"\"}\n");
  EXPECT_TRUE(nodetest::Eventually([&] { return node->HostedReferences().empty(); }));
}

// The answer to "connect" goes out before the subnode has answered. A "ws" meanwhile is refused
// and answered, not queued: it never reaches the subnode, and the hub sends it again.
TEST_F(WsRelayFixture, AMessageBeforeTheSubnodeAnswersIsRefusedNotLost)
{
  plain.Freeze();
  ASSERT_TRUE(IsResponse(Connect("o1", "echo"), "o1"));
  const std::string error = ErrorText(Ws("o1", "too early"));
  // "invalid state" while the handshake goes on; on a machine so slow that the node's open
  // time-out came first, the refusal of a client that has ended.
  EXPECT_TRUE(error.rfind("ws: Sending request failed: ", 0) == 0 || error == "ws: No such client 'o1' on this node!")
    << error;
  auto closed = Event("ws-closed", "o1");
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["close-type"], 1006);
  plain.Thaw();

  ASSERT_TRUE(IsResponse(Connect("o1", "echo"), "o1"));
  EXPECT_TRUE(IsResponse(WsWhenOpen("o1", "again"), Json::Value()));
  auto echoed = Event("client-ws", "o1");
  ASSERT_TRUE(echoed);
  EXPECT_EQ((*echoed)["msg"], "again");
  EXPECT_EQ(plain.ReceivedMessages(), std::vector<std::string>{"again"});
}

TEST_F(WsRelayFixture, SubnodeClosesAfterItsFramesInOrder)
{
  ASSERT_TRUE(IsResponse(Connect("b1", "echo"), "b1"));
  EXPECT_TRUE(IsResponse(WsWhenOpen("b1", "burst:20"), Json::Value()));
  auto closed = Event("ws-closed", "b1");
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["close-type"], 1000);
  EXPECT_EQ((*closed)["reason"], "done");

  // Every frame went out, in order, before the close.
  std::vector<std::string> order;
  for (const nodetest::HubFrame& frame : hub.Frames()) {
    const Json::Value& payload = frame.message["payload"];
    if (frame.message["type"] != "event" || payload["data"]["client"] != "b1") continue;
    order.push_back(payload["name"] == "ws-closed" ? "closed" : payload["data"]["msg"].asString());
  }
  ASSERT_EQ(order.size(), 21u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(order[std::size_t(i)], "frame-" + std::to_string(i));
  EXPECT_EQ(order.back(), "closed");

  ASSERT_TRUE(IsResponse(Connect("b2", "echo"), "b2"));
  EXPECT_TRUE(IsResponse(WsWhenOpen("b2", "close:4001:going away now"), Json::Value()));
  auto byCode = Event("ws-closed", "b2");
  ASSERT_TRUE(byCode);
  EXPECT_EQ((*byCode)["close-type"], 4001);
  EXPECT_EQ((*byCode)["reason"], "going away now");
}

TEST_F(WsRelayFixture, UrisAndThreadNames)
{
  ASSERT_TRUE(IsResponse(Connect("abcdefghij", "echo", ""), "abcdefghij"));
  ASSERT_TRUE(IsResponse(Connect("u2", "echo", "/lead"), "u2"));
  ASSERT_TRUE(plain.WaitForConnections(2));
  std::vector<std::string> resources = plain.Resources();
  std::sort(resources.begin(), resources.end());
  EXPECT_EQ(resources, (std::vector<std::string>{"/", "//lead"}));

  const std::vector<std::string> names = ThreadNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), "node-ws-abcdefg"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "node-ws-u2"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "hub-con"), 1);

  EXPECT_EQ(node->HostedReferences().size(), 2u);
}

TEST_F(WsRelayFixture, FailedConnectFreesTheReferenceAndTellsTheHub)
{
  struct Case
  {
    const char* name;
    const char* target;
    const char* uri;
  };
  const Case cases[] = {
    {"a URI that would end the request line", "echo", "a b\r\nX-Injected: 1"},
    {"an address that makes no URL", "bad-address", "ws"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reference = std::string("f-") + c.target;
    const std::string error = ErrorText(Connect(reference, c.target, c.uri));
    EXPECT_EQ(error.rfind("connect: Failed to connect: ", 0), 0u) << error;
    auto closed = Event("ws-closed", reference);
    ASSERT_TRUE(closed);
    EXPECT_EQ(NodeJsonLine(*closed), "{\"client\":\"" + reference + "\",\"close-type\":1006,\"reason\":\"\"}\n");
    EXPECT_TRUE(node->HostedReferences().empty());
  }
  EXPECT_TRUE(plain.Resources().empty());

  // The reference is free for the next client.
  EXPECT_TRUE(IsResponse(Connect("f-echo", "echo"), "f-echo"));
  EXPECT_TRUE(plain.WaitForConnections(1));
}

TEST_F(WsRelayFixture, SecureSubnodesAreVerifiedOnlyWhenTheirFileSaysSo)
{
  int strangerConnections = 0;
  for (const TlsCase& c : TlsCases) {
    SCOPED_TRACE(c.target);
    const std::string reference = std::string("t-") + c.target;
    ASSERT_TRUE(IsResponse(Connect(reference, c.target), reference));
    if (c.reached) {
      EXPECT_TRUE(IsResponse(WsWhenOpen(reference, "over tls"), Json::Value()));
      auto echoed = Event("client-ws", reference);
      ASSERT_TRUE(echoed);
      EXPECT_EQ((*echoed)["msg"], "over tls");
      if (std::string(c.target).rfind("stranger", 0) == 0) ++strangerConnections;
    } else {
      auto closed = Event("ws-closed", reference);
      ASSERT_TRUE(closed);
      EXPECT_EQ((*closed)["close-type"], 1006);
      // The reference is freed in the same step as "ws-closed" goes.
      const std::vector<std::string> references = node->HostedReferences();
      EXPECT_EQ(std::count(references.begin(), references.end(), reference), 0);
    }
  }
  EXPECT_EQ(int(strangerServer.Resources().size()), strangerConnections);
}

TEST_F(WsRelayFixture, RelayedClientsOutliveTheHubLink)
{
  ASSERT_TRUE(IsResponse(Connect("k1", "echo"), "k1"));
  ASSERT_TRUE(IsResponse(WsWhenOpen("k1", "before"), Json::Value()));
  ASSERT_TRUE(Event("client-ws", "k1"));

  hub.CloseLink(1000, "maintenance");
  ASSERT_TRUE(nodetest::Eventually([&] { return node->ConnectionState() == yserver::YProtocolClient::StateClosed; }));
  node->CleanupClient();
  node->ConnectToServerHub();
  ASSERT_TRUE(hub.WaitForLinks(2));

  // The same client, addressed by its reference over the new link.
  EXPECT_EQ(node->HostedReferences(), std::vector<std::string>{"k1"});
  EXPECT_EQ(plain.OpenConnections(), 1);
  EXPECT_TRUE(IsResponse(Ws("k1", "after"), Json::Value()));
  auto echoed = Event("client-ws", "k1");
  ASSERT_TRUE(echoed);
  EXPECT_EQ((*echoed)["msg"], "after");
}

TEST_F(WsRelayFixture, ShutdownEndsOpenClients)
{
  ASSERT_TRUE(IsResponse(Connect("s1", "echo"), "s1"));
  ASSERT_TRUE(IsResponse(Connect("s2", "secure"), "s2"));
  ASSERT_TRUE(plain.WaitForConnections(1));
  ASSERT_TRUE(secure.WaitForConnections(1));

  node.reset();
  ASSERT_TRUE(plain.WaitForCloses(1));
  EXPECT_EQ(plain.LastCloseFromNode(), std::make_pair(1001, std::string("Node shutting down")));
  const std::vector<std::string> names = ThreadNames();
  EXPECT_EQ(std::count_if(names.begin(), names.end(),
                          [](const std::string& name) { return name.rfind("node-ws-", 0) == 0 || name == "hub-con"; }),
            0);
}

TEST_F(WsRelayFixture, ConnectsBeyondTheLimitAreRefused)
{
  Json::Value bounds(Json::objectValue);
  bounds["max-relayed-clients"] = 2;
  node.reset();
  // A subnode whose client cannot be built: its certificate file is missing.
  WriteTlsSubnode("missing-ca", secure.Port(), /*verify=*/true, (dir.Path() / "absent.pem").string());
  StartNode(bounds);
  const std::string buildFailure = "connect: Failed to start web socket client: ";
  EXPECT_EQ(ErrorText(Connect("a0", "missing-ca")).rfind(buildFailure, 0), 0u);

  ASSERT_TRUE(IsResponse(Connect("a1", "echo"), "a1"));
  ASSERT_TRUE(IsResponse(Connect("a2", "echo"), "a2"));
  ASSERT_TRUE(plain.WaitForConnections(2));
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(ErrorText(Connect("a3", "echo")), "connect: Too many relayed clients (limit 2)");
  EXPECT_EQ(ErrorText(Connect("a1", "echo")), "connect: Node ID a1 is taken!");
  // Refused before a client is built: nothing of the missing file is even looked at.
  EXPECT_EQ(ErrorText(Connect("a3", "missing-ca")), "connect: Too many relayed clients (limit 2)");
  EXPECT_EQ(ErrorText(Connect("a1", "missing-ca")), "connect: Node ID a1 is taken!");
  EXPECT_EQ(node->HostedReferences(), (std::vector<std::string>{"a1", "a2"}));
  // Once for a hub that keeps trying, not once per attempt.
  EXPECT_EQ(log.MessagesStartingWith("Refused a relayed client: 2 at once is the limit (max-relayed-clients)").size(),
            1u);

  // The clients held go on; one that ends makes room for the next.
  EXPECT_TRUE(IsResponse(WsWhenOpen("a1", "still here"), Json::Value()));
  EXPECT_TRUE(Event("client-ws", "a1"));
  EXPECT_TRUE(IsResponse(Call("disconnect", "a2"), Json::Value()));
  ASSERT_TRUE(Event("ws-closed", "a2"));
  EXPECT_TRUE(IsResponse(Connect("a3", "echo"), "a3"));
  ASSERT_TRUE(plain.WaitForConnections(3));
  // The refused attempts never reached the subnode.
  EXPECT_EQ(plain.Resources().size(), 3u);
}

TEST_F(WsRelayFixture, SubnodeMessagesOverTheBoundCloseTheirClient)
{
  Json::Value bounds(Json::objectValue);
  bounds["max-subnode-message-bytes"] = 1024;
  node.reset();
  StartNode(bounds);

  // The echo subnode sends each message back: at the bound it reaches the hub.
  ASSERT_TRUE(IsResponse(Connect("m1", "echo"), "m1"));
  const std::string atBound(1024, 'a');
  EXPECT_TRUE(IsResponse(WsWhenOpen("m1", atBound), Json::Value()));
  auto echoed = Event("client-ws", "m1");
  ASSERT_TRUE(echoed);
  EXPECT_EQ((*echoed)["msg"], atBound);

  // One byte over: the node closes the client with 1009 and the hub learns that it ended.
  EXPECT_TRUE(IsResponse(Ws("m1", atBound + "b"), Json::Value()));
  auto closed = Event("ws-closed", "m1");
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["close-type"], 1009);
  ASSERT_TRUE(plain.WaitForCloses(1));
  EXPECT_EQ(plain.LastCloseFromNode().first, 1009);
  EXPECT_TRUE(nodetest::Eventually([&] { return node->HostedReferences().empty(); }));
  EXPECT_TRUE(hub.Events("client-ws").size() == 1u);

  // Another client goes on as usual.
  ASSERT_TRUE(IsResponse(Connect("m2", "echo"), "m2"));
  EXPECT_TRUE(IsResponse(WsWhenOpen("m2", "hello"), Json::Value()));
  EXPECT_TRUE(Event("client-ws", "m2"));
}

TEST_F(WsRelayFixture, RequestsAfterTheWorkersStoppedAreRefused)
{
  // As late in a shutdown: no worker would ever start a client or send a request, nor answer.
  node->ShutdownTaskWorkers();
  std::vector<uint64_t> connects;
  for (int i = 0; i < 20; ++i) {
    Json::Value data(Json::objectValue);
    data["uri"] = "ws";
    data["target"] = "echo";
    data["ref"] = "n" + std::to_string(i);
    connects.push_back(hub.SendRequest("connect", data));
  }
  for (const uint64_t connect : connects) {
    const auto answer = hub.WaitForAnswer(connect);
    ASSERT_TRUE(answer);
    EXPECT_EQ(ErrorText(*answer), "connect: Node is shutting down");
  }
  EXPECT_TRUE(node->HostedReferences().empty());
  EXPECT_TRUE(hub.Events("ws-closed").empty());

  const Json::Value http = Http(Data("echo", "GET", "/late"));
  ASSERT_EQ(http["type"], "response") << nodetest::JsonText(http);
  EXPECT_EQ(http["payload"]["statusCode"], 500);
  EXPECT_EQ(http["payload"]["statusMsg"], "Node is shutting down");
  EXPECT_EQ(node->PendingRequestCount(), 0u);

  node->Shutdown();
  EXPECT_TRUE(plain.Resources().empty());
  EXPECT_TRUE(plain.HttpRequests().empty());
}

// A subnode that sends faster than the hub reads: what waits to be sent to the hub is bounded
// ("max-hub-unsent-bytes", 1 MiB here), and past it the relayed client whose message finds it
// full is closed with 1008 and logged, once. The hub learns that it ended when it reads again.
TEST_F(WsRelayFixture, WhatWaitsForASlowHubIsBounded)
{
  Json::Value bounds(Json::objectValue);
  bounds["max-hub-unsent-bytes"] = 1 << 20;
  ASSERT_NO_FATAL_FAILURE(StartWithEchoClient(bounds, "h1"));

  // 64 KiB frames, as fast as the node takes them, while the hub reads nothing.
  EXPECT_TRUE(IsResponse(Ws("h1", "flood:65536"), Json::Value()));
  hub.Freeze();
  const std::string closedLine = "Closed relayed client h1 of subnode echo with 1008: ";
  EXPECT_TRUE(nodetest::Eventually([&] { return !log.MessagesStartingWith(closedLine).empty(); }));
  ASSERT_TRUE(plain.WaitForCloses(1));
  EXPECT_EQ(plain.LastCloseFromNode(), std::make_pair(1008, std::string("Too much data waiting for the hub")));
  hub.Thaw();
  auto closed = Event("ws-closed", "h1");
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["close-type"], 1008);
  EXPECT_EQ((*closed)["reason"], "Too much data waiting for the hub");
  EXPECT_EQ(log.MessagesStartingWith(closedLine).size(), 1u);
  EXPECT_TRUE(nodetest::Eventually([&] { return node->HostedReferences().empty(); }));

  // The link and the next client go on.
  ASSERT_TRUE(IsResponse(Connect("h2", "echo"), "h2"));
  EXPECT_TRUE(IsResponse(WsWhenOpen("h2", "after"), Json::Value()));
  EXPECT_TRUE(Event("client-ws", "h2"));
}

// Two relayed clients, one of whose subnode sends as fast as the node takes it while the hub does
// not read: before its messages pass "max-hub-unsent-bytes" the client that filled the link goes,
// not the one that speaks next. The other client's message, which takes the link past its bound
// with what the closed client left, reaches the hub, and so does the answer to a relayed HTTP
// request asked meanwhile: 503, without asking the subnode, since its answer would add to what
// waits for the hub. The bound is 1 MiB above all that can still leave the node once the hub has
// stopped reading, so what the closed client left stays in the node until the hub reads again,
// however fast the machine writes.
TEST_F(WsRelayFixture, TheClientThatFillsTheLinkToTheHubIsTheOneClosed)
{
  const std::size_t leavingBytes = hub.BytesLeavingWhileNotReadingMax();
  const std::size_t boundBytes = leavingBytes + (1 << 20);
  // The closed client leaves at least the bound less one 64 KiB frame less what can leave: about
  // 1 MiB. The other client's message is larger than what can leave, so with that it passes the
  // bound, while by itself it is within it.
  const std::size_t messageBytes = leavingBytes + (256 << 10);
  Json::Value bounds(Json::objectValue);
  bounds["max-hub-unsent-bytes"] = Json::UInt64(boundBytes);
  // The message goes through the node both ways.
  for (const char* name : {"max-hub-message-bytes", "max-subnode-message-bytes", "max-subnode-unsent-bytes"})
    bounds[name] = Json::UInt64(messageBytes + (64 << 10));
  ASSERT_NO_FATAL_FAILURE(StartWithEchoClient(bounds, "f1"));
  ASSERT_TRUE(IsResponse(Connect("q1", "echo"), "q1"));
  ASSERT_TRUE(IsResponse(WsWhenOpen("q1", "before"), Json::Value()));
  ASSERT_TRUE(Event("client-ws", "q1"));

  hub.StopReading();
  const auto ws = [&](const std::string& reference, const std::string& message) {
    Json::Value data(Json::objectValue);
    data["client"] = reference;
    data["msg"] = message;
    return hub.SendRequest("ws", data);
  };
  // The answers wait behind what the node sends.
  ws("f1", "flood:65536");
  const std::string closedLine = "Closed relayed client f1 of subnode echo with 1008: ";
  ASSERT_TRUE(nodetest::Eventually([&] { return !log.MessagesStartingWith(closedLine).empty(); }));
  const std::string whileFull = "while the link is full:" + std::string(messageBytes, 'w');
  ws("q1", whileFull);
  ASSERT_TRUE(nodetest::Eventually([&] { return node->HubUnsentBytesOf("q1") > 0; }));
  EXPECT_GT(node->HubUnsentBytes(), boundBytes);
  const uint64_t http = hub.SendRequest("http", Data("echo", "GET", "/while-full"));
  ASSERT_TRUE(
    nodetest::Eventually([&] { return !log.MessagesStartingWith("Answered a relayed HTTP request 503: ").empty(); }));
  hub.ResumeReading();

  const auto answer = hub.WaitForAnswer(http);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["payload"]["statusCode"], 503) << nodetest::JsonText(*answer);
  EXPECT_EQ((*answer)["payload"]["statusMsg"], "Too much data waiting for the hub");
  auto closed = Event("ws-closed", "f1");
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["close-type"], 1008);
  EXPECT_TRUE(hub.WaitForEvent(
    "client-ws", [&](const Json::Value& data) { return data["client"] == "q1" && data["msg"] == whileFull; }));
  EXPECT_TRUE(nodetest::Eventually([&] { return node->HostedReferences() == std::vector<std::string>{"q1"}; }));
  for (const Json::Value& event : hub.Events("ws-closed")) EXPECT_NE(event["payload"]["data"]["client"], "q1");
  EXPECT_TRUE(log.MessagesStartingWith("Closed relayed client q1").empty());
  for (const nodetest::SubnodeHttpRequest& request : plain.HttpRequests()) EXPECT_NE(request.resource, "/while-full");

  // The link goes on.
  EXPECT_TRUE(IsResponse(Ws("q1", "after"), Json::Value()));
  EXPECT_TRUE(hub.WaitForEvent(
    "client-ws", [](const Json::Value& data) { return data["client"] == "q1" && data["msg"] == "after"; }));
}

// A subnode that reads nothing while the hub sends: what waits to be sent to it, queued or being
// written, is bounded ("max-subnode-unsent-bytes", 1 MiB here). A "ws" that would pass it is
// refused, and the relayed client is closed with 1008 and logged. The hub sends in bursts, so the
// node's writes to the subnode carry many messages at once: a count that left out what is being
// written would let the node hold a write's worth more. The close frame waits behind what the
// subnode does not read, so the closing handshake never ends: the client ends when the node's
// close time-out has passed, the hub still hears the node's own code and reason, and what the
// client held counts until then. Its connection ends without its messages: those the subnode
// reads once it reads again are those that had left the node, and the others were held within
// the bound.
TEST_F(WsRelayFixture, WhatWaitsForASlowSubnodeIsBounded)
{
  constexpr std::size_t BoundBytes = 1 << 20;
  Json::Value bounds(Json::objectValue);
  bounds["max-subnode-unsent-bytes"] = Json::UInt64(BoundBytes);
  ASSERT_NO_FATAL_FAILURE(StartWithEchoClient(bounds, "q1"));
  const std::size_t leavingBytes = plain.BytesLeavingWhileNotReadingMax();

  plain.Freeze();
  const std::string message = "quiet:" + std::string(64 << 10, 'm');
  std::size_t accepted = 0;
  std::vector<Json::Value> refusals;
  ASSERT_NO_FATAL_FAILURE(SendInBursts({"q1"}, message, 4 * (leavingBytes + BoundBytes), accepted, refusals));
  ASSERT_FALSE(refusals.empty());
  EXPECT_EQ(ErrorText(refusals.front()),
            "ws: Sending request failed: too much data waiting for the subnode (max-subnode-unsent-bytes)");
  EXPECT_LE(node->SubnodeUnsentBytes(), BoundBytes);
  EXPECT_EQ(log.MessagesStartingWith("Closed relayed client q1 of subnode echo with 1008: ").size(), 1u);
  auto closed = Event("ws-closed", "q1");
  ASSERT_TRUE(closed);
  EXPECT_EQ(NodeJsonLine(*closed),
            "{\"client\":\"q1\",\"close-type\":1008,\"reason\":\"Too much data waiting for the subnode\"}\n");
  EXPECT_TRUE(node->HostedReferences().empty());
  // Freed once the connection has let go of its messages.
  EXPECT_TRUE(nodetest::Eventually([&] { return node->SubnodeUnsentBytes() == 0; }));

  plain.Thaw();
  ASSERT_TRUE(plain.WaitForCloses(1));
  const std::vector<std::string> received = plain.ReceivedMessages();
  const std::size_t left = message.size() * std::size_t(std::count(received.begin(), received.end(), message));
  ASSERT_LE(left, accepted);
  EXPECT_LE(accepted - left, BoundBytes);
}

// Subnodes that read nothing, each client within its own bound, together past
// "max-all-subnodes-unsent-bytes" (1 MiB here): a "ws" that would pass it is refused, and the
// relayed client that holds the most of it is closed with 1008 and logged, whichever client the
// refused "ws" was for. The other client goes on once its subnode reads again.
TEST_F(WsRelayFixture, WhatWaitsForSlowSubnodesIsBoundedTogether)
{
  constexpr std::size_t TotalBytes = 1 << 20;
  Json::Value bounds(Json::objectValue);
  bounds["max-all-subnodes-unsent-bytes"] = Json::UInt64(TotalBytes);
  // No client alone comes near its own bound.
  bounds["max-subnode-unsent-bytes"] = Json::UInt64(2 * TotalBytes);
  ASSERT_NO_FATAL_FAILURE(StartWithEchoClient(bounds, "t1"));
  ASSERT_TRUE(IsResponse(Connect("t2", "echo"), "t2"));
  ASSERT_TRUE(IsResponse(WsWhenOpen("t2", "hello"), Json::Value()));
  ASSERT_TRUE(Event("client-ws", "t2"));
  const std::size_t leavingBytes = plain.BytesLeavingWhileNotReadingMax();

  plain.Freeze();
  std::size_t accepted = 0;
  std::vector<Json::Value> refusals;
  ASSERT_NO_FATAL_FAILURE(SendInBursts({"t1", "t2"}, "quiet:" + std::string(64 << 10, 'm'),
                                       4 * (2 * leavingBytes + TotalBytes), accepted, refusals));
  ASSERT_FALSE(refusals.empty());
  EXPECT_EQ(ErrorText(refusals.front()),
            "ws: Sending request failed: too much data waiting for the subnodes (max-all-subnodes-unsent-bytes)");
  EXPECT_LE(accepted, 2 * leavingBytes + TotalBytes);
  EXPECT_LE(node->SubnodeUnsentBytes(), TotalBytes);

  const std::vector<std::string> closedLines = log.MessagesStartingWith("Closed relayed client t");
  ASSERT_EQ(closedLines.size(), 1u);
  EXPECT_NE(closedLines.front().find(" of subnode echo with 1008: it held "), std::string::npos) << closedLines.front();
  const std::string gone = closedLines.front().substr(std::string("Closed relayed client ").size(), 2);
  const std::string kept = gone == "t1" ? "t2" : "t1";
  auto closed = Event("ws-closed", gone);
  ASSERT_TRUE(closed);
  EXPECT_EQ(NodeJsonLine(*closed), "{\"client\":\"" + gone +
                                     "\",\"close-type\":1008,\"reason\":\"Too much data waiting for the subnodes\"}\n");
  EXPECT_EQ(node->HostedReferences(), std::vector<std::string>{kept});

  plain.Thaw();
  EXPECT_TRUE(IsResponse(WsWhenOpen(kept, "after"), Json::Value()));
  EXPECT_TRUE(hub.WaitForEvent(
    "client-ws", [&](const Json::Value& event) { return event["client"] == kept && event["msg"] == "after"; }));
  for (const Json::Value& event : hub.Events("ws-closed")) EXPECT_NE(event["payload"]["data"]["client"], kept);
}

// Relayed HTTP answers to a hub that does not read: each is counted as it goes on the link
// (escaped, a control byte taking six), and one that would take what waits for the hub past
// "max-hub-unsent-bytes" is answered 503. The relayed clients, which hold a few bytes each, are
// not closed for what the answers hold: their messages wait with the rest and reach the hub when
// it reads again. The bound is 1 MiB above all that can still leave the node once the hub has
// stopped reading, so the answers held when one is refused stay in the node (at least 1 MiB less
// one answer), and the clients' messages wait behind them, however fast the machine writes.
TEST_F(WsRelayFixture, AnswersThatFillTheLinkCloseNoRelayedClient)
{
  const std::size_t boundBytes = hub.BytesLeavingWhileNotReadingMax() + (1 << 20);
  constexpr std::size_t RequestsMax = 400;  // 240 MB of answers: far past what the systems' buffers hold
  Json::Value bounds(Json::objectValue);
  bounds["max-hub-unsent-bytes"] = Json::UInt64(boundBytes);
  ASSERT_NO_FATAL_FAILURE(StartWithEchoClient(bounds, "e1"));
  ASSERT_TRUE(IsResponse(Connect("e2", "echo"), "e2"));
  ASSERT_TRUE(IsResponse(WsWhenOpen("e2", "hello"), Json::Value()));
  ASSERT_TRUE(Event("client-ws", "e2"));

  hub.StopReading();
  Json::Value data = Data("echo", "POST", "/echo");
  const std::string body(100 << 10, '\x01');
  data["body"] = body;
  const std::string refusedLine = "Answered a relayed HTTP request 503: ";
  const auto refused = [&] { return !log.MessagesStartingWith(refusedLine).empty(); };
  // One at a time until one is refused: the first answers go to the systems' buffers.
  std::vector<uint64_t> requests;
  while (!refused() && requests.size() < RequestsMax) {
    requests.push_back(hub.SendRequest("http", data));
    ASSERT_TRUE(nodetest::Eventually([&] {
      return refused() || (plain.HttpRequests().size() == requests.size() && node->PendingRequestCount() == 0);
    }));
  }
  ASSERT_TRUE(refused());
  // The answers it holds are within the bound; the refusals' own answers are a few hundred bytes.
  EXPECT_LE(node->HubUnsentBytes(), boundBytes + 4096);

  const auto ws = [&](const std::string& reference, const std::string& message) {
    Json::Value request(Json::objectValue);
    request["client"] = reference;
    request["msg"] = message;
    return hub.SendRequest("ws", request);
  };
  ws("e1", "one");
  ws("e2", "two");
  const std::string closedLine = "Closed relayed client ";
  ASSERT_TRUE(nodetest::Eventually([&] {
    return (node->HubUnsentBytesOf("e1") > 0 && node->HubUnsentBytesOf("e2") > 0) ||
           !log.MessagesStartingWith(closedLine).empty();
  }));
  EXPECT_TRUE(log.MessagesStartingWith(closedLine).empty());
  hub.ResumeReading();

  EXPECT_TRUE(hub.WaitForEvent(
    "client-ws", [](const Json::Value& event) { return event["client"] == "e1" && event["msg"] == "one"; }));
  EXPECT_TRUE(hub.WaitForEvent(
    "client-ws", [](const Json::Value& event) { return event["client"] == "e2" && event["msg"] == "two"; }));
  // Every request is answered once: whole, or 503 without a body.
  int whole = 0;
  int refusals = 0;
  for (const uint64_t request : requests) {
    const auto answer = hub.WaitForAnswer(request);
    ASSERT_TRUE(answer);
    const Json::Value& payload = (*answer)["payload"];
    if (payload["statusCode"] == 200) {
      EXPECT_EQ(payload["body"], "got POST " + body);
      ++whole;
    } else {
      EXPECT_EQ(payload["statusCode"], 503) << nodetest::JsonText(*answer);
      EXPECT_EQ(payload["statusMsg"], "Too much data waiting for the hub");
      EXPECT_EQ(payload["body"], "");
      ++refusals;
    }
  }
  EXPECT_GT(whole, 0);
  EXPECT_GT(refusals, 0);
  EXPECT_TRUE(hub.Events("ws-closed").empty());
  EXPECT_EQ(node->HostedReferences(), (std::vector<std::string>{"e1", "e2"}));
}

// A relayed client that has ended and a new one under the same reference: every message of the
// new one reaches the hub, in order, its first among them.
TEST_F(WsRelayFixture, AClientUnderAReusedReferenceLosesNoMessage)
{
  ASSERT_TRUE(IsResponse(Connect("r1", "echo"), "r1"));
  ASSERT_TRUE(IsResponse(WsWhenOpen("r1", "before"), Json::Value()));
  ASSERT_TRUE(Event("client-ws", "r1"));
  ASSERT_TRUE(IsResponse(Call("disconnect", "r1"), Json::Value()));
  ASSERT_TRUE(Event("ws-closed", "r1"));

  ASSERT_TRUE(IsResponse(Connect("r1", "echo"), "r1"));
  ASSERT_TRUE(IsResponse(WsWhenOpen("r1", "first"), Json::Value()));
  ASSERT_TRUE(IsResponse(Ws("r1", "second"), Json::Value()));
  for (const char* expected : {"first", "second"}) {
    const auto echoed = Event("client-ws", "r1");
    ASSERT_TRUE(echoed);
    EXPECT_EQ((*echoed)["msg"], expected);
  }
}

// A hub that gives a relayed client's reference to a new client as soon as the node takes it, not
// waiting for the old client's "ws-closed": that close reaches the hub before the reply to the
// new client's "connect", so the hub never takes the new client for the closed one. Each round
// the hub asks again and again, in waves, until the reference is free; the old client ends as
// the hub's "disconnect" asks, or fails to connect.
TEST_F(WsRelayFixture, AReferenceIsFreeOnlyOnceItsCloseIsOnTheLink)
{
  constexpr int RoundsPerCase = 20;
  constexpr int WaveRequests = 16;
  constexpr int WavesMax = 500;
  const auto connectData = [](const std::string& uri) {
    Json::Value data(Json::objectValue);
    data["uri"] = uri;
    data["target"] = "echo";
    data["ref"] = "u1";
    return data;
  };
  struct Case
  {
    const char* name;
    const char* method;
    Json::Value data;
    // The reference is free, not held by an open client, before the round.
    bool fromFree;
  };
  const Case cases[] = {
    {"disconnected", "disconnect", "u1", /*fromFree=*/false},
    {"failed to connect", "connect", connectData("a b"), /*fromFree=*/true},
  };
  ASSERT_TRUE(IsResponse(Connect("u1", "echo"), "u1"));
  for (const Case& c : cases) {
    for (int round = 0; round < RoundsPerCase; ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      ASSERT_TRUE(IsResponse(WsWhenOpen("u1", "round " + std::to_string(round)), Json::Value()));
      if (c.fromFree) {
        ASSERT_TRUE(IsResponse(Call("disconnect", "u1"), Json::Value()));
        ASSERT_TRUE(Event("ws-closed", "u1"));
        ASSERT_TRUE(node->HostedReferences().empty());
      }
      const std::size_t framesBefore = hub.Frames().size();
      hub.SendRequest(c.method, c.data);
      std::optional<uint64_t> accepted;
      for (int wave = 0; wave < WavesMax && !accepted; ++wave) {
        std::vector<uint64_t> connects;
        for (int i = 0; i < WaveRequests; ++i) connects.push_back(hub.SendRequest("connect", connectData("ws")));
        for (const uint64_t connect : connects) {
          const auto answer = hub.WaitForAnswer(connect);
          ASSERT_TRUE(answer);
          if (IsResponse(*answer, "u1"))
            accepted = connect;
          else
            EXPECT_EQ(ErrorText(*answer), "connect: Node ID u1 is taken!");
        }
      }
      ASSERT_TRUE(accepted);

      const std::vector<nodetest::HubFrame> frames = hub.Frames();
      std::optional<std::size_t> closedAt;
      std::optional<std::size_t> acceptedAt;
      for (std::size_t i = framesBefore; i < frames.size(); ++i) {
        const Json::Value& message = frames[i].message;
        if (message["type"] == "event" && message["payload"]["name"] == "ws-closed" &&
            message["payload"]["data"]["client"] == "u1" && !closedAt)
          closedAt = i;
        if (message["type"] == "response" && message["contextID"].asUInt64() == *accepted) acceptedAt = i;
      }
      ASSERT_TRUE(acceptedAt);
      ASSERT_TRUE(closedAt) << "the old client's close did not come before the new client's reply";
      EXPECT_LT(*closedAt, *acceptedAt);
      // Taken here, so that the next round's close is the one it waits for.
      ASSERT_TRUE(Event("ws-closed", "u1"));
    }
  }
  // Only the last client is open, and it is the one the hub addresses.
  EXPECT_EQ(node->HostedReferences(), std::vector<std::string>{"u1"});
  EXPECT_TRUE(IsResponse(WsWhenOpen("u1", "last"), Json::Value()));
  const auto echoed = hub.WaitForEvent(
    "client-ws", [](const Json::Value& event) { return event["client"] == "u1" && event["msg"] == "last"; });
  EXPECT_TRUE(echoed);
}
