// The request workers: a request whose work waits for the database waits on a worker, so the
// server's threads go on answering; every request is answered exactly once; a client that
// hangs up while its transfer waits loses no money and breaks nothing.
#include "wallet/http/tests/HttpFixture.h"
#include "wallet/http/tests/HttpMoney.h"
#include "wallet/http/tests/SignedClient.h"

#include "ground/TestPoints.h"
#include "wallet/http/HttpSignature.h"
#include "wallet/records/CreditJson.h"
#include "wallet/records/tests/JsonText.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

using credit::CreditArray;
using wallet_testing::HttpAnswer;

namespace
{
// Generous: CI machines are busy; a pass never comes near it.
constexpr auto AnswerDeadline = std::chrono::seconds(60);

CreditArray Credits(long slot0) { return CreditArray(credit::CreditType(0), slot0); }

// Holds the first transfer that reaches its commit on the database thread until released
// (or the gate goes), so a test acts while that transfer waits for the database. The gate's
// release waits for its action still returning on the database thread.
class TransferGate
{
 public:
  TransferGate() = default;
  ~TransferGate() { Release(); }
  // True once a transfer waits at the gate.
  bool WaitReached() { return state->reachedFuture.wait_for(AnswerDeadline) == std::future_status::ready; }
  void Release()
  {
    std::call_once(state->releaseOnce, [this] { state->release.set_value(); });
  }

 private:
  struct FState
  {
    std::atomic<bool> held{false};
    std::promise<void> reached;
    std::future<void> reachedFuture = reached.get_future();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::once_flag releaseOnce;
  };
  std::shared_ptr<FState> state = std::make_shared<FState>();
  // Last: released first, once the hold is let go.
  const test_points::TAttachment hold{TNanoWallet::TransferPoints::PendingWritten, [state = state] {
                                        if (state->held.exchange(true)) return;
                                        state->reached.set_value();
                                        state->released.wait();
                                      }};
};

class NanoHttpWorkersTest : public wallet_testing::HttpTest
{
 protected:
  std::shared_ptr<NanoPlayer> player = wallet_testing::NewPlayer(*wallet, ENanoPlayerType::Persistent);
  std::shared_ptr<NanoPlayer> other = wallet_testing::NewPlayer(*wallet, ENanoPlayerType::Persistent);
  wallet_testing::MoneyWatch watch{*wallet, database};
  std::string session;
  std::string otherSession;

