// Memory's window of stored transactions at start-up: the newest readable records with their
// reversed marks, as reading each ID down from the highest finds them.
#include "wallet/accounts/tests/WalletFixture.h"

#include "wallet/records/CreditJson.h"

#include <gtest/gtest.h>
#include <rocksdb/db.h>
#include <rocksdb/iterator.h>
#include <rocksdb/write_batch.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace
{
using credit::CreditArray;

class StoredRecordsTest : public wallet_testing::WalletTest
{
 protected:
  // The store holds exactly these keys, and a trid bound just past `highest`.
  void StoreOnly(const std::map<std::string, std::string>& entries, uint64_t highest)
  {
    rocksdb::DB& store = *wallet->TransactionStore();
    rocksdb::WriteBatch batch;
    std::unique_ptr<rocksdb::Iterator> it(store.NewIterator(rocksdb::ReadOptions()));
    for (it->SeekToFirst(); it->Valid(); it->Next()) batch.Delete(it->key());
    ASSERT_TRUE(it->status().ok());
    for (const auto& [key, value] : entries) batch.Put(key, value);
    batch.Put(journal::TridBoundKey, std::to_string(highest + 1));
    ASSERT_TRUE(store.Write(rocksdb::WriteOptions(), &batch).ok());
  }

  // ID, record and reversed flag of each transaction, as the window holds them.
  using Window = std::map<uint64_t, std::pair<std::string, bool>>;
  static Window Described(const TransactionMap& transactions)
  {
    Window described;
    for (const auto& [trid, transaction] : transactions)
      described[trid] = {writeJSON(transaction->ToJSON()), transaction->rolledBack.getCopy()};
    return described;
  }
  // The first ID where the two windows differ, or "" when they are alike.
  static std::string Difference(const Window& held, const Window& expected)
  {
    for (auto h = held.begin(), e = expected.begin(); h != held.end() || e != expected.end(); ++h, ++e) {
      if (h == held.end()) return "missing " + std::to_string(e->first);
      if (e == expected.end()) return "extra " + std::to_string(h->first);
      if (h->first != e->first) return "held " + std::to_string(h->first) + " for " + std::to_string(e->first);
      if (h->second != e->second) return "held another record or mark under " + std::to_string(h->first);
    }
    return "";
  }
  // What reading one ID after the other down from the highest puts in the window: up to
  // `windowMax` readable records among twice the window and a bound's block of IDs.
  Window ReadDown(uint64_t highest, std::size_t windowMax) const
  {
    const uint64_t probesMax = 2 * static_cast<uint64_t>(windowMax) + journal::TridBoundBlock;
    TransactionMap read;
    for (uint64_t trid = highest, probes = 0; trid != 0 && read.size() < windowMax && probes < probesMax;
         --trid, ++probes)
      if (auto transaction = wallet->ReadStoredTransaction(trid)) read.emplace(trid, std::move(transaction));
    return Described(read);
  }
};

std::string Record(uint64_t trid)
{
  const NanoTransaction transaction(trid, ENanoTransactionType::Bet, {trid}, "PLAYER_1", "MACHINE_1",
                                    CreditArray(credit::CreditType(0), 1), 7, 1000 + trid, "");
  return writeJSON(transaction.ToJSON());
}
}  // namespace

TEST_F(StoredRecordsTest, TheWindowHoldsTheNewestReadableRecordsWithTheirReversedMarks)
{
  constexpr uint64_t Big = 10'000'000'000'000'000'000u;  // the first number of 20 digits
  const struct
  {
    const char* name;
    uint64_t lowest;   // records stored from here ...
    uint64_t highest;  // ... to here
    std::size_t windowMax;
    std::vector<uint64_t> missing;  // IDs with no record
    // IDs whose record is not theirs, and a range of IDs whose record is no JSON.
    std::vector<uint64_t> otherIds;
    std::pair<uint64_t, uint64_t> notJson;
    std::vector<uint64_t> reversed;  // IDs with a reversed mark
    std::map<std::string, std::string> extra;
    std::size_t held;    // how many the window holds
    std::size_t marked;  // how many of them reversed
  } cases[] = {
    {"all within the window", 1, 40, 100, {}, {}, {}, {3, 40}, {}, 40, 2},
    {"the newest of many", 1, 3000, 100, {}, {}, {}, {2900, 2901, 2950, 3000}, {}, 100, 3},
    {"across a count of digits (999 sorts after 1000), with keys that are no records",
     900,
     1050,
     100,
     {1000, 998},
     {999, 1001},
     {},
     {950, 951, 999, 1000, 1049},
     {{"1000x", "x"}, {"01000", Record(1000)}, {"99", Record(99)}, {"reversed:0960", "1"}, {"reversed:", "1"}},
     100,
     3},
    {"across several counts of digits",
     1,
     1200,
     1190,
     {100, 10},
     {1},
     {},
     {1, 8, 9, 10, 11, 99, 100, 101, 1200},
     {},
     1190,
     5},
    {"across 20 digits", Big - 50, Big + 49, 80, {Big}, {}, {}, {Big - 30, Big - 31, Big + 1}, {}, 80, 3},
    {"the look down ends after twice the window and a bound's block",
     1,
     1500,
     30,
     {},
     {},
     {460, 1500},
     {441, 440, 459},
     {},
     19,
     2},
    {"the gap a rolled-back transfer left", 1, 30, 20, {25, 26, 27}, {28}, {}, {24, 29}, {}, 20, 2},
    {"marks beside the window", 1, 300, 100, {}, {}, {}, {200, 201, 300, 301}, {}, 100, 2},
    {"an empty window", 1, 50, 0, {}, {}, {}, {50}, {}, 0, 0},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> entries = c.extra;
    for (uint64_t trid = c.lowest; trid <= c.highest; ++trid) entries[journal::RecordKey(trid)] = Record(trid);
    for (const uint64_t trid : c.missing) entries.erase(journal::RecordKey(trid));
    for (const uint64_t trid : c.otherIds) entries[journal::RecordKey(trid)] = Record(trid + 1);
    for (uint64_t trid = c.notJson.first; trid != 0 && trid <= c.notJson.second; ++trid)
      entries[journal::RecordKey(trid)] = "not a record";
    for (const uint64_t trid : c.reversed) entries[journal::ReversedKey(trid)] = "1";
    StoreOnly(entries, c.highest);
    wallet->settings.transactionsInMemoryMax = c.windowMax;
    wallet->ForgetTransactions();
    wallet->LoadStoredTransactions();
    const Window held = Described(wallet->ledger.Snapshot());
    EXPECT_EQ(held.size(), c.held) << c.name;
    EXPECT_EQ(Difference(held, ReadDown(c.highest, c.windowMax)), "") << c.name;
    std::size_t marked = 0;
    for (const auto& [trid, described] : held) marked += described.second ? 1 : 0;
    EXPECT_EQ(marked, c.marked) << c.name;
    EXPECT_EQ(wallet->NextTransactionId(), c.highest + 1) << c.name;
  }
}
