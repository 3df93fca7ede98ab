// What the node's refusals of the hub's requests cost it: the error it sends back echoes a
// bounded part of the refused request, its replies count against what may wait for the hub, and
// their log lines fall within a volume per reference and per minute.

#include "RelayFixture.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <thread>

namespace
{
// The bounded echo of a refused request and of its error's message ("about a kilobyte").
constexpr std::size_t EchoBytesMax = 1024;
constexpr std::size_t ErrorMessageBytesMax = 512;
// What a bounded error writes beside them: its code, type and the message's frame.
constexpr std::size_t ErrorOverheadBytes = 256;
const std::string ErrorLine = "Error 505(request-execute): ";

using RelayRefusals = nodetest::RelayFixture;

std::size_t TextBytes(const Json::Value& value) { return nodetest::JsonText(value).size(); }

// A subnode that takes one WebSocket connection, then pings it with 125-byte payloads as fast as
// the node reads, and never reads what the node sends (its receive buffer kept small).
class PingingSubnode
{
 public:
  PingingSubnode()
  {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int small = 4096;
    ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(listener, 4) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("pinging subnode: no port");
    port = ntohs(address.sin_port);
    thread = std::thread([this] { Serve(); });
  }
  ~PingingSubnode()
  {
    stopping = true;
    ::shutdown(listener, SHUT_RDWR);
    if (connection >= 0) ::shutdown(connection, SHUT_RDWR);
    thread.join();
    ::close(listener);
    if (connection >= 0) ::close(connection);
  }
  uint16_t port = 0;
  std::atomic<std::size_t> pings{0};

