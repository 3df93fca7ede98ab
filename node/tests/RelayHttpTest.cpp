// The HTTP relay: "http" from the hub performed on a real subnode server.

#include "AllocationWatch.h"
#include "RelayFixture.h"

#include <cpprest/http_headers.h>
#include <gtest/gtest.h>

#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

using nodetest::SubnodeJson;

namespace
{
// Reads a request up to the end of its header block (or the client's end).
void ReadRequestHead(int client)
{
  std::string request;
  char buffer[1024];
  while (request.find("\r\n\r\n") == std::string::npos) {
    const ssize_t got = ::recv(client, buffer, sizeof(buffer), 0);
    if (got <= 0) break;
    request.append(buffer, std::size_t(got));
  }
}

// A subnode that reads one request and answers it only when released: a plain socket, so
// nothing but the test decides when the answer comes.
class HoldingServer
{
 public:
  HoldingServer() : thread([this] { Serve(); }) {}
  ~HoldingServer()
  {
    Release();
    listener.Stop();
    thread.join();
  }
  uint16_t Port() const { return listener.Port(); }
  bool WaitForRequest()
  {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, nodetest::WaitDeadline, [this] { return received; });
  }
  void Release()
  {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    changed.notify_all();
  }

 private:
  void Serve()
  {
    const int client = listener.Accept();
    if (client < 0) return;
    ReadRequestHead(client);
    {
      std::unique_lock<std::mutex> lock(mutex);
      received = true;
      changed.notify_all();
      changed.wait(lock, [this] { return released; });
    }
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\nConnection: close\r\n\r\nreleased";
    ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(client);
  }

  nodetest::LoopbackListener listener;
  std::mutex mutex;  // guards received and released
  std::condition_variable changed;
  bool received = false;
  bool released = false;
  std::thread thread;  // last
};

// A subnode that answers one request with a body that has no length and never ends: it sends
// until the node closes the connection (or, should the node never do so, SentMax bytes).
class EndlessServer
{
 public:
  static constexpr std::size_t SentMax = std::size_t(1) << 30;

  EndlessServer() : thread([this] { Serve(); }) {}
  ~EndlessServer()
  {
    listener.Stop();
    thread.join();
  }
  uint16_t Port() const { return listener.Port(); }
  // The bytes of body sent once the connection has ended; nothing before the deadline.
  std::optional<std::size_t> SentWhenEnded()
  {
    std::unique_lock<std::mutex> lock(mutex);
    if (!changed.wait_for(lock, nodetest::WaitDeadline, [this] { return ended; })) return std::nullopt;
    return sent;
  }

 private:
  void Serve()
  {
    const int client = listener.Accept();
    if (client < 0) return;
    ReadRequestHead(client);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n";
    ::send(client, head.data(), head.size(), MSG_NOSIGNAL);
    const std::string chunk(64 * 1024, 'x');
    std::size_t total = 0;
    while (total < SentMax) {
      const ssize_t put = ::send(client, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (put <= 0) break;
      total += std::size_t(put);
    }
    ::close(client);
    std::lock_guard<std::mutex> lock(mutex);
    sent = total;
    ended = true;
    changed.notify_all();
  }

  nodetest::LoopbackListener listener;
  std::mutex mutex;  // guards sent and ended
  std::condition_variable changed;
  std::size_t sent = 0;
  bool ended = false;
  std::thread thread;  // last
};
// A subnode that answers one request with the body given, and its length.
class BodyServer
{
 public:
  explicit BodyServer(std::string body) : reply(Reply(body)), thread([this] { Serve(); }) {}
  ~BodyServer()
  {
    listener.Stop();
    thread.join();
  }
  uint16_t Port() const { return listener.Port(); }

