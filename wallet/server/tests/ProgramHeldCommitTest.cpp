// The ekvarnano program when the commit of a transfer may still land after the program lost the
// connection that sent it: the commit is held at the server (the wire is encrypted, so a relay
// cannot tell a commit from other traffic: a trigger of the commit waits instead) while the
// link goes silent, and the server keeps the attachment, as it does after a real outage. The
// program logs in as the programs' user, with the rights our scripts give it (or without the
// right to end its own attachments, as on a database made before it was given). Its client acts as the interface tells
// it: after a 500 that names its transaction in doubt it reads "transaction/N" until that answers 200 or 404, and sends
// the request again only after a 404. Whatever the program answered, the books add up: a 404 is never followed by the
// commit landing.
#include "gamedb/Attachments.h"
#include "gamedb/tests/CommitGate.h"
#include "ground/Timing.h"
#include "wallet/accounts/Wallet.h"
#include "wallet/http/HttpSignature.h"
#include "wallet/http/tests/HttpFixture.h"
#include "wallet/server/tests/RelayedProgram.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace wallet_testing
{
namespace
{
constexpr long long BetCredits = 30;

class ProgramHeldCommit : public RelayedProgramTest
{
 protected:
  void TearDown() override
  {
    if (run) {
      // The link delivers what it held, late, as TCP's retransmissions do: a connection the
      // silent drop froze while idle would otherwise hold the stop's last writes for good (the
      // server still holds its attachment, so nothing tells the program it is lost).
      relay.DeliverHeld();
      EXPECT_EQ(run->Stop(SIGTERM), SIGTERM) << run->Log();
    }
  }

  // The program through the relay, logged in as the programs' user; `mayEndAttachments`: with
  // the right to end its own attachments that our scripts give.
  void Start(bool mayEndAttachments)
  {
    AsProgramsUser(mayEndAttachments);
    ASSERT_NO_FATAL_FAILURE(StartThroughRelay());
    player = NewPlayer();
    ASSERT_FALSE(HasFailure());
  }

  HttpAnswer Bet() { return Transfer(player, EStep::Bet, BetCredits); }

  // A bet whose commit is held at the server as the link goes silent: the program answers once
  // it finds the link dead, naming the transaction in doubt. The link comes back; the server
  // still holds the lost connection's attachment, its commit under way.
  uint64_t HeldBet()
  {
    gate.Arm("Bet");
    std::future<HttpAnswer> answer = std::async(std::launch::async, [this] { return Bet(); });
    EXPECT_TRUE(gate.WaitUntilHeld(ProgramDeadline)) << "the bet's commit was not held";
    relay.DropSilently();
    const HttpAnswer lost = answer.get();
    EXPECT_EQ(lost.status, 500) << lost.reason;
    EXPECT_EQ(lost.reason, "Error executing transaction!");
    EXPECT_TRUE(lost.Signed());
    EXPECT_TRUE(lost.Json()["settling"].asBool()) << lost.body;
    relay.RestoreHoldingInFlight();
    return lost.Json()["transaction"].asUInt64();
  }

  HttpAnswer ReadTransaction(uint64_t trid) { return run->Send("/transaction/" + std::to_string(trid)); }

  // What a client that reads the outcome of its transfer in doubt ends up with: the first
  // answer that is not 503. A 503 names the transaction and asks to come back in a second.
  HttpAnswer Outcome(uint64_t trid)
  {
    HttpAnswer answer;
    EXPECT_TRUE(Eventually([&] {
      answer = ReadTransaction(trid);
      if (answer.status == 503) ExpectHeld(answer, trid);
      return answer.status != 503;
    }))
      << answer.reason;
    return answer;
  }

  static void ExpectHeld(const HttpAnswer& answer, uint64_t trid)
  {
    EXPECT_EQ(answer.status, 503) << answer.reason;
    EXPECT_EQ(answer.reason, "Transaction " + std::to_string(trid) + " is being settled");
    EXPECT_EQ(answer.Header("retry-after"), "1");
  }

  // The books against what the client was told: the deposit paid in, and the game result of
  // the bets booked.
  void ExpectBooks(long long gameResult)
  {
    money_testing::Expected expected;
    expected.paidIn = credit::CreditArray(credit::CreditType(0), OpeningDeposit);
    expected.gameResult = credit::CreditArray(credit::CreditType(0), gameResult);
    std::vector<std::string> findings;
    EXPECT_TRUE(Eventually([&] {
      findings = money_testing::CheckChange(opened, ReadMoneyBooks(*run, database), expected);
      return findings.empty();
    }));
    EXPECT_EQ(findings, std::vector<std::string>{});
  }

  // The statements the program's log tells the operator to end attachments with, each once.
  std::set<std::string> EndingStatements() const
  {
    const std::string marker = "End it as SYSDBA with: ";
    const std::string log = run->Log();
    std::set<std::string> statements;
    for (std::size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
      const std::size_t begin = at + marker.size();
      statements.insert(log.substr(begin, log.find_first_of("\r\n\x1b", begin) - begin));
    }
    return statements;
  }

  // As the operator does: each attachment the start names is ended with the statement it gives
  // (once), until the start goes on.
  void EndNamedAttachmentsUntilOnline()
  {
    ASSERT_TRUE(Eventually([&] {
      for (const std::string& statement : EndingStatements())
        if (endedAttachments.insert(statement).second) database.RunIsql(statement + ";");
      return LogCount(" IS ONLINE ") != 0;
    }))
      << run->Log();
  }

  // The program started again after a kill, a commit of the killed run held at the server.
  // Without the right to end attachments the start names them and waits: the held commit lands
  // meanwhile, and the operator ends them. Until it serves.
  void StartAgainWhileACommitIsHeld(bool mayEndAttachments)
  {
    Launch();
    if (!mayEndAttachments) {
      ASSERT_TRUE(Eventually([&] { return !EndingStatements().empty(); })) << run->Log();
      gate.Open();
      ASSERT_NO_FATAL_FAILURE(EndNamedAttachmentsUntilOnline());
    }
    ASSERT_NO_FATAL_FAILURE(WaitOnline());
  }

  // Made before the programs' user, which is given the rights on its table.
  gamedb::testing::CommitGate gate{database};
  FPlayer player;
  // The statements the operator ran.
  std::set<std::string> endedAttachments;
};

// The program may not end the lost connection's attachment: the bet's commit may still land,
// so the bet stays in doubt ("transaction/N" 503, its round held) however often the settling
// looks, and once the held commit lands it is booked and read 200; the void then reverses it.
TEST_F(ProgramHeldCommit, WhileItsCommitCanStillLandATransferStaysInDoubtAndIsBookedWhenItLands)
{
  ASSERT_NO_FATAL_FAILURE(Start(/*mayEndAttachments=*/false));
  const uint64_t trid = HeldBet();
  ASSERT_TRUE(Eventually([&] { return LogCount("is still open on a connection that was lost") >= 2; })) << run->Log();
  ExpectHeld(ReadTransaction(trid), trid);
  ExpectHeld(Action(player, "VoidGame"), trid);

  gate.Open();
  const HttpAnswer read = Outcome(trid);
  ASSERT_EQ(read.status, 200) << read.reason;
  EXPECT_EQ(read.Json()["trid"].asUInt64(), trid);
  EXPECT_EQ(read.Json()["type"].asString(), "Bet");
  HttpAnswer voided;
  ASSERT_TRUE(Eventually([&] {
    voided = Action(player, "VoidGame");
    return voided.status != 503;
  }));
  EXPECT_EQ(voided.status, 200) << voided.reason;
  EXPECT_EQ(Action(player, "Balance").Json()[0].asInt64(), OpeningDeposit);
  ExpectBooks(0);
}

// With the right our scripts give, the reconnect ends the lost connection's attachment, and its
// commit with it: the bet never committed ("transaction/N" 404), its client sends it again,
// and the bet is booked once.
TEST_F(ProgramHeldCommit, ATransferIsNeverCommittedOnlyOnceItsAttachmentIsEnded)
{
  ASSERT_NO_FATAL_FAILURE(Start(/*mayEndAttachments=*/true));
  const uint64_t trid = HeldBet();
  const HttpAnswer read = Outcome(trid);
  EXPECT_EQ(read.status, 404) << read.reason;
  EXPECT_TRUE(Eventually([&] { return LogCount("Ended attachment ") >= 1; })) << run->Log();
  gate.Open();
  const HttpAnswer again = Bet();
  ASSERT_EQ(again.status, 200) << again.reason;
  EXPECT_GT(again.Json()["transaction"]["trid"].asUInt64(), trid);
  EXPECT_EQ(ReadTransaction(trid).status, 404);
  EXPECT_EQ(Action(player, "Balance").Json()[0].asInt64(), OpeningDeposit - BetCredits);
  ExpectBooks(-BetCredits);
}

// Killed while the commit is held: the start finds the attachments of the killed run still on
// the server, one of them with the pending row of the held transaction. With the right it ends
// them, and the bet never committed. Without the right it names each one Critical with the
// statement that ends it and waits: the commit lands meanwhile, the operator ends them with
// those statements, and the start goes on and books the bet. Its number is not given out again
// either way.
class ProgramHeldCommitAtStart : public ProgramHeldCommit, public ::testing::WithParamInterface<bool>
{
};

TEST_P(ProgramHeldCommitAtStart, AStartSettlesNothingThatACommitStillOnItsWayMayChange)
{
  const bool mayEnd = GetParam();
  ASSERT_NO_FATAL_FAILURE(Start(mayEnd));
  const uint64_t trid = HeldBet();
  run->Kill();
  ASSERT_NO_FATAL_FAILURE(StartAgainWhileACommitIsHeld(mayEnd));
  EXPECT_EQ(ReadTransaction(trid).status, mayEnd ? 404 : 200);
  // Ended with its attachment: its commit has nothing left to land.
  if (mayEnd) gate.Open();
  const HttpAnswer next = Bet();
  ASSERT_EQ(next.status, 200) << next.reason;
  EXPECT_GT(next.Json()["transaction"]["trid"].asUInt64(), trid);
  ExpectBooks(mayEnd ? -BetCredits : -2 * BetCredits);
}

// A Full RAM clear keeps what the next start needs of this run: the modules' attachments lists
// stand right after it, and a start after a kill with a bet's commit held at the server ends the
// attachments the killed run left there, so the bet never committed.
TEST_F(ProgramHeldCommit, AFullClearKeepsWhatTheNextStartNeedsToEndTheRunsAttachments)
{
  ASSERT_NO_FATAL_FAILURE(Start(/*mayEndAttachments=*/true));
  const HttpAnswer cleared = run->Send("/ram-clear", R"({"mode": "Full"})");
  ASSERT_EQ(cleared.status, 200) << cleared.reason;
  std::size_t lists = 0;
  for (const auto& entry : std::filesystem::directory_iterator(run->Storage()))
    if (entry.path().extension() == ".attachments") ++lists;
  EXPECT_GE(lists, 2u) << "the players' and the transfers' modules at least";

  // The clear took the players: this one is made after it.
  player = NewPlayer();
  ASSERT_FALSE(HasFailure());
  const uint64_t trid = HeldBet();
  run->Kill();
  ASSERT_NO_FATAL_FAILURE(StartAgainWhileACommitIsHeld(/*mayEndAttachments=*/true));
  EXPECT_GE(LogCount("that a connection of the last run left on the database"), 1u) << run->Log();
  EXPECT_EQ(ReadTransaction(trid).status, 404);
  gate.Open();
}

INSTANTIATE_TEST_SUITE_P(Rights, ProgramHeldCommitAtStart, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& mayEnd) {
                           return mayEnd.param ? "EndsTheAttachment" : "WaitsForIt";
                         });

// Meters that only the player writes' passes write: the bets', and the deposits'.
constexpr int BetsMeter = 53;
constexpr int DepositsMeter = 51;

// A run whose link froze under two commits held at the server, a player-writes pass's (the meter
// of a bet answered before) and a bet's (its pending row), is killed: the frozen connections stay
// open at the server, their transactions holding the rows they wrote. The next start ends both
// attachments before it settles or writes anything (without the right it names each one Critical
// with the statement that ends it, and goes on once the operator ran those): it is online within
// seconds, its own meter writes meet no conflict, a stop drops none of them, and the books add
// up. Neither held commit lands once let go. A stop asked for while the start waits ends it.
class ProgramHeldOpenAtStart : public ProgramHeldCommit, public ::testing::WithParamInterface<bool>
{
};

TEST_P(ProgramHeldOpenAtStart, AStartEndsEveryAttachmentTheKilledRunLeftBeforeItSettlesOrWrites)
{
  const bool mayEnd = GetParam();
  ASSERT_NO_FATAL_FAILURE(Start(mayEnd));
  gate.ArmCounterWrite(BetsMeter);
  ASSERT_EQ(Bet().status, 200);
  ASSERT_TRUE(gate.WaitUntilCounterWriteHeld(ProgramDeadline)) << "the bet's meter write was not held";
  gate.Arm("Bet");
  std::future<HttpAnswer> held = std::async(std::launch::async, [this] { return Bet(); });
  ASSERT_TRUE(gate.WaitUntilHeld(ProgramDeadline)) << "the bet's commit was not held";
  relay.DropSilently();
  run->Kill();
  held.get();
  relay.RestoreHoldingInFlight();

  if (!mayEnd) {
    // A stop asked for while the start waits ends it in its usual time.
    Launch();
    ASSERT_TRUE(Eventually([&] { return !EndingStatements().empty(); })) << run->Log();
    EXPECT_EQ(run->Stop(SIGTERM), SIGTERM) << run->Log();
  }
  const Clock::time_point start = Clock::now();
  Launch();
  if (!mayEnd) {
    ASSERT_NO_FATAL_FAILURE(EndNamedAttachmentsUntilOnline());
    EXPECT_EQ(endedAttachments.size(), 2u) << run->Log();
  }
  ASSERT_NO_FATAL_FAILURE(WaitOnline());
  const double online = std::chrono::duration<double>(Clock::now() - start).count();
  std::cout << "Online " << online << " s after the start" << std::endl;
  if (mayEnd) {
    EXPECT_EQ(LogCount("that a connection of the last run left on the database"), 2u) << run->Log();
  }

  // The round and its session are back; the bets of this run go on from the balance the first
  // bet left, while the held commits are still held.
  for (int i = 0; i < 2; ++i) {
    const HttpAnswer bet = Bet();
    ASSERT_EQ(bet.status, 200) << bet.reason;
  }
  ExpectBooks(-3 * BetCredits);
  EXPECT_EQ(run->Stop(SIGTERM), SIGTERM) << run->Log();
  const std::string log = run->Log();
  run.reset();
  EXPECT_EQ(CountOf(log, "Deadlock"), 0u) << log;
  EXPECT_EQ(CountOf(log, "Could not write"), 0u) << log;
  gate.Open();
  gate.OpenCounterWrite();
  relay.DeliverHeld();
  // The meter of the first bet went with the killed run's pass; this run's are all there.
  Books books(database);
  EXPECT_EQ(books.Counter(player.name, BetsMeter), 2 * BetCredits);
}

// A player-writes pass whose commit the server holds at work (the link alive) is what every
// request that has the older meter writes go first waits for: a registration, a player's
// deletion, a counter reset. However long that commit takes, each is answered within the
// request's bound from its arrival: its flush, its job and whatever it waits for after share
// that one bound instead of each waiting a bound of its own (or none). Once the commit lands,
// they are served again.
TEST_F(ProgramHeldCommit, RequestsBehindAPassWhoseCommitIsAtWorkAreAnsweredWithinTheirBound)
{
  ASSERT_NO_FATAL_FAILURE(Start(/*mayEndAttachments=*/true));
  const FPlayer other = NewPlayer(ERound::NotStarted);
  ASSERT_FALSE(HasFailure());
  // Emptied, so that its deletion goes as far as its job.
  const HttpAnswer paidOut = run->Send("/withdraw", R"({"username": ")" + other.name +
                                                      R"(", "source": "CASHIER", "time": 2, "handpay-behavior": )"
                                                      R"("AdjustHandpayAndDoTransfer", "credits": )" +
                                                      Credits(OpeningDeposit) + "}");
  ASSERT_EQ(paidOut.status, 200) << paidOut.reason;
  gate.ArmCounterWrite(BetsMeter);
  ASSERT_EQ(Bet().status, 200);
  ASSERT_TRUE(gate.WaitUntilCounterWriteHeld(ProgramDeadline)) << "the bet's meter write was not held";

  // The request's bound, and room for a busy machine: each wait ends by the deadline, and what
  // is left of the request after it takes no database.
  const auto bound = std::chrono::milliseconds(IWallet::RequestWaitBoundMs) + std::chrono::seconds(5);
  struct FSent
  {
    std::string what;
    Clock::time_point sent;
    std::future<HttpAnswer> answer;
  };
  std::vector<FSent> sent;
  const auto send = [&](const std::string& what, const std::string& target, const std::string& body) {
    sent.push_back({what, Clock::now(), std::async(std::launch::async, [this, target, body] {
                      return run->Send(target, body, ProgramDeadline);
                    })});
  };
  send("registration", "/register", R"({"type": "Persistent", "pass": "", "nickname": "Bo"})");
  send("deletion", "/delete-player", R"({"username": ")" + other.name + R"(", "source": "op"})");
  send("counter reset", "/reset-counters", R"({"username": ")" + player.name + R"(", "source": "op"})");
  for (FSent& request : sent) {
    const HttpAnswer answer = request.answer.get();
    const auto took = Clock::now() - request.sent;
    EXPECT_NE(answer.status, 0) << "the " << request.what << " was not answered within " << ProgramDeadline.count()
                                << " s";
    EXPECT_LT(took, bound) << "the " << request.what << " answered " << answer.status << " " << answer.reason
                           << " after " << std::chrono::duration<double>(took).count() << " s";
  }

  gate.OpenCounterWrite();
  EXPECT_TRUE(Eventually(
    [&] { return run->Send("/register", R"({"type": "Persistent", "pass": "", "nickname": "Cy"})").status == 200; }));
}

