#include "foundation/RESTServer.h"

#include "FreePort.h"
#include "HttpProbe.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace
{
using web::http::http_request;
using web::http::methods;
using web::http::status_codes;

struct Reply
{
  int status = 0;
  std::string body;
  std::string contentType;
};

Reply Send(uint16_t port, const std::string& path, const std::string& method, const std::string& body = std::string())
{
  const nettest::HttpReply raw = nettest::HttpRequest(port, method, path, body);
  Reply reply{raw.status, raw.body, std::string()};
  auto type = raw.headers.find("content-type");
  if (type != raw.headers.end()) reply.contentType = type->second;
  return reply;
}

RESTServer::Handler Answer(const std::string& text)
{
  return [text](http_request request) {
    const std::string body = request.extract_string().get();
    RESTServer::RespondToRequest(request, status_codes::OK, text + body);
  };
}

TEST(RESTServer, DispatchesByMethod)
{
  const uint16_t port = nettest::FreeLoopbackPort();
  RESTServer server;
  server.ConfigureServer("http://127.0.0.1", port);
  server.AddHandler(web::uri("/thing"), methods::GET, Answer("get"));
  server.AddHandler(web::uri("/thing"), methods::POST, Answer("post:"));
  server.AddHandler(web::uri("/any"), Answer("any:"));
  EXPECT_EQ(server.EndpointCount(), 2u);  // one listener per path
  server.Start();
  ASSERT_EQ(server.OpenedEndpointCount(), 2u);

  const Reply get = Send(port, "/thing", methods::GET);
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "get");
  EXPECT_EQ(get.contentType, "text/plain; charset=utf-8");
  EXPECT_EQ(Send(port, "/thing", methods::POST, "body").body, "post:body");
  const Reply put = Send(port, "/thing", methods::PUT, "x");
  EXPECT_EQ(put.status, 501);
  EXPECT_EQ(put.body, "");
  EXPECT_EQ(Send(port, "/thing", methods::PATCH, "x").status, 501);
  for (const auto& method : {methods::GET, methods::PUT, methods::DEL})
    EXPECT_EQ(Send(port, "/any", method, "z").body, "any:z") << method;
  server.Stop();
}

