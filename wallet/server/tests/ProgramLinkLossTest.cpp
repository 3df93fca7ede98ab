// The ekvarnano program when its link to the game database fails under load: signed clients
// keep paying in, betting, winning and paying out while a relay between the program and
// Firebird breaks the link (a reset, or packets dropped silently) and brings it back. Every
// request is answered, during the outage with the error its resource gives for a failed
// transfer; the program serves again once the database is back, without a restart; a quit
// signal during an outage ends it promptly; and the money books add up throughout.
#include "gamedb/tests/CommitGate.h"
#include "wallet/records/tests/JsonText.h"
#include "wallet/server/tests/RelayedProgram.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <future>
#include <iostream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <vector>

namespace wallet_testing
{
namespace
{
// "Within a few seconds", with room for a busy machine and the sanitizers.
constexpr auto AnswerBound = std::chrono::seconds(10);
// A quit signal in a silent outage waits for fixed timers, whatever the machine's load: the
// requests on their way are answered once the database module finds the link dead (a stall
// check and a probe connection's time-out, 5 s), and closing the module waits for the end of
// a reconnect attempt under way (its connect time-out, 3 s).
constexpr auto StopBound = std::chrono::seconds(15);
// A client that hears nothing for this long counts the request as never answered.
constexpr auto ClientPatience = std::chrono::seconds(40);
constexpr int Clients = 12;
// Requests each client has answered inside a phase before the test moves on.
constexpr int RequestsPerPhase = 8;

enum class ELoss
{
  Reset,
  Silent,
};

// The reason phrase each request answers when its transfer could not be booked.
const char* FailureText(EStep step)
{
  switch (step) {
    case EStep::Deposit: return "Error processing deposit";
    case EStep::Withdraw: return "Error processing withdraw";
    case EStep::Bet:
    case EStep::Win: return "Error executing transaction!";
  }
  return "";
}

double Seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// A transfer whose commit was on its way when the link broke has an outcome the program
// cannot learn from the failed call: it answers 500 and keeps the transfer's pending record,
// which it settles by the rows the database holds (booked when the commit was carried out,
// dropped when not) as soon as the database answers again, or at the next start.

// The trids of the log's lines that match, the trid being the pattern's first group.
std::set<uint64_t> TridsIn(const std::string& log, const std::regex& pattern)
{
  std::set<uint64_t> trids;
  for (auto line = std::sregex_iterator(log.begin(), log.end(), pattern); line != std::sregex_iterator(); ++line)
    trids.insert(std::stoull((*line)[1].str()));
  return trids;
}

// A refused request says why: its transfer failed (500, its resource's text), or its player
// is held by a transfer of the client's whose commit was not answered (503, until the
// program has settled it).
void ExpectRefusal(const FAnswered& answer, const std::string& what)
{
  if (answer.status == 500) {
    EXPECT_EQ(answer.reason, FailureText(answer.step)) << what;
  }
  if (answer.status == 503) {
    EXPECT_THAT(answer.reason, ::testing::MatchesRegex("Transaction [0-9]+ is being settled")) << what;
  }
}

// The transfer a 200 answer names.
std::optional<uint64_t> TridOf(const std::string& body)
{
  static const std::regex trid(R"("trid"\s*:\s*(\d+))");
  std::smatch found;
  if (!std::regex_search(body, found, trid)) return std::nullopt;
  return std::stoull(found[1].str());
}

// Adds the moves of transfers answered 500 whose commit was carried out after all.
void AddCommittedAfterAll(money_testing::Expected& expected, const std::set<uint64_t>& trids,
                          const money_testing::Books& books)
{
  for (const uint64_t trid : trids) {
    const auto stored = books.stored.find(trid);
    if (stored == books.stored.end() || !stored->second) continue;
    const NanoTransaction& transaction = *stored->second;
    switch (transaction.type) {
      case ENanoTransactionType::Deposit: expected.paidIn += transaction.amount; break;
      case ENanoTransactionType::Withdraw: expected.paidOut += transaction.amount; break;
      case ENanoTransactionType::Bet: expected.gameResult -= transaction.amount; break;
      case ENanoTransactionType::Win: expected.gameResult += transaction.amount; break;
      default: ADD_FAILURE() << "transfer " << trid << " in doubt is a " << transaction.type._to_string(); break;
    }
  }
}

class ProgramLinkLoss : public RelayedProgramTest, public ::testing::WithParamInterface<ELoss>
{
 protected:
  void SetUp() override { StartThroughRelay(); }
  void TearDown() override
  {
    if (!clients.empty()) StopClients();
  }

