// What is in doubt settled once: a contribution kept across a stop, a jackpot database that
// could not say whether it has the table that names the counted work, and a work or a win whose
// commit went unanswered, against the real jackpot database and module and a wallet over the
// real game database.
#include "gamedb/tests/CommitGate.h"
#include "gamedb/tests/DBManagerFixture.h"
#include "gamedb/tests/JobWatch.h"
#include "gamedb/tests/ScriptedFailures.h"
#include "gamedb/tests/TcpRelay.h"
#include "ground/TestPoints.h"
#include "wallet/accounts/players/NanoPlayer.h"
#include "wallet/accounts/rounds/Session.h"
#include "wallet/jackpot/JackpotParts.h"
#include "wallet/jackpot/tests/JackpotWinFixture.h"
#include "wallet/records/CreditJson.h"
#include "wallet/records/WalletConstants.h"

#include <soci/firebird/soci-firebird.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <ctime>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using gamedb::testing::CategoryLog;
using jackpot_testing::CASHABLE_COUNTER;
using jackpot_testing::Credits;
using jackpot_testing::FailingRuns;
using jackpot_testing::JackpotWinTest;
using jackpot_testing::KeptContributions;
using jackpot_testing::PlainLevel;
using jackpot_testing::Round;
using jackpot_testing::WinRecords;
using jackpot_testing::With;

