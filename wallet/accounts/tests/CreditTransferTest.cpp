#include "wallet/accounts/tests/WalletFixture.h"

#include "framework/tests/TempDir.h"
#include "gamedb/FirebirdSession.h"
#include "gamedb/TDBManager.h"
#include "gamedb/tests/DBManagerFixture.h"
#include "ground/TestPoints.h"
#include "wallet/records/CreditJson.h"
#include "wallet/records/WalletConstants.h"

#include <gtest/gtest.h>
#include <rocksdb/db.h>
#include <soci/soci.h>

#include <limits>
#include <thread>

using credit::CreditArray;

namespace
{
const std::string Player = "PLAYER_1";
const std::string Machine = "MACHINE_1";

class CreditTransferTest : public wallet_testing::WalletTest
{
 protected:
  std::string Stored(uint64_t trid)
  {
    std::string value;
    wallet->TransactionStore()->Get(rocksdb::ReadOptions(), std::to_string(trid), &value);
    return value;
  }
  std::shared_ptr<NanoTransaction> Transfer(const std::string& owner, ENanoTransactionType type,
                                            const std::string& from, const std::string& to, const CreditArray& amount,
                                            long gid = 0, const std::string& desc = "")
  {
    return wallet->NanoCreditTransfer(owner, type, from, to, amount, gid, desc).transaction;
  }
  std::shared_ptr<NanoTransaction> Reverse(const std::string& owner, uint64_t target, const std::string& from,
                                           const std::string& to, const CreditArray& amount, long gid)
  {
    return wallet->ReverseTransfer(owner, target, from, to, amount, gid).transaction;
  }
  // Another connection commits a reversal marker for the transaction's first row.
  void MarkReversedElsewhere(const NanoTransaction& transaction, long gid)
  {
    const std::string marker = "RB_" + std::to_string(*transaction.ctIDs.begin());
    const long long game = gid;
    wallet->Check().session << "insert into CREDIT_TRANSFERS(CT_ID, GAME_ID, CLIENT_IP, FROM_IP, TO_IP, CREDIT_VALUE, "
                               "IS_CACHABLE, CREDIT_TYPE, TIME_STAMP) values(999999, :g, :m, 'X', 'Y', 1, 0, 11, "
                               "CURRENT_TIMESTAMP)",
      soci::use(game), soci::use(marker);
    wallet->Check().session.commit();
  }
};

CreditArray Slot(int slot, long credits) { return CreditArray(credit::CreditType(slot), credits); }

// A RocksDB store of its own in a temporary directory.
class TempStore
{
 public:
  TempStore()
  {
    rocksdb::Options options;
    options.create_if_missing = true;
    rocksdb::DB* opened = nullptr;
    if (!rocksdb::DB::Open(options, (directory.Path() / "store").string(), &opened).ok())
      throw std::runtime_error("cannot open a store");
    store.reset(opened);
  }
  rocksdb::DB* operator->() const { return store.get(); }
  rocksdb::DB& operator*() const { return *store; }

 private:
  fwtest::TempDir directory;
  std::unique_ptr<rocksdb::DB> store;
};
}  // namespace

TEST_F(CreditTransferTest, BetDebitsOnlyThePlayer)
{
  Fund(Player, 2, 20);
  auto round = std::make_shared<Gameround>(77, Player, "s");
  wallet->roundStore.PutActiveRound(round);
  const auto bet = Transfer(Player, ENanoTransactionType::Bet, Player, Machine, Slot(2, 5), 77);
  ASSERT_TRUE(bet);
  EXPECT_EQ(bet->trid, 1u);
  EXPECT_EQ(bet->amount, Slot(2, 5));
  ASSERT_EQ(bet->ctIDs.size(), 1u);
  EXPECT_EQ(Counter(Player, 11), 15);
  EXPECT_EQ(Counter(Machine, 11), 0);
  const std::string row = "CT_ID=" + std::to_string(*bet->ctIDs.begin());
  EXPECT_EQ(TransferRows(row + " AND CLIENT_IP='Bet' AND IS_CACHABLE=1 AND CREDIT_TYPE=11 AND CREDIT_VALUE=5 "
                               "AND GAME_ID=77 AND FROM_IP='PLAYER_1' AND TO_IP='MACHINE_1'"),
            1);
  EXPECT_EQ(TransferRows(), 1);
  EXPECT_EQ(Stored(1), writeJSON(bet->ToJSON()));
  EXPECT_EQ(wallet->NextTransactionId(), 2u);
  EXPECT_EQ(wallet->ledger.Snapshot().at(1), bet);
  ScopedLock lock(*round);
  EXPECT_EQ(round->transactions.at(1), bet);
}

TEST_F(CreditTransferTest, WinCreditsOnlyThePlayer)
{
  const auto win = Transfer(Player, ENanoTransactionType::Win, Machine, Player, CreditArray({3, 0, 0, 0, 0, 2}), 9);
  ASSERT_TRUE(win);
  EXPECT_EQ(Counter(Player, 12), 3);
  EXPECT_EQ(Counter(Player, 15), 2);
  EXPECT_EQ(Counter(Machine, 12), 0);
  EXPECT_EQ(TransferRows("CLIENT_IP='Win' AND IS_CACHABLE=0"), 2);
  ASSERT_EQ(win->ctIDs.size(), 2u);
  EXPECT_LT(*win->ctIDs.begin(), *win->ctIDs.rbegin());
  EXPECT_EQ(TransferRows("CREDIT_TYPE=12 AND CREDIT_VALUE=3"), 1);
  EXPECT_EQ(TransferRows("CREDIT_TYPE=15 AND CREDIT_VALUE=2"), 1);
}