  // The log from the quit signal on, without the requests' own lines.
  std::string StopLog()
  {
    const std::string log = run->Log();
    const std::size_t from = log.find("RECEIVED SIGNAL");
    std::string text;
    std::istringstream lines(log.substr(from == std::string::npos ? 0 : from));
    for (std::string line; std::getline(lines, line);)
      if (line.find("error for player") == std::string::npos && line.find("Request to /") == std::string::npos)
        text += line + "\n";
    return text;
  }

  void LoseTheLink()
  {
    if (GetParam() == ELoss::Reset)
      relay.Cut();
    else
      relay.DropSilently();
  }

  // Requests sent before the break at `cut` and not answered 200 after it: their commit may
  // have been on its way.
  std::size_t InFlightAt(Clock::time_point cut)
  {
    std::size_t found = 0;
    for (const FAnswered& answer : Answers())
      if (answer.sent < cut && answer.answered >= cut && answer.status != 200) ++found;
    return found;
  }

  // The transfers the program booked when it settled their unanswered commits at the
  // reconnect. Its log is written behind: this waits until the log settles every transfer it
  // named in doubt, and names every stored transfer no request was answered 200 for.
  std::set<uint64_t> SettledAtReconnect(const money_testing::Books& books)
  {
    static const std::regex inDoubt(R"(Transaction (\d+) \(.*\): its commit was not answered)");
    static const std::regex booked(
      R"(Transaction (\d+) \(.*whose commit was not answered, was committed: it is booked now)");
    static const std::regex settled(
      R"(Transaction (\d+) (\(.*whose commit was not answered, was|does not match the database))");
    std::set<uint64_t> unanswered;
    for (const auto& [trid, transaction] : books.stored) unanswered.insert(trid);
    for (const uint64_t trid : depositTrids) unanswered.erase(trid);
    for (const FAnswered& answer : Answers())
      if (answer.status == 200)
        if (const std::optional<uint64_t> trid = TridOf(answer.body)) unanswered.erase(*trid);
    for (const auto& [trid, transaction] : opened.stored) unanswered.erase(trid);
    std::set<uint64_t> bookedTrids;
    std::string missing;
    Eventually([&] {
      const std::string log = run->Log();
      bookedTrids = TridsIn(log, booked);
      const std::set<uint64_t> settledTrids = TridsIn(log, settled);
      missing.clear();
      for (const uint64_t trid : TridsIn(log, inDoubt))
        if (!settledTrids.count(trid)) missing += " " + std::to_string(trid) + " (in doubt, never settled)";
      for (const uint64_t trid : unanswered)
        if (!bookedTrids.count(trid)) missing += " " + std::to_string(trid) + " (stored, never answered 200)";
      return missing.empty();
    });
    EXPECT_EQ(missing, "") << "the log does not account for these transfers";
    return bookedTrids;
  }