 private:
  void Serve()
  {
    const int accepted = ::accept(listener, nullptr, nullptr);
    if (accepted < 0) return;
    connection = accepted;
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t got = ::recv(connection, buffer, sizeof(buffer), 0);
      if (got <= 0) return;
      head.append(buffer, std::size_t(got));
    }
    const std::string keyName = "Sec-WebSocket-Key: ";
    const std::size_t at = head.find(keyName);
    if (at == std::string::npos) return;
    const std::string key = head.substr(at + keyName.size(), head.find("\r\n", at) - at - keyName.size()) +
                            "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
    unsigned char accept[64] = {};
    EVP_EncodeBlock(accept, digest, SHA_DIGEST_LENGTH);
    const std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      std::string(reinterpret_cast<const char*>(accept)) + "\r\n\r\n";
    if (!SendAll(answer)) return;
    std::string pings100;
    for (int i = 0; i < 100; ++i) pings100 += std::string{char(0x89), char(125)} + std::string(125, 'p');
    while (!stopping && SendAll(pings100)) pings += 100;
  }
  bool SendAll(const std::string& bytes)
  {
    for (std::size_t sent = 0; sent < bytes.size();) {
      const ssize_t wrote = ::send(connection, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (wrote <= 0) return false;
      sent += std::size_t(wrote);
    }
    return true;
  }

  int listener = -1;
  int connection = -1;
  std::atomic<bool> stopping{false};
  std::thread thread;  // last
};

// "http" requests of a megabyte to a subnode nobody knows, while the hub reads nothing: each
// refusal echoed the whole request, and the node held every echo for the hub (its memory grew by
// hundreds of megabytes until the link dropped). The echo is about a kilobyte, and the node's
// replies count against "max-hub-unsent-bytes": what waits for the hub stays within it.
TEST_F(RelayRefusals, RefusedRequestsAreEchoedInPartAndTheirRepliesAreBounded)
{
  const std::size_t boundBytes = hub.BytesLeavingWhileNotReadingMax() + (1 << 20);
  constexpr int Requests = 40;
  Json::Value bounds(Json::objectValue);
  bounds["max-hub-unsent-bytes"] = Json::UInt64(boundBytes);
  node.reset();
  ASSERT_NO_FATAL_FAILURE(StartNode(bounds));

  hub.StopReading();
  Json::Value data = Data("nobody", "POST", "/echo");
  data["body"] = std::string(1 << 20, 'b');
  std::vector<uint64_t> requests;
  for (int i = 0; i < Requests; ++i) {
    data["target"] = "nobody-" + std::to_string(i);
    requests.push_back(hub.SendRequest("http", data));
  }
  // Each refusal is logged in full: each names a subnode of its own.
  ASSERT_TRUE(
    nodetest::Eventually([&] { return log.MessagesStartingWith(ErrorLine).size() >= std::size_t(Requests); }));
  EXPECT_LE(node->HubUnsentBytes(), boundBytes);
  hub.ResumeReading();

  for (const uint64_t request : requests) {
    const auto answer = hub.WaitForAnswer(request);
    ASSERT_TRUE(answer);
    const Json::Value& error = (*answer)["payload"];
    EXPECT_EQ(error["message"].asString().rfind("http: Could not find a sub node by name nobody-", 0), 0u);
    EXPECT_LE(TextBytes(error["context"]), EchoBytesMax + 16);
    EXPECT_LE(TextBytes(error), EchoBytesMax + ErrorMessageBytesMax + ErrorOverheadBytes);
  }
  // A small context is echoed as it was.
  const Json::Value small = Http(Data("nobody", "GET", "/"));
  EXPECT_TRUE(small["payload"]["context"].isObject()) << nodetest::JsonText(small);
}

// "ws" to references nobody holds, 8,000 characters each: one Warning of 4 KB each, 97 a second.
// The error's message and its line are cut to half a kilobyte; the lines of one reference come
// in full a few times a minute and are counted after that, and those of many references stay
// within a total a minute.
TEST_F(RelayRefusals, RefusalLinesStayWithinAVolumePerReferenceAndPerMinute)
{
  constexpr std::size_t InFullPerReference = 5;
  constexpr std::size_t LinesPerMinuteMax = 120;
  constexpr int Repeated = 200;
  constexpr int Distinct = 400;
  const std::string reference(8000, 'r');
  std::vector<uint64_t> requests;
  Json::Value data(Json::objectValue);
  data["msg"] = "x";
  data["client"] = reference;
  for (int i = 0; i < Repeated; ++i) requests.push_back(hub.SendRequest("ws", data));
  for (int i = 0; i < Distinct; ++i) {
    data["client"] = std::to_string(i) + reference;
    requests.push_back(hub.SendRequest("ws", data));
  }
  for (const uint64_t request : requests) {
    const auto answer = hub.WaitForAnswer(request);
    ASSERT_TRUE(answer);
    EXPECT_LE((*answer)["payload"]["message"].asString().size(), ErrorMessageBytesMax + 3);
  }
  const std::vector<std::string> lines = log.MessagesStartingWith(ErrorLine);
  std::size_t repeatedLines = 0;
  for (const std::string& line : lines) {
    EXPECT_LE(line.size(), ErrorLine.size() + ErrorMessageBytesMax + 3);
    if (line.rfind(ErrorLine + "ws: No such client 'rrrr", 0) == 0) ++repeatedLines;
  }
  EXPECT_LE(repeatedLines, InFullPerReference);
  EXPECT_LE(lines.size(), LinesPerMinuteMax);
  EXPECT_GE(lines.size(), InFullPerReference);
}

// A subnode that pings its relayed client and never reads: the library answered each ping with a
// pong of its own, queued for the subnode and counted nowhere, so the node held them without
// end. The node's pongs count as its other messages to the subnode: past its bound the relayed
// client is closed with 1008, and the hub hears so.
TEST_F(RelayRefusals, PongsToASubnodeThatDoesNotReadCountAgainstItsBound)
{
  constexpr std::size_t SubnodeBoundBytes = 256 << 10;
  PingingSubnode pinger;
  WriteSubnode("pinger", nodetest::SubnodeJson("pinger", "games", pinger.port));
  Json::Value bounds(Json::objectValue);
  bounds["max-subnode-unsent-bytes"] = Json::UInt64(SubnodeBoundBytes);
  node.reset();
  ASSERT_NO_FATAL_FAILURE(StartNode(bounds));
  ASSERT_TRUE(IsResponse(Connect("p1", "pinger"), "p1"));
  std::size_t heldMost = 0;
  const auto closed = hub.WaitForEvent("ws-closed", [&](const Json::Value& event) {
    heldMost = std::max(heldMost, node->SubnodeUnsentBytes());
    return event["client"] == "p1";
  });
  ASSERT_TRUE(closed) << pinger.pings << " pings, " << node->SubnodeUnsentBytes() << " bytes held for the subnodes";
  EXPECT_EQ((*closed)["payload"]["data"]["close-type"], 1008) << nodetest::JsonText(*closed);
  EXPECT_EQ((*closed)["payload"]["data"]["reason"], "Too much data waiting for the subnode");
  EXPECT_LE(heldMost, SubnodeBoundBytes);
}
}  // namespace