// A bet whose Expires passes while its job waits on the transfers' module behind a commit the
// server holds at work (another player's bet, the link alive): once that commit lands the job
// starts past the Expires, moves nothing, and the bet is answered 401 "Request expired!" (its
// client may have given up and sent it again meanwhile).
TEST_F(ProgramHeldCommit, ABetWhoseJobStartsAfterItsExpiresMovesNothing)
{
  ASSERT_NO_FATAL_FAILURE(Start(/*mayEndAttachments=*/true));
  const FPlayer other = NewPlayer();
  ASSERT_FALSE(HasFailure());
  gate.Arm("Bet");
  std::future<HttpAnswer> held = std::async(std::launch::async, [this] { return Bet(); });
  ASSERT_TRUE(gate.WaitUntilHeld(ProgramDeadline)) << "the bet's commit was not held";

  // Room for a busy machine to bring the request as far as the module's queue in time.
  constexpr uint64_t ExpiresAheadMs = 3000;
  const uint64_t expiresMs = ytime::GetSystemTimeMsec() + ExpiresAheadMs;
  const std::string expires = std::to_string(expiresMs);
  const std::string body = R"({"type": "Bet", "amount": )" + Credits(BetCredits) + R"(, "gameround": 0})";
  std::future<HttpAnswer> late = std::async(std::launch::async, [&] {
    return SendHttp(static_cast<uint16_t>(run->port), "POST", "/action/" + other.session + "/Transaction",
                    {{"Expires", expires}, {"Authorization", nano_http::Signature(run->salt, expires, body)}}, body,
                    ProgramDeadline);
  });
  ASSERT_TRUE(Eventually([&] { return ytime::GetSystemTimeMsec() > expiresMs; }));
  gate.Open();
  const HttpAnswer first = held.get();
  EXPECT_EQ(first.status, 200) << first.reason;
  const HttpAnswer answer = late.get();
  EXPECT_EQ(answer.status, 401) << answer.reason;
  EXPECT_EQ(answer.reason, "Request expired!");
  EXPECT_EQ(Action(other, "Balance").Json()[0].asInt64(), OpeningDeposit);
  EXPECT_EQ(Action(player, "Balance").Json()[0].asInt64(), OpeningDeposit - BetCredits);
  Books books(database);
  EXPECT_EQ(books.Counter(other.name, BetsMeter), 0);
}