  // The transfers of the players' opening deposits.
  std::set<uint64_t> depositTrids;
};

TEST_P(ProgramLinkLoss, EveryRequestIsAnsweredTheProgramRecoversAndTheBooksAddUp)
{
  std::vector<FPlayer> players;
  for (int i = 0; i < Clients; ++i) {
    players.push_back(NewPlayer());
    depositTrids.insert(players.back().depositTrid);
  }
  ASSERT_FALSE(HasFailure());
  const auto any = [](const FAnswered&) { return true; };
  const auto booked = [](const FAnswered& answer) { return answer.status == 200; };

  StartClients(players, ClientPatience);
  const Clock::time_point loaded = Clock::now();
  ASSERT_TRUE(WaitForEachClient(loaded, RequestsPerPhase, booked));
  // Under load: the link goes while requests are on their way to the database.
  LoseTheLink();
  Clock::time_point lost = Clock::now();
  ASSERT_TRUE(WaitForEachClient(lost, RequestsPerPhase, any))
    << "a request during the outage got no answer; answers since the cut:" << AnswersSince(lost) << "\nlog:\n"
    << LogTail();
  const Clock::time_point restoring = Clock::now();
  relay.Restore();
  ASSERT_TRUE(WaitForEachClient(restoring, int(std::size(Cycle)), booked))
    << "the program did not serve again after the database came back; answers since:" << AnswersSince(restoring)
    << "\nlog:\n"
    << LogTail();
  StopClients();

  // Every request was answered in time: booked, or refused with its resource's text.
  Clock::duration slowestBefore{}, slowestAtTheCut{}, slowestInTheOutage{}, slowestAfter{};
  int refusedInTheOutage = 0;
  Clock::time_point firstBooked = Clock::time_point::max();
  std::vector<Clock::time_point> clientBooked(Clients, Clock::time_point::max());
  for (const FAnswered& answer : Answers()) {
    const std::string what = std::string(StepName(answer.step)) + " of client " + std::to_string(answer.client) +
                             " sent " + std::to_string(Seconds(answer.sent - lost)) + " s after the cut";
    const Clock::duration took = answer.answered - answer.sent;
    EXPECT_LT(took, AnswerBound) << what;
    ASSERT_TRUE(answer.status == 200 || answer.status == 500 || answer.status == 503)
      << what << ": " << answer.status << " " << answer.reason;
    ExpectRefusal(answer, what);
    // Sent after the link was gone and answered before it came back: nothing can be booked.
    const bool inTheOutage = answer.sent >= lost && answer.answered < restoring;
    if (inTheOutage) {
      EXPECT_TRUE(answer.status == 500 || answer.status == 503) << what << ": " << answer.status;
      ++refusedInTheOutage;
      slowestInTheOutage = std::max(slowestInTheOutage, took);
    } else if (answer.answered < lost) {
      slowestBefore = std::max(slowestBefore, took);
    } else if (answer.sent < lost) {
      slowestAtTheCut = std::max(slowestAtTheCut, took);
    } else if (answer.sent >= restoring) {
      slowestAfter = std::max(slowestAfter, took);
    }
    if (answer.status == 200 && answer.sent >= restoring) {
      firstBooked = std::min(firstBooked, answer.answered);
      clientBooked[answer.client] = std::min(clientBooked[answer.client], answer.answered);
    }
  }
  EXPECT_GE(refusedInTheOutage, Clients * RequestsPerPhase);
  const Clock::time_point allBooked = *std::max_element(clientBooked.begin(), clientBooked.end());
  std::cout << "Answers: " << answers.size() << ", refused in the outage " << refusedInTheOutage
            << "; slowest answer before the cut " << Seconds(slowestBefore) << " s, at the cut "
            << Seconds(slowestAtTheCut) << " s, in the outage " << Seconds(slowestInTheOutage) << " s, after it "
            << Seconds(slowestAfter) << " s; first booking after the restore " << Seconds(firstBooked - restoring)
            << " s, every client booking again " << Seconds(allBooked - restoring) << " s" << std::endl;

  // The books add up: every booking answered 200 is there once, nothing refused is, but for
  // a transfer whose commit was in doubt and that the reconnect found committed. They are read
  // once every such transfer is settled: that may still be under way when the clients are
  // booking again.
  std::size_t inFlight = InFlightAt(lost);
  money_testing::Books recovered;
  std::set<uint64_t> inDoubt;
  Eventually([&] {
    recovered = ReadMoneyBooks(*run, database);
    inDoubt = recovered.InDoubt();
    return inDoubt.empty();
  });
  EXPECT_EQ(inDoubt, std::set<uint64_t>{}) << "transfers the reconnect did not settle";
  const std::set<uint64_t> bookedAtReconnect = SettledAtReconnect(recovered);
  for (const uint64_t trid : bookedAtReconnect)
    std::cout << "IN DOUBT: transfer " << trid << ", answered 500 as the link broke under its commit, was "
              << "committed: booked at the reconnect" << std::endl;
  money_testing::Expected expectedRecovered = moved.Expected();
  AddCommittedAfterAll(expectedRecovered, bookedAtReconnect, recovered);
  // A settled transfer reaches its players in memory just after the store.
  std::vector<std::string> findings;
  Eventually([&] {
    findings = money_testing::CheckChange(opened, ReadMoneyBooks(*run, database), expectedRecovered);
    return findings.empty();
  });
  EXPECT_EQ(findings, std::vector<std::string>{});

  // A quit signal just after the link went again, with the clients' requests on their way
  // (on a silent link they wait on the database until the link is found dead).
  StartClients(players, ClientPatience);
  const Clock::time_point reloaded = Clock::now();
  ASSERT_TRUE(WaitForEachClient(reloaded, 2, booked)) << AnswersSince(reloaded);
  const Clock::time_point cutAgain = Clock::now();
  LoseTheLink();
  const Clock::time_point signalled = Clock::now();
  lost = signalled;
  stop = true;
  const int status = run->Stop(SIGTERM);
  const Clock::duration stopping = Clock::now() - signalled;
  StopClients();
  inFlight += InFlightAt(cutAgain);
  {
    // The test reaches the database directly, not through the broken link.
    money_testing::Books stopped;
    money_testing::ReadStore(run->StoreFolder(), stopped);
    money_testing::ReadDatabase(database.ConnectString(), stopped);
    for (const uint64_t trid : stopped.InDoubt()) inDoubt.insert(trid);
  }
  // Only a transfer on its way when the link broke can be in doubt.
  EXPECT_LE(inDoubt.size() + bookedAtReconnect.size(), inFlight);
  EXPECT_EQ(status, SIGTERM) << StopLog();
  EXPECT_LT(stopping, StopBound) << StopLog();
  int unanswered = 0;
  for (const FAnswered& answer : Answers()) {
    if (answer.sent < reloaded) continue;
    const std::string what = std::string(StepName(answer.step)) + " of client " + std::to_string(answer.client);
    EXPECT_TRUE(answer.status == 200 || answer.status == 500 || answer.status == 503 || answer.status == 0)
      << what << ": " << answer.status;
    ExpectRefusal(answer, what);
    // Once the link was gone nothing is booked.
    if (answer.sent >= signalled) {
      EXPECT_NE(answer.status, 200) << what;
    }
    if (answer.status == 0) ++unanswered;
  }
  std::cout << "Quit signal right after the link went: ended after " << Seconds(stopping) << " s with " << status
            << "; " << unanswered << " requests never answered (sent as it stopped); answers since the link went:"
            << AnswersSince(lost, /*answeredAfter=*/true) << std::endl;

  // Started again once the database is back: the same books, nothing lost, nothing twice.
  relay.Restore();
  ASSERT_NO_FATAL_FAILURE(StartProgram());
  const money_testing::Books restarted = ReadMoneyBooks(*run, database);
  // The transfers in doubt were settled by this start: those it booked count.
  money_testing::Expected expected = moved.Expected();
  for (const uint64_t trid : inDoubt)
    std::cout << "IN DOUBT: transfer " << trid << ", answered 500 as the link broke under its commit, was "
              << (restarted.stored.count(trid) ? "committed: booked" : "not committed") << " at the next start"
              << std::endl;
  AddCommittedAfterAll(expected, bookedAtReconnect, restarted);
  AddCommittedAfterAll(expected, inDoubt, restarted);
  EXPECT_EQ(money_testing::CheckChange(opened, restarted, expected), std::vector<std::string>{});
  EXPECT_EQ(run->Stop(SIGTERM), SIGTERM) << run->program->Output();
}

INSTANTIATE_TEST_SUITE_P(Ways, ProgramLinkLoss, ::testing::Values(ELoss::Reset, ELoss::Silent),
                         [](const ::testing::TestParamInfo<ELoss>& way) {
                           return way.param == ELoss::Reset ? "LinkReset" : "LinkSilent";
                         });

// The program when the answer of one chosen commit is lost (the commit carried out at the
// server, its answer never back), as the link breaks under it: clients and cashiers do what
// they do after a 500, at once. Every request that would act on what the program's memory
// lacks waits for the transfer's settling (503, "Retry-After: 1"), and once the database is
// back the program settles it by itself: the books add up, no bet is reversed twice, no bet
// is left outside its round, no deposit without its record.
class ProgramInDoubt : public RelayedProgramTest
{
 protected:
  void SetUp() override { StartThroughRelay(); }
  void TearDown() override
  {
    if (run) {
      EXPECT_EQ(run->Stop(SIGTERM), SIGTERM);
    }
  }

