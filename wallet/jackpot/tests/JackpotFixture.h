#pragma once

// Test support: a jackpot over a fresh jackpot database served by a real database module,
// paying into the wallet test's wallet over a fresh game database, with its timed tasks in a task manager the
// test runs by hand and its broadcasts recorded.

#include "framework/TTaskMan.h"
#include "gamedb/TDBManager.h"
#include "gamedb/tests/FreshDatabase.h"
#include "gamedb/tests/SqlRows.h"
#include "wallet/accounts/tests/WalletFixture.h"
#include "wallet/jackpot/TNanoJackpot.h"

#include <soci/soci.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace jackpot_testing
{
struct Event
{
  std::string name;
  Json::Value context;
};

class RecordingHost : public IJackpotHost
{
 public:
  void BroadcastEvent(const std::string& event, const Json::Value& context) override;
  JackpotDenomination Denomination() const override;
  void SetDenomination(JackpotDenomination value);

  std::vector<Event> Events() const;
  std::vector<Json::Value> Contexts(const std::string& event) const;
  void Clear();

 private:
  mutable std::mutex mutex;  // guards events and denomination
  std::vector<Event> events;
  JackpotDenomination denomination{1, 10};  // 0.1 money per credit
};

// A level's parameters by suffix ("_MODE", "_MAX_POT", ...).
using LevelParams = std::map<std::string, std::string>;

// LEVEL n: Random, 1 % to the pot, 1 % to the reload pot, pots from 10 to 1000, min bet 0.01.
LevelParams PlainLevel();
// The parameters with one of them set to the value.
LevelParams With(LevelParams params, const std::string& suffix, const std::string& value);

class JackpotTest : public wallet_testing::WalletTest
{
 protected:
  // A jackpot of `levelCount` levels, not loaded yet.
  explicit JackpotTest(uint32_t levelCount = 4);
  ~JackpotTest() override;

  // ---- The jackpot database, through the test's own committed statements --------------
  void SetJackpotParam(const std::string& name, const std::string& value);
  void DeleteParam(const std::string& name);
  // Writes the level's parameters ("J_LEVEL<number>" + suffix); number from 1.
  void SetUpLevel(unsigned number, const LevelParams& params);
  void Execute(const std::string& text, const std::vector<gamedb::testing::SqlValue>& values = {});
  gamedb::testing::SqlRows Query(const std::string& text, const std::vector<gamedb::testing::SqlValue>& values = {});
  // STATUS, POT_VALUE_MONEY, POT_RELOAD_MONEY, DESCRIPTION of a phase row.
  gamedb::testing::SqlRows Row(const std::string& id);
  void SetRow(const std::string& id, const std::string& status, double pot, double reload, double trigger);

  // ---- The jackpot ----------------------------------------------------------------------
  // The jackpot's objects in the game database (as the program keeps them by default),
  // reached at `address` (a relay's) and logged in as `login`: the helpers above work on that
  // database from then on. Call before the first Load.
  void JackpotInGameDatabase(const std::string& address, const gamedb::testing::FirebirdServer& login);
  // A new jackpot in place of the stopped one, as the next start makes it (not loaded yet):
  // with the same settings, with another level count, or with the settings given (kept for
  // the jackpots made after it).
  void NewJackpot();
  void NewJackpot(uint32_t levelCount);
  void NewJackpot(const FJackpotSettings& given);
  void Load();
  // Waits until the jackpot's queued database work (and what it paid) is done.
  void FinishWork();
  // Runs every pending retry now (list 0), then waits for the work they queued.
  std::size_t RunRetries();
  std::shared_ptr<ekvar::jackpot::JackpotLevel> LevelAt(std::size_t id);

  // The wallet test's database is the game database the wins are paid into.
  gamedb::testing::FreshDatabase jackpotDb{gamedb::testing::EDatabaseKind::Jackpot};
  soci::session sql;
  std::unique_ptr<TDBManager> module;
  duziv_sdl2::TTaskMan tasks;
  RecordingHost host;
  std::unique_ptr<TNanoJackpot> jackpot;

 private:
  // The next jackpot's: its level count, where it finds its database and as whom.
  FJackpotSettings settings;
};
}  // namespace jackpot_testing