TEST(RESTServer, ConflictTexts)
{
  RESTServer server;
  server.ConfigureServer("http://127.0.0.1", 1063);
  server.AddHandler(web::uri("/GetInfo"), methods::GET, Answer("x"));
  server.AddHandler(web::uri("/All"), Answer("x"));
  struct Case
  {
    const char* path;
    std::string method;
    const char* text;
  };
  const Case cases[] = {
    {"/GetInfo", "",
     "Cannot add a listener for 'all' on /GetInfo because there is already a "
     "listener on this endpoint"},
    {"/GetInfo", "GET",
     "Cannot add a listener for 'GET' on /GetInfo because there is already "
     "a listener for GET"},
    {"/All", "GET",
     "Cannot add a listener for 'GET' on /All because there is already a "
     "listener for all"},
    {"/All", "",
     "Cannot add a listener for 'all' on /All because there is already a listener "
     "for all"},
  };
  for (const Case& c : cases) {
    try {
      server.AddHandler(web::uri(c.path), c.method, Answer("y"));
      ADD_FAILURE() << "no conflict for " << c.path << " " << c.method;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
  // A different method on a method-wise path is fine.
  EXPECT_NO_THROW(server.AddHandler(web::uri("/GetInfo"), methods::POST, Answer("y")));
  EXPECT_EQ(server.EndpointCount(), 2u);
}

TEST(RESTServer, RefusedRegistrationChangesNothing)
{
  const uint16_t port = nettest::FreeLoopbackPort();
  RESTServer server;
  server.ConfigureServer("http://127.0.0.1", port);
  server.AddHandler(web::uri("/p"), methods::GET, Answer("first"));
  EXPECT_THROW(server.AddHandler(web::uri("/p"), methods::GET, Answer("second")), std::runtime_error);
  EXPECT_THROW(server.AddHandler(web::uri("/p"), Answer("all")), std::runtime_error);
  server.Start();
  EXPECT_EQ(Send(port, "/p", methods::GET).body, "first");
  EXPECT_EQ(Send(port, "/p", methods::POST).status, 501);
}

TEST(RESTServer, UnusableUriIsRefusedWithoutAGroup)
{
  RESTServer server;  // not configured: the base URI "/" has no host to listen on
  EXPECT_THROW(server.AddHandler(web::uri("/x"), Answer("x")), std::exception);
  EXPECT_EQ(server.EndpointCount(), 0u);
  EXPECT_THROW(server.ConfigureServer("http://bad host", 80), web::uri_exception);
  EXPECT_EQ(server.BaseURI().to_string(), "/");
}

TEST(RESTServer, BusyPortIsLoggedAndOtherListenersOpen)
{
  // Hold one port with a listening socket of our own.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(addr);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &length), 0);
  const uint16_t busy = ntohs(addr.sin_port);
  const uint16_t free = nettest::FreeLoopbackPort();

  nettest::LogCapture log(LogComponent);
  RESTServer server;
  server.ConfigureServer("http://127.0.0.1", busy);
  server.AddHandler(web::uri("/a"), Answer("a"));
  server.ConfigureServer("http://127.0.0.1", free);
  server.AddHandler(web::uri("/b"), Answer("b"));
  server.Start();
  EXPECT_EQ(server.OpenedEndpointCount(), 1u);
  const std::string busyUri = "http://127.0.0.1:" + std::to_string(busy) + "/a";
  const auto failures = log.MessagesStartingWith("Failed to open listener at " + busyUri + ": ");
  EXPECT_EQ(failures.size(), 1u);
  EXPECT_TRUE(
    log.Has(logs::EVerbosity::Info, "Listening for requests on http://127.0.0.1:" + std::to_string(free) + "/b"));
  EXPECT_EQ(Send(free, "/b", methods::GET).body, "b");
  server.Stop();
  ::close(holder);
}

TEST(RESTServer, StopForgetsHandlers)
{
  const uint16_t port = nettest::FreeLoopbackPort();
  RESTServer server;
  server.ConfigureServer("http://127.0.0.1", port);
  server.AddHandler(web::uri("/p"), Answer("p"));
  server.Start();
  EXPECT_EQ(Send(port, "/p", methods::GET).body, "p");
  server.Stop();
  EXPECT_EQ(server.EndpointCount(), 0u);
  server.Start();  // nothing to open
  EXPECT_EQ(server.OpenedEndpointCount(), 0u);
  EXPECT_EQ(Send(port, "/p", methods::GET).status, 0);  // nothing listens
  // Added again, the same path serves again.
  server.AddHandler(web::uri("/p"), Answer("again"));
  server.Start();
  EXPECT_EQ(Send(port, "/p", methods::GET).body, "again");
}

class DefaultServer : public RESTServer
{
 public:
  void OnRequest(http_request request) override { RespondToRequest(request, status_codes::Accepted, std::string()); }
};

TEST(RESTServer, DefaultListenerAndEmptyReply)
{
  const uint16_t port = nettest::FreeLoopbackPort();
  {
    RESTServer plain;
    plain.ConfigureServer("http://127.0.0.1", port);
    plain.AddDefaultListener();
    plain.Start();
    EXPECT_EQ(Send(port, "/", methods::GET).status, 501);
  }
  DefaultServer server;
  server.ConfigureServer("http://127.0.0.1", port);
  server.AddDefaultListener();
  server.Start();
  const Reply reply = Send(port, "/", methods::POST, "ignored");
  EXPECT_EQ(reply.status, 202);
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(reply.contentType, "");  // the status alone
}
}  // namespace