namespace
{
// Waits until the owner of work in doubt has found what the jackpot left with it open (its
// commit may still land, or its row is held) `times` times since the log began.
std::size_t FoundOpen(const CategoryLog& log)
{
  std::size_t found = 0;
  for (const std::string& line : log.Texts(logs::EVerbosity::Warning))
    if (line.find(" is still open on a connection that was lost") != std::string::npos) ++found;
  return found;
}

void WaitUntilFoundOpen(const CategoryLog& log, std::size_t times)
{
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (FoundOpen(log) < times && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GE(FoundOpen(log), times) << "not asked about";
}

// A round's contribution is kept in the store before its end is answered. A stop that comes
// before the jackpot database counted it (before its job ran, or after its commit and before
// its record was gone from the disk) leaves it to the next start, which counts it once.
TEST_F(JackpotWinTest, AContributionKeptAcrossAStopIsCountedOnceByTheNextStart)
{
  LoadOneCountingLevel(1);
  struct Case
  {
    const char* player;
    bool committedBeforeTheStop;
  };
  const Case cases[] = {{"PLAYER_BEFORE_ITS_JOB", false}, {"PLAYER_AFTER_ITS_COMMIT", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.player);
    TNanoJackpot::FContribution contribution =
      jackpot->KeepContribution(Credits({0, 0, 40, 0, 0, 0}), c.player, 3, /*player=*/{});
    const auto kept = KeptContributions(*wallet);
    ASSERT_EQ(kept.size(), 1u);
    const std::string id = kept[0].first.substr(journal::JackpotContributionPrefix.size());
    if (c.committedBeforeTheStop) {
      jackpot->Contribute(std::move(contribution));
      FinishWork();
      EXPECT_EQ(BetCents("LEVEL1", c.player), 400);
      EXPECT_TRUE(KeptContributions(*wallet).empty());
    }
    // The process ends: what it held in memory goes.
    contribution = {};
    jackpot->Stop();
    if (c.committedBeforeTheStop) {
      // Killed before the record's removal reached the disk, and so before its row went.
      ASSERT_TRUE(wallet->WriteJackpotRecord(kept[0].first, kept[0].second, /*reason=*/nullptr));
      Execute(
        "update or insert into NANO_JACKPOT_CONTRIBUTIONS (CONTRIBUTION_ID) values (?) matching "
        "(CONTRIBUTION_ID)",
        {id});
    }

    NewJackpot();
    CategoryLog log(LogNano);
    Load();
    jackpot->SettleLeftWork();
    SettleInDoubt();
    EXPECT_EQ(BetCents("LEVEL1", c.player), 400);
    EXPECT_TRUE(KeptContributions(*wallet).empty());
    EXPECT_EQ(jackpot->WorkInDoubt(), 0u);
    EXPECT_TRUE(jackpot->PendingRetries().empty());
    EXPECT_EQ(log
                .Starting("Jackpot contribution " + id + " of 400 cents by " + c.player + " in game round 3 was " +
                          (c.committedBeforeTheStop ? "committed in the jackpot database: it is not run again"
                                                    : "never committed in the jackpot database: it runs again"))
                .size(),
              1u);
  }
  // The pot took each once: 1 % of 4.00 money twice.
  EXPECT_EQ(Row("LEVEL1").Text(0, "POT_VALUE_MONEY"), "1.0800");
  // Their rows go once no record names them any more.
  jackpot->Stop();
  EXPECT_EQ(Query("select count(*) from NANO_JACKPOT_CONTRIBUTIONS").Text(0, "COUNT"), "0");
}

// A jackpot database made before the table that names the contributions counted: contributions
// are counted, not kept (a stop before their job committed loses them), and the load says so.
TEST_F(JackpotWinTest, WithoutItsTableAContributionIsCountedAndNotKept)
{
  jackpotDb.RunIsql("DROP TABLE NANO_JACKPOT_CONTRIBUTIONS;");
  SetUpLevel(1, PlainLevel());
  NewJackpot(/*levelCount=*/1);
  CategoryLog log(LogNano);
  Load();
  EXPECT_EQ(log.Starting("The jackpot database has no NANO_JACKPOT_CONTRIBUTIONS table").size(), 1u);
  EXPECT_FALSE(jackpot->ContributionsCounted());
  SetRow("LEVEL1", "COUNTING", 1, 0, 900);
  TNanoJackpot::FContribution contribution =
    jackpot->KeepContribution(Credits({0, 0, 40, 0, 0, 0}), "PLAYER_8", 4, /*player=*/{});
  EXPECT_TRUE(KeptContributions(*wallet).empty());
  jackpot->Contribute(std::move(contribution));
  FinishWork();
  EXPECT_EQ(BetCents("LEVEL1", "PLAYER_8"), 400);
}

// The load could not learn whether the jackpot database has the table that names the
// contributions counted: the contribution the stop kept is settled all the same in that run,
// the answer asked again when it is needed (by the start's settling, else by the settling of
// that contribution, at once or at its next try), and from then on contributions are kept
// again. The failed ask is said once, and so is the answer that follows it.
TEST_F(JackpotWinTest, AFailedAskForItsTableIsAskedAgainWhenTheAnswerIsNeeded)
{
  LoadOneCountingLevel(1);
  struct Case
  {
    const char* player;
    // The asks that fail after the load's: the start's settling's, then the contribution's
    // settling's.
    int failedAsksAfterTheLoad;
  };
  const Case cases[] = {
    {"PLAYER_ASKED_BY_THE_START", 0}, {"PLAYER_ASKED_BY_ITS_SETTLING", 1}, {"PLAYER_ASKED_AT_ITS_NEXT_TRY", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.player);
    // Kept, and the stop came before its job.
    TNanoJackpot::FContribution contribution =
      jackpot->KeepContribution(Credits({0, 0, 40, 0, 0, 0}), c.player, 5, /*player=*/{});
    ASSERT_EQ(KeptContributions(*wallet).size(), 1u);
    contribution = {};
    jackpot->Stop();

    NewJackpot();
    CategoryLog log(LogNano);
    // The load's first job is its ask.
    {
      FailingRuns loadsAsk(*module, 1);
      Load();
    }
    EXPECT_FALSE(jackpot->ContributionsCounted());
    {
      FailingRuns asksAfter(*module, c.failedAsksAfterTheLoad);
      jackpot->SettleLeftWork();
      SettleInDoubt();
    }

    EXPECT_TRUE(jackpot->ContributionsCounted());
    EXPECT_EQ(BetCents("LEVEL1", c.player), 400);
    EXPECT_TRUE(KeptContributions(*wallet).empty());
    EXPECT_EQ(jackpot->WorkInDoubt(), 0u);
    EXPECT_TRUE(jackpot->PendingRetries().empty());
    EXPECT_EQ(
      log.Starting("The jackpot database could not say whether it has the NANO_JACKPOT_CONTRIBUTIONS table").size(),
      1u);
    EXPECT_EQ(log.Starting("The jackpot database has the NANO_JACKPOT_CONTRIBUTIONS table").size(), 1u);
  }
  // Kept again, and counted.
  TNanoJackpot::FContribution contribution =
    jackpot->KeepContribution(Credits({0, 0, 40, 0, 0, 0}), "PLAYER_KEPT_AGAIN", 6, /*player=*/{});
  EXPECT_EQ(KeptContributions(*wallet).size(), 1u);
  jackpot->Contribute(std::move(contribution));
  FinishWork();
  EXPECT_EQ(BetCents("LEVEL1", "PLAYER_KEPT_AGAIN"), 400);
  EXPECT_TRUE(KeptContributions(*wallet).empty());
  // The pot took each once: 1 % of 4.00 money four times.
  EXPECT_EQ(Row("LEVEL1").Text(0, "POT_VALUE_MONEY"), "1.1600");
}

// A contribution made while the jackpot database could not say whether it has the table is
// not kept (the round's end does not wait for that database), but its run asks again: it is
// counted by its row, and the next contribution is kept.
TEST_F(JackpotWinTest, AContributionMadeWhileItsTableIsUnknownAsksAgain)
{
  SetUpLevel(1, PlainLevel());
  NewJackpot(/*levelCount=*/1);
  {
    FailingRuns loadsAsk(*module, 1);
    Load();
  }
  SetRow("LEVEL1", "COUNTING", 1, 0, 900);
  EXPECT_FALSE(jackpot->ContributionsCounted());

  TNanoJackpot::FContribution contribution =
    jackpot->KeepContribution(Credits({0, 0, 40, 0, 0, 0}), "PLAYER_UNKEPT", 7, /*player=*/{});
  EXPECT_TRUE(KeptContributions(*wallet).empty());
  jackpot->Contribute(std::move(contribution));
  FinishWork();
  EXPECT_TRUE(jackpot->ContributionsCounted());
  EXPECT_EQ(BetCents("LEVEL1", "PLAYER_UNKEPT"), 400);
  EXPECT_EQ(Query("select count(*) from NANO_JACKPOT_CONTRIBUTIONS").Text(0, "COUNT"), "1");

  contribution = jackpot->KeepContribution(Credits({0, 0, 40, 0, 0, 0}), "PLAYER_KEPT", 8, /*player=*/{});
  EXPECT_EQ(KeptContributions(*wallet).size(), 1u);
  jackpot->Contribute(std::move(contribution));
  FinishWork();
  EXPECT_EQ(BetCents("LEVEL1", "PLAYER_KEPT"), 400);
  EXPECT_TRUE(KeptContributions(*wallet).empty());
}

// A win recorded before a commit nobody heard answered, whose row (its phase row, or the row of
// the contribution whose transaction wrote it) a transaction of the jackpot database still open
// holds, as one on a connection the module does not know of: that transaction may still commit,
// so the win stays in doubt until it ends, and is then paid once, or dropped when it rolled back.
// Read as "not there", it is dropped while the row may still land, and a jackpot that landed is
// never paid.
TEST_F(JackpotWinTest, AWinWhoseRowAnOpenTransactionHoldsStaysInDoubtUntilThatTransactionEnds)
{
  LoadOneLevelNearItsWin(150, 0);
  struct Case
  {
    const char* name;
    // Held: the win's phase row, or else its kept contribution's row.
    bool phaseRow;
    bool holderCommits;
  };
  const Case cases[] = {
    {"PhaseRowCommitted", true, true}, {"ContributionRowCommitted", false, true}, {"PhaseRowRolledBack", true, false}};
  // The player played each case's round.
  const std::string player = NewPlayer();
  Fund(player, 0, 10 * static_cast<long long>(std::size(cases)));
  for (uint64_t gid = 21; gid < 21 + std::size(cases); ++gid)
    ASSERT_TRUE(wallet
                  ->NanoCreditTransfer(player, ENanoTransactionType::Bet, player, wallet->MachineName(),
                                       Credits({10, 0, 0, 0, 0, 0}), static_cast<long>(gid), "bet")
                  .transaction);
  long long won = 0;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const uint64_t gid = 21 + i;
    TNanoJackpot::FWinRecord win;
    win.level = "LEVEL1";
    win.player = player;
    win.gid = gid;
    win.cents = 15000;
    std::string held;
    if (c.phaseRow) {
      win.phase = "LEVEL1_HELD_" + std::to_string(gid);
      held =
        "insert into JACKPOT_PHASE_DATA (JACKPOT_ID, STATUS, LAST_UPDATE) values (?, 'COMPLETED', "
        "CURRENT_TIMESTAMP)";
    } else {
      // Kept, and the stop came while its commit was held.
      jackpot->KeepContribution(Credits({0, 0, 40, 0, 0, 0}), player, gid, /*player=*/{});
      const auto kept = KeptContributions(*wallet);
      ASSERT_EQ(kept.size(), 1u);
      win.contribution = kept[0].first.substr(journal::JackpotContributionPrefix.size());
      held = "insert into NANO_JACKPOT_CONTRIBUTIONS (CONTRIBUTION_ID) values (?)";
    }
    ASSERT_TRUE(wallet->WriteJackpotRecord(journal::JackpotWinPrefix + "held-" + std::to_string(gid), win.ToText(),
                                           /*reason=*/nullptr));
    jackpot->Stop();

    soci::session holder(soci::firebird, jackpotDb.ConnectString());
    gamedb::testing::Execute(holder, held, {c.phaseRow ? win.phase : win.contribution});
    NewJackpot();
    Load();
    const std::size_t paidBefore = Bonuses().size();
    CategoryLog log(LogNano);
    jackpot->SettleLeftWork();
    WaitUntilFoundOpen(log, 1);
    EXPECT_EQ(WinRecords(*wallet).size(), 1u) << "dropped while its row may still land";
    EXPECT_EQ(Bonuses().size(), paidBefore);

    if (c.holderCommits)
      holder.commit();
    else
      holder.rollback();
    SettleInDoubt();
    EXPECT_TRUE(WinRecords(*wallet).empty());
    EXPECT_TRUE(KeptContributions(*wallet).empty());
    const std::vector<std::shared_ptr<NanoTransaction>> paid = Bonuses();
    ASSERT_EQ(paid.size(), paidBefore + (c.holderCommits ? 1 : 0));
    if (c.holderCommits) won += 1500;
    EXPECT_EQ(Counter(player, CASHABLE_COUNTER), won);
    // The contribution whose row landed is not counted again.
    EXPECT_EQ(BetCents("LEVEL1", player), -1);
  }
}

// The jackpot's objects in the game database (where the program keeps them by default),
// reached through a relay that loses the answer of a commit held at the server, logged in as
// the programs' user: with the right to end its own attachments that our scripts give it
// (true), or without it, as on a database made before they gave it.
class JackpotHeldCommitTest : public JackpotWinTest, public ::testing::WithParamInterface<bool>
{
 protected:
  static constexpr uint16_t FirebirdPort = 3050;
  static constexpr auto Deadline = std::chrono::seconds(60);