TEST_F(CreditTransferTest, PlayerToPlayerConservesMoney)
{
  const std::string other = "PLAYER_2";
  Fund(Player, 0, 1000);
  Fund(Player, 2, 9007199254740993ll);  // exact beyond 2^53
  const CreditArray amount({400, 0, 9007199254740000ll, 0, 0, 0});
  ASSERT_TRUE(Transfer("", ENanoTransactionType::Withdraw, Player, other, amount));
  EXPECT_EQ(Counter(Player, 12), 600);
  EXPECT_EQ(Counter(other, 12), 400);
  EXPECT_EQ(Counter(Player, 11), 993);
  EXPECT_EQ(Counter(other, 11), 9007199254740000ll);
  EXPECT_EQ(Counter(Player, 12) + Counter(other, 12), 1000);
  EXPECT_EQ(Counter(Player, 11) + Counter(other, 11), 9007199254740993ll);
}

TEST_F(CreditTransferTest, RefusedBeforeAnyDatabaseWork)
{
  Fund(Player, 2, 20);
  struct Case
  {
    const char* name;
    std::string from, to;
    CreditArray amount;
  };
  const Case cases[] = {
    {"to itself", Player, Player, Slot(2, 5)},
    {"nothing to move", Player, Machine, CreditArray()},
    {"a negative slot", Player, Machine, CreditArray({5, -1, 0, 0, 0, 0})},
    {"opposite slots", Player, Machine, CreditArray({5, -5, 0, 0, 0, 0})},
    {"sum beyond 64 bits", Player, Machine, CreditArray({9223372036854775807l, 1, 0, 0, 0, 0})},
  };
  const int runsBefore = wallet->JobRuns(EWalletDB::Transfers);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Transfer(Player, ENanoTransactionType::Bet, c.from, c.to, c.amount));
  }
  EXPECT_EQ(wallet->JobRuns(EWalletDB::Transfers), runsBefore);
  EXPECT_EQ(Counter(Player, 11), 20);
  EXPECT_EQ(TransferRows(), 0);
  EXPECT_EQ(wallet->NextTransactionId(), 1u);
}

TEST_F(CreditTransferTest, RefusedDebitRollsTheWholeTransferBack)
{
  Fund(Player, 0, 10);
  Fund(Player, 2, 20);
  // Slot 0 can be paid, slot 2 cannot: nothing at all may stay behind.
  EXPECT_FALSE(Transfer(Player, ENanoTransactionType::Bet, Player, Machine, CreditArray({5, 0, 50, 0, 0, 0}), 3));
  EXPECT_EQ(Counter(Player, 12), 10);
  EXPECT_EQ(Counter(Player, 11), 20);
  EXPECT_EQ(TransferRows(), 0);
  EXPECT_EQ(Stored(1), "");
  EXPECT_TRUE(wallet->ledger.Snapshot().empty());
  EXPECT_EQ(wallet->NextTransactionId(), 1u);
  // A refusal is final: answered after the one run, never run again.
  EXPECT_EQ(wallet->JobRuns(EWalletDB::Transfers), 1);

  // The next transfer gets the id the refused one would have had.
  const auto bet = Transfer(Player, ENanoTransactionType::Bet, Player, Machine, Slot(2, 20));
  ASSERT_TRUE(bet);
  EXPECT_EQ(bet->trid, 1u);
  EXPECT_EQ(Counter(Player, 11), 0);
  EXPECT_FALSE(Transfer(Player, ENanoTransactionType::Bet, Player, Machine, Slot(2, 1)));
  EXPECT_EQ(Counter(Player, 11), 0);
}

// The reversal of a win whose credits the player has spent since is refused like a bet it
// cannot pay: in its one run, with nothing left behind and the win still open.
TEST_F(CreditTransferTest, ARefusedReversalRunsOnce)
{
  const auto win = Transfer(Player, ENanoTransactionType::Win, Machine, Player, Slot(0, 5), 7);
  ASSERT_TRUE(win);
  ASSERT_TRUE(Transfer(Player, ENanoTransactionType::Bet, Player, Machine, Slot(0, 5), 7));
  const int runsBefore = wallet->JobRuns(EWalletDB::Transfers);
  EXPECT_FALSE(Reverse(Player, win->trid, Player, Machine, Slot(0, 5), 7));
  EXPECT_EQ(wallet->JobRuns(EWalletDB::Transfers), runsBefore + 1);
  EXPECT_FALSE(win->rolledBack.getCopy());
  EXPECT_EQ(Counter(Player, 12), 0);
  EXPECT_EQ(TransferRows("CLIENT_IP='Rollback'"), 0);
  EXPECT_EQ(wallet->NextTransactionId(), 3u);
}

