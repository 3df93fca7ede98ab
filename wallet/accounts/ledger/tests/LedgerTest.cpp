#include "wallet/accounts/ledger/Ledger.h"

#include "framework/tests/TempDir.h"

#include <gtest/gtest.h>
#include <rocksdb/db.h>
#include <rocksdb/perf_context.h>
#include <rocksdb/perf_level.h>
#include <rocksdb/statistics.h>
#include <rocksdb/write_batch.h>

#include <atomic>
#include <fstream>
#include <random>
#include <set>
#include <thread>
#include <utility>
#include <vector>

using credit::CreditArray;

namespace
{
std::shared_ptr<NanoTransaction> Tx(uint64_t trid)
{
  return std::make_shared<NanoTransaction>(trid, ENanoTransactionType::Bet, std::set<unsigned long>{}, "P", "M",
                                           CreditArray({1, 0, 0, 0, 0, 0}), 0, 1, "");
}

std::vector<uint64_t> HeldIds(const TLedger& ledger)
{
  std::vector<uint64_t> held;
  for (const auto& [trid, transaction] : ledger.Snapshot()) held.push_back(trid);
  return held;
}
}  // namespace

TEST(Ledger, WindowKeepsTheNewest)
{
  struct FCase
  {
    const char* name;
    std::size_t windowMax;
    std::vector<uint64_t> entered;
    std::vector<uint64_t> held;
  };
  const FCase cases[] = {
    {"within the window", 3, {1, 2}, {1, 2}},
    {"the oldest leave beyond it", 2, {1, 2, 3, 4}, {3, 4}},
    {"an ID older than the window leaves at once", 2, {5, 6, 3}, {5, 6}},
    {"an empty window holds none", 0, {1}, {}},
  };
  for (const FCase& c : cases) {
    TLedger ledger;
    for (const uint64_t trid : c.entered) EXPECT_TRUE(ledger.Remember(Tx(trid), c.windowMax)) << c.name;
    EXPECT_EQ(HeldIds(ledger), c.held) << c.name;
    EXPECT_EQ(ledger.Count(), c.held.size()) << c.name;
  }
}

TEST(Ledger, HeldObjectStaysUnderItsId)
{
  TLedger ledger;
  const auto held = Tx(7);
  ASSERT_TRUE(ledger.Remember(held, /*windowMax=*/10));
  // The same object again is no conflict; another one under its ID is refused, and the one a
  // reversal may be locking stays.
  EXPECT_TRUE(ledger.Remember(held, /*windowMax=*/10));
  EXPECT_FALSE(ledger.Remember(Tx(7), /*windowMax=*/10));
  EXPECT_EQ(ledger.Find(7), held);
  EXPECT_EQ(ledger.Find(8), nullptr);

  // Start-up's entries keep what memory holds and take no bound.
  const auto stored = Tx(7);
  ledger.RememberStored({stored, Tx(1), Tx(2), Tx(3)});
  EXPECT_EQ(ledger.Find(7), held);
  EXPECT_EQ(HeldIds(ledger), (std::vector<uint64_t>{1, 2, 3, 7}));

  ledger.Clear();
  EXPECT_EQ(ledger.Count(), 0u);
  EXPECT_EQ(ledger.Find(7), nullptr);
}

// The store's log syncs are shared by the callers that ask at once, and each caller hears
// how a sync that began after its ask went; the IDs keep their bound in the store.
TEST(Ledger, TheStoreSyncsItsLogForEveryCallerAndKeepsTheIdsBound)
{
  TLedger ledger;
  EXPECT_EQ(ledger.Store(), nullptr);
  EXPECT_FALSE(ledger.SyncStoreLog()) << "no store is open";

  fwtest::TempDir dir;
  std::ofstream(dir.Path() / "a-file") << "not a store";
  std::string reason;
  EXPECT_FALSE(ledger.OpenStore(dir.Path() / "a-file", &reason));
  EXPECT_NE(reason.find("a-file"), std::string::npos) << reason;
  EXPECT_EQ(ledger.Store(), nullptr);
  ASSERT_TRUE(ledger.OpenStore(dir.Path() / "Transactions"));
  rocksdb::DB& store = *ledger.Store();

  ledger.Ids().Reset(0);
  const uint64_t trid = ledger.Ids().Reserve();
  std::string bound;
  ASSERT_TRUE(store.Get(rocksdb::ReadOptions(), journal::TridBoundKey, &bound).ok());
  EXPECT_GT(std::stoull(bound), trid);

  constexpr int Callers = 8;
  std::atomic<int> synced{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < Callers; ++i)
    callers.emplace_back([&, i] {
      const std::string key = "caller-" + std::to_string(i);
      if (store.Put(rocksdb::WriteOptions(), key, "written").ok() && ledger.SyncStoreLog()) ++synced;
    });
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(synced.load(), Callers);
}