  // One server thread: a request that kept it waiting would stop every other answer.
  void SetUp() override
  {
    http = std::make_unique<wallet_testing::HttpHarness>(*wallet, /*threads=*/1);
    session = http->Login(player->username);
    otherSession = http->Login(other->username);
    ASSERT_EQ(http->Deposit(player->username, "[100, 0, 0, 0, 0, 0]").status, 200);
    ASSERT_EQ(http->Deposit(other->username, "[100, 0, 0, 0, 0, 0]").status, 200);
    ASSERT_EQ(http->Action(session, "GameStart").status, 200);
  }
  std::string BetBody() const { return R"({"type": "Bet", "amount": [30, 0, 0, 0, 0, 0], "gameround": 0})"; }
  HttpAnswer Send(const std::string& target, const std::string& body = std::string())
  {
    return wallet_testing::SignedClient(http->Port(), http->Http().Salt()).Send(target, body, "POST", AnswerDeadline);
  }
};

TEST_F(NanoHttpWorkersTest, TheServerThreadAnswersWhileATransferWaitsForTheDatabase)
{
  TransferGate gate;
  auto bet = std::async(std::launch::async, [&] { return Send("/action/" + session + "/Transaction", BetBody()); });
  ASSERT_TRUE(gate.WaitReached());

  // The only server thread is free: another player's requests, and the settings, are
  // answered.
  const HttpAnswer balance = Send("/action/" + otherSession + "/Balance");
  EXPECT_EQ(balance.status, 200) << balance.reason;
  EXPECT_EQ(balance.body, "[100,0,0,0,0,0]\n");
  EXPECT_EQ(Send("/action/" + otherSession + "/GameStart").status, 200);
  EXPECT_EQ(Send("/config").status, 200);

  gate.Release();
  const HttpAnswer booked = bet.get();
  ASSERT_EQ(booked.status, 200) << booked.reason;
  EXPECT_TRUE(booked.Signed());
  EXPECT_EQ(booked.Json()["balance"], wallet_testing::ParseJson("[70, 0, 0, 0, 0, 0]"));
  money_testing::Expected expected;
  expected.paidIn = Credits(200);
  expected.gameResult = Credits(-30);
  EXPECT_THAT(watch.Findings(expected), ::testing::IsEmpty());
}

// More requests than the workers and their queue take at once: the next is answered 503 at
// once. A request with a bad signature is answered 401 at once all the same: its signature is
// checked before it takes a place among those the workers owe work (never on a server thread),
// so it holds none. Those taken are all answered once the work goes on.
TEST_F(NanoHttpWorkersTest, ARequestOverTheQueueBoundIsAnswered503AtOnce)
{
  constexpr std::size_t Waiting = 2;
  TNanoHttp::FRequestLimits limits = http->Http().RequestLimits();
  limits.waitingMax = Waiting;
  http->Http().SetRequestLimits(limits);
  TransferGate gate;
  std::vector<std::future<HttpAnswer>> taken;
  taken.push_back(
    std::async(std::launch::async, [&] { return Send("/action/" + session + "/Transaction", BetBody()); }));
  ASSERT_TRUE(gate.WaitReached());
  // Each waits on a worker for the player the bet holds, then in the queue.
  for (std::size_t i = 1; i < TNanoHttp::RequestWorkerCount + Waiting; ++i)
    taken.push_back(std::async(std::launch::async, [&] { return Send("/action/" + session + "/Balance"); }));
  const auto until = std::chrono::steady_clock::now() + AnswerDeadline;
  while (http->Http().RequestsHandedOver() < TNanoHttp::RequestWorkerCount + Waiting &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
  ASSERT_EQ(http->Http().RequestsHandedOver(), TNanoHttp::RequestWorkerCount + Waiting);

  const HttpAnswer refused = Send("/action/" + otherSession + "/Balance");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.reason, TNanoHttp::QueueFullText);
  EXPECT_FALSE(refused.Signed());
  const auto sendUnsigned = [&] {
    return wallet_testing::SendHttp(http->Port(), "POST", "/config",
                                    {{"Expires", wallet_testing::ExpiresIn(60000)}, {"Authorization", "0"}}, "");
  };
  EXPECT_EQ(sendUnsigned().reason, "Bad signature!");
  EXPECT_EQ(http->Http().RequestsHandedOver(), TNanoHttp::RequestWorkerCount + Waiting);

  gate.Release();
  for (std::future<HttpAnswer>& answer : taken) EXPECT_EQ(answer.get().status, 200);
  EXPECT_EQ(Send("/action/" + otherSession + "/Balance").status, 200);
  EXPECT_EQ(sendUnsigned().reason, "Bad signature!");
}

TEST_F(NanoHttpWorkersTest, AClientThatHangsUpWhileItsBetWaitsLosesNoMoney)
{
  TransferGate gate;
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::address_v4::loopback(), http->Port()});
    const std::string body = BetBody();
    const std::string expires = wallet_testing::ExpiresIn(60000);
    const std::string request = "POST /action/" + session + "/Transaction HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                "Expires: " + expires + "\r\nAuthorization: " + http->Sign(expires, body) +
                                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    boost::asio::write(socket, boost::asio::buffer(request));
    ASSERT_TRUE(gate.WaitReached());
    // Gone while its transfer waits for the commit.
  }
  gate.Release();

  // The player's next request waits for the bet's request to let the player go: the bet is
  // booked once, answered or not, and the player plays on.
  const HttpAnswer balance = Send("/action/" + session + "/Balance");
  ASSERT_EQ(balance.status, 200) << balance.reason;
  EXPECT_EQ(balance.body, "[70,0,0,0,0,0]\n");
  const HttpAnswer end = Send("/action/" + session + "/GameEnd", R"({"void": false, "totalWin": [0, 0, 0, 0, 0, 0]})");
  EXPECT_EQ(end.status, 200) << end.reason;
  money_testing::Expected expected;
  expected.paidIn = Credits(200);
  expected.gameResult = Credits(-30);
  EXPECT_THAT(watch.Findings(expected), ::testing::IsEmpty());
}

TEST_F(NanoHttpWorkersTest, ClientsPlayingAtOnceAreEachAnsweredOnce)
{
  // More clients than server threads, each playing its own rounds on new connections; a
  // request answered twice, or not at all, breaks a client's exchange or its books.
  constexpr int Clients = 6;
  constexpr int Rounds = 4;
  std::vector<std::shared_ptr<NanoPlayer>> players;
  std::vector<std::string> sessions;
  for (int c = 0; c < Clients; ++c) {
    players.push_back(wallet_testing::NewPlayer(*wallet, ENanoPlayerType::Persistent));
    sessions.push_back(http->Login(players.back()->username));
    ASSERT_EQ(http->Deposit(players.back()->username, "[10, 0, 0, 0, 0, 0]").status, 200);
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < Clients; ++c)
    clients.emplace_back([&, c] {
      const std::string prefix = "/action/" + sessions[c] + "/";
      for (int r = 0; r < Rounds; ++r) {
        const HttpAnswer started = Send(prefix + "GameStart");
        const HttpAnswer bet =
          Send(prefix + "Transaction",
               R"({"type": "Bet", "amount": [1, 0, 0, 0, 0, 0], "gameround": )" + started.body + "}");
        const HttpAnswer ended = Send(prefix + "GameEnd", R"({"void": false, "totalWin": [0, 0, 0, 0, 0, 0]})");
        if (started.status != 200 || bet.status != 200 || ended.status != 200 || !bet.Signed() ||
            bet.Json()["balance"][0].asInt() != 10 - r - 1)
          ++failures;
      }
    });
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(failures, 0);
  money_testing::Expected expected;
  expected.paidIn = Credits(200 + Clients * 10);
  expected.gameResult = Credits(-Clients * Rounds);
  EXPECT_THAT(watch.Findings(expected), ::testing::IsEmpty());
}