TEST_F(CreditTransferTest, TransactionIdsContinueAfterTheStore)
{
  rocksdb::WriteOptions sync;
  sync.sync = true;
  const NanoTransaction old(40, ENanoTransactionType::Deposit, {}, "CASHIER", Player, Slot(0, 1), 0, 5, "");
  const NanoTransaction newest(41, ENanoTransactionType::Deposit, {}, "CASHIER", Player, Slot(0, 2), 0, 6, "");
  ASSERT_TRUE(wallet->TransactionStore()->Put(sync, "40", writeJSON(old.ToJSON())).ok());
  ASSERT_TRUE(wallet->TransactionStore()->Put(sync, "41", writeJSON(newest.ToJSON())).ok());
  ASSERT_TRUE(wallet->TransactionStore()->Put(sync, "junk", "x").ok());
  wallet->settings.transactionsInMemoryMax = 1;
  wallet->LoadStoredTransactions();
  EXPECT_EQ(wallet->NextTransactionId(), 42u);
  // Memory starts with its window (the newest); an older one is read when asked for.
  EXPECT_EQ(wallet->ledger.Snapshot().size(), 1u);
  ASSERT_EQ(wallet->ledger.Snapshot().count(41), 1u);
  EXPECT_EQ(wallet->ledger.Snapshot()[41]->ToJSON(), newest.ToJSON());
  ASSERT_TRUE(wallet->FindTransaction(40));
  EXPECT_EQ(wallet->FindTransaction(40)->ToJSON(), old.ToJSON());
  EXPECT_EQ(wallet->ledger.Snapshot().count(40), 0u);
  const auto first = Transfer(Player, ENanoTransactionType::Win, Machine, Player, Slot(0, 1));
  const auto second = Transfer(Player, ENanoTransactionType::Win, Machine, Player, Slot(0, 1));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->trid, 42u);
  EXPECT_EQ(second->trid, 43u);
}

TEST_F(CreditTransferTest, StoredIdIsNeverOverwritten)
{
  rocksdb::WriteOptions sync;
  sync.sync = true;
  ASSERT_TRUE(wallet->TransactionStore()->Put(sync, "1", "someone else's").ok());
  // The counter was not raised past the stored key (as after a broken restore).
  EXPECT_FALSE(Transfer(Player, ENanoTransactionType::Win, Machine, Player, Slot(0, 7)));
  EXPECT_EQ(Stored(1), "someone else's");
  EXPECT_EQ(Counter(Player, 12), 0);
  EXPECT_EQ(TransferRows(), 0);
}

TEST_F(CreditTransferTest, RollbackPaysBackOnce)
{
  Fund(Player, 2, 20);
  const auto bet = Transfer(Player, ENanoTransactionType::Bet, Player, Machine, Slot(2, 5), 77);
  ASSERT_TRUE(bet);
  EXPECT_EQ(Counter(Player, 11), 15);

  // No target, one that does not exist, and a reversal made as a plain transfer: refused.
  for (const uint64_t bad : {uint64_t{0}, uint64_t{999}})
    EXPECT_FALSE(Reverse(Player, bad, Machine, Player, Slot(2, 5), 77)) << bad;
  EXPECT_FALSE(
    Transfer(Player, ENanoTransactionType::Rollback, Machine, Player, Slot(2, 5), 77, std::to_string(bet->trid)));

  const auto reversal = Reverse(Player, bet->trid, Machine, Player, Slot(2, 5), 77);
  ASSERT_TRUE(reversal);
  EXPECT_EQ(reversal->desc, std::to_string(bet->trid));
  EXPECT_EQ(reversal->amount, Slot(2, 5));
  EXPECT_EQ(reversal->from, Machine);
  EXPECT_EQ(reversal->to, Player);
  EXPECT_EQ(Counter(Player, 11), 20);
  EXPECT_EQ(Counter(Machine, 11), 0);
  EXPECT_EQ(TransferRows("CLIENT_IP='Rollback' AND CREDIT_TYPE=11 AND CREDIT_VALUE=5"), 1);
  EXPECT_TRUE(bet->rolledBack.getCopy());
  EXPECT_FALSE(Reverse(Player, bet->trid, Machine, Player, Slot(2, 5), 77));
  EXPECT_EQ(Counter(Player, 11), 20);
}

TEST_F(CreditTransferTest, ReversedStaysReversedAcrossRestart)
{
  Fund(Player, 2, 20);
  const auto bet = Transfer(Player, ENanoTransactionType::Bet, Player, Machine, Slot(2, 5), 77);
  ASSERT_TRUE(bet);
  ASSERT_TRUE(Reverse(Player, bet->trid, Machine, Player, Slot(2, 5), 77));
  // Forget the in-memory state as a restart does, then restore from the store.
  wallet->ForgetTransactions();
  wallet->LoadStoredTransactions();
  EXPECT_EQ(wallet->NextTransactionId(), 3u);
  ASSERT_TRUE(wallet->FindTransaction(bet->trid));
  EXPECT_TRUE(wallet->FindTransaction(bet->trid)->rolledBack.getCopy());
  EXPECT_FALSE(Reverse(Player, bet->trid, Machine, Player, Slot(2, 5), 77));
  EXPECT_EQ(Counter(Player, 11), 20);
}

