// The ekvarnano program when a firewall or NAT between it and its database loses the state of
// their connections under load: the existing connections go silent for good in both directions,
// without a reset, while new connections pass at once, and the server keeps listing their
// attachments, hearing nothing more of them. The program logs in as the programs' user, with the
// rights our scripts give it. Its signed clients act as real ones: after a 500 that names its
// transaction in doubt a client reads "transaction/N" until it answers 200 (booked) or 404 (not
// booked), honouring its 503s, and goes on. The program takes money again within seconds,
// without a restart, also when the freeze catches a commit at the server (carried out, its
// answer lost), every request is answered, also while the server keeps working on a commit
// whose link froze, a quit signal given in such a freeze ends the program in its usual time,
// and the books add up.
#include "gamedb/tests/CommitGate.h"
#include "wallet/server/tests/RelayedProgram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace wallet_testing
{
namespace
{
constexpr int Clients = 12;
// Bookings each client has before the link freezes.
constexpr int BookingsBeforeTheFreeze = 8;
// Every request is answered within this: a dead link is found in two looks of the database
// module's watch, some 5 s, and no request waits on the database past its bound (15 s); with
// room for a busy machine and the sanitizers.
constexpr auto AnswerBound = std::chrono::seconds(25);
// The program's stop, a freeze or not: its server threads' grace (5 s), the requests on their
// way answered, its database modules closed.
constexpr auto StopBound = std::chrono::seconds(15);
// A client that hears nothing for this long counts the request as never answered.
constexpr auto ClientPatience = std::chrono::seconds(60);

double Seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

bool AnsweredBooked(const FAnswered& answer) { return answer.status == 200; }

class ProgramFrozenLink : public RelayedProgramTest
{
 protected:
  void SetUp() override
  {
    AsProgramsUser();
    StartThroughRelay();
  }
  void TearDown() override
  {
    StopClients();
    if (run) {
      relay.Restore();
      run->Stop(SIGTERM);
    }
  }

  // A client reads back the outcome of a transaction in doubt.
  void Heard(FAnswered& answered, const HttpAnswer& answer) override
  {
    if (answer.status == 500 && answer.Signed() && answer.Json()["settling"].asBool()) {
      answered.inDoubt = answer.Json()["transaction"].asUInt64();
      answered.outcome = Outcome(*answered.inDoubt);
    }
  }

  // What a client learns of a transaction in doubt: the first answer of "transaction/N" that is
  // not 503, asked again after each 503's Retry-After; 0 when the program stopped answering.
  int Outcome(uint64_t trid)
  {
    for (;;) {
      HttpAnswer read;
      try {
        read = run->Send("/transaction/" + std::to_string(trid), std::string(), ClientPatience);
      } catch (const std::exception&) {
        return 0;
      }
      if (read.status != 503 || stop.load()) return read.status == 503 ? 0 : read.status;
      std::this_thread::sleep_for(std::chrono::seconds(std::max(1, std::atoi(read.Header("retry-after").c_str()))));
    }
  }

  // The database modules' lines of the log, for a message.
  std::string DatabaseLines() const
  {
    std::string lines;
    std::istringstream log(run->Log());
    for (std::string line; std::getline(log, line);)
      if (line.find("DB manager") != std::string::npos) lines += line + "\n";
    return lines;
  }

  // Made before the programs' user, which is given the rights on its table.
  gamedb::testing::CommitGate gate{database};
};

// What became of one freeze under load.
struct FFreeze
{
  // From the freeze to the first answer 200 to a request sent after it.
  Clock::duration firstBooked{};
  Clock::duration slowest{};
  // Answers 500 that named their transaction in doubt, by what "transaction/N" said then.
  std::map<int, int> inDoubtRead;
  std::string tally;
};

enum class EHeld
{
  // No commit is held: the freeze catches whatever is on its way.
  Nothing,
  // A bet's commit is held at the server as the link freezes, and goes on just after: it
  // commits, its answer lost.
  CommitThatGoesOn,
  // A bet's commit is held at the server as the link freezes, and stays held until its request
  // was answered: the server shows its attachment at work all along.
  CommitHeldPastTheBound,
};

TEST_F(ProgramFrozenLink, MoneyIsTakenAgainWithinSecondsEveryRequestIsAnsweredAndAStopEndsInItsUsualTime)
{
  std::vector<FPlayer> players;
  for (int i = 0; i < Clients; ++i) players.push_back(NewPlayer());
  ASSERT_FALSE(HasFailure());

  // The program's usual stop under load, for the comparison below.
  StartClients(players, ClientPatience);
  ASSERT_TRUE(WaitForEachClient(Clock::now(), 2, AnsweredBooked)) << AnswersSince(Clock::time_point());
  Clock::time_point signalled = Clock::now();
  stop = true;
  EXPECT_EQ(run->Stop(SIGTERM), SIGTERM);
  const Clock::duration usualStop = Clock::now() - signalled;
  StopClients();
  ForgetAnswers();
  ASSERT_NO_FATAL_FAILURE(StartProgram());

  // Under load the link freezes: the requests on their way wait on it. The program takes money
  // again without a restart, and every request is answered in time: booked, refused as after a
  // lost connection, or in doubt and then read back.
  const auto freezeUnderLoad = [&](EHeld held) {
    FFreeze found;
    StartClients(players, ClientPatience);
    const Clock::time_point loaded = Clock::now();
    EXPECT_TRUE(WaitForEachClient(loaded, BookingsBeforeTheFreeze, AnsweredBooked)) << AnswersSince(loaded);
    if (held != EHeld::Nothing) {
      gate.Arm("Bet");
      EXPECT_TRUE(gate.WaitUntilHeld(ProgramDeadline)) << "no bet reached its commit";
    }
    relay.Freeze();
    const Clock::time_point frozen = Clock::now();
    if (held == EHeld::CommitThatGoesOn) gate.Open();
    EXPECT_TRUE(WaitForEachClient(frozen, 1, AnsweredBooked))
      << "the program did not take money again after the freeze; answers since:" << AnswersSince(frozen) << "\nlog:\n"
      << LogTail();
    gate.Open();
    StopClients();
    Clock::time_point firstBooked = Clock::time_point::max();
    for (const FAnswered& answer : Answers()) {
      const std::string what = "request of client " + std::to_string(answer.client) + " sent " +
                               std::to_string(Seconds(answer.sent - frozen)) + " s after the freeze";
      EXPECT_TRUE(answer.status == 200 || answer.status == 500 || answer.status == 503)
        << what << ": " << answer.status << " " << answer.reason;
      EXPECT_LT(answer.answered - answer.sent, AnswerBound) << what;
      found.slowest = std::max(found.slowest, answer.answered - answer.sent);
      if (answer.inDoubt) {
        ++found.inDoubtRead[answer.outcome];
        EXPECT_TRUE(answer.outcome == 200 || answer.outcome == 404) << what << ": read " << answer.outcome;
      }
      if (answer.status == 200 && answer.sent >= frozen) firstBooked = std::min(firstBooked, answer.answered);
    }
    found.firstBooked = firstBooked - frozen;
    found.tally = AnswersSince(frozen);
    ForgetAnswers();
    return found;
  };
  const auto report = [](const char* what, FFreeze found) {
    std::cout << what << ": first booking " << Seconds(found.firstBooked) << " s after the freeze; slowest answer "
              << Seconds(found.slowest) << " s; answers 500 in doubt read back 200: " << found.inDoubtRead[200]
              << ", 404: " << found.inDoubtRead[404] << "; answers since the freeze:" << found.tally << std::endl;
  };

  const FFreeze bare = freezeUnderLoad(EHeld::Nothing);
  report("Frozen link", bare);
  // The log is written behind. The attachment is ended by the watch that found the link dead, or,
  // when the server still listed it then, by the reconnect that follows.
  EXPECT_TRUE(Eventually([&] {
    return CountOf(run->Log(), "that a dead link left on the database") +
             CountOf(run->Log(), "that a lost connection left on the database") >
           0;
  }))
    << DatabaseLines();

  // The held bet committed once the link had frozen: its answer lost, it is in doubt until the
  // program has settled it, and then read booked.
  FFreeze goesOn = freezeUnderLoad(EHeld::CommitThatGoesOn);
  report("Frozen link, a commit carried out after the freeze", goesOn);
  EXPECT_GE(goesOn.inDoubtRead[200], 1);

  // The held bet's call waits on work the server shows under way: the request's bound breaks it
  // off. Its attachment is ended at the reconnect, the commit with it: read never booked.
  FFreeze heldOn = freezeUnderLoad(EHeld::CommitHeldPastTheBound);
  report("Frozen link, a commit held at the server", heldOn);
  EXPECT_GE(heldOn.inDoubtRead[404], 1);
  EXPECT_TRUE(Eventually([&] { return CountOf(run->Log(), "kept a request waiting past its bound") > 0; }))
    << DatabaseLines();

  // The books add up: what the clients were told is what was booked, nothing in doubt is left.
  std::vector<std::string> findings;
  money_testing::Books settled;
  Eventually([&] {
    settled = ReadMoneyBooks(*run, database);
    findings = money_testing::CheckChange(opened, settled, moved.Expected());
    return findings.empty() && settled.InDoubt().empty();
  });
  EXPECT_EQ(findings, std::vector<std::string>{});
  EXPECT_EQ(settled.InDoubt(), std::set<uint64_t>{});

  // A quit signal right after the link froze again, with requests on their way: the program
  // ends with the signal's status, in its usual time.
  StartClients(players, ClientPatience);
  const Clock::time_point reloaded = Clock::now();
  ASSERT_TRUE(WaitForEachClient(reloaded, 2, AnsweredBooked)) << AnswersSince(reloaded);
  relay.Freeze();
  signalled = Clock::now();
  stop = true;
  const int status = run->Stop(SIGTERM);
  const Clock::duration stopping = Clock::now() - signalled;
  StopClients();
  EXPECT_EQ(status, SIGTERM) << LogTail();
  EXPECT_LT(stopping, StopBound) << LogTail();
  std::cout << "Quit signal right after the link froze: ended after " << Seconds(stopping) << " s with " << status
            << " (the usual stop under load: " << Seconds(usualStop) << " s)" << std::endl;

  // Started again: the same books, nothing lost, nothing twice. A transfer whose doubt the
  // stop left unread counts as its settling says.
  relay.Restore();
  ASSERT_NO_FATAL_FAILURE(StartProgram());
  money_testing::Expected expected = moved.Expected();
  for (const FAnswered& answer : Answers()) {
    if (!answer.inDoubt || answer.outcome != 0) continue;
    const HttpAnswer read = run->Send("/transaction/" + std::to_string(*answer.inDoubt));
    EXPECT_TRUE(read.status == 200 || read.status == 404) << read.status << " " << read.reason;
    if (read.status != 200) continue;
    const credit::CreditArray amount(credit::CreditType(0), CreditsOf(answer.step));
    switch (answer.step) {
      case EStep::Deposit: expected.paidIn += amount; break;
      case EStep::Withdraw: expected.paidOut += amount; break;
      case EStep::Bet: expected.gameResult -= amount; break;
      case EStep::Win: expected.gameResult += amount; break;
    }
  }
  EXPECT_EQ(money_testing::CheckChange(opened, ReadMoneyBooks(*run, database), expected), std::vector<std::string>{});
}
}  // namespace
}  // namespace wallet_testing