 private:
  static std::string Reply(const std::string& body)
  {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }
  void Serve()
  {
    const int client = listener.Accept();
    if (client < 0) return;
    ReadRequestHead(client);
    for (std::size_t sent = 0; sent < reply.size();) {
      const ssize_t put = ::send(client, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
      if (put <= 0) break;
      sent += std::size_t(put);
    }
    ::close(client);
  }

  nodetest::LoopbackListener listener;
  const std::string reply;
  std::thread thread;  // last
};
}  // namespace

TEST(ConstructHTTP, ResponseObject)
{
  web::http::http_headers none;
  EXPECT_EQ(NodeJsonLine(serverhub::ConstructHTTP(204, "No Content", "", none)),
            "{\"body\":\"\",\"statusCode\":204,\"statusMsg\":\"No Content\"}\n");
  EXPECT_EQ(NodeJsonLine(serverhub::ConstructHTTP(500, "boom", "", GetErrorHeaders())),
            "{\"body\":\"\",\"headers\":{\"Server\":\"ekvarnode 1.4.3\"},\"statusCode\":500,\"statusMsg\":\"boom\"}\n");
}

namespace
{
struct HttpRelayFixture : nodetest::RelayFixture
{
};
}  // namespace

TEST_F(HttpRelayFixture, RequestAndResponse)
{
  Json::Value data = Data("echo", "POST", "/api/items?x=1");
  data["body"] = "payload";
  data["headers"]["X-Trace"] = "t-1";
  data["headers"]["Content-Type"] = "application/json";
  data["headers"]["Host"] = "evil.example";
  data["headers"]["Content-Length"] = "999";
  data["headers"]["host"] = "lower-case host";
  data["headers"]["content-length"] = "12";
  const Json::Value answer = Http(data);
  ASSERT_EQ(answer["type"], "response") << nodetest::JsonText(answer);
  const Json::Value& response = answer["payload"];
  EXPECT_EQ(response["statusCode"], 200);
  EXPECT_EQ(response["statusMsg"], "OK");
  EXPECT_EQ(response["body"], "got POST payload");
  EXPECT_EQ(response["headers"]["X-Sub"], "1");

  ASSERT_TRUE(plain.WaitForHttpRequests(1));
  const nodetest::SubnodeHttpRequest request = plain.HttpRequests().front();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.resource, "/api/items?x=1");
  EXPECT_EQ(request.body, "payload");
  EXPECT_EQ(request.headers.at("Content-Type"), "application/json");
  EXPECT_EQ(request.headers.at("Content-Length"), "7");
  EXPECT_EQ(request.headers.at("X-Trace"), "t-1");
  // The node's own Host and Content-Length, however the hub wrote those names.
  EXPECT_EQ(request.headers.at("Host"), "127.0.0.1:" + std::to_string(plain.Port()));
}