TEST_F(CreditTransferTest, RollbackThatFindsNothingToMoveIsRefused)
{
  Fund(Player, 2, 20);
  const auto betA = Transfer(Player, ENanoTransactionType::Bet, Player, Machine, Slot(2, 5), 77);
  const auto betB = Transfer(Player, ENanoTransactionType::Bet, Player, Machine, Slot(2, 5), 78);
  ASSERT_TRUE(betA && betB);
  const uint64_t next = wallet->NextTransactionId();
  // Another round than the bet's: nothing stored, nothing marked, no transaction id used.
  EXPECT_FALSE(Reverse(Player, betA->trid, Machine, Player, Slot(2, 5), 5));
  EXPECT_FALSE(betA->rolledBack.getCopy());
  EXPECT_EQ(Stored(next), "");
  EXPECT_EQ(wallet->NextTransactionId(), next);
  // The direction the bet did not run.
  EXPECT_FALSE(Reverse(Player, betA->trid, Player, Machine, Slot(2, 5), 77));
  EXPECT_FALSE(betA->rolledBack.getCopy());
  // A row that carries a rollback marker was reversed before.
  MarkReversedElsewhere(*betB, 78);
  EXPECT_FALSE(Reverse(Player, betB->trid, Machine, Player, Slot(2, 5), 78));
  EXPECT_FALSE(betB->rolledBack.getCopy());
  EXPECT_EQ(Counter(Player, 11), 10);
  EXPECT_EQ(TransferRows("CLIENT_IP='Rollback'"), 0);
  // The reversal in the bet's own round still goes through.
  const auto real = Reverse(Player, betA->trid, Machine, Player, Slot(2, 5), 77);
  ASSERT_TRUE(real);
  EXPECT_EQ(real->trid, next);
  EXPECT_TRUE(betA->rolledBack.getCopy());
  EXPECT_EQ(Counter(Player, 11), 15);
}

// Bets leave their commits' chain open for the next one, whose snapshot may thus be older
// than what another connection committed since. A reversal is not run in it: it sees the
// reversal marker written meanwhile, and refuses.
TEST_F(CreditTransferTest, AReversalSeesWhatWasCommittedElsewhereWhileBetsKeepTheirChainOpen)
{
  TDBManager& transfers = wallet->TransfersModule();
  transfers.retainChainMs = 600000;  // the chain stays open whatever the test's pace
  Fund(Player, 2, 20);
  const auto bet = Transfer(Player, ENanoTransactionType::Bet, Player, Machine, Slot(2, 5), 78);
  ASSERT_TRUE(bet);
  ASSERT_TRUE(Transfer(Player, ENanoTransactionType::Bet, Player, Machine, Slot(2, 1), 79));
  MarkReversedElsewhere(*bet, 78);
  EXPECT_FALSE(Reverse(Player, bet->trid, Machine, Player, Slot(2, 5), 78));
  EXPECT_FALSE(bet->rolledBack.getCopy());
  EXPECT_EQ(Counter(Player, 11), 14);
  EXPECT_EQ(TransferRows("CLIENT_IP='Rollback'"), 0);
  // Bets go on in a chain of their own afterwards.
  EXPECT_TRUE(Transfer(Player, ENanoTransactionType::Bet, Player, Machine, Slot(2, 1), 80));
  EXPECT_EQ(Counter(Player, 11), 13);
  transfers.retainChainMs = TDBManager::DEFAULT_RETAIN_CHAIN_MS;
}

TEST_F(CreditTransferTest, RollbackOfRowWithUnknownCreditTypeFails)
{
  const auto win = Transfer(Player, ENanoTransactionType::Win, Machine, Player, Slot(0, 4), 7);
  ASSERT_TRUE(win);
  wallet->Check().session << "update CREDIT_TRANSFERS set CREDIT_TYPE=99";
  wallet->Check().session.commit();
  EXPECT_FALSE(Reverse(Player, win->trid, Player, Machine, Slot(0, 4), 7));
  EXPECT_FALSE(win->rolledBack.getCopy());
  EXPECT_EQ(Counter(Player, 12), 4);
  EXPECT_EQ(wallet->NextTransactionId(), 2u);
}

TEST_F(CreditTransferTest, ConcurrentBetsNeverSpendMoreThanTheBalance)
{
  Fund(Player, 0, 100);
  constexpr int Bettors = 15;
  std::vector<std::shared_ptr<NanoTransaction>> results(Bettors);
  std::vector<std::thread> threads;
  for (int i = 0; i < Bettors; ++i)
    threads.emplace_back([this, &results, i] {
      results[i] = Transfer(Player, ENanoTransactionType::Bet, Player, Machine, Slot(0, 10), 1);
    });
  for (auto& thread : threads) thread.join();
  std::set<uint64_t> trids;
  for (const auto& result : results)
    if (result) trids.insert(result->trid);
  EXPECT_EQ(trids.size(), 10u);
  EXPECT_EQ(*trids.begin(), 1u);
  EXPECT_EQ(*trids.rbegin(), 10u);
  EXPECT_EQ(Counter(Player, 12), 0);
  EXPECT_EQ(TransferRows("CLIENT_IP='Bet'"), 10);
  EXPECT_EQ(wallet->ledger.Snapshot().size(), 10u);
  for (uint64_t trid : trids) EXPECT_NE(Stored(trid), "");
  EXPECT_EQ(Stored(11), "");
}