  void SetUp() override
  {
    if (!GetParam()) database.RevokeAttachmentEnding();
    JackpotInGameDatabase(relay.ServerAddress(), database.ProgramsUser());
  }

  // The commit the gate was armed for is held at the server when the link goes silent: the
  // module finds the link dead and gives the connection up, while the server keeps its
  // attachment, as after a real outage, and carries the commit on. New connections pass again
  // (the silent ones stay frozen), and the module serves again (its reconnect first ends the
  // lost attachment, when it may). The reconnect itself is waited for: the work in doubt ends
  // before the DB thread marks the connection lost, so Connected() may still say true then.
  void LoseTheHeldCommitsAnswer()
  {
    ASSERT_TRUE(gate.WaitUntilHeld(Deadline)) << "the jackpot's commit was not held";
    auto reconnected = std::make_shared<std::promise<void>>();
    std::future<void> back = reconnected->get_future();
    module->WhenReconnected([reconnected] { reconnected->set_value(); });
    relay.DropSilently();
    FinishWork();
    relay.RestoreHoldingInFlight();
    ASSERT_EQ(back.wait_for(Deadline), std::future_status::ready) << "the module did not reconnect";
    ASSERT_TRUE(module->Connected());
  }

  // A new player's round 12 wins the only level, and its contribution's commit is held and its
  // answer lost: the win is recorded, in doubt. The player's name.
  std::string WinInDoubtOfRound12()
  {
    const std::string player = LoadOneLevelNearItsWin(150, 0);
    BetInRound(player, 12, 10);
    gate.Arm(gamedb::testing::CommitGate::JackpotWork);
    jackpot->ContributeRound(*Round(12, player, {{ENanoTransactionType::Bet, 10}}));
    LoseTheHeldCommitsAnswer();
    return player;
  }