// A player's deletion whose commit is held at the server as the link freezes, and the program
// killed: the next start ends the killed run's attachments before it loads a player, so the
// player is never loaded while its deletion may still commit. With the right the deletion
// never committed: the player is loaded with its account, which the deletion's commit, let go
// afterwards, no longer touches. Without it the deletion commits while the start waits, and
// once the operator ended the attachments the start goes on without the player: its meters are
// on DEAD_PLAYERS and a deposit to it is refused.
class ProgramHeldDeletion : public ProgramHeldCommit, public ::testing::WithParamInterface<bool>
{
};

TEST_P(ProgramHeldDeletion, APlayerWhoseDeletionIsHeldAcrossARestartIsNeitherLoadedLiveNorLost)
{
  const bool mayEnd = GetParam();
  ASSERT_NO_FATAL_FAILURE(Start(mayEnd));
  const std::string cashier = R"(", "source": "CASHIER", "time": 2, "handpay-behavior": )"
                              R"("AdjustHandpayAndDoTransfer", "credits": )";
  const HttpAnswer paidOut =
    run->Send("/withdraw", R"({"username": ")" + player.name + cashier + Credits(OpeningDeposit) + "}");
  ASSERT_EQ(paidOut.status, 200) << paidOut.reason;
  Books books(database);
  const long long deadBefore = books.Counter("DEAD_PLAYERS", DepositsMeter);

  gate.Arm(gamedb::testing::CommitGate::RegistryDeletion);
  std::future<HttpAnswer> deleting = std::async(std::launch::async, [this] {
    return run->Send("/delete-player", R"({"username": ")" + player.name + R"(", "source": "op"})");
  });
  ASSERT_TRUE(gate.WaitUntilHeld(ProgramDeadline)) << "the deletion's commit was not held";
  relay.DropSilently();
  run->Kill();
  deleting.get();
  relay.RestoreHoldingInFlight();

  // Without the right the deletion commits while the start waits.
  ASSERT_NO_FATAL_FAILURE(StartAgainWhileACommitIsHeld(mayEnd));
  // Ended with its attachment: its commit has nothing left to land.
  gate.Open();
  relay.DeliverHeld();

  const HttpAnswer deposit = run->Send("/deposit", R"({"username": ")" + player.name + cashier + Credits(5) + "}");
  const long long registered = books.Count("select count(*) from INSTANCES where INSTANCE_ID = '" + player.name + "'");
  if (mayEnd) {
    EXPECT_EQ(deposit.status, 200) << deposit.reason;
    EXPECT_EQ(registered, 1);
    EXPECT_TRUE(Eventually([&] { return books.Counter(player.name, DepositsMeter) == OpeningDeposit + 5; }));
    EXPECT_EQ(books.Counter("DEAD_PLAYERS", DepositsMeter), deadBefore);
  } else {
    EXPECT_NE(deposit.status, 200) << deposit.reason;
    EXPECT_EQ(registered, 0);
    EXPECT_EQ(books.Counter(player.name, DepositsMeter), 0);
    EXPECT_EQ(books.Counter("DEAD_PLAYERS", DepositsMeter), deadBefore + OpeningDeposit);
  }
}