// Transactions older than the memory's window are read back from the store as they were:
// the same record, reversed or not, and a reversal of one is refused or made as from memory.
TEST_F(CreditTransferTest, TransactionsOutsideTheWindowAnswerAsFromMemory)
{
  Fund(Player, 2, 50);
  const auto reversed = Transfer(Player, ENanoTransactionType::Bet, Player, Machine, Slot(2, 5), 77);
  ASSERT_TRUE(reversed);
  ASSERT_TRUE(Reverse(Player, reversed->trid, Machine, Player, Slot(2, 5), 77));
  const auto open = Transfer(Player, ENanoTransactionType::Bet, Player, Machine, Slot(2, 7), 77);
  ASSERT_TRUE(open);
  const Json::Value reversedJson = reversed->ToJSON();
  const Json::Value openJson = open->ToJSON();
  wallet->settings.transactionsInMemoryMax = 1;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Transfer(Player, ENanoTransactionType::Win, Machine, Player, Slot(2, 1)));
  EXPECT_EQ(wallet->ledger.Snapshot().size(), 1u);
  EXPECT_EQ(wallet->ledger.Snapshot().count(reversed->trid), 0u);

  const auto readReversed = wallet->FindTransaction(reversed->trid);
  const auto readOpen = wallet->FindTransaction(open->trid);
  ASSERT_TRUE(readReversed && readOpen);
  EXPECT_EQ(readReversed->ToJSON(), reversedJson);
  EXPECT_EQ(readOpen->ToJSON(), openJson);
  EXPECT_TRUE(readReversed->rolledBack.getCopy());
  EXPECT_FALSE(readOpen->rolledBack.getCopy());
  EXPECT_FALSE(wallet->FindTransaction(9999));
  // Reversed before: refused, nothing moves. Not reversed: reversed now, once.
  EXPECT_FALSE(Reverse(Player, reversed->trid, Machine, Player, Slot(2, 5), 77));
  EXPECT_EQ(Counter(Player, 11), 50 - 7 + 3);
  ASSERT_TRUE(Reverse(Player, open->trid, Machine, Player, Slot(2, 7), 77));
  EXPECT_EQ(Counter(Player, 11), 50 + 3);
  EXPECT_FALSE(Reverse(Player, open->trid, Machine, Player, Slot(2, 7), 77));
  EXPECT_EQ(Counter(Player, 11), 50 + 3);
  // After a restart too.
  wallet->ForgetTransactions();
  wallet->LoadStoredTransactions();
  EXPECT_TRUE(wallet->FindTransaction(open->trid)->rolledBack.getCopy());
  EXPECT_FALSE(Reverse(Player, open->trid, Machine, Player, Slot(2, 7), 77));
  EXPECT_EQ(Counter(Player, 11), 50 + 3);
}

// A store written before the "reversed:" records and the trid bound: the first start walks
// it once and records both; its Rollbacks' targets stay reversed.
TEST_F(CreditTransferTest, AStoreWithoutBoundIsWalkedOnce)
{
  Fund(Player, 2, 20);
  const auto bet = Transfer(Player, ENanoTransactionType::Bet, Player, Machine, Slot(2, 5), 77);
  ASSERT_TRUE(bet);
  ASSERT_TRUE(Reverse(Player, bet->trid, Machine, Player, Slot(2, 5), 77));
  rocksdb::WriteOptions sync;
  sync.sync = true;
  ASSERT_TRUE(wallet->TransactionStore()->Delete(sync, journal::ReversedKey(bet->trid)).ok());
  ASSERT_TRUE(wallet->TransactionStore()->Delete(sync, journal::TridBoundKey).ok());
  wallet->ForgetTransactions();
  wallet->LoadStoredTransactions();
  EXPECT_EQ(wallet->NextTransactionId(), 3u);
  EXPECT_EQ(Stored(0), "");
  std::string text;
  EXPECT_TRUE(wallet->TransactionStore()->Get(rocksdb::ReadOptions(), journal::ReversedKey(bet->trid), &text).ok());
  EXPECT_EQ(journal::ReadTridBound(*wallet->TransactionStore()), 3u);
  EXPECT_TRUE(wallet->FindTransaction(bet->trid)->rolledBack.getCopy());
}

// The highest stored ID, found below the trid bound or, when the bound cannot be trusted, by
// walking every key (decimal keys do not sort by number: "9" after "12").
TEST(TransactionIds, HighestStoredId)
{
  const struct
  {
    const char* name;
    std::vector<std::string> keys;
    uint64_t bound;  // 0: none
    uint64_t highest;
    bool walked;
  } cases[] = {
    {"empty store", {}, 0, 0, true},
    {"empty store with a bound", {}, 1001, 0, false},
    {"no bound: by number, not by key order", {"9", "12", "100", "pending:7", "abc", "01000"}, 0, 100, true},
    {"below the bound", {"9", "12", "100"}, 1100, 100, false},
    {"a pending record is the highest", {"9", "pending:15"}, 16, 15, false},
    {"something stored at the bound: walked", {"9", "13", "14"}, 13, 14, true},
    {"nothing within the probe: walked", {"3"}, 3 + journal::TridBoundProbeMax + 5, 3, true},
  };
  for (const auto& c : cases) {
    TempStore store;
    for (const std::string& key : c.keys) {
      ASSERT_TRUE(store->Put(rocksdb::WriteOptions(), key, "{}").ok()) << c.name;
    }
    if (c.bound != 0) {
      ASSERT_TRUE(journal::WriteTridBound(*store, c.bound)) << c.name;
    }
    const journal::FStoredIds found = journal::FindHighestStoredId(*store);
    EXPECT_EQ(found.highest, c.highest) << c.name;
    EXPECT_EQ(found.walkedAll, c.walked) << c.name;
  }
}

