// The ekvarnano program against requests that anyone without the salt can send in a loop: those
// refused at its door (no signature, no or a bad Expires), and a flood of requests whose
// signature is not the salt's while the request workers wait. Each counts against its source,
// never takes what honest signed clients wait for, and an honest client on an address of its
// own (127.0.0.2) is served throughout.
#include "gamedb/tests/CommitGate.h"
#include "ground/Timing.h"
#include "wallet/http/HttpSignature.h"
#include "wallet/server/tests/HonestClient.h"
#include "wallet/server/tests/ProgramRun.h"
#include "wallet/server/tests/RawClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace wallet_testing
{
namespace
{
const std::string& HonestSource = HonestClient::Source;
// The program's request workers.
constexpr std::size_t RequestWorkers = 64;
const std::string QueueFull = "HTTP/1.1 503 Too many requests waiting!";

// A signed request that got past the queue is answered by its work: done, or, when the RAM clear
// it waited behind outlasted the gate's bound, refused for the clear (never for the queue).
bool AnsweredPastTheQueue(const std::string& received)
{
  return received.rfind("HTTP/1.1 200 ", 0) == 0 || received.rfind("HTTP/1.1 503 RAM clear in progress", 0) == 0;
}

// What a source that passed its bound of refused requests in a second is told in the log.
std::string HeldLine(const std::string& source) { return "Held the connections of " + source + " unread"; }

// A request as a client writes it, with these header lines (each ending in CRLF) and a body.
std::string Request(const std::string& target, const std::string& headers, const std::string& body = std::string())
{
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}
std::string SignedRequest(const std::string& salt, const std::string& target, const std::string& body = std::string())
{
  const std::string expires = ExpiresIn(10 * 60 * 1000);
  return Request(
    target, "Expires: " + expires + "\r\nAuthorization: " + nano_http::Signature(salt, expires, body) + "\r\n", body);
}

class InputDoor : public ProgramWithHonestClient
{
};

// Requests refused at the door cost a server thread each and need no salt: a loop of them from
// one address (1,800 a second) was answered without end and logged nothing. They count as
// refusals of their source like a bad signature: past the bound of refusals in a second the
// source is held, and a signed request of it is answered once its second ends.
TEST_F(InputDoor, RequestsRefusedAtTheDoorCountAsRefusalsOfTheirSource)
{
  Start();
  struct Case
  {
    const char* name;
    std::string source;
    std::string headers;
    const char* answer;
  };
  const Case cases[] = {
    {"no signature", "127.0.0.6", "Expires: " + ExpiresIn(60000) + "\r\n", "HTTP/1.1 401 No signature!"},
    {"no expire time", "127.0.0.7", "Authorization: " + std::string(64, '0') + "\r\n", "HTTP/1.1 401 No expire time!"},
    {"an expire time that is no number", "127.0.0.8",
     "Expires: soon\r\nAuthorization: " + std::string(64, '0') + "\r\n",
     "HTTP/1.1 401 Expire time must be an unsigned integer!"},
    {"an expired request", "127.0.0.9", "Expires: 1\r\nAuthorization: " + std::string(64, '0') + "\r\n",
     "HTTP/1.1 401 Request expired!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t answered = 0;
    const bool held = Eventually([&] {
      RawConnection connection(c.source, uint16_t(run->port));
      connection.Write(Request("/config", c.headers));
      connection.WaitEnded();
      EXPECT_EQ(connection.Received().rfind(c.answer, 0), 0u) << connection.Received();
      ++answered;
      return CountOf(run->Log(), HeldLine(c.source)) >= 1u;
    });
    EXPECT_TRUE(held) << answered << " requests answered";
    const HttpAnswer config = run->SendFrom(c.source, "/config");
    EXPECT_EQ(config.status, 200) << config.reason;
  }
  honest.ExpectServed("the refusals at the door");
}

// A RAM clear waits for a deposit whose commit is held at the database; meanwhile every request
// waits at the clear's gate on a request worker, and past the workers in their queue. Requests
// whose signature is not the salt's, from four addresses in a loop, took the queue's places while
// they waited to be checked, and honest signed requests were refused 503 "Too many requests
// waiting!". Requests not yet checked have places of their own, counted per source, and are
// checked without waiting for the gate: the honest requests keep the queue's places, and are
// answered once the clear is done.
TEST_F(InputDoor, AnUnsignedFloodDuringAHeldClearLeavesTheQueueToSignedRequests)
{
  constexpr std::size_t Waiting = 32;
  // More than the workers the deposit and the clear leave, fewer than they and the queue take.
  constexpr std::size_t FirstSigned = RequestWorkers + 6;
  constexpr std::size_t LaterSigned = 16;
  constexpr std::size_t FloodAnswersBeforeLater = 300;
  const std::vector<std::string> floodSources = {"127.0.0.11", "127.0.0.12", "127.0.0.13", "127.0.0.14"};
  // Installed before the program attaches: its connections take the gate's triggers.
  gamedb::testing::CommitGate commit(database);
  Json::Value limits;
  limits["requests-waiting"] = Json::UInt64(Waiting);
  Start(limits);

  commit.Arm("Deposit");
  auto deposit =
    std::async(std::launch::async, [&] { return run->SendFrom(HonestSource, "/deposit", honest.Deposit()); });
  ASSERT_TRUE(commit.WaitUntilHeld(ProgramDeadline));
  auto clear = std::async(std::launch::async,
                          [&] { return run->SendFrom(HonestSource, "/ram-clear", R"({"mode": "ClearCounters"})"); });
  // The clear has closed its gate once a signed read is no longer answered at once.
  std::vector<std::unique_ptr<RawConnection>> signedRequests;
  ASSERT_TRUE(Eventually([&] {
    signedRequests.push_back(std::make_unique<RawConnection>(HonestSource, uint16_t(run->port)));
    signedRequests.back()->Write(SignedRequest(run->salt, "/config"));
    const bool answered = !signedRequests.back()->ReadSome(std::chrono::seconds(3)).empty();
    if (answered) signedRequests.pop_back();
    return !answered;
  }));
  while (signedRequests.size() < FirstSigned) {
    signedRequests.push_back(std::make_unique<RawConnection>(HonestSource, uint16_t(run->port)));
    signedRequests.back()->Write(SignedRequest(run->salt, "/config"));
  }

  std::atomic<bool> flooding{true};
  std::atomic<std::size_t> floodAnswered{0};
  std::atomic<std::size_t> floodSigned{0};
  std::vector<std::thread> flood;
  for (const std::string& source : floodSources)
    for (int thread = 0; thread < 4; ++thread)
      flood.emplace_back([&, source] {
        const std::string unsigned_ =
          Request("/balance", "Expires: " + ExpiresIn(60000) + "\r\nAuthorization: " + std::string(64, '0') + "\r\n",
                  R"({"username": "nobody"})");
        while (flooding) {
          RawConnection connection(source, uint16_t(run->port));
          connection.Write(unsigned_);
          // One that waits in the queue is left there: the loop goes on with the next.
          if (connection.ReadSome(std::chrono::seconds(1)).empty()) continue;
          if (connection.Received().rfind("HTTP/1.1 2", 0) == 0) ++floodSigned;
          ++floodAnswered;
        }
      });
  const bool floodAnswers = Eventually([&] { return floodAnswered >= FloodAnswersBeforeLater; });
  std::vector<std::unique_ptr<RawConnection>> later;
  for (std::size_t i = 0; i < LaterSigned; ++i) {
    later.push_back(std::make_unique<RawConnection>(HonestSource, uint16_t(run->port)));
    later.back()->Write(SignedRequest(run->salt, "/config"));
  }
  // A refusal comes at once; those taken wait for the clear.
  for (auto& connection : later) connection->ReadSome(std::chrono::seconds(1));
  flooding = false;
  for (std::thread& thread : flood) thread.join();
  EXPECT_TRUE(floodAnswers) << floodAnswered << " of the flood answered";
  EXPECT_EQ(floodSigned.load(), 0u);

  commit.Open();
  // Both are answered; a commit held this long may be answered as not known.
  EXPECT_NE(deposit.get().status, 0);
  EXPECT_NE(clear.get().status, 0);
  for (std::size_t i = 0; i < later.size(); ++i) {
    ASSERT_TRUE(later[i]->WaitEnded()) << i;
    EXPECT_TRUE(AnsweredPastTheQueue(later[i]->Received())) << i << ": " << later[i]->Received().substr(0, 80);
  }
  for (std::size_t i = 0; i < signedRequests.size(); ++i) {
    ASSERT_TRUE(signedRequests[i]->WaitEnded()) << i;
    EXPECT_TRUE(AnsweredPastTheQueue(signedRequests[i]->Received()))
      << i << ": " << signedRequests[i]->Received().substr(0, 80);
  }
  const HttpAnswer config = run->SendFrom(HonestSource, "/config");
  EXPECT_EQ(config.status, 200) << config.reason;
}
}  // namespace
}  // namespace wallet_testing