TEST_F(HttpRelayFixture, DefaultsWithoutHeaders)
{
  const Json::Value answer = Http(Data("echo", "GET", "/plain"));
  ASSERT_EQ(answer["type"], "response");
  EXPECT_EQ(answer["payload"]["body"], "got GET ");
  ASSERT_TRUE(plain.WaitForHttpRequests(1));
  const nodetest::SubnodeHttpRequest request = plain.HttpRequests().front();
  EXPECT_EQ(request.headers.at("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(request.headers.at("Content-Length"), "0");
  EXPECT_EQ(request.headers.at("Host"), "127.0.0.1:" + std::to_string(plain.Port()));

  Json::Value nullHeaders = Data("echo", "GET", "/plain");
  nullHeaders["headers"] = Json::Value();
  EXPECT_EQ(Http(nullHeaders)["payload"]["statusCode"], 200);
}

TEST_F(HttpRelayFixture, SubnodeStatusesAndFailures)
{
  const Json::Value missing = Http(Data("echo", "GET", "/missing"))["payload"];
  EXPECT_EQ(missing["statusCode"], 404);
  EXPECT_EQ(missing["statusMsg"], "Not Found");
  EXPECT_EQ(missing["body"], "missing");

  const Json::Value refused = Http(Data("refused", "GET", "/"))["payload"];
  EXPECT_EQ(refused["statusCode"], 500);
  EXPECT_FALSE(refused["statusMsg"].asString().empty());
  EXPECT_EQ(refused["body"], "");
  EXPECT_EQ(NodeJsonLine(refused["headers"]), "{\"Server\":\"ekvarnode 1.4.3\"}\n");

  struct Case
  {
    const char* name;
    Json::Value data;
    // The node's own refusal (nothing was sent), when the case has one.
    const char* refusal = "";
  };
  Json::Value badHeader = Data("echo", "GET", "/");
  badHeader["headers"]["X-Split"] = "a\r\nX-Injected: 1";
  Json::Value badHeaderName = Data("echo", "GET", "/");
  badHeaderName["headers"]["X-Name: 1\r\nX-Injected"] = "1";
  const Case bad[] = {
    {"method with a request line in it", Data("echo", "GET / HTTP/1.1\r\nX-Injected: 1\r\n\r\nGET", "/"),
     "Invalid HTTP method: "},
    {"empty method", Data("echo", "", "/"), "Invalid HTTP method: ''"},
    {"header name that is not a token", badHeaderName, "Invalid HTTP header name: "},
    {"absolute URI", Data("echo", "GET", "http://elsewhere.example/x")},
    {"authority in the URI", Data("echo", "GET", "//elsewhere.example/x")},
    {"blank in the URI", Data("echo", "GET", "/a b")},
    {"line break in a header", badHeader},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.name);
    const Json::Value answer = Http(c.data);
    ASSERT_EQ(answer["type"], "response") << nodetest::JsonText(answer);
    EXPECT_EQ(answer["payload"]["statusCode"], 500);
    EXPECT_EQ(answer["payload"]["headers"]["Server"], "ekvarnode 1.4.3");
    const std::string message = answer["payload"]["statusMsg"].asString();
    EXPECT_EQ(message.rfind(c.refusal, 0), 0u) << message;
  }
  EXPECT_EQ(plain.HttpRequests().size(), 1u);  // only "/missing" reached it

  // An unknown subnode is a protocol error, not a response object.
  const Json::Value unknown = Http(Data("nobody", "GET", "/"));
  EXPECT_EQ(unknown["type"], "error");
  EXPECT_EQ(unknown["payload"]["message"], "http: Could not find a sub node by name nobody");
}

TEST_F(HttpRelayFixture, SecureSubnodesAreVerifiedOnlyWhenTheirFileSaysSo)
{
  for (const TlsCase& c : TlsCases) {
    SCOPED_TRACE(c.target);
    const Json::Value answer = Http(Data(c.target, "PUT", "/tls"));
    ASSERT_EQ(answer["type"], "response") << nodetest::JsonText(answer);
    const Json::Value& response = answer["payload"];
    if (c.reached) {
      EXPECT_EQ(response["statusCode"], 200) << nodetest::JsonText(answer);
      EXPECT_EQ(response["body"], "got PUT ");
    } else {
      EXPECT_EQ(response["statusCode"], 500);
      EXPECT_EQ(response["headers"]["Server"], "ekvarnode 1.4.3");
      EXPECT_FALSE(response["statusMsg"].asString().empty());
    }
  }
  EXPECT_EQ(secure.HttpRequests().size(), 2u);
  EXPECT_EQ(strangerServer.HttpRequests().size(), 2u);
}

TEST_F(HttpRelayFixture, RequestsPendingAtLinkLossAreDroppedOnce)
{
  HoldingServer holding;
  node.reset();
  WriteSubnode("holding", SubnodeJson("holding", "games", holding.Port()));
  StartNode();

  hub.SendRequest("http", Data("holding", "GET", "/hold"));
  ASSERT_TRUE(holding.WaitForRequest());
  EXPECT_EQ(node->PendingRequestCount(), 1u);

  node->CleanupClient();
  EXPECT_EQ(node->PendingRequestCount(), 0u);
  EXPECT_TRUE(log.Has(logs::EVerbosity::Warning, "Cannot send message to disconnected client"));

  // The late answer finds the request gone and sends nothing on the next link.
  node->ConnectToServerHub();
  ASSERT_TRUE(hub.WaitForLinks(3));
  const std::size_t framesBefore = hub.Frames().size();
  holding.Release();
  node->Shutdown();  // lets the workers finish, which includes the late answer
  for (std::size_t i = framesBefore; i < hub.Frames().size(); ++i)
    EXPECT_NE(hub.Frames()[i].message["type"], "response");
}

TEST_F(HttpRelayFixture, HopByHopHeadersOfTheHubAreDropped)
{
  Json::Value data = Data("echo", "POST", "/hop");
  data["body"] = "payload";
  Json::Value& headers = data["headers"];
  headers["Connection"] = "Upgrade, X-Hop";
  headers["X-Hop"] = "named by Connection";
  headers["Upgrade"] = "websocket";
  headers["Transfer-Encoding"] = "chunked";
  headers["expect"] = "100-continue";
  headers["Keep-Alive"] = "timeout=600";
  headers["Proxy-Connection"] = "keep-alive";
  headers["TE"] = "trailers";
  headers["Trailer"] = "X-Checksum";
  headers["Proxy-Authorization"] = "Basic aHViOmh1Yg==";
  headers["X-Kept"] = "end to end";
  const Json::Value answer = Http(data);
  ASSERT_EQ(answer["type"], "response") << nodetest::JsonText(answer);
  EXPECT_EQ(answer["payload"]["statusCode"], 200) << nodetest::JsonText(answer);
  EXPECT_EQ(answer["payload"]["body"], "got POST payload");

  ASSERT_TRUE(plain.WaitForHttpRequests(1));
  const nodetest::SubnodeHttpRequest request = plain.HttpRequests().front();
  const auto sent = [&](const std::string& wanted) -> std::optional<std::string> {
    for (const auto& [name, value] : request.headers)
      if (strcasecmp(name.c_str(), wanted.c_str()) == 0) return value;
    return std::nullopt;
  };
  for (const char* name : {"X-Hop", "Upgrade", "Transfer-Encoding", "Expect", "Keep-Alive", "Proxy-Connection", "TE",
                           "Trailer", "Proxy-Authorization"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(sent(name)) << *sent(name);
  }
  // The relay's own client may say how it keeps its connection; the hub's words never reach
  // the subnode.
  EXPECT_NE(sent("Connection").value_or(""), "Upgrade, X-Hop");
  EXPECT_EQ(sent("X-Kept"), "end to end");
  EXPECT_EQ(sent("Content-Length"), "7");
  EXPECT_EQ(request.body, "payload");
}

TEST_F(HttpRelayFixture, RequestsBeyondTheLimitAreAnsweredAtOnce)
{
  HoldingServer holding;
  node.reset();
  WriteSubnode("holding", SubnodeJson("holding", "games", holding.Port()));
  Json::Value bounds(Json::objectValue);
  bounds["max-relayed-requests"] = 1;
  StartNode(bounds);

  const uint64_t held = hub.SendRequest("http", Data("holding", "GET", "/hold"));
  ASSERT_TRUE(holding.WaitForRequest());
  for (int i = 0; i < 3; ++i) {
    const Json::Value refused = Http(Data("echo", "GET", "/more"));
    ASSERT_EQ(refused["type"], "response") << nodetest::JsonText(refused);
    EXPECT_EQ(refused["payload"]["statusCode"], 500);
    EXPECT_EQ(refused["payload"]["statusMsg"], "Too many relayed HTTP requests (limit 1)");
    EXPECT_EQ(refused["payload"]["headers"]["Server"], "ekvarnode 1.4.3");
  }
  EXPECT_TRUE(plain.HttpRequests().empty());
  EXPECT_EQ(node->PendingRequestCount(), 1u);
  EXPECT_EQ(
    log.MessagesStartingWith("Refused a relayed HTTP request: 1 at once is the limit (max-relayed-requests)").size(),
    1u);

  // The held request is answered as usual, and makes room for the next.
  holding.Release();
  const auto answer = hub.WaitForAnswer(held);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["payload"]["body"], "released");
  EXPECT_EQ(Http(Data("echo", "GET", "/more"))["payload"]["statusCode"], 200);
}

TEST_F(HttpRelayFixture, AnswersLongerThanTheBoundAreRefused)
{
  EndlessServer endless;
  node.reset();
  WriteSubnode("endless", SubnodeJson("endless", "games", endless.Port()));
  Json::Value bounds(Json::objectValue);
  bounds["max-relayed-answer-bytes"] = 1024;
  StartNode(bounds);
  const std::string refusal = "The subnode's answer is longer than 1024 bytes (max-relayed-answer-bytes)";

  // The echo subnode answers "got POST " and the body: exactly the bound, then one byte over
  // (its answers carry their length).
  Json::Value data = Data("echo", "POST", "/echo");
  data["body"] = std::string(1024 - 9, 'a');
  const Json::Value atBound = Http(data);
  ASSERT_EQ(atBound["type"], "response") << nodetest::JsonText(atBound);
  EXPECT_EQ(atBound["payload"]["statusCode"], 200);
  EXPECT_EQ(atBound["payload"]["body"].asString().size(), 1024u);
  data["body"] = std::string(1024 - 8, 'a');
  const Json::Value over = Http(data);
  EXPECT_EQ(over["payload"]["statusCode"], 500);
  EXPECT_EQ(over["payload"]["statusMsg"], refusal);
  EXPECT_EQ(over["payload"]["body"], "");

  // An answer without a length that never ends: cut off, its connection closed.
  const Json::Value endlessAnswer = Http(Data("endless", "GET", "/"));
  EXPECT_EQ(endlessAnswer["payload"]["statusCode"], 500);
  EXPECT_EQ(endlessAnswer["payload"]["statusMsg"], refusal);
  const std::optional<std::size_t> sent = endless.SentWhenEnded();
  ASSERT_TRUE(sent);
  EXPECT_LT(*sent, EndlessServer::SentMax);

  EXPECT_EQ(node->PendingRequestCount(), 0u);
  EXPECT_EQ(Http(Data("echo", "GET", "/more"))["payload"]["statusCode"], 200);
}

// A subnode's answer that would take what waits for the hub past "max-hub-unsent-bytes" (1 MiB
// here) is answered 503 on its size, before the node has made its message: the body of 1 MiB of
// control bytes, escaped for the link, would take 6 MiB, and the message would be made and copied
// several times over (its text, the text's buffer, the masked frame). While the request is relayed
// no block the process asks for comes near that size.
TEST_F(HttpRelayFixture, AnAnswerTooLargeForTheHubIsRefusedBeforeItIsMade)
{
  if (!nodetest::AllocationWatch::Available()) GTEST_SKIP() << "the build has no allocation hooks";
  constexpr std::size_t BodyBytes = 1 << 20;
  BodyServer server(std::string(BodyBytes, '\x01'));
  node.reset();
  WriteSubnode("body", SubnodeJson("body", "games", server.Port()));
  Json::Value bounds(Json::objectValue);
  bounds["max-hub-unsent-bytes"] = 1 << 20;
  StartNode(bounds);

  std::optional<Json::Value> answer;
  std::size_t largestBlock = 0;
  {
    const nodetest::AllocationWatch watch;
    answer = hub.WaitForAnswer(hub.SendRequest("http", Data("body", "GET", "/large")));
    largestBlock = watch.LargestBlockBytes();
  }
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["payload"]["statusCode"], 503) << nodetest::JsonText(*answer);
  EXPECT_EQ((*answer)["payload"]["statusMsg"], "Too much data waiting for the hub");
  EXPECT_EQ(log.MessagesStartingWith("Answered a relayed HTTP request 503: ").size(), 1u);
  // The body itself, read as it came, takes up to twice its size.
  EXPECT_LT(largestBlock, 3 * BodyBytes);
}
