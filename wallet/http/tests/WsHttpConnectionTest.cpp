// The wallet's HTTP exchange over the WebSocket server's endpoint, on 127.0.0.1 with a plain
// socket client.
#include "wallet/http/WsHttpConnection.h"

#include "wallet/http/tests/HttpFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>

namespace
{
using tcp = boost::asio::ip::tcp;

// Generous: CI machines are busy.
constexpr auto ExchangeDeadline = std::chrono::seconds(60);

// Hands each HTTP exchange, deferred, to the test.
class HandingServer : public WSServer
{
 public:
  HandingServer()
  {
    endpoint.clear_access_channels(websocketpp::log::alevel::all);
    endpoint.clear_error_channels(websocketpp::log::elevel::all);
    endpoint.set_http_handler([this](websocketpp::connection_hdl handle) {
      const HttpConnectionPtr exchange = WsHttpConnection(*this, endpoint, handle);
      if (exchange && exchange->Defer()) handed.set_value(exchange);
    });
    Json::Value config;
    config["port-wss"] = 0;
    config["threads"] = 1;
    LoadSubconfiguration(config, "exchange-test.conf");
    if (InitServer() != 0) throw std::runtime_error("server does not initialise");
    endpoint.listen(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    websocketpp::lib::asio::error_code error;
    port = endpoint.get_local_endpoint(error).port();
    if (error) throw std::runtime_error("server does not listen");
    Start("exchange-test");
  }
  ~HandingServer() override { Stop(); }

  std::promise<HttpConnectionPtr> handed;
  uint16_t port = 0;
};

// A request worker answers, and the front then answers 500 for a handler that failed after it
// had answered: the first answer goes out as it was made, and nothing done to the exchange
// after its send reaches the connection, whose strand may be writing the answer meanwhile.
TEST(WsHttpExchange, WhatIsDoneAfterTheSendChangesNothing)
{
  HandingServer server;
  std::future<wallet_testing::HttpAnswer> answer = std::async(std::launch::async, [&] {
    return wallet_testing::SendHttp(server.port, "GET", "/read", {}, "",
                                    std::chrono::duration_cast<std::chrono::milliseconds>(ExchangeDeadline));
  });
  std::future<HttpConnectionPtr> handed = server.handed.get_future();
  ASSERT_EQ(handed.wait_for(ExchangeDeadline), std::future_status::ready);
  {
    // On this thread, as on a request worker: the send runs on the connection's strand.
    const HttpConnectionPtr exchange = handed.get();
    exchange->SetStatus(200, "First");
    exchange->AppendHeader("X-Answer", "first");
    exchange->SetBody("the first answer");
    exchange->Send();
    exchange->SetStatus(500, "Internal server error");
    exchange->ReplaceHeader("X-Answer", "second");
    exchange->SetBody("the second answer");
    exchange->Send();
  }
  const wallet_testing::HttpAnswer got = answer.get();
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.reason, "First");
  EXPECT_EQ(got.Header("X-Answer"), "first");
  EXPECT_EQ(got.body, "the first answer");
}
}  // namespace
