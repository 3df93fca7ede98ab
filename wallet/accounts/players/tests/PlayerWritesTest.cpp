// The player writes that no request waits for: counter changes and last activity gathered
// while the database is busy and written in one pass, in order, bounded, kept across a
// failed pass, and written before the jobs that must not overtake them.
#include "wallet/accounts/players/PlayerWrites.h"

#include "gamedb/tests/DBManagerFixture.h"
#include "ground/Timing.h"
#include "wallet/accounts/tests/WalletFixture.h"
#include "wallet/records/WalletConstants.h"

#include <gtest/gtest.h>
#include <rocksdb/db.h>
#include <rocksdb/iterator.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wallet_testing
{
namespace
{
using Clock = std::chrono::steady_clock;
using gamedb::testing::CategoryLog;
using gamedb::testing::Gate;
using gamedb::testing::SIGNAL_DEADLINE;

// Runs the passes on the real database through a connection of its own, and can hold a
// pass back or make it fail.
class RecordingRunner
{
 public:
  explicit RecordingRunner(TGameDBSrv& connection) : db(connection) {}

  bool Run(const WalletDBJob& job)
  {
    std::shared_ptr<Gate> gate;
    bool fail = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      starts.push_back(Clock::now());
      gate = hold;
      hold.reset();
      fail = failures > 0;
      if (fail) --failures;
    }
    if (gate) {
      running->Open();
      gate->Wait();
    }
    if (fail) return false;
    job(db, db.session);
    db.session.commit();
    return true;
  }

  // The next pass waits, once it started, until the gate opens.
  std::shared_ptr<Gate> HoldNext()
  {
    std::lock_guard<std::mutex> lock(mutex);
    hold = std::make_shared<Gate>();
    running = std::make_shared<Gate>();
    return hold;
  }
  std::shared_ptr<Gate> Running()
  {
    std::lock_guard<std::mutex> lock(mutex);
    return running;
  }
  void FailNext(int count)
  {
    std::lock_guard<std::mutex> lock(mutex);
    failures = count;
  }
  std::vector<Clock::time_point> Starts() const
  {
    std::lock_guard<std::mutex> lock(mutex);
    return starts;
  }

 private:
  TGameDBSrv& db;
  mutable std::mutex mutex;  // guards the fields below
  std::shared_ptr<Gate> hold;
  std::shared_ptr<Gate> running;
  int failures = 0;
  std::vector<Clock::time_point> starts;
};

class PlayerWritesTest : public WalletTest
{
 protected:
  TPlayerWrites::JobRunner Runner()
  {
    return [this](const WalletDBJob& job) { return runner.Run(job) ? EVerdict::Committed : EVerdict::NeverCommitted; };
  }
  static TPlayerWrites::ThreadTest NotThePlayersThread()
  {
    return [] { return false; };
  }

  // The test's own look at the database, and the connection the passes run on (a thread of
  // their own).
  DirectConnection direct{database};
  DirectConnection passes{database};
  RecordingRunner runner{passes.srv};
};

TEST_F(PlayerWritesTest, ChangesThatCameDuringAPassAreWrittenByTheNextOne)
{
  TPlayerWrites writes(Runner(), NotThePlayersThread());
  const std::shared_ptr<Gate> release = runner.HoldNext();
  writes.AddCounterChanges("P0", {300}, 1);
  ASSERT_TRUE(runner.Running()->Wait());
  // Many requests of many players while the first pass is held inside the database.
  for (int round = 0; round < 20; ++round)
    for (int player = 0; player < 10; ++player)
      writes.AddCounterChanges("P" + std::to_string(player), {300, 301, -5}, 1);
  EXPECT_EQ(writes.PendingCounterChanges(), 30u);  // one per counter, however many requests
  release->Open();
  ASSERT_TRUE(writes.Flush(SIGNAL_DEADLINE));
  EXPECT_EQ(writes.Passes(), 2u);
  EXPECT_EQ(writes.PendingCounterChanges(), 0u);
  EXPECT_EQ(Counter("P0", 300), 21);
  EXPECT_EQ(Counter("P9", 300), 20);
  EXPECT_EQ(Counter("P9", 301), 20);
  EXPECT_EQ(Counter("P9", -5), 20);
}

// After a quiet time a change is written at once; while changes keep coming, the next pass
// waits for the gather time, unless callers fill half the bound or a flush asks.
TEST_F(PlayerWritesTest, PassesThatFollowOneAnotherWaitForTheGatherTime)
{
  TPlayerWrites writes(Runner(), NotThePlayersThread(), /*pendingCounterChangesMax=*/10,
                       TPlayerWrites::LastActivityIntervalMs, /*gatherMs=*/600000);
  const auto passesReach = [&](uint64_t count) {
    const Clock::time_point deadline = Clock::now() + SIGNAL_DEADLINE;
    while (writes.Passes() < count || writes.PendingCounterChanges() != 0) {
      if (Clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  };
  writes.AddCounterChanges("P0", {300}, 1);
  ASSERT_TRUE(passesReach(1));

  writes.AddCounterChanges("P0", {300}, 1);
  writes.AddCounterChanges("P1", {300}, 1);
  EXPECT_EQ(writes.PendingCounterChanges(), 2u);
  EXPECT_EQ(writes.Passes(), 1u);
  for (int player = 2; player < 5; ++player) writes.AddCounterChanges("P" + std::to_string(player), {300}, 1);
  ASSERT_TRUE(passesReach(2));

  writes.AddCounterChanges("P0", {301}, 1);
  ASSERT_TRUE(writes.Flush(SIGNAL_DEADLINE));
  EXPECT_EQ(writes.Passes(), 3u);
  EXPECT_EQ(Counter("P0", 300), 2);
  EXPECT_EQ(Counter("P4", 300), 1);
  EXPECT_EQ(Counter("P0", 301), 1);
}

// Changes of one sign are added up; a change of the other sign waits behind them, so a
// decrease the database refuses below zero is refused as it would have been alone.
TEST_F(PlayerWritesTest, ChangesOfOneCounterKeepTheirOrderAcrossSigns)
{
  CategoryLog log(LogNano);
  TPlayerWrites writes(Runner(), NotThePlayersThread());
  const std::shared_ptr<Gate> release = runner.HoldNext();
  writes.AddCounterChanges("HOLD", {1}, 1);
  ASSERT_TRUE(runner.Running()->Wait());
  // 300 is a server counter: never below zero. -1 meets 0 and is refused; then +2 and +3.
  writes.AddCounterChanges("P", {300}, -1);
  writes.AddCounterChanges("P", {300}, 2);
  writes.AddCounterChanges("P", {300}, 3);
  // 400 may go below zero: -4, then +1.
  writes.AddCounterChanges("P", {400}, -4);
  writes.AddCounterChanges("P", {400}, 1);
  EXPECT_EQ(writes.PendingCounterChanges(), 4u);
  release->Open();
  ASSERT_TRUE(writes.Flush(SIGNAL_DEADLINE));
  EXPECT_EQ(Counter("P", 300), 5);
  EXPECT_EQ(Counter("P", 400), -3);
  EXPECT_EQ(log.Starting("Could not increment counter 300 by -1!").size(), 1u);
}

// Counters that only grow are raised many to a statement, made when missing; a counter the
// database refuses keeps none of the others of its statement from being raised.
TEST_F(PlayerWritesTest, GrowingCountersOfManyPlayersAreRaisedTogetherAndARefusedOneAlone)
{
  CategoryLog log(LogNano);
  TPlayerWrites writes(Runner(), NotThePlayersThread());
  ASSERT_EQ(direct.srv.IncCounter("P3", 300, 100), 0);
  direct.srv.session.commit();
  for (int player = 0; player < 20; ++player)
    writes.AddCounterChanges("P" + std::to_string(player), {300, 301}, player + 1);
  // No name of a counter's owner is longer than 64 characters: the database refuses it.
  const std::string tooLong(80, 'x');
  writes.AddCounterChanges(tooLong, {300}, 7);
  ASSERT_TRUE(writes.Flush(SIGNAL_DEADLINE));
  for (int player = 0; player < 20; ++player) {
    const std::string name = "P" + std::to_string(player);
    EXPECT_EQ(Counter(name, 300), player + 1 + (player == 3 ? 100 : 0)) << name;
    EXPECT_EQ(Counter(name, 301), player + 1) << name;
  }
  EXPECT_EQ(log.Starting("Could not increment counter 300 by 7!").size(), 1u);
  long long undated = -1;
  direct.srv.session.commit();
  direct.srv.session << "SELECT COUNT(*) FROM DIGITAL_COUNTERS WHERE COUNTING_FROM IS NULL", soci::into(undated);
  EXPECT_EQ(undated, 0) << "a counter made by the pass starts counting now";
}

TEST_F(PlayerWritesTest, APassThatFailsLeavesItsWorkForTheNextWithoutLosingOrDoublingIt)
{
  TPlayerWrites writes(Runner(), NotThePlayersThread());
  // The database refuses every pass for now: a flush learns it, and the work waits.
  runner.FailNext(1000);
  writes.AddCounterChanges("P", {300}, 2);
  writes.NoteActivity("P", "mac", /*writeNow=*/true);
  EXPECT_FALSE(writes.Flush(std::chrono::seconds(1)));
  EXPECT_EQ(Counter("P", 300), 0);
  // Back: the next pass writes it once.
  runner.FailNext(0);
  EXPECT_TRUE(writes.Flush(SIGNAL_DEADLINE));
  EXPECT_EQ(Counter("P", 300), 2);
  EXPECT_EQ(writes.PendingCounterChanges(), 0u);
}

TEST_F(PlayerWritesTest, ProducersWaitWhenTooMuchIsWaiting)
{
  TPlayerWrites writes(Runner(), NotThePlayersThread(), /*pendingCounterChangesMax=*/5);
  const std::shared_ptr<Gate> release = runner.HoldNext();
  writes.AddCounterChanges("HOLD", {1}, 1);
  ASSERT_TRUE(runner.Running()->Wait());
  writes.AddCounterChanges("P", {1, 2, 3, 4, 5}, 1);
  std::future<void> sixth = std::async(std::launch::async, [&] { writes.AddCounterChanges("P", {6}, 1); });
  EXPECT_EQ(sixth.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  release->Open();
  ASSERT_EQ(sixth.wait_for(SIGNAL_DEADLINE), std::future_status::ready);
  ASSERT_TRUE(writes.Flush(SIGNAL_DEADLINE));
  EXPECT_EQ(Counter("P", 6), 1);

  // The players' DB thread itself is never held back: the passes need it. A held pass keeps
  // the changes waiting, over the bound, while the call returns.
  TPlayerWrites onDBThread(
    Runner(), [] { return true; }, /*pendingCounterChangesMax=*/1);
  const std::shared_ptr<Gate> releaseHeld = runner.HoldNext();
  onDBThread.AddCounterChanges("HOLD", {1}, 1);
  ASSERT_TRUE(runner.Running()->Wait());
  onDBThread.AddCounterChanges("Q", {1, 2, 3}, 1);
  EXPECT_EQ(onDBThread.PendingCounterChanges(), 3u);
  EXPECT_FALSE(onDBThread.Flush(SIGNAL_DEADLINE));  // it would wait for itself
  releaseHeld->Open();
}

// Last activity: the first at once, then at most once per interval however often the player
// plays; a session's end or a flush writes what waits at once.
TEST_F(PlayerWritesTest, LastActivityIsWrittenAtMostOncePerInterval)
{
  auto player = NewPlayer(*wallet);
  const std::string name = player->username;
  const std::string mac = player->Instance().macAddress;
  const auto age = [&] {
    direct.Run("UPDATE INSTANCES SET INSTANCE_LAST_UPDATE_TIMESTAMP='2001-01-01 00:00' WHERE INSTANCE_ID=?",
               {TGameDBSrv::BoundValue::Text(name)});
  };
  const auto written = [&] {
    direct.srv.session.commit();
    TGameDBSrv::Instance row;
    direct.srv.GetInstance(name, mac, row);
    direct.srv.session.commit();
    return row.lastUpdate > 1'000'000'000'000;  // after 2001-09-09
  };
  const auto waitForPasses = [&](std::size_t count) {
    const auto until = Clock::now() + SIGNAL_DEADLINE;
    while (runner.Starts().size() < count && Clock::now() < until) std::this_thread::yield();
    return runner.Starts().size() >= count;
  };

  {
    // An interval that never ends here: only the first activity goes by itself.
    constexpr unsigned hourMs = 3600 * 1000;
    TPlayerWrites writes(Runner(), NotThePlayersThread(), TPlayerWrites::PendingCounterChangesMax, hourMs);
    age();
    writes.NoteActivity(name, mac, /*writeNow=*/false);
    ASSERT_TRUE(waitForPasses(1));
    ASSERT_TRUE(writes.Flush(SIGNAL_DEADLINE));
    EXPECT_TRUE(written());
    age();
    for (int i = 0; i < 50; ++i) writes.NoteActivity(name, mac, /*writeNow=*/false);
    EXPECT_FALSE(written());
    ASSERT_TRUE(writes.Flush(SIGNAL_DEADLINE));  // everything that waits, due or not
    EXPECT_EQ(runner.Starts().size(), 2u);
    EXPECT_TRUE(written());
    // A session's end does not wait for the interval.
    age();
    writes.NoteActivity(name, mac, /*writeNow=*/false);
    writes.WriteActivityNow(name);
    ASSERT_TRUE(waitForPasses(3));
    ASSERT_TRUE(writes.Flush(SIGNAL_DEADLINE));
    EXPECT_TRUE(written());
  }

  {
    // Once the interval has passed, what waits goes by itself.
    constexpr unsigned intervalMs = 50;
    const std::size_t before = runner.Starts().size();
    TPlayerWrites writes(Runner(), NotThePlayersThread(), TPlayerWrites::PendingCounterChangesMax, intervalMs);
    writes.NoteActivity(name, mac, /*writeNow=*/false);
    ASSERT_TRUE(waitForPasses(before + 1));
    ASSERT_TRUE(writes.Flush(SIGNAL_DEADLINE));  // the pass that started is over
    age();
    writes.NoteActivity(name, mac, /*writeNow=*/false);
    ASSERT_TRUE(waitForPasses(before + 2));
    ASSERT_TRUE(writes.Flush(SIGNAL_DEADLINE));
    EXPECT_TRUE(written());
  }
}

// A pass whose commit's answer was lost makes no room until its verdict, which may take long:
// callers (each holding its player's lock) keep their changes beyond the bound without a wait,
// and a flush waits, within its bound, for the verdict and for the pass that writes again
// what never committed, once.
TEST_F(PlayerWritesTest, WhileAPassIsInDoubtCallersDoNotWaitAndAFlushWaitsForItsVerdict)
{
  Gate settling;
  Gate verdict;
  std::atomic<bool> first{true};
  TPlayerWrites writes(
    [&](const WalletDBJob& job) {
      if (first.exchange(false)) return EVerdict::InDoubt;
      return runner.Run(job) ? EVerdict::Committed : EVerdict::NeverCommitted;
    },
    NotThePlayersThread(), /*pendingCounterChangesMax=*/4, TPlayerWrites::LastActivityIntervalMs,
    TPlayerWrites::GatherMs, {},
    TPlayerWrites::FPassNames{[](TGameDBSrv&, const std::string&) {},
                              [&](const std::string&) {
                                settling.Open();
                                EXPECT_TRUE(verdict.Wait());
                                return EVerdict::NeverCommitted;
                              }});
  writes.AddCounterChanges("P", {300}, 1);
  ASSERT_TRUE(settling.Wait());
  // Far beyond the bound, with the verdict still out.
  std::future<void> callers = std::async(std::launch::async, [&] {
    for (int i = 0; i < 10; ++i) writes.AddCounterChanges("P", {300, 301, 302, 303, 304}, i % 2 == 0 ? 1 : -1);
  });
  ASSERT_EQ(callers.wait_for(SIGNAL_DEADLINE), std::future_status::ready);
  EXPECT_FALSE(verdict.IsOpen());
  EXPECT_EQ(writes.PendingCounterChanges(), 50u);
  EXPECT_FALSE(writes.Flush(std::chrono::milliseconds(200)));
  std::future<bool> flushed = std::async(std::launch::async, [&] { return writes.Flush(SIGNAL_DEADLINE); });
  verdict.Open();
  ASSERT_EQ(flushed.wait_for(SIGNAL_DEADLINE), std::future_status::ready);
  EXPECT_TRUE(flushed.get());
  EXPECT_EQ(Counter("P", 300), 1);
  EXPECT_EQ(Counter("P", 301), 0);
}

TEST_F(PlayerWritesTest, StopWritesWhatWaitsAndRefusesWhatComesAfter)
{
  CategoryLog log(LogNano);
  auto writes = std::make_unique<TPlayerWrites>(Runner(), NotThePlayersThread());
  const std::shared_ptr<Gate> release = runner.HoldNext();
  writes->AddCounterChanges("P", {300}, 1);
  ASSERT_TRUE(runner.Running()->Wait());
  writes->AddCounterChanges("P", {300}, 1);
  writes->NoteActivity("P", "mac", /*writeNow=*/false);
  std::thread stopper([&] { writes->Stop(); });
  release->Open();
  stopper.join();
  EXPECT_EQ(Counter("P", 300), 2);
  writes->AddCounterChanges("P", {300}, 1);
  EXPECT_EQ(log.Starting("Counter changes of player P by 1 came after the player writes stopped").size(), 1u);
  writes.reset();
  EXPECT_EQ(Counter("P", 300), 2);
}
}  // namespace
}  // namespace wallet_testing

namespace wallet_testing
{
namespace
{
// What the stop's last pass could not write: kept for the next start, which writes it as the
// pass would have written it. A pass whose commit went unanswered (it may have been written)
// is kept with its name, and logged Critical: the next start writes it only once that name
// proves never committed.
TEST_F(PlayerWritesTest, AStopKeepsWhatItsLastPassCouldNotWriteAndOneInDoubtWithItsName)
{
  struct FCase
  {
    const char* name;
    EVerdict end;
    bool named;
  };
  for (const FCase& c : {FCase{"never committed", EVerdict::NeverCommitted, false},
                         FCase{"commit unanswered", EVerdict::InDoubt, true}}) {
    SCOPED_TRACE(c.name);
    CategoryLog log(LogNano);
    std::vector<std::string> keptTexts;
    // A first pass of another player is held until the case's changes are all in: the pass
    // after it takes them together, however the threads are scheduled.
    Gate firstRunning;
    Gate releaseFirst;
    std::atomic<bool> first{true};
    TPlayerWrites writes(
      [&](const WalletDBJob&) {
        if (!first.exchange(false)) return c.end;
        firstRunning.Open();
        EXPECT_TRUE(releaseFirst.Wait());
        return EVerdict::Committed;
      },
      NotThePlayersThread(), TPlayerWrites::PendingCounterChangesMax, TPlayerWrites::LastActivityIntervalMs,
      TPlayerWrites::GatherMs,
      [&](const std::string& kept) {
        keptTexts.push_back(kept);
        return true;
      });
    writes.AddCounterChanges("FIRST", {300}, 1);
    ASSERT_TRUE(firstRunning.Wait());
    const std::string player = std::string("K") + (c.named ? "2" : "1");
    writes.AddCounterChanges(player, {300}, 4);
    writes.AddCounterChanges(player, {301}, -1);
    writes.NoteActivity(player, "mac", /*writeNow=*/true);
    releaseFirst.Open();
    writes.Stop();
    ASSERT_EQ(keptTexts.size(), 1u);
    EXPECT_EQ(TPlayerWrites::KeptPassName(keptTexts[0]).empty(), !c.named);
    EXPECT_EQ(log.Texts(logs::EVerbosity::Critical).empty(), !c.named);
    direct.Run("INSERT INTO DIGITAL_COUNTERS (CLIENT_IP, COUNTER_INDEX, COUNTER_VALUE) VALUES (?, 301, 5)",
               {TGameDBSrv::BoundValue::Text(player)});
    bool read = false;
    ASSERT_TRUE(runner.Run([&](TGameDBSrv& db, soci::session&) { read = TPlayerWrites::WriteKept(db, keptTexts[0]); }));
    EXPECT_TRUE(read);
    EXPECT_EQ(Counter(player, 300), 4);
    EXPECT_EQ(Counter(player, 301), 4);
    ASSERT_TRUE(
      runner.Run([&](TGameDBSrv& db, soci::session&) { read = TPlayerWrites::WriteKept(db, "{\"counters\": 3}"); }));
    EXPECT_FALSE(read);
  }
}

// The wallet's player writes meet a meter row that another transaction holds as they stop: the
// last pass keeps what it could not write in the store, and the next start writes it before it
// loads the players, once, also when it finds the record again after writing it (a stop
// between the write and the record's removal).
TEST_F(PlayerWritesTest, WhatAStopCouldNotWriteForAConflictIsWrittenOnceByTheNextStart)
{
  TempDir storage;
  wallet.reset();
  wallet = std::make_unique<TestWallet>(database, storage.Path());
  direct.Run("INSERT INTO DIGITAL_COUNTERS (CLIENT_IP, COUNTER_INDEX, COUNTER_VALUE) VALUES ('HELD', 300, 1)", {});
  DirectConnection holder(database);
  holder.srv.session << "UPDATE DIGITAL_COUNTERS SET COUNTER_VALUE = COUNTER_VALUE WHERE CLIENT_IP = 'HELD'";
  CategoryLog log(LogNano);
  wallet->QueueCounterChanges("HELD", {300}, 2);
  wallet->StopPlayerWrites();
  EXPECT_EQ(
    log.Starting("Could not write 1 player counter changes and 0 activity times before stopping: they are kept").size(),
    1u);
  holder.srv.session.rollback();
  EXPECT_EQ(Counter("HELD", 300), 1);

  std::string kept;
  std::string key;
  {
    std::unique_ptr<rocksdb::Iterator> it(wallet->TransactionStore()->NewIterator(rocksdb::ReadOptions()));
    it->Seek("player-writes:");
    ASSERT_TRUE(it->Valid() && it->key().starts_with("player-writes:"));
    key = it->key().ToString();
    kept = it->value().ToString();
  }
  wallet.reset();
  wallet = std::make_unique<TestWallet>(database, storage.Path());
  ASSERT_TRUE(wallet->WriteKeptPlayerWrites());
  EXPECT_EQ(Counter("HELD", 300), 3);
  std::string left;
  EXPECT_TRUE(wallet->TransactionStore()->Get(rocksdb::ReadOptions(), key, &left).IsNotFound());
  // Found again after it was written: not written twice.
  ASSERT_TRUE(wallet->TransactionStore()->Put(rocksdb::WriteOptions(), key, kept).ok());
  ASSERT_TRUE(wallet->WriteKeptPlayerWrites());
  EXPECT_EQ(Counter("HELD", 300), 3);
  EXPECT_TRUE(wallet->TransactionStore()->Get(rocksdb::ReadOptions(), key, &left).IsNotFound());
}

// A pass kept at the stop while its commit's answer was lost is written by the next start only
// when the database does not hold its name: named there, it was committed, and its meters are
// not counted twice.
TEST_F(PlayerWritesTest, AKeptPassInDoubtIsWrittenByTheNextStartOnlyWhenItNeverCommitted)
{
  TempDir storage;
  wallet.reset();
  wallet = std::make_unique<TestWallet>(database, storage.Path());
  std::string kept;
  TPlayerWrites writes([](const WalletDBJob&) { return EVerdict::InDoubt; }, NotThePlayersThread(),
                       TPlayerWrites::PendingCounterChangesMax, TPlayerWrites::LastActivityIntervalMs,
                       TPlayerWrites::GatherMs,
                       [&](const std::string& text) {
                         kept = text;
                         return true;
                       });
  writes.AddCounterChanges("NAMED", {300}, 3);
  writes.Stop();
  const std::string pass = TPlayerWrites::KeptPassName(kept);
  ASSERT_FALSE(pass.empty());
  const struct
  {
    const char* what;
    std::string name;
    long long counted;
  } cases[] = {{"named in the database: committed", pass, 0}, {"another name: never committed", "other-1", 3}};
  for (const auto& each : cases) {
    SCOPED_TRACE(each.what);
    direct.Run("DELETE FROM DIGITAL_COUNTERS WHERE CLIENT_IP = 'NAMED'", {});
    ASSERT_EQ(direct.srv._SetParam(wallet->MachineName(), "Nano", "NANO_PLAYER_WRITES_PASS", each.name, "", "",
                                   SettingLanguage, /*writeChangeLog=*/false),
              each.name);
    direct.srv.session.commit();
    ASSERT_TRUE(wallet->TransactionStore()->Put(rocksdb::WriteOptions(), "player-writes:1", kept).ok());
    ASSERT_TRUE(wallet->WriteKeptPlayerWrites());
    EXPECT_EQ(Counter("NAMED", 300), each.counted);
    std::string left;
    EXPECT_TRUE(wallet->TransactionStore()->Get(rocksdb::ReadOptions(), "player-writes:1", &left).IsNotFound());
  }
}
}  // namespace
}  // namespace wallet_testing