// The large reads ("transactions", "list") are made once for all the requests that wait for
// them, and a request waits for a making that starts after it came: clients that each book a
// deposit and then read at once see their own deposit, and each is answered once, signed.
TEST_F(NanoHttpWorkersTest, ReadsMadeForManyShowWhatCameBeforeEach)
{
  constexpr int Clients = 16;
  constexpr int Rounds = 3;
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < Clients; ++c)
    clients.emplace_back([&] {
      for (int r = 0; r < Rounds; ++r) {
        const HttpAnswer paid =
          Send("/deposit", R"({"username": ")" + player->username +
                             R"(", "source": "CASHIER", "time": 1, "credits": [1, 0, 0, 0, 0, 0]})");
        const HttpAnswer all = Send("/transactions");
        const HttpAnswer list = Send("/list?extended=1");
        if (paid.status != 200 || all.status != 200 || !all.Signed() || list.status != 200 || !list.Signed() ||
            !all.Json().isMember(paid.Json()["transaction"]["trid"].asString()) || list.Json().size() != 2)
          ++failures;
      }
    });
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(failures, 0);
}

// An exchange that records what the interface does with it.
class RecordingExchange : public HttpConnection
{
 public:
  RecordingExchange(std::string target_, std::string expires, std::string signature, std::string body_) :
      target(std::move(target_)),
      body(std::move(body_))
  {
    headers["Expires"] = std::move(expires);
    headers["Authorization"] = std::move(signature);
  }
  std::string Target() const override { return target; }
  std::string Header(const std::string& name) const override
  {
    const auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
  }
  const std::string& Body() const override { return body; }
  std::string SourceAddress() const override { return "127.0.0.1"; }
  void ReplaceHeader(const std::string&, const std::string&) override {}
  void AppendHeader(const std::string&, const std::string&) override {}
  void SetBody(const std::string&) override {}
  void SetStatus(int code) override { status = code; }
  void SetStatus(int code, const std::string&) override { status = code; }
  void CountRefusal() override { ++refusals; }
  bool Defer() override { return deferred = true; }
  void Send() override { ++sends; }

  std::atomic<int> status{0};
  std::atomic<bool> deferred{false};
  std::atomic<int> sends{0};
  std::atomic<int> refusals{0};

 private:
  const std::string target;
  const std::string body;
  std::map<std::string, std::string> headers;
};

TEST_F(NanoHttpWorkersTest, EveryDeferredRequestIsSentExactlyOnce)
{
  const std::string expires = wallet_testing::ExpiresIn(60000);
  struct Case
  {
    const char* name;
    std::string target;
    std::string body;
    bool signedRight;
    int status;
  } cases[] = {
    {"bad signature", "/list", "", false, 401},
    {"unknown resource", "/nothing", "", true, 400},
    {"unknown session", "/action/none/Balance", "", true, 404},
    {"bad action", "/action/" + otherSession + "/Fly", "", true, 400},
    {"balance", "/action/" + otherSession + "/Balance", "", true, 200},
    {"bet", "/action/" + session + "/Transaction", BetBody(), true, 200},
    {"refused bet", "/action/" + session + "/Transaction",
     R"({"type": "Bet", "amount": [1000, 0, 0, 0, 0, 0], "gameround": 0})", true, 405},
    {"second start", "/action/" + session + "/GameStart", "", true, 405},
    {"body not JSON", "/deposit", "{", true, 400},
    {"deposit", "/deposit",
     R"({"username": ")" + other->username + R"(", "source": "CASHIER", "time": 1, "credits": [5, 0, 0, 0, 0, 0]})",
     true, 200},
  };
  std::vector<std::shared_ptr<RecordingExchange>> exchanges;
  for (const Case& c : cases) {
    exchanges.push_back(std::make_shared<RecordingExchange>(
      c.target, expires, c.signedRight ? http->Sign(expires, c.body) : std::string("00"), c.body));
    http->Http().on_http(exchanges.back());
  }
  // Every request handed over has run to its end.
  http->Http().StopRequestWorkers();
  for (std::size_t i = 0; i < exchanges.size(); ++i) {
    EXPECT_TRUE(exchanges[i]->deferred) << cases[i].name;
    EXPECT_EQ(exchanges[i]->sends, 1) << cases[i].name;
    EXPECT_EQ(exchanges[i]->status, cases[i].status) << cases[i].name;
    // Only a bad signature counts against its source (the transport counts its own refusals).
    EXPECT_EQ(exchanges[i]->refusals, cases[i].signedRight ? 0 : 1) << cases[i].name;
  }
}
}  // namespace