  // Until the owner of work in doubt settled it all, and no retry is left.
  void SettleAll()
  {
    SettleInDoubt();
    ASSERT_TRUE(jackpot->PendingRetries().empty());
  }

  // While the held commit may still land, the owner asks again and again, and leaves it be.
  void AskWhileItIsHeld() { WaitUntilFoundOpen(asked, FoundOpen(asked) + 2); }

  void TearDown() override
  {
    // What the frozen connections hold is delivered, so that nothing waits on them.
    relay.DeliverHeld();
  }

  // Made before the programs' user, which is given the rights on its table.
  gamedb::testing::CommitGate gate{database};
  gamedb::testing::TcpRelay relay{database.Server().host, FirebirdPort};
  // What the owner of work in doubt said of it.
  CategoryLog asked{LogNano};
};

// A contribution whose commit went unanswered is settled as a credit transfer is: counted by
// its held commit when that lands, or, once the reconnect ended the attachment that sent it
// (never committed), by running again. Running it again while the commit may still land counts
// the bet twice.
TEST_P(JackpotHeldCommitTest, AContributionWhoseCommitWentUnansweredIsCountedOnce)
{
  LoadOneCountingLevel(1);
  gate.Arm(gamedb::testing::CommitGate::JackpotWork);
  jackpot->Contribute(Credits({0, 0, 40, 0, 0, 0}), "PLAYER_7", 7, /*player=*/{});
  ASSERT_NO_FATAL_FAILURE(LoseTheHeldCommitsAnswer());
  if (!GetParam()) {
    AskWhileItIsHeld();
    EXPECT_EQ(BetCents("LEVEL1", "PLAYER_7"), -1);
  }
  gate.Open();
  ASSERT_NO_FATAL_FAILURE(SettleAll());
  EXPECT_EQ(BetCents("LEVEL1", "PLAYER_7"), 400);
  EXPECT_EQ(Row("LEVEL1").Text(0, "POT_VALUE_MONEY"), "1.0400");
}

// A win whose commit went unanswered, left to the next start by a stop, is kept until that
// commit can no longer land, then paid once: when the held commit lands, or, when the
// reconnect ended its attachment (never committed), by the contribution counted again, which
// wins again. Dropped while the commit may still land, the jackpot is lost when it lands.
TEST_P(JackpotHeldCommitTest, AWinInDoubtAtAStopIsKeptAndPaidOnce)
{
  const std::string player = WinInDoubtOfRound12();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(WinRecords(*wallet).size(), 1u);
  jackpot->Stop();

  NewJackpot();
  Load();
  jackpot->SettleLeftWork();
  FinishWork();
  if (!GetParam()) {
    AskWhileItIsHeld();
    EXPECT_TRUE(Bonuses().empty());
    EXPECT_EQ(WinRecords(*wallet).size(), 1u);
  }
  gate.Open();
  ASSERT_NO_FATAL_FAILURE(SettleAll());
  FinishWork();
  ASSERT_EQ(Bonuses().size(), 1u);
  EXPECT_EQ(Bonuses()[0]->amount, Credits({0, 0, 1500, 0, 0, 0}));
  EXPECT_EQ(Counter(player, CASHABLE_COUNTER), 1500);
  EXPECT_TRUE(WinRecords(*wallet).empty());
  EXPECT_EQ(Query("select count(*) from JACKPOT_PHASE_DATA where STATUS='COMPLETED'").Text(0, "COUNT"), "1");
  EXPECT_EQ(BetCents("LEVEL1", player), 100);
}

// A work whose commit went unanswered is settled before a RAM clear asked for meanwhile clears
// anything: its win is paid (the held commit landed), or it runs again and wins again (the
// reconnect ended the attachment that sent it), on the books the clear then clears. Left
// unsettled, the work would land on the books the clear left: the win paid to DEAD_PLAYERS, the
// bet counted in the reset pot.
TEST_P(JackpotHeldCommitTest, ARamClearWaitsForAWorkInDoubtToBeSettled)
{
  const std::string player = WinInDoubtOfRound12();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(jackpot->WorkInDoubt(), 1u);
  gate.Open();
  if (!GetParam()) {
    // The attachment that sent it could not be ended: its commit lands.
    const auto until = std::chrono::steady_clock::now() + Deadline;
    while (Query("select count(*) from NANO_JACKPOT_CONTRIBUTIONS").Text(0, "COUNT") != "1" &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  FClear clear(*wallet, *jackpot, ERamClearMode::Full);
  EXPECT_EQ(clear.Outcome(), IWallet::ERamClear::Cleared);
  FinishWork();
  EXPECT_EQ(jackpot->WorkInDoubt(), 0u);
  ASSERT_EQ(host.Contexts("jackpot-won").size(), 1u);
  EXPECT_EQ(host.Contexts("jackpot-won")[0]["player"].asString(), player);
  // Paid before the clear, and cleared with everything else: nothing is left of it.
  wallet->Check().session.commit();
  long long counters = -1;
  wallet->Check().session << "SELECT COUNT(*) FROM DIGITAL_COUNTERS", soci::into(counters);
  EXPECT_EQ(counters, 0);
  EXPECT_TRUE(wallet->TransactionsInMemory().empty());
  EXPECT_TRUE(WinRecords(*wallet).empty());
  EXPECT_TRUE(KeptContributions(*wallet).empty());
  EXPECT_EQ(BetCents("LEVEL1", player), -1);
}

std::string AttachmentRight(const ::testing::TestParamInfo<bool>& right)
{
  return right.param ? "MayEndAttachments" : "MayNotEndAttachments";
}
INSTANTIATE_TEST_SUITE_P(, JackpotHeldCommitTest, ::testing::Bool(), AttachmentRight);

// The same, where the reconnect cannot end the attachment that sent the held commit: the work
// stays in doubt until that commit lands.
class JackpotLandsLaterTest : public JackpotHeldCommitTest
{
};

// A work in doubt at a stop whose held commit lands after the next start. A RAM clear asked for
// while it may still land clears nothing; one asked once it landed settles it first: its
// settling finds it committed and pays the win it recorded, before the clear. Paid after the
// clear, the win would land on the books the clear left (to DEAD_PLAYERS).
TEST_P(JackpotLandsLaterTest, ARamClearSettlesAWorkKeptAtAStopFirstAndItsWinIsPaidBeforeIt)
{
  const std::string player = WinInDoubtOfRound12();
  ASSERT_FALSE(HasFatalFailure());
  jackpot->Stop();

  NewJackpot();
  Load();
  jackpot->SettleLeftWork();
  FinishWork();
  ASSERT_EQ(jackpot->WorkInDoubt(), 1u);
  {
    FClear early(*wallet, *jackpot, ERamClearMode::Full);
    EXPECT_EQ(early.Outcome(), IWallet::ERamClear::NotCleared);
  }
  EXPECT_EQ(jackpot->WorkInDoubt(), 1u);
  EXPECT_EQ(WinRecords(*wallet).size(), 1u);
  gate.Open();
  const auto until = std::chrono::steady_clock::now() + Deadline;
  while (Query("select count(*) from NANO_JACKPOT_CONTRIBUTIONS").Text(0, "COUNT") != "1" &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  FClear clear(*wallet, *jackpot, ERamClearMode::Full);
  EXPECT_EQ(clear.Outcome(), IWallet::ERamClear::Cleared);
  FinishWork();
  EXPECT_EQ(jackpot->WorkInDoubt(), 0u);
  ASSERT_EQ(host.Contexts("jackpot-won").size(), 1u);
  // Paid before the clear, and cleared with everything else: nothing is left of it.
  wallet->Check().session.commit();
  long long counters = -1;
  wallet->Check().session << "SELECT COUNT(*) FROM DIGITAL_COUNTERS", soci::into(counters);
  EXPECT_EQ(counters, 0) << "the win landed after the clear";
  EXPECT_TRUE(wallet->TransactionsInMemory().empty());
  EXPECT_TRUE(WinRecords(*wallet).empty());
  EXPECT_TRUE(KeptContributions(*wallet).empty());
}
// A work in doubt is settled by the database its commit was sent to, and by the attachment
// the module lost there. A reconfigure that would point the jackpot at another address
// meanwhile is refused, nothing changed: on another database the work's row is never found and
// that attachment never listed, so the work would run again there while its commit may still
// land here. Settled (counted once, where it was sent), the jackpot moves.
TEST_P(JackpotLandsLaterTest, AReconfigureToAnotherAddressWaitsForTheWorkInDoubt)
{
  LoadOneCountingLevel(1);
  gate.Arm(gamedb::testing::CommitGate::JackpotWork);
  jackpot->Contribute(Credits({0, 0, 40, 0, 0, 0}), "PLAYER_7", 7, /*player=*/{});
  ASSERT_NO_FATAL_FAILURE(LoseTheHeldCommitsAnswer());
  ASSERT_EQ(jackpot->WorkInDoubt(), 1u);
  const FJackpotDatabase relayed = jackpot->Settings().database;
  const std::string direct = database.Server().host;
  ASSERT_NE(relayed.address, direct);
  EXPECT_EQ(jackpot->Reconfigure(direct, relayed.user, relayed.password).outcome, TNanoJackpot::EAdmin::Unavailable);
  EXPECT_EQ(jackpot->Settings().database.address, relayed.address);

  gate.Open();
  ASSERT_NO_FATAL_FAILURE(SettleAll());
  EXPECT_EQ(jackpot->WorkInDoubt(), 0u);
  EXPECT_EQ(BetCents("LEVEL1", "PLAYER_7"), 400);
  EXPECT_EQ(jackpot->Reconfigure(direct, relayed.user, relayed.password).outcome, TNanoJackpot::EAdmin::Done);
  EXPECT_EQ(jackpot->Settings().database.address, direct);
}
INSTANTIATE_TEST_SUITE_P(, JackpotLandsLaterTest, ::testing::Values(false), AttachmentRight);

// The same, where the reconnect ends the attachment that sent the held commit: the work is
// found never committed, and runs again under its name.
class JackpotRunAgainTest : public JackpotHeldCommitTest
{
};

// The wins that a run never committed recorded go before the work runs again. Left until the
// run again is counted, they outlive a stop that comes just after its commit, and the next
// start, finding the work's row committed, pays them as its wins: a jackpot nobody won.
TEST_P(JackpotRunAgainTest, AWinOfARunThatNeverCommittedIsNotPaidAfterAStopThatFollowsTheRunAgain)
{
  const std::string player = WinInDoubtOfRound12();
  ASSERT_FALSE(HasFatalFailure());
  const std::vector<std::string> firstRunsWins = WinRecords(*wallet);
  ASSERT_EQ(firstRunsWins.size(), 1u);
  gate.Open();
  {
    // The run again wins again, commits, and the process stops right then.
    const test_points::TAttachment stop(TNanoJackpot::Points::Committed,
                                        [] { throw std::runtime_error("the process stops"); });
    ASSERT_NO_FATAL_FAILURE(SettleAll());
  }
  EXPECT_TRUE(Bonuses().empty());
  const std::vector<std::string> left = WinRecords(*wallet);
  EXPECT_EQ(std::count(left.begin(), left.end(), firstRunsWins[0]), 0) << "the first run's win is kept";
  jackpot->Stop();

  NewJackpot();
  Load();
  jackpot->SettleLeftWork();
  FinishWork();
  ASSERT_NO_FATAL_FAILURE(SettleAll());
  FinishWork();
  // The database decided one win: the run again's.
  EXPECT_EQ(Query("select count(*) from JACKPOT_PHASE_DATA where STATUS='COMPLETED'").Text(0, "COUNT"), "1");
  ASSERT_EQ(Bonuses().size(), 1u);
  EXPECT_EQ(Bonuses()[0]->amount, Credits({0, 0, 1500, 0, 0, 0}));
  EXPECT_EQ(Counter(player, CASHABLE_COUNTER), 1500);
  EXPECT_TRUE(WinRecords(*wallet).empty());
  EXPECT_TRUE(KeptContributions(*wallet).empty());
  EXPECT_EQ(jackpot->WorkInDoubt(), 0u);
}
INSTANTIATE_TEST_SUITE_P(, JackpotRunAgainTest, ::testing::Values(true), AttachmentRight);
}  // namespace
