// The ekvarnano program's jackpot across a kill: a contribution whose round's end was answered,
// and a win whose commit is held at the server when the program dies, each counted or paid
// once by the next start. The jackpot's objects live in the game database, as they do by
// default; the program logs in as the programs' user, with the rights our scripts give it (or
// without the right to end its own attachments, as on a database made before they gave it).
#include "gamedb/tests/CommitGate.h"
#include "gamedb/tests/GameDBSrvFixture.h"
#include "gamedb/tests/SqlRows.h"
#include "wallet/server/tests/RelayedProgram.h"

#include <soci/firebird/soci-firebird.h>
#include <soci/soci.h>

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace wallet_testing
{
namespace
{
class ProgramJackpot : public RelayedProgramTest
{
 protected:
  void TearDown() override
  {
    // What the frozen connections hold is delivered, so that nothing waits on them.
    relay.DeliverHeld();
    if (run) {
      EXPECT_EQ(run->Stop(SIGTERM), SIGTERM) << run->Log();
    }
    sql.close();
  }

  // LEVEL1 (Random, 1 % to the pot and 1 % to the reload pot, pots from `minPot` to 1000) with
  // its live row at `pot`, won once the pot reaches `trigger`; the program's jackpot in the game
  // database, reached through the relay.
  void Start(bool mayEndAttachments, double minPot, double pot, double trigger)
  {
    const std::map<std::string, std::string> level = {{"_MODE", "0"},
                                                      {"_INCREMENT_PERCENT_CENTS", "100"},
                                                      {"_RELOAD_POT_PERCENT_CENTS", "100"},
                                                      {"_MIN_POT", std::to_string(minPot)},
                                                      {"_MAX_POT", "1000"},
                                                      {"_MIN_BET_CENTS", "1"}};
    for (const auto& [suffix, value] : level)
      gamedb::testing::Query(
        sql, "SELECT RES_STR_VALUE FROM SET_PARAM(?,?,?,?,?,?,NULL,?)",
        {std::string("GLOBAL"), std::string("DEVO"), "J_LEVEL1" + suffix, nullptr, nullptr, 11LL, value});
    gamedb::testing::Execute(sql,
                             "INSERT INTO JACKPOT_PHASE_DATA (JACKPOT_ID, STATUS, POT_VALUE_MONEY, POT_RELOAD_MONEY, "
                             "DESCRIPTION, LAST_UPDATE, TRIGGER_MONEY) VALUES ('LEVEL1', 'COUNTING', ?, 0, 'set by "
                             "test', CURRENT_TIMESTAMP, ?)",
                             {pot, trigger});
    sql.commit();
    AsProgramsUser(mayEndAttachments);
    const gamedb::testing::FirebirdServer& login = database.ProgramsUser();
    extra["jackpot"]["available"] = 1;
    extra["jackpot"]["address"] = relay.ServerAddress();
    extra["jackpot"]["db-name"] = database.Path();
    extra["jackpot"]["db-user"] = gamedb::testing::CredentialText(login.user);
    extra["jackpot"]["db-pass"] = gamedb::testing::CredentialText(login.password);
    ASSERT_NO_FATAL_FAILURE(StartProgram());
    player = NewPlayer(ERound::NotStarted);
    ASSERT_FALSE(HasFailure());
  }

  // The program started again serves, and the player logs in.
  void WaitServing()
  {
    ASSERT_NO_FATAL_FAILURE(WaitOnline());
    LogIn(player);
  }

  // A round of one bet, ended: its end answered 200.
  void PlayARound(long long bet)
  {
    ASSERT_EQ(Action(player, "GameStart").status, 200);
    const HttpAnswer placed = Transfer(player, EStep::Bet, bet);
    ASSERT_EQ(placed.status, 200) << placed.reason;
    const HttpAnswer ended = Action(player, "GameEnd", R"({"void": false, "totalWin": [0, 0, 0, 0, 0, 0]})");
    ASSERT_EQ(ended.status, 200) << ended.reason;
  }

  // The program is killed; the server hears nothing of its jackpot connection's end meanwhile
  // (the link froze first, as a firewall that lost its state leaves it), and new connections
  // pass again. It is started again on the same directory.
  void KillAndStartAgain()
  {
    relay.DropSilently();
    run->Kill();
    relay.RestoreHoldingInFlight();
    Launch();
  }

  // What the game database holds now, in a fresh snapshot.
  std::string Text(const std::string& statement)
  {
    sql.commit();
    const gamedb::testing::SqlRows rows = gamedb::testing::Query(sql, statement);
    sql.commit();
    return rows.rows.empty() || !rows.rows[0][0] ? std::string() : *rows.rows[0][0];
  }
  // The player's money bet into LEVEL1, in cents; empty when none.
  std::string BetCents()
  {
    return Text(
      "SELECT CAST(BET_MONEY * 100 AS BIGINT) FROM JACKPOT_CLIENTS WHERE JACKPOT_ID = 'LEVEL1' AND "
      "CLIENT_IP = '" +
      player.name + "'");
  }
  // The player's balance, over every credit type (a jackpot win is paid in type 2).
  long long Balance()
  {
    const HttpAnswer answer = Action(player, "Balance");
    EXPECT_EQ(answer.status, 200) << answer.reason << " " << answer.body;
    if (answer.status != 200) return -1;
    long long total = 0;
    for (const Json::Value& slot : answer.Json()) total += slot.asInt64();
    return total;
  }

  // Made before the programs' user, which is given the rights on its table.
  gamedb::testing::CommitGate gate{database};
  soci::session sql{soci::firebird, database.ConnectString()};
  FPlayer player;
};

// A round's end answered 200 while the jackpot database could not take its contribution yet
// (another transaction held the level's row), and the program killed before it could: the next
// start counts the contribution, once.
TEST_F(ProgramJackpot, AContributionAnsweredBeforeAKillIsCountedOnceByTheNextStart)
{
  ASSERT_NO_FATAL_FAILURE(Start(/*mayEndAttachments=*/true, /*minPot=*/10, /*pot=*/1, /*trigger=*/900));
  gamedb::testing::Execute(sql, "UPDATE JACKPOT_PHASE_DATA SET DESCRIPTION = DESCRIPTION WHERE JACKPOT_ID = 'LEVEL1'");
  ASSERT_NO_FATAL_FAILURE(PlayARound(30));
  ASSERT_TRUE(Eventually([&] { return LogCount("Jackpot database work for player " + player.name) >= 1; }))
    << run->Log();
  run->Kill();
  sql.rollback();
  EXPECT_EQ(BetCents(), "");

  Launch();
  ASSERT_NO_FATAL_FAILURE(WaitServing());
  // 30 credits at one money unit a credit.
  EXPECT_TRUE(Eventually([&] { return BetCents() == "3000"; })) << BetCents() << run->Log();
  EXPECT_EQ(Text("SELECT POT_VALUE_MONEY FROM JACKPOT_PHASE_DATA WHERE JACKPOT_ID = 'LEVEL1'"), "1.3000");
  // Once: also after a stop, and the start after it.
  ASSERT_EQ(run->Stop(SIGTERM), SIGTERM) << run->Log();
  Launch();
  ASSERT_NO_FATAL_FAILURE(WaitServing());
  EXPECT_EQ(BetCents(), "3000");
  EXPECT_EQ(Text("SELECT POT_VALUE_MONEY FROM JACKPOT_PHASE_DATA WHERE JACKPOT_ID = 'LEVEL1'"), "1.3000");
  EXPECT_EQ(Balance(), OpeningDeposit - 30);
}

// A round's contribution wins LEVEL1, and its commit is held at the server when the program is
// killed. The next start finds the win recorded, its commit still able to land. It keeps the
// win until that commit can no longer land, and pays it once: when the held commit lands, or,
// when it ended the attachment that held it (never committed), through the contribution counted
// again, which wins again. Dropped while the commit may still land, the jackpot would be gone
// (the level reset) and its winner never paid.
class ProgramJackpotHeldWin : public ProgramJackpot, public ::testing::WithParamInterface<bool>
{
};

TEST_P(ProgramJackpotHeldWin, AWinHeldAtTheServerAcrossARestartIsKeptAndPaidOnce)
{
  const bool mayEnd = GetParam();
  // 10 credits bring the pot from 150 to 150.10 money, past the trigger: 15010 cents, paid as
  // 150 credits.
  ASSERT_NO_FATAL_FAILURE(Start(mayEnd, /*minPot=*/100, /*pot=*/150, /*trigger=*/110));
  gate.Arm(gamedb::testing::CommitGate::JackpotWork);
  ASSERT_NO_FATAL_FAILURE(PlayARound(10));
  ASSERT_TRUE(gate.WaitUntilHeld(ProgramDeadline)) << "the jackpot's commit was not held";
  KillAndStartAgain();
  if (!mayEnd) {
    // The start looks at the win while the held commit may still land: it keeps it, asking
    // again and again, and never drops it.
    const std::string dropped = "was never committed in the jackpot database";
    ASSERT_TRUE(Eventually(
      [&] { return LogCount("is still open on a connection that was lost") >= 2 || LogCount(dropped) >= 1; }))
      << run->Log();
    EXPECT_EQ(LogCount(dropped), 0u) << run->Log();
    EXPECT_EQ(Text("SELECT COUNT(*) FROM JACKPOT_PHASE_DATA WHERE STATUS = 'COMPLETED'"), "0");
    gate.Open();
    relay.DeliverHeld();
  }
  ASSERT_NO_FATAL_FAILURE(WaitServing());
  EXPECT_TRUE(Eventually([&] { return Balance() == OpeningDeposit - 10 + 150; })) << Balance() << run->Log();
  gate.Open();
  EXPECT_EQ(Text("SELECT COUNT(*) FROM JACKPOT_PHASE_DATA WHERE STATUS = 'COMPLETED'"), "1");
  EXPECT_EQ(BetCents(), "1000");
  // Paid once: also after a stop, and the start after it.
  ASSERT_EQ(run->Stop(SIGTERM), SIGTERM) << run->Log();
  Launch();
  ASSERT_NO_FATAL_FAILURE(WaitServing());
  EXPECT_EQ(Balance(), OpeningDeposit - 10 + 150);
}

INSTANTIATE_TEST_SUITE_P(Rights, ProgramJackpotHeldWin, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& mayEnd) {
                           return mayEnd.param ? "EndsTheAttachment" : "WaitsForIt";
                         });
}  // namespace
}  // namespace wallet_testing