  HttpAnswer Send(const std::string& target, const std::string& body = std::string())
  {
    return run->Send(target, body, ClientPatience);
  }
  // The request, with the commit of its transfer of that kind held at the server until the
  // link has lost its answers: the program answers once it finds the link dead.
  HttpAnswer WithItsAnswerLost(const std::string& kind, const std::function<HttpAnswer()>& request)
  {
    gate.Arm(kind);
    std::future<HttpAnswer> answer = std::async(std::launch::async, request);
    EXPECT_TRUE(gate.WaitUntilHeld(ProgramDeadline)) << "no " << kind << " reached its commit";
    relay.DropAnswers();
    gate.Open();
    return answer.get();
  }
  // What a client that honours "Retry-After" ends up with once the database is back: the
  // first answer that is not 503.
  HttpAnswer OnceSettled(const std::function<HttpAnswer()>& request)
  {
    HttpAnswer answer;
    EXPECT_TRUE(Eventually([&] {
      answer = request();
      return answer.status != 503;
    }))
      << answer.reason;
    return answer;
  }
  static void ExpectHeld(const HttpAnswer& answer, const std::string& what)
  {
    EXPECT_EQ(answer.status, 503) << what << ": " << answer.reason;
    EXPECT_THAT(answer.reason, ::testing::MatchesRegex("Transaction [0-9]+ is being settled")) << what;
    EXPECT_EQ(answer.Header("retry-after"), "1") << what;
  }

