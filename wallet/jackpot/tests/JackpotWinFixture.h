#pragma once

// Test support: the jackpot's work over the real jackpot database, paying into the wallet's
// accounts (JackpotFixture.h): rounds made up of transactions, the player's balances and the
// wallet's bonuses, a win check's answers scripted, the failures of bets and payments, a RAM
// clear asked for on a thread of its own, and the jackpot's records in the transaction store.

#include "gamedb/tests/JobWatch.h"
#include "gamedb/tests/ScriptedFailures.h"
#include "wallet/accounts/doubt/CommitsInDoubt.h"
#include "wallet/accounts/players/NanoPlayer.h"
#include "wallet/accounts/rounds/Session.h"
#include "wallet/jackpot/tests/JackpotFixture.h"

#include <soci/firebird/soci-firebird.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace jackpot_testing
{
using gamedb::testing::ArmScriptedFailure;
using gamedb::testing::InstallScriptedFailures;

constexpr int CASHABLE_COUNTER = 11;  // the balance counter of credit type 2

credit::CreditArray Credits(std::array<long, 6> slots);

// A finished round of the player with the given transactions (type, credits in slot 1).
std::shared_ptr<Gameround> Round(uint64_t gid, const std::string& player,
                                 std::initializer_list<std::pair<ENanoTransactionType::_enumerated, long>> moves);

class JackpotWinTest : public JackpotTest
{
 protected:
  // A player of the wallet; its user name.
  std::string NewPlayer() { return wallet_testing::NewPlayer(*wallet)->username; }

  // One level between 100 and 200 whose pot stands at `pot` (reload `reload`, trigger 110),
  // loaded and reported; a new player of the wallet (its user name).
  std::string LoadOneLevelNearItsWin(double pot, double reload)
  {
    SetUpLevel(1, With(With(PlainLevel(), "_MIN_POT", "100"), "_MAX_POT", "200"));
    NewJackpot(/*levelCount=*/1);
    Load();
    const std::string player = NewPlayer();
    SetRow("LEVEL1", "COUNTING", pot, reload, 110);
    RefreshAndReport();
    return player;
  }

  // One plain level loaded, its pot counting at `pot`, far below its trigger (900): a bet
  // feeds it and wins nothing. Not reported yet (RefreshAndReport).
  void LoadOneCountingLevel(double pot)
  {
    SetUpLevel(1, PlainLevel());
    NewJackpot(/*levelCount=*/1);
    Load();
    SetRow("LEVEL1", "COUNTING", pot, 0, 900);
  }

  std::shared_ptr<NanoPlayer> Player(const std::string& username) { return wallet->Player(username); }

  // The player deleted with its account, as the operator deletes one: its money goes to
  // DEAD_PLAYERS, and it leaves the registry.
  void DeleteAccount(const std::string& username)
  {
    {
      const auto gone = Player(username);
      ScopedLock lock(*gone);
      ASSERT_TRUE(gone->DeletePlayer(/*removeFromDatabase=*/true));
    }
    wallet->playerRegistry.Erase(username);
    wallet->DrainJobs();
  }

  credit::CreditArray Balance(const std::string& username)
  {
    const auto player = Player(username);
    ScopedLock lock(*player);
    return player->Balance();
  }

  std::vector<std::shared_ptr<NanoTransaction>> Bonuses()
  {
    std::vector<std::shared_ptr<NanoTransaction>> found;
    for (const auto& [trid, transaction] : wallet->TransactionsInMemory())
      if (transaction && transaction->type == +ENanoTransactionType::Bonus) found.push_back(transaction);
    return found;
  }

  // The money a player has bet into a level's current phase, in cents; -1 when none.
  long long BetCents(const std::string& level, const std::string& player)
  {
    const auto rows = Query(
      "select cast(BET_MONEY * 100 as bigint) from JACKPOT_CLIENTS where JACKPOT_ID=? and "
      "CLIENT_IP=?",
      {level, player});
    return rows.rows.empty() ? -1 : std::stoll(*rows.rows[0][0]);
  }

  void RefreshAndReport()
  {
    jackpot->RefreshJackpotFromDB(/*wait=*/true);
    jackpot->UpdatePots();
  }

  // J_GAMBLE2 answers from a script of results, one row per call, in order.
  void ScriptChecks(const std::vector<std::pair<int, long long>>& answers)
  {
    jackpotDb.RunIsql(R"(
CREATE TABLE TEST_GAMBLE_SCRIPT (N INTEGER NOT NULL PRIMARY KEY, RESULT INTEGER, WIN_CENTS BIGINT);
SET TERM ^ ;
CREATE OR ALTER PROCEDURE J_GAMBLE2 (
  P_JACKPOT_ID VARCHAR(64), P_CLIENT_IP VARCHAR(64), P_MODE SMALLINT, P_CHANCE DOUBLE PRECISION)
RETURNS (RES_RESULT INTEGER, RES_CAPTION VARCHAR(256), RES_WIN_CENTS BIGINT)
AS
DECLARE VARIABLE V_N INTEGER;
BEGIN
  SELECT FIRST 1 N, RESULT, WIN_CENTS FROM TEST_GAMBLE_SCRIPT ORDER BY N INTO :V_N, :RES_RESULT, :RES_WIN_CENTS;
  DELETE FROM TEST_GAMBLE_SCRIPT WHERE N = :V_N;
  RES_CAPTION = 'scripted';
  SUSPEND;
END^
SET TERM ; ^
)");
    int n = 0;
    for (const auto& [result, cents] : answers)
      Execute("insert into TEST_GAMBLE_SCRIPT (N, RESULT, WIN_CENTS) values (?, ?, ?)", {++n, result, cents});
  }

  long long ScriptLeft() { return std::stoll(*Query("select count(*) from TEST_GAMBLE_SCRIPT").rows[0][0]); }

  // While armed, updates of the jackpot levels fail (so does a bet).
  void InstallBetFailure() { InstallScriptedFailures(jackpotDb, {{"BET", "JACKPOT_PHASE_DATA", "UPDATE"}}); }
  void SetBetFlag(bool on)
  {
    ArmScriptedFailure(sql, on ? "BET" : "");
    sql.commit();
  }

  // While armed, every change of a balance counter in the game database fails
  // (so does every credit transfer).
  void InstallPaymentFailure() { InstallScriptedFailures(database, {{"PAY", "DIGITAL_COUNTERS", "INSERT OR UPDATE"}}); }

  void SetGameFlag(bool on)
  {
    soci::session game(soci::firebird, database.ConnectString());
    ArmScriptedFailure(game, on ? "PAY" : "");
    game.commit();
  }

  // A real bet of the player in the round: the game database's record of who played it.
  void BetInRound(const std::string& username, uint64_t gid, long credits)
  {
    Fund(username, 0, credits);
    ASSERT_TRUE(wallet
                  ->NanoCreditTransfer(username, ENanoTransactionType::Bet, username, wallet->MachineName(),
                                       Credits({credits, 0, 0, 0, 0, 0}), static_cast<long>(gid), "bet")
                  .transaction);
  }

  // Waits until the owner of work in doubt settled what the jackpot left with it, running the
  // jackpot's retries meanwhile, then for the work that followed.
  void SettleInDoubt()
  {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((jackpot->WorkInDoubt() > 0 || wallet->CommitsInDoubt().Count() > 0 || !jackpot->PendingRetries().empty()) &&
           std::chrono::steady_clock::now() < until) {
      RunRetries();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    FinishWork();
    EXPECT_EQ(wallet->CommitsInDoubt().Count(), 0u) << "not settled";
  }

  // A RAM clear asked for on a thread of its own. A test that ends before it does stops the
  // jackpot first: the passes its retries hold go, and the clear ends.
  class FClear
  {
   public:
    FClear(IWallet& wallet, TNanoJackpot& jackpot, ERamClearMode mode) :
        jackpotOfTest(jackpot),
        clear(
          std::async(std::launch::async, [&wallet, mode] { return wallet.RamClear(mode, [](IWallet::ERamClear) {}); }))
    {
    }
    ~FClear()
    {
      if (!clear.valid()) return;
      jackpotOfTest.Stop();
      clear.wait();
    }
    FClear(const FClear&) = delete;
    FClear& operator=(const FClear&) = delete;

    bool Ended() { return clear.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
    // The clear's outcome, once it ended; nullopt when it did not end by the deadline.
    std::optional<IWallet::ERamClear> Outcome()
    {
      if (clear.wait_for(ClearWaitMax) != std::future_status::ready) return std::nullopt;
      return clear.get();
    }

   private:
    TNanoJackpot& jackpotOfTest;
    std::future<IWallet::ERamClear> clear;
  };

  // A full RAM clear, once it waits for the passes given out before it. Fails the test when
  // the clear ran instead: nothing held it.
  std::unique_ptr<FClear> RamClearThatWaits()
  {
    auto clear = std::make_unique<FClear>(*wallet, *jackpot, ERamClearMode::Full);
    const auto until = std::chrono::steady_clock::now() + ClearWaitMax;
    while (!wallet->ClearGate().WaitsForPasses() && !clear->Ended() && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
    EXPECT_TRUE(wallet->ClearGate().WaitsForPasses()) << "the clear did not wait";
    return clear;
  }

  // Far longer than any step of a clear takes on a busy machine.
  static constexpr auto ClearWaitMax = std::chrono::seconds(120);

  // The player whose round 12 won a jackpot that could not be paid: the win waits, recorded,
  // and payments still fail.
  std::string UnpaidWinOfRound12()
  {
    InstallPaymentFailure();
    const std::string player = LoadOneLevelNearItsWin(150, 0);
    BetInRound(player, 12, 10);
    host.Clear();
    SetGameFlag(true);
    jackpot->ContributeRound(*Round(12, player, {{ENanoTransactionType::Bet, 10}}));
    FinishWork();
    return player;
  }
};

// The wallet's records of unpaid wins in the transaction store.
std::vector<std::string> WinRecords(const IJackpotWallet& wallet);

// The contributions the store keeps until the jackpot database counted them: key and record.
std::vector<std::pair<std::string, std::string>> KeptContributions(const IJackpotWallet& wallet);

// Fails the next runs of the module's jobs (none when given 0), as a jackpot database that
// cannot be asked fails them.
class FailingRuns
{
 public:
  FailingRuns(const TDBManager& module, int count) :
      left(std::make_shared<std::atomic<int>>(count)),
      watch(module, /*submitting=*/{}, [left = left](bool /*queued*/) {
        if (left->fetch_sub(1) > 0) throw std::runtime_error("the jackpot database cannot be asked");
      })
  {
  }

 private:
  std::shared_ptr<std::atomic<int>> left;
  gamedb::testing::JobWatch watch;
};
}  // namespace jackpot_testing