// The jackpot's records go through the ledger as the wallet's own do: a write durable when it
// returns (its log synced), a removal synced or left to the next sync of the log, as its caller
// asks, and the records listed by their prefix. Without a store nothing is kept, and the
// caller hears why.
TEST(Ledger, TheJackpotsRecordsAreWrittenWithASyncAndRemovedAsAsked)
{
  TLedger ledger;
  std::string reason;
  EXPECT_FALSE(ledger.WriteJackpotRecord(journal::JackpotWinPrefix + "LEVEL1_1", "won", &reason));
  EXPECT_EQ(reason, "no store is open");
  EXPECT_FALSE(ledger.RemoveJackpotRecords({journal::JackpotWinPrefix + "LEVEL1_1"}, /*sync=*/true));
  EXPECT_TRUE(ledger.RemoveJackpotRecords({}, /*sync=*/true)) << "nothing to remove";
  EXPECT_TRUE(ledger.JackpotRecords(journal::JackpotWinPrefix).empty());

  fwtest::TempDir dir;
  const std::shared_ptr<rocksdb::Statistics> statistics = rocksdb::CreateDBStatistics();
  ASSERT_TRUE(ledger.OpenStore(dir.Path() / "Transactions", nullptr, statistics));
  const auto syncs = [&statistics] { return statistics->getTickerCount(rocksdb::WAL_FILE_SYNCED); };
  const std::string win1 = journal::JackpotWinPrefix + "LEVEL1_1";
  const std::string win2 = journal::JackpotWinPrefix + "LEVEL2_1";
  const std::string kept = journal::JackpotContributionPrefix + "run-1";

  uint64_t before = syncs();
  for (const auto& [key, text] : {std::pair{win2, "second"}, std::pair{kept, "kept"}, std::pair{win1, "first"}})
    ASSERT_TRUE(ledger.WriteJackpotRecord(key, text));
  EXPECT_EQ(syncs() - before, 3u);
  using FRecords = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(ledger.JackpotRecords(journal::JackpotWinPrefix), (FRecords{{win1, "first"}, {win2, "second"}}));
  EXPECT_EQ(ledger.JackpotRecords(journal::JackpotContributionPrefix), (FRecords{{kept, "kept"}}));

  before = syncs();
  ASSERT_TRUE(ledger.RemoveJackpotRecords({kept}, /*sync=*/false));
  EXPECT_EQ(syncs(), before);
  ASSERT_TRUE(ledger.RemoveJackpotRecords({win1, win2}, /*sync=*/true));
  EXPECT_EQ(syncs() - before, 1u) << "both in one write";
  EXPECT_TRUE(ledger.JackpotRecords(journal::JackpotWinPrefix).empty());
  EXPECT_TRUE(ledger.JackpotRecords(journal::JackpotContributionPrefix).empty());
}

// A point read of a large store reads no index or filter block once the store is open: a
// record, a reversed mark, a key not stored yet (a transfer's check that its key is free).
// Its records are one table, as the store's compactions make them: a table of this many
// keys has a filter larger than a shard of the block cache, which the cache dropped after
// each read when it held the tables' indexes and filters.
TEST(Ledger, PointReadsOfALargeStoreReadNoIndexOrFilterBlock)
{
  constexpr uint64_t Records = 500'000;
  constexpr int Reads = 3000;
  fwtest::TempDir dir;
  const auto folder = dir.Path() / "Transactions";
  {
    TLedger ledger;
    ASSERT_TRUE(ledger.OpenStore(folder));
    rocksdb::DB& store = *ledger.Store();
    rocksdb::WriteBatch batch;
    for (uint64_t trid = 1; trid <= Records; ++trid) {
      // A record's size, not its form, matters here.
      batch.Put(journal::RecordKey(trid), R"({"amount":[1,0,0,0,0,0],"ctIDs":[)" + std::to_string(trid) +
                                            R"(],"desc":"","from":"PLAYER_1","gid":7,"time":1,"to":"MACHINE_1"})");
      if (trid % 20 == 0) batch.Put(journal::ReversedKey(trid), std::to_string(trid + 1));
      if (batch.Count() >= 10000 || trid == Records) {
        ASSERT_TRUE(store.Write(rocksdb::WriteOptions(), &batch).ok());
        batch.Clear();
      }
    }
    ASSERT_TRUE(store.CompactRange(rocksdb::CompactRangeOptions(), nullptr, nullptr).ok());
  }

  const std::shared_ptr<rocksdb::Statistics> statistics = rocksdb::CreateDBStatistics();
  TLedger ledger;
  ASSERT_TRUE(ledger.OpenStore(folder, nullptr, statistics));
  rocksdb::DB& store = *ledger.Store();
  std::mt19937_64 draw(7);
  const auto readSome = [&] {
    int found = 0;
    for (int i = 0; i < Reads; ++i) {
      const uint64_t trid = 1 + draw() % Records;
      std::string value;
      found += store.Get(rocksdb::ReadOptions(), journal::RecordKey(trid), &value).ok() ? 1 : 0;
      store.Get(rocksdb::ReadOptions(), journal::ReversedKey(trid), &value);
      store.Get(rocksdb::ReadOptions(), journal::RecordKey(Records + 1 + trid), &value);
    }
    return found;
  };
  ASSERT_EQ(readSome(), Reads);  // warms the store
  const uint64_t filterMisses = statistics->getTickerCount(rocksdb::BLOCK_CACHE_FILTER_MISS);
  const uint64_t indexMisses = statistics->getTickerCount(rocksdb::BLOCK_CACHE_INDEX_MISS);
  rocksdb::SetPerfLevel(rocksdb::PerfLevel::kEnableCount);
  rocksdb::get_perf_context()->Reset();
  EXPECT_EQ(readSome(), Reads);
  const rocksdb::PerfContext read = *rocksdb::get_perf_context();
  rocksdb::SetPerfLevel(rocksdb::PerfLevel::kDisable);
  EXPECT_EQ(statistics->getTickerCount(rocksdb::BLOCK_CACHE_FILTER_MISS) - filterMisses, 0u);
  EXPECT_EQ(statistics->getTickerCount(rocksdb::BLOCK_CACHE_INDEX_MISS) - indexMisses, 0u);
  EXPECT_EQ(read.filter_block_read_count, 0u);
  EXPECT_EQ(read.index_block_read_count, 0u);
  // At most a data block per read of a record.
  EXPECT_LE(read.block_read_count, static_cast<uint64_t>(2 * Reads));
}
