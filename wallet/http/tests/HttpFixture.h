#pragma once

// Test support for the wallet's HTTP interface: the interface served by a real WebSocket
// server endpoint on 127.0.0.1 (a port of its own), over a TestWallet, with a plain socket
// client that sees the server's exact bytes and a host that records what it is asked to do.
// The interface is wired as the program wires it (WalletHttp); only the application's own
// parts (settings, broadcasts, registered streams) are the recording host's.

#include "wallet/accounts/tests/WalletFixture.h"
#include "wallet/http/WalletHttp.h"

#include <gtest/gtest.h>

#include <json/value.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace wallet_testing
{
struct HttpAnswer
{
  int status = 0;  // 0: no answer
  std::string reason;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string salt;  // the server's, for Signed()

  // The first value of the header, empty when missing.
  std::string Header(const std::string& name) const;
  std::size_t HeaderCount(const std::string& name) const;
  Json::Value Json() const;
  // Expires and Authorization present, and the signature over them and the body is right.
  bool Signed() const;
};

// One request on a connection of its own to 127.0.0.1:port with exactly these headers (Host,
// Content-Length and Connection are added); the answer as the server sent it. With a time-out
// (0: none) the client gives up like a real one: an answer not complete by then comes back
// with status 0 and whatever had arrived. A source address (any 127.x.y.z) makes the
// request come from there; empty leaves the choice to the system.
HttpAnswer SendHttp(uint16_t port, const std::string& method, const std::string& target,
                    const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds::zero(),
                    const std::string& source = std::string());

class TestHost : public WalletHttp, public IJackpotContributions
{
 public:
  // The jackpot, when given, takes the contributions and serves the jackpot's resources. The
  // rounds' contributions pass through this host on their way to it.
  explicit TestHost(TestWallet& wallet, TNanoJackpot* jackpotServed = nullptr);
  // No request runs on the records below once they go.
  ~TestHost() override;

  void BroadcastEvent(const std::string& event, const Json::Value& context) override;
  double Denomination() const override { return denomination; }
  bool AuthRequired() const override { return authRequired; }
  bool PayoutEnabled() const override { return payoutEnabled; }
  // Kept by the jackpot as the program does; recorded when the call returned is made (after
  // the answer), which then hands it on.
  std::function<void()> KeepJackpotContribution(const credit::CreditArray& bets,
                                                const std::shared_ptr<PlayerView>& player, uint64_t gid) override;
  void CloseRegisteredStreams(uint16_t code, const std::string& reason) override;

  std::vector<std::pair<std::string, Json::Value>> Events() const;
  std::vector<credit::CreditArray> Contributions() const;
  int StreamCloses() const;

  double denomination = 0.01;
  bool authRequired = true;
  bool payoutEnabled = true;

 private:
  TestWallet& served;
  mutable std::mutex mutex;  // guards the records below
  std::vector<std::pair<std::string, Json::Value>> events;
  std::vector<credit::CreditArray> contributions;
  int streamCloses = 0;
};

class HttpHarness
{
 public:
  explicit HttpHarness(TestWallet& wallet, unsigned threads = 2, TNanoJackpot* jackpot = nullptr);
  ~HttpHarness();

  TNanoHttp& Http() { return host.Http(); }
  uint16_t Port() const;

  // A request signed over the body with an Expires a minute ahead.
  HttpAnswer Send(const std::string& target, const std::string& body = std::string(),
                  const std::string& method = "POST");
  HttpAnswer SendJson(const std::string& target, const Json::Value& body);
  // The signature the server expects.
  std::string Sign(const std::string& expires, const std::string& body) const;
  // Exactly these headers (Host, Content-Length and Connection are added).
  HttpAnswer Raw(const std::string& method, const std::string& target,
                 const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body);

  // Helpers over Send: a session ID of a new login, a player action's answer.
  std::string Login(const std::string& username, const std::string& pass = std::string());
  HttpAnswer Action(const std::string& session, const std::string& action, const std::string& body = std::string());
  // Credits (a JSON array) put on the player's balance through "deposit".
  HttpAnswer Deposit(const std::string& username, const std::string& credits, const std::string& source = "CASHIER");

  TestHost host;

 private:
  struct FServer;
  std::unique_ptr<FServer> server;  // last: stopped before the interface goes
};

// The interface served over the wallet test's wallet; the server stops before the wallet
// and the database go.
class HttpTest : public WalletTest
{
 protected:
  std::unique_ptr<HttpHarness> http = std::make_unique<HttpHarness>(*wallet);

  void TearDown() override { http.reset(); }
};

// An Expires text so many milliseconds from now.
std::string ExpiresIn(long long ms);
}  // namespace wallet_testing
