#pragma once

// The start every relay test shares: the fake hub with a trusted certificate, subnode
// servers of the test's own, one subnode file for each way of reaching them, and a node
// loaded from those files and linked to the hub; then the hub's calls on the link.
//
// Subnode files written by SetUp (all in the group "games"):
//   "echo"               plain
//   "refused"            plain, on a port where nothing listens
//   "secure"             TLS, a certificate the system's trust store holds, not verified
//   "secure-verified"    the same with "tls-verify"
//   "stranger"           TLS, a self-signed certificate nothing trusts, not verified
//   "stranger-verified"  the same with "tls-verify"
//   "stranger-pinned"    the same with "tls-verify" and its own certificate as "tls-ca-file"

#include "foundation/tests/FreePort.h"
#include "foundation/tests/LogCapture.h"
#include "node/NodeLog.h"
#include "node/TNode.h"

#include "FakeHub.h"
#include "NodeTestSupport.h"
#include "SubnodeServer.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace nodetest
{
struct RelayFixture : ::testing::Test
{
  TempDir dir;
  TestCert cert = TrustedCert(dir.Path());
  TestCert stranger = MakeSelfSignedCert(dir.Path(), "stranger", "stranger", "IP:127.0.0.1,DNS:localhost");
  FakeHub hub{cert};
  SubnodeServer plain;
  SubnodeServer secure{cert};
  SubnodeServer strangerServer{stranger};
  nettest::LogCapture log{LogNode};
  std::shared_ptr<TNode> node;  // last: goes before the servers

  // The TLS subnodes of SetUp and whether the node reaches them.
  struct TlsCase
  {
    const char* target;
    bool reached;
  };
  static constexpr TlsCase TlsCases[] = {
    {"secure", true},
    {"secure-verified", true},     // trusted by the system's store
    {"stranger", true},            // self-signed, not checked by default
    {"stranger-verified", false},  // self-signed, checked
    {"stranger-pinned", true},     // checked against its own certificate
  };

  void SetUp() override
  {
    WriteSubnode("echo", SubnodeJson("echo", "games", plain.Port()));
    WriteSubnode("refused", SubnodeJson("refused", "games", nettest::FreeLoopbackPort()));
    WriteTlsSubnode("secure", secure.Port(), /*verify=*/false);
    WriteTlsSubnode("secure-verified", secure.Port(), /*verify=*/true);
    WriteTlsSubnode("stranger", strangerServer.Port(), /*verify=*/false);
    WriteTlsSubnode("stranger-verified", strangerServer.Port(), /*verify=*/true);
    WriteTlsSubnode("stranger-pinned", strangerServer.Port(), /*verify=*/true, stranger.certPath);
    StartNode();
  }

  // The subnode file <name>.json; read by the next StartNode.
  void WriteSubnode(const std::string& name, const Json::Value& json)
  {
    WriteText(dir.Path() / "nodes" / (name + ".json"), JsonText(json));
  }
  void WriteTlsSubnode(const std::string& name, uint16_t port, bool verify, const std::string& caFile = "")
  {
    Json::Value json = SubnodeJson(name, "games", port);
    json["secure"] = true;
    if (verify) json["tls-verify"] = true;
    if (!caFile.empty()) json["tls-ca-file"] = caFile;
    WriteSubnode(name, json);
  }

  // A new node from the files written so far and the extra settings, linked to the hub: both
  // sides of the link are open when it returns.
  void StartNode(const Json::Value& extra = Json::Value(Json::objectValue))
  {
    const int linksBefore = hub.LinksOpened();
    node = MakeNode();
    node->LoadConfiguration(WriteNodeConfig(dir.Path(), hub.Address(), nettest::FreeLoopbackPort(), extra));
    node->ConnectToServerHub();
    // The node may see the link open before the hub's side has it.
    ASSERT_TRUE(hub.WaitForLinks(linksBefore + 1));
  }

  // The hub's request on the link and the node's answer; the text "no answer" when none
  // came before the deadline.
  Json::Value Call(const std::string& method, const Json::Value& data)
  {
    const auto answer = hub.WaitForAnswer(hub.SendRequest(method, data));
    return answer ? *answer : Json::Value("no answer");
  }

  // ---- The WebSocket relay ----
  Json::Value Connect(const std::string& reference, const std::string& target, const std::string& uri = "ws")
  {
    Json::Value data(Json::objectValue);
    data["uri"] = uri;
    data["target"] = target;
    data["ref"] = reference;
    return Call("connect", data);
  }
  Json::Value Ws(const std::string& reference, const std::string& message)
  {
    Json::Value data(Json::objectValue);
    data["client"] = reference;
    data["msg"] = message;
    return Call("ws", data);
  }
  // The reply to "connect" goes out when the attempt starts; until the subnode has
  // answered, "ws" is refused as the library's "invalid state". The hub tries again.
  Json::Value WsWhenOpen(const std::string& reference, const std::string& message)
  {
    Json::Value answer;
    Eventually([&] {
      answer = Ws(reference, message);
      return answer.get("type", "").asString() != "error" ||
             answer["payload"]["message"].asString().find("invalid state") == std::string::npos;
    });
    return answer;
  }
  // The data of the next event of that name about the relayed client.
  std::optional<Json::Value> Event(const std::string& name, const std::string& reference)
  {
    auto event = hub.WaitForEvent(name, [&](const Json::Value& data) { return data["client"] == reference; });
    if (!event) return std::nullopt;
    return (*event)["payload"]["data"];
  }

  // ---- The HTTP relay ----
  static Json::Value Data(const std::string& target, const std::string& method, const std::string& uri)
  {
    Json::Value data(Json::objectValue);
    data["target"] = target;
    data["method"] = method;
    data["uri"] = uri;
    return data;
  }
  Json::Value Http(const Json::Value& data) { return Call("http", data); }

  // ---- Answers ----
  static bool IsResponse(const Json::Value& answer, const Json::Value& payload)
  {
    return answer.get("type", "").asString() == "response" && answer["payload"] == payload;
  }
  static std::string ErrorText(const Json::Value& answer)
  {
    if (answer.get("type", "").asString() != "error") return "not an error: " + JsonText(answer);
    return answer["payload"]["message"].asString();
  }
};
}  // namespace nodetest