INSTANTIATE_TEST_SUITE_P(Rights, ProgramHeldDeletion, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& mayEnd) {
                           return mayEnd.param ? "NeverCommitted" : "CommittedWhileTheStartWaits";
                         });

// A RAM clear whose commit is held at the server as the link goes silent, on a database whose
// programs' user may not end its own attachments: its commit may land for as long as the server
// keeps that attachment. The clear is answered within its bound all the same, as being settled,
// and lets no request in while it is (each answered 503, nothing changed); a clear asked for
// again is answered the same. Then the commit lands (the clear is finished: the player and its
// transfers are gone), or the operator ends the attachment the log names (nothing is cleared);
// either way requests are served again on the books the verdict says.
class ProgramClearInDoubt : public ProgramHeldCommit, public ::testing::WithParamInterface<bool>
{
 protected:
  // The attachments the program's log says it could not end, each once.
  std::set<long long> AttachmentsNotEnded() const
  {
    static const std::regex notEnded("Could not end attachment ([0-9]+) ");
    const std::string log = run->Log();
    std::set<long long> found;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), notEnded); it != std::sregex_iterator(); ++it)
      found.insert(std::stoll((*it)[1]));
    return found;
  }
};

TEST_P(ProgramClearInDoubt, AClearWhoseCommitMayStillLandIsAnsweredWithinItsBoundAndSettledLater)
{
  const bool lands = GetParam();
  ASSERT_NO_FATAL_FAILURE(Start(/*mayEndAttachments=*/false));
  // A Full clear deletes the players' registry rows.
  gate.Arm(gamedb::testing::CommitGate::RegistryDeletion);
  std::future<HttpAnswer> clearing =
    std::async(std::launch::async, [this] { return run->Send("/ram-clear", R"({"mode": "Full"})", ProgramDeadline); });
  ASSERT_TRUE(gate.WaitUntilHeld(ProgramDeadline)) << "the clear's commit was not held";
  relay.DropSilently();
  ASSERT_TRUE(Eventually([&] { return LogCount(": its commit was not answered") != 0; })) << LogTail();
  relay.RestoreHoldingInFlight();

  const HttpAnswer answered = clearing.get();
  ASSERT_EQ(answered.status, 503) << "not answered within " << ProgramDeadline.count() << " s: " << answered.reason;
  EXPECT_EQ(answered.reason, "RAM clear is being settled");
  EXPECT_EQ(answered.Header("retry-after"), "1");
  const HttpAnswer balance = Action(player, "Balance");
  EXPECT_EQ(balance.status, 503) << balance.reason;
  EXPECT_EQ(balance.reason, "RAM clear in progress");
  const HttpAnswer again = run->Send("/ram-clear", R"({"mode": "Full"})", ProgramDeadline);
  EXPECT_EQ(again.status, 503) << again.reason;
  EXPECT_EQ(again.reason, "RAM clear is being settled");

  if (lands) {
    gate.Open();
    relay.DeliverHeld();
  } else {
    ASSERT_TRUE(Eventually([&] { return !AttachmentsNotEnded().empty(); })) << LogTail();
    for (const long long attachment : AttachmentsNotEnded())
      database.RunIsql(gamedb::EndingStatement(attachment) + ";");
  }
  HttpAnswer served;
  ASSERT_TRUE(Eventually([&] {
    served = Action(player, "Balance");
    return served.status != 503;
  }))
    << served.reason << "\n"
    << LogTail();
  Books books(database);
  if (lands) {
    EXPECT_NE(served.status, 200) << "the player's session outlived the clear";
    EXPECT_EQ(books.Count("select count(*) from INSTANCES where INSTANCE_ID = '" + player.name + "'"), 0);
    EXPECT_EQ(books.Count("select count(*) from CREDIT_TRANSFERS"), 0);
  } else {
    EXPECT_EQ(served.status, 200) << served.reason;
    EXPECT_EQ(served.Json()[0].asInt64(), OpeningDeposit);
    ExpectBooks(0);
    // Ended with its attachment: its commit has nothing left to land.
    gate.Open();
    relay.DeliverHeld();
  }
  // The books go on: a clear now clears.
  const HttpAnswer next = run->Send("/ram-clear", R"({"mode": "Full"})", ProgramDeadline);
  EXPECT_EQ(next.status, 200) << next.reason << "\n" << LogTail();
}