  gamedb::testing::CommitGate gate{database};
};

TEST_F(ProgramInDoubt, RetriesAfterALostCommitAnswerWaitForItsSettlingAndTheBooksAddUp)
{
  const FPlayer player = NewPlayer();
  ASSERT_FALSE(HasFailure());
  const auto action = [&](const std::string& what, const std::string& body = std::string()) {
    return Action(player, what, body, ClientPatience);
  };
  const auto bet = [&](long long credits) { return Transfer(player, EStep::Bet, credits, ClientPatience); };
  std::string gid = player.gid;
  const auto rollback = [&](const HttpAnswer& placed) {
    return action("Rollback",
                  R"({"trid": )" + placed.Json()["transaction"]["trid"].asString() + R"(, "gid": )" + gid + "}");
  };

  // A Rollback retried at once: the bet comes back once.
  const HttpAnswer first = bet(30);
  ASSERT_EQ(first.status, 200) << first.reason;
  const HttpAnswer lost = WithItsAnswerLost("Rollback", [&] { return rollback(first); });
  EXPECT_EQ(lost.status, 500);
  EXPECT_EQ(lost.reason, "Could not roll back the transaction!");
  ExpectHeld(rollback(first), "retried rollback");
  relay.Restore();
  const HttpAnswer retried = OnceSettled([&] { return rollback(first); });
  EXPECT_EQ(retried.status, 406) << retried.reason;
  EXPECT_EQ(retried.reason, "This transaction was already rolled back!");

  // A void retried at once: its reversal in doubt is not made again.
  ASSERT_EQ(bet(20).status, 200);
  const HttpAnswer voidLost = WithItsAnswerLost("Rollback", [&] { return action("VoidGame"); });
  EXPECT_EQ(voidLost.status, 500);
  EXPECT_EQ(voidLost.reason, "Could not void the gameround!");
  ExpectHeld(action("VoidGame"), "retried void");
  relay.Restore();
  const HttpAnswer voided = OnceSettled([&] { return action("VoidGame"); });
  EXPECT_EQ(voided.status, 200) << voided.reason;

  // The round's only bet in doubt: the round is neither voided nor ended around it.
  gid = action("GameStart").body;
  const HttpAnswer betLost = WithItsAnswerLost("Bet", [&] { return bet(25); });
  EXPECT_EQ(betLost.status, 500);
  EXPECT_EQ(betLost.reason, "Error executing transaction!");
  ExpectHeld(action("VoidGame"), "void");
  ExpectHeld(action("GameEnd", R"({"void": false, "totalWin": [0, 0, 0, 0, 0, 0]})"), "game end");
  relay.Restore();
  const HttpAnswer voidedWithTheBet = OnceSettled([&] { return action("VoidGame"); });
  EXPECT_EQ(voidedWithTheBet.status, 200) << voidedWithTheBet.reason;
  const HttpAnswer balance = action("Balance");
  EXPECT_EQ(balance.Json()[0].asInt64(), OpeningDeposit) << balance.body;

  // A cashier deletes a player right after a deposit answered 500.
  // Registered once the players' module has reconnected too (it reconnects on its own).
  HttpAnswer temp;
  ASSERT_TRUE(Eventually([&] {
    temp = Send("/register", R"({"type": "Temp", "pass": ""})");
    return temp.status == 200;
  }))
    << temp.reason;
  FPlayer tempPlayer;
  tempPlayer.name = temp.Json()["username"].asString();
  const std::string deleteBody = R"({"username": ")" + tempPlayer.name + R"(", "source": "op"})";
  const HttpAnswer depositLost =
    WithItsAnswerLost("Deposit", [&] { return Transfer(tempPlayer, EStep::Deposit, 40, ClientPatience); });
  EXPECT_EQ(depositLost.status, 500);
  EXPECT_EQ(depositLost.reason, "Error processing deposit");
  ExpectHeld(Send("/delete-player", deleteBody), "deletion");
  relay.Restore();
  const HttpAnswer refused = OnceSettled([&] { return Send("/delete-player", deleteBody); });
  EXPECT_EQ(refused.status, 406) << refused.reason;
  EXPECT_EQ(refused.reason, "Cannot delete a player that has a non-zero balance!");

  // Each transfer in doubt was committed, and settled by the program itself.
  const std::regex booked(R"(Transaction (\d+) \(.*whose commit was not answered, was committed: it is booked now)");
  EXPECT_TRUE(Eventually([&] { return TridsIn(run->Log(), booked).size() == 4; })) << run->Log();
  money_testing::Expected expected;
  expected.paidIn = credit::CreditArray(credit::CreditType(0), OpeningDeposit + 40);
  money_testing::Books settled;
  std::vector<std::string> findings;
  EXPECT_TRUE(Eventually([&] {
    settled = ReadMoneyBooks(*run, database);
    findings = money_testing::CheckChange(opened, settled, expected);
    return findings.empty();
  }));
  EXPECT_EQ(findings, std::vector<std::string>{});
  EXPECT_EQ(settled.InDoubt(), std::set<uint64_t>{});
}
}  // namespace
}  // namespace wallet_testing