// The bound is raised, durably, before an ID at or above it is handed out; an ID is never
// handed out when the bound could not be stored.
TEST(TransactionIds, BoundIsStoredBeforeAnIdReachesIt)
{
  TTransactionIds ids;
  std::vector<uint64_t> stored;
  bool storable = true;
  ids.storeBound = [&](uint64_t bound) {
    if (storable) stored.push_back(bound);
    return storable;
  };
  ids.Reset(10, /*storedBound=*/12);
  EXPECT_EQ(ids.Reserve(), 11u);
  EXPECT_TRUE(stored.empty());
  EXPECT_EQ(ids.Reserve(), 12u);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0], 12 + journal::TridBoundBlock);
  ids.Reset(20, /*storedBound=*/0);
  storable = false;
  EXPECT_THROW(ids.Reserve(), std::runtime_error);
  EXPECT_EQ(ids.Next(), 21u);
  storable = true;
  EXPECT_EQ(ids.Reserve(), 21u);
  EXPECT_EQ(stored.back(), 21 + journal::TridBoundBlock);
}

namespace
{
// Transfers queued together run as one group: one Firebird transaction and one commit, and
// each still refused or booked on its own.
TEST_F(CreditTransferTest, TransfersQueuedTogetherShareOneCommitAndARefusedOneLeavesNothing)
{
  Fund("PLAYER_1", 0, 100);
  Fund("PLAYER_3", 0, 100);
  // PLAYER_2 has nothing to bet.
  const auto booked = wallet->TransfersQueuedTogether({
    [&] { return Transfer("PLAYER_1", ENanoTransactionType::Bet, "PLAYER_1", Machine, Slot(0, 10), 7); },
    [&] { return Transfer("PLAYER_2", ENanoTransactionType::Bet, "PLAYER_2", Machine, Slot(0, 10), 8); },
    [&] { return Transfer("PLAYER_3", ENanoTransactionType::Bet, "PLAYER_3", Machine, Slot(0, 5), 9); },
  });
  ASSERT_EQ(booked.size(), 3u);
  ASSERT_TRUE(booked[0]);
  EXPECT_FALSE(booked[1]);
  ASSERT_TRUE(booked[2]);
  // The refused one took no id.
  EXPECT_EQ(booked[0]->trid, 1u);
  EXPECT_EQ(booked[2]->trid, 2u);
  EXPECT_EQ(wallet->NextTransactionId(), 3u);
  EXPECT_EQ(Counter("PLAYER_1", 12), 90);
  EXPECT_EQ(Counter("PLAYER_2", 12), 0);
  EXPECT_EQ(Counter("PLAYER_3", 12), 95);
  EXPECT_EQ(TransferRows("GAME_ID=7"), 1);
  EXPECT_EQ(TransferRows("GAME_ID=8"), 0);
  EXPECT_EQ(TransferRows("GAME_ID=9"), 1);
  // Both rows were written by one transaction.
  long long writers = 0;
  wallet->Check().session << "SELECT COUNT(DISTINCT RDB$RECORD_VERSION) FROM CREDIT_TRANSFERS", soci::into(writers);
  EXPECT_EQ(writers, 1);
  EXPECT_NE(Stored(1), "");
  EXPECT_NE(Stored(2), "");
  EXPECT_EQ(Stored(3), "");
  std::unique_ptr<rocksdb::Iterator> it(wallet->TransactionStore()->NewIterator(rocksdb::ReadOptions()));
  for (it->SeekToFirst(); it->Valid(); it->Next())
    EXPECT_NE(it->key().ToString().rfind("pending:", 0), 0u) << it->key().ToString();
  EXPECT_EQ(wallet->ledger.Snapshot().size(), 2u);
}

// A group's moves go to the database together, eight to a statement, up to the first
// reversal (which reads its rows first and moves on its own, with the transfers behind it):
// every transfer is booked as it would have been alone, its rows numbered in queue order, all
// in the group's one transaction.
TEST_F(CreditTransferTest, ManyTransfersQueuedTogetherAreEachBookedAsAlone)
{
  const std::vector<std::string> betting = {"PLAYER_0", "PLAYER_1", "PLAYER_2", "PLAYER_3", "PLAYER_4", "PLAYER_5"};
  for (const std::string& player : betting) Fund(player, 0, 100);
  Fund("PLAYER_M", 0, 100);
  Fund("PLAYER_M", 1, 100);
  Fund("PLAYER_R", 0, 100);
  Fund("PLAYER_7", 0, 100);
  const auto reversed = Transfer("PLAYER_R", ENanoTransactionType::Bet, "PLAYER_R", Machine, Slot(0, 30), 50);
  ASSERT_TRUE(reversed);
  CreditArray twoTypes = Slot(0, 3);
  twoTypes[1] = 4;

  std::vector<wallet_testing::TestWallet::TransferCall> calls;
  for (std::size_t i = 0; i < betting.size(); ++i)
    calls.push_back([&, i] {
      return Transfer(betting[i], ENanoTransactionType::Bet, betting[i], Machine, Slot(0, long(10 + i)), 60);
    });
  calls.push_back([&] { return Transfer("PLAYER_M", ENanoTransactionType::Bet, "PLAYER_M", Machine, twoTypes, 60); });
  // The ninth move: a second statement.
  calls.push_back(
    [&] { return Transfer("PLAYER_6", ENanoTransactionType::Win, Machine, "PLAYER_6", Slot(0, 20), 60); });
  calls.push_back([&] { return Reverse("PLAYER_R", reversed->trid, Machine, "PLAYER_R", Slot(0, 30), 50); });
  calls.push_back([&] { return Transfer("PLAYER_7", ENanoTransactionType::Bet, "PLAYER_7", Machine, Slot(0, 7), 60); });
  const auto booked = wallet->TransfersQueuedTogether(calls);

  ASSERT_EQ(booked.size(), calls.size());
  for (std::size_t i = 0; i < booked.size(); ++i) ASSERT_TRUE(booked[i]) << i;
  for (std::size_t i = 0; i < betting.size(); ++i) {
    EXPECT_EQ(Counter(betting[i], 12), long(90 - i)) << betting[i];
    EXPECT_EQ(booked[i]->amount, Slot(0, long(10 + i)));
  }
  EXPECT_EQ(Counter("PLAYER_M", 12), 97);
  EXPECT_EQ(Counter("PLAYER_M", 10), 96);
  EXPECT_EQ(booked[6]->ctIDs.size(), 2u);
  EXPECT_EQ(Counter("PLAYER_6", 12), 20);
  EXPECT_EQ(Counter("PLAYER_R", 12), 100);
  EXPECT_TRUE(reversed->rolledBack.getCopy());
  EXPECT_EQ(Counter("PLAYER_7", 12), 93);
  // Rows in queue order, each transfer's own, and one writer for all of them.
  unsigned long last = *reversed->ctIDs.rbegin();
  for (std::size_t i = 0; i < booked.size(); ++i) {
    ASSERT_FALSE(booked[i]->ctIDs.empty()) << i;
    EXPECT_GT(*booked[i]->ctIDs.begin(), last) << i;
    last = *booked[i]->ctIDs.rbegin();
    EXPECT_EQ(booked[i]->trid, reversed->trid + 1 + i);
  }
  EXPECT_EQ(TransferRows("GAME_ID=60"), 10);
  long long writers = 0;
  wallet->Check().session << "SELECT COUNT(DISTINCT RDB$RECORD_VERSION) FROM CREDIT_TRANSFERS WHERE CT_ID > ?",
    soci::use(static_cast<long long>(*reversed->ctIDs.rbegin())), soci::into(writers);
  EXPECT_EQ(writers, 1);
}

// A move of the group's statement meets another connection's lock: the group's work is
// undone, the others are booked, the blocked transfer once the lock is gone; and the next
// group's moves go together again.
TEST_F(CreditTransferTest, AGroupWhoseMovesMeetALockBooksEachTransferOnce)
{
  for (const char* player : {"PLAYER_1", "PLAYER_L", "PLAYER_3"}) Fund(player, 0, 100);
  gamedb::testing::CategoryLog log(LogDBManager);
  soci::session other(gamedb::FirebirdBackend(), database.ConnectString());
  other << "update DIGITAL_COUNTERS set COUNTER_VALUE = COUNTER_VALUE + 1000 where CLIENT_IP = 'PLAYER_L' and "
           "COUNTER_INDEX = 12";
  std::thread unlock([&] {
    // The group met the lock: its blocked transfer waits to run alone; let it.
    log.WaitFor("Deadlock (", 1);
    other.commit();
  });
  const auto booked = wallet->TransfersQueuedTogether({
    [&] { return Transfer("PLAYER_1", ENanoTransactionType::Bet, "PLAYER_1", Machine, Slot(0, 10), 7); },
    [&] { return Transfer("PLAYER_L", ENanoTransactionType::Bet, "PLAYER_L", Machine, Slot(0, 10), 8); },
    [&] { return Transfer("PLAYER_3", ENanoTransactionType::Bet, "PLAYER_3", Machine, Slot(0, 10), 9); },
  });
  unlock.join();
  ASSERT_EQ(booked.size(), 3u);
  for (const auto& transaction : booked) ASSERT_TRUE(transaction);
  EXPECT_EQ(Counter("PLAYER_1", 12), 90);
  EXPECT_EQ(Counter("PLAYER_L", 12), 1090);
  EXPECT_EQ(Counter("PLAYER_3", 12), 90);
  EXPECT_EQ(TransferRows("CLIENT_IP = 'Bet'"), 3);

  const auto again = wallet->TransfersQueuedTogether({
    [&] { return Transfer("PLAYER_1", ENanoTransactionType::Bet, "PLAYER_1", Machine, Slot(0, 1), 10); },
    [&] { return Transfer("PLAYER_L", ENanoTransactionType::Bet, "PLAYER_L", Machine, Slot(0, 1), 11); },
  });
  ASSERT_EQ(again.size(), 2u);
  EXPECT_TRUE(again[0] && again[1]);
  EXPECT_EQ(Counter("PLAYER_1", 12), 89);
  EXPECT_EQ(Counter("PLAYER_L", 12), 1089);
}

// The group's statement fails for one transfer's move (its payee's counter would overflow):
// that transfer alone is refused, not the one whose job ran the statement, and the others
// are booked.
TEST_F(CreditTransferTest, AGroupWhoseStatementFailsForOneMoveRefusesThatTransferAlone)
{
  Fund("PLAYER_1", 0, 100);
  Fund("PLAYER_O", 0, std::numeric_limits<long long>::max() - 5);
  Fund("PLAYER_3", 0, 100);
  gamedb::testing::CategoryLog log(LogDBManager);
  const auto booked = wallet->TransfersQueuedTogether({
    [&] { return Transfer("PLAYER_1", ENanoTransactionType::Win, Machine, "PLAYER_1", Slot(0, 10), 7); },
    [&] { return Transfer("PLAYER_O", ENanoTransactionType::Win, Machine, "PLAYER_O", Slot(0, 10), 8); },
    [&] { return Transfer("PLAYER_3", ENanoTransactionType::Win, Machine, "PLAYER_3", Slot(0, 10), 9); },
  });
  ASSERT_EQ(booked.size(), 3u);
  EXPECT_TRUE(booked[0]);
  EXPECT_FALSE(booked[1]);
  EXPECT_TRUE(booked[2]);
  EXPECT_EQ(Counter("PLAYER_1", 12), 110);
  EXPECT_EQ(Counter("PLAYER_O", 12), std::numeric_limits<long long>::max() - 5);
  EXPECT_EQ(Counter("PLAYER_3", 12), 110);
  EXPECT_EQ(TransferRows("CLIENT_IP = 'Win'"), 2);
  // Given up once, for its own move.
  EXPECT_EQ(log.Starting("SOCI error: ").size(), 1u);
}

// When the group's transaction fails as a whole (its pending records cannot be stored, or
// the commit fails), nothing of any of its transfers stays and every caller is answered
// with a failure.
TEST_F(CreditTransferTest, AGroupWhoseCommitFailsLeavesNothingAndEveryCallerFails)
{
  // The database refuses the commit of a transaction that wrote a row of round 666.
  wallet->Check().session << "CREATE EXCEPTION E_COMMIT_REFUSED 'commit refused'";
  wallet->Check().session.commit();
  wallet->Check().session << "CREATE TRIGGER REFUSE_COMMIT ON TRANSACTION COMMIT AS BEGIN IF (EXISTS(SELECT 1 FROM "
                             "CREDIT_TRANSFERS WHERE GAME_ID = 666)) THEN EXCEPTION E_COMMIT_REFUSED; END";
  wallet->Check().session.commit();
  // A connection takes the database's triggers when it attaches: a wallet started now.
  wallet.reset();
  wallet = std::make_unique<wallet_testing::TestWallet>(database);
  Fund("PLAYER_1", 0, 100);
  Fund("PLAYER_2", 0, 100);
  Fund("PLAYER_3", 0, 100);

  struct Case
  {
    const char* name;
    long middleRound;
    bool storeFails;
  };
  for (const Case& c : {Case{"the commit fails", 666, false}, Case{"the pending records are not stored", 8, true}}) {
    SCOPED_TRACE(c.name);
    const test_points::TAttachment storeFails(TNanoWallet::TransferPoints::PendingWritten, [&c] {
      if (c.storeFails) throw std::runtime_error("disk full");
    });
    const auto booked = wallet->TransfersQueuedTogether({
      [&] { return Transfer("PLAYER_1", ENanoTransactionType::Bet, "PLAYER_1", Machine, Slot(0, 10), 7); },
      [&] { return Transfer("PLAYER_2", ENanoTransactionType::Bet, "PLAYER_2", Machine, Slot(0, 10), c.middleRound); },
      [&] { return Transfer("PLAYER_3", ENanoTransactionType::Bet, "PLAYER_3", Machine, Slot(0, 5), 9); },
    });
    EXPECT_EQ(booked, (std::vector<std::shared_ptr<NanoTransaction>>(3)));
    for (const char* player : {"PLAYER_1", "PLAYER_2", "PLAYER_3"}) EXPECT_EQ(Counter(player, 12), 100) << player;
    EXPECT_EQ(TransferRows(), 0);
    // Nothing but the bound of the IDs handed out.
    std::unique_ptr<rocksdb::Iterator> it(wallet->TransactionStore()->NewIterator(rocksdb::ReadOptions()));
    for (it->SeekToFirst(); it->Valid(); it->Next())
      EXPECT_EQ(it->key().ToString(), journal::TridBoundKey) << "the store holds " << it->key().ToString();
    EXPECT_TRUE(wallet->ledger.Snapshot().empty());
    EXPECT_EQ(wallet->NextTransactionId(), 1u);
  }
  // Books go on: a transfer alone is booked under the first id.
  const auto alone = Transfer("PLAYER_1", ENanoTransactionType::Bet, "PLAYER_1", Machine, Slot(0, 1), 7);
  ASSERT_TRUE(alone);
  EXPECT_EQ(alone->trid, 1u);
}
}  // namespace