INSTANTIATE_TEST_SUITE_P(Verdicts, ProgramClearInDoubt, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& lands) {
                           return lands.param ? "CommitLands" : "AttachmentEnded";
                         });

// A player-writes pass whose commit is held at the server as the link goes silent stays in
// doubt: the programs' user may not end its attachment, or the database cannot be reached at
// all. Meanwhile no pass runs and the changes of the meters gather beyond their bound: every
// request is answered all the same (the changes kept without a wait, a bet booked and
// answered), and a stop ends the program within its bound, what is in doubt kept for the next
// start.
class ProgramPassInDoubt : public ProgramHeldCommit, public ::testing::WithParamInterface<bool>
{
};

TEST_P(ProgramPassInDoubt, RequestsAreAnsweredBeyondThePendingWritesBoundAndTheStopEndsInTime)
{
  const bool unreachable = GetParam();
  ASSERT_NO_FATAL_FAILURE(Start(/*mayEndAttachments=*/unreachable));
  gate.ArmCounterWrite(BetsMeter);
  ASSERT_EQ(Bet().status, 200);
  ASSERT_TRUE(gate.WaitUntilCounterWriteHeld(ProgramDeadline)) << "the bet's meter write was not held";
  relay.DropSilently();
  ASSERT_TRUE(Eventually([&] { return LogCount("no pass runs until it is settled") != 0; })) << run->Log();
  if (!unreachable) relay.RestoreHoldingInFlight();

  // Each update changes 500 meters the other way than the one before, so no change adds up
  // with the last: more than the pending bound of 20000 gathers.
  std::string ids;
  for (int id = 400; id < 900; ++id) ids += (ids.empty() ? "" : ", ") + std::to_string(id);
  const auto patience = std::chrono::seconds(30);
  for (int update = 0; update < 44; ++update) {
    const std::string body = R"({"value": )" + std::string(update % 2 == 0 ? "1" : "-1") + R"(, "counterID": [)" + ids +
                             R"(], "incremental": true, "source": "test"})";
    const HttpAnswer answer = Action(player, "UpdateCounters", body, patience);
    ASSERT_EQ(answer.status, 200) << "update " << update << ": " << answer.reason << "\n" << LogTail();
  }
  EXPECT_NE(LogCount("beyond the bound of 20000"), 0u) << LogTail();
  const HttpAnswer bet = Transfer(player, EStep::Bet, BetCredits, patience);
  if (unreachable)
    EXPECT_NE(bet.status, 0) << "the bet was not answered";
  else
    EXPECT_EQ(bet.status, 200) << bet.reason;
  EXPECT_NE(Action(player, "Balance", std::string(), patience).status, 0) << "the balance was not answered";

  const Clock::time_point signalled = Clock::now();
  EXPECT_EQ(run->Stop(SIGTERM), SIGTERM) << LogTail();
  const double took = std::chrono::duration<double>(Clock::now() - signalled).count();
  EXPECT_LT(took, 30.0) << LogTail();
  std::cout << "Stopped " << took << " s after SIGTERM" << std::endl;
  run.reset();
}

INSTANTIATE_TEST_SUITE_P(Ways, ProgramPassInDoubt, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& unreachable) {
                           return unreachable.param ? "DatabaseUnreachable" : "AttachmentNotEnded";
                         });

INSTANTIATE_TEST_SUITE_P(Rights, ProgramHeldOpenAtStart, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& mayEnd) {
                           return mayEnd.param ? "EndsThem" : "WaitsForThem";
                         });
}  // namespace
}  // namespace wallet_testing
