// What a stop at any instant leaves, and what the next start makes of it: files replaced
// whole, transfers settled by their database rows, round numbers never handed out twice,
// restored rounds with every transaction booked in them, RAM clears finished or forgotten.
// The kill tests run a wallet in a process of its own (wallet_kill_child) and kill it with
// SIGKILL at an exact step.
#include "wallet/accounts/base/DurableFiles.h"
#include "wallet/accounts/tests/MoneyBooks.h"
#include "wallet/accounts/tests/WalletFixture.h"

#include "gamedb/tests/DBManagerFixture.h"
#include "gamedb/tests/FreshDatabase.h"
#include "ground/TestPoints.h"
#include "wallet/records/CreditJson.h"
#include "wallet/records/WalletConstants.h"
#include "wallet/records/tests/JsonText.h"

#include <gtest/gtest.h>
#include <rocksdb/db.h>
#include <rocksdb/iterator.h>
#include <soci/soci.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using credit::CreditArray;
using wallet_testing::NewPlayer;
using wallet_testing::ParseJson;
using wallet_testing::TempDir;
using wallet_testing::TestWallet;

namespace
{
const std::string Machine = "MACHINE_1";

std::string ReadFile(const std::filesystem::path& path)
{
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteRaw(const std::filesystem::path& path, const std::string& text)
{
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A round's session file as its last write before a stop left it: the round in progress,
// listing the given transactions.
void WriteRoundSessionFile(const std::filesystem::path& folder, uint64_t gid, const std::string& player,
                           const std::vector<uint64_t>& trids)
{
  std::string listed;
  for (const uint64_t trid : trids) listed += (listed.empty() ? "" : ",") + std::to_string(trid);
  WriteRaw(folder / (std::to_string(gid) + ".ground"),
           R"({"session":"aaaabbbbccccddddeeeeffff","timeout":true,"gameround":{"gid":)" + std::to_string(gid) +
             R"(,"player":")" + player + R"(","session":"aaaabbbbccccddddeeeeffff","started":5,"transactions":[)" +
             listed + "]}}\n");
}

CreditArray Slot0(long credits) { return CreditArray(credit::CreditType(0), credits); }

// Runs wallet_kill_child to its end; its wait status, its standard output in `output`.
int RunKillChild(const std::vector<std::string>& args, std::string& output)
{
  const std::string program = EKVAR_BINARY_DIR "/wallet/accounts/wallet_kill_child";
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& each : all) argv.push_back(each.data());
  argv.push_back(nullptr);
  int ends[2];
  if (pipe(ends) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, ends[0]);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(ends[1]);
  if (spawned != 0) {
    close(ends[0]);
    return -1;
  }
  char buffer[256];
  for (;;) {
    const ssize_t got = read(ends[0], buffer, sizeof buffer);
    if (got > 0) {
      output.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    break;
  }
  close(ends[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

bool KilledBySigkill(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }

class Durability : public ::testing::Test
{
 protected:
  gamedb::testing::FreshDatabase database;
  TempDir storage;
  std::unique_ptr<TestWallet> wallet = std::make_unique<TestWallet>(database, storage.Path());

  // A new wallet over what the last one left, as after a restart; the old one is gone first
  // (it holds the store's lock).
  void Restart()
  {
    wallet.reset();
    wallet = std::make_unique<TestWallet>(database, storage.Path());
    wallet->LoadStoredTransactions();
  }
  long long Counter(const std::string& client, int id)
  {
    wallet->Check().session.commit();
    int64_t value = 0;
    wallet->Check().GetCounter(client, id, value, nullptr);
    return value;
  }
  long long Rows(const std::string& where = "1=1")
  {
    wallet->Check().session.commit();
    long long count = 0;
    wallet->Check().session << "SELECT COUNT(*) FROM CREDIT_TRANSFERS WHERE " + where, soci::into(count);
    return count;
  }
  void Fund(const std::string& client, int slot, long long credits)
  {
    ASSERT_EQ(wallet->Check().IncCounter(client, CREDIT_TYPE_COUNTER_IDS[slot], credits), 0);
    wallet->Check().session.commit();
  }
  // Hands the storage to wallet_kill_child with these arguments, expects it killed, and
  // starts the wallet again on what it left.
  void KillChildAndRestart(const std::vector<std::string>& args)
  {
    wallet.reset();  // the child takes the store
    std::string output;
    const int status = RunKillChild(args, output);
    EXPECT_TRUE(KilledBySigkill(status)) << "status " << status << ": " << output;
    wallet = std::make_unique<TestWallet>(database, storage.Path());
    wallet->LoadStoredTransactions();
  }
  // Every key of the store, in its order.
  std::vector<std::string> StoreKeys()
  {
    std::vector<std::string> keys;
    std::unique_ptr<rocksdb::Iterator> it(wallet->TransactionStore()->NewIterator(rocksdb::ReadOptions()));
    // The trid bound and the reversal records are the store's index, not what these tests
    // look at.
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      const std::string key = it->key().ToString();
      if (key == journal::TridBoundKey || key.rfind(journal::ReversedPrefix, 0) == 0) continue;
      keys.push_back(key);
    }
    return keys;
  }
  // The stored transactions with IDs up to `last`, as the wallet reads them back.
  TransactionMap Loaded(uint64_t last)
  {
    TransactionMap loaded;
    for (uint64_t trid = 1; trid <= last; ++trid)
      if (auto transaction = wallet->FindTransaction(trid)) loaded.emplace(trid, std::move(transaction));
    return loaded;
  }
  std::string Stored(const std::string& key)
  {
    std::string value;
    wallet->TransactionStore()->Get(rocksdb::ReadOptions(), key, &value);
    return value;
  }
  void Put(const std::string& key, const std::string& value)
  {
    rocksdb::WriteOptions sync;
    sync.sync = true;
    ASSERT_TRUE(wallet->TransactionStore()->Put(sync, key, value).ok());
  }
  void Delete(const std::string& key)
  {
    rocksdb::WriteOptions sync;
    sync.sync = true;
    ASSERT_TRUE(wallet->TransactionStore()->Delete(sync, key).ok());
  }
  long long PendingRows()
  {
    wallet->Check().session.commit();
    long long count = 0;
    wallet->Check().session << "SELECT COUNT(*) FROM NANO_PENDING_TRANSFERS", soci::into(count);
    return count;
  }
  void AddPendingRow(uint64_t trid, const std::string& record)
  {
    long long id = static_cast<long long>(trid);
    std::string text = record;
    wallet->Check().session << "INSERT INTO NANO_PENDING_TRANSFERS(TRID, RECORD) VALUES(?, ?)", soci::use(id),
      soci::use(text);
    wallet->Check().session.commit();
  }
  // The pending record of a transaction, as a transfer writes it before its commit.
  static std::string PendingOf(const NanoTransaction& transaction, const std::vector<std::string>& settles = {})
  {
    Json::Value record(Json::objectValue);
    record["transaction"] = transaction.ToJSON();
    record["settles"] = Json::Value(Json::arrayValue);
    for (const std::string& key : settles) record["settles"].append(key);
    return writeJSON(record);
  }
  // The player of the database's registry, in memory (as a start loads it).
  std::shared_ptr<NanoPlayer> LoadPlayer(const std::string& name)
  {
    auto player = wallet->LoadPlayer(name);
    EXPECT_TRUE(player) << name << " is not in the database's registry";
    return player;
  }
};
}  // namespace

// ---- Files ---------------------------------------------------------------------------------

TEST(DurableFiles, ReplaceIsWholeAndLeavesNoTemporary)
{
  TempDir dir;
  const std::filesystem::path file = dir.Path() / "7.ground";
  std::string error;
  ASSERT_TRUE(durable::WriteFile(file, "first\n", error)) << error;
  ASSERT_TRUE(durable::WriteFile(file, "second\n", error)) << error;
  EXPECT_EQ(ReadFile(file), "second\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), std::filesystem::directory_iterator()), 1);
  ASSERT_TRUE(durable::RemoveFile(file, error)) << error;
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(durable::RemoveFile(file, error)) << "a missing file counts as removed";
}

TEST(DurableFiles, FailedWriteKeepsThePreviousFileAndLeavesNothing)
{
  TempDir dir;
  std::string error;
  EXPECT_FALSE(durable::WriteFile(dir.Path() / "missing" / "7.ground", "x", error));
  EXPECT_NE(error.find("missing"), std::string::npos) << error;
  // A folder in the way of the rename: the rename fails, the temporary file goes.
  std::filesystem::create_directories(dir.Path() / "8.ground" / "inside");
  error.clear();
  EXPECT_FALSE(durable::WriteFile(dir.Path() / "8.ground", "x", error));
  EXPECT_NE(error.find("rename"), std::string::npos) << error;
  EXPECT_TRUE(std::filesystem::is_directory(dir.Path() / "8.ground" / "inside"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), std::filesystem::directory_iterator()), 1);
}

TEST(DurableFiles, WritersAtOnceInOneFolderAllEndWithTheirFiles)
{
  // Writers share the folder's flushes: each one's rename and removal is still done and
  // reported, whichever writer's flush carried it.
  TempDir dir;
  constexpr int Writers = 8;
  constexpr int FilesEach = 20;
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int w = 0; w < Writers; ++w)
    writers.emplace_back([&, w] {
      for (int f = 0; f < FilesEach; ++f) {
        const std::filesystem::path file = dir.Path() / (std::to_string(w * FilesEach + f) + ".ground");
        std::string error;
        if (!durable::WriteFile(file, "first " + file.filename().string(), error)) ++failures;
        if (!durable::WriteFile(file, "second " + file.filename().string(), error)) ++failures;
        // Every other file goes again: removals share the flushes too.
        if (f % 2 == 1 && !durable::RemoveFile(file, error)) ++failures;
      }
    });
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(failures, 0);
  for (int i = 0; i < Writers * FilesEach; ++i) {
    const std::filesystem::path file = dir.Path() / (std::to_string(i) + ".ground");
    if (i % FilesEach % 2 == 1)
      EXPECT_FALSE(std::filesystem::exists(file)) << i;
    else
      EXPECT_EQ(ReadFile(file), "second " + file.filename().string()) << i;
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), std::filesystem::directory_iterator()),
            Writers * FilesEach / 2);
}

TEST_F(Durability, HalfWrittenTemporaryFilesAreIgnoredAndTheirPreviousFilesSurvive)
{
  const auto player = NewPlayer(*wallet);
  const std::string session =
    R"({"session":"aaaabbbbccccddddeeeeffff","timeout":true,"gameround":{"gid":40,"player":")" + player->username +
    R"(","session":"aaaabbbbccccddddeeeeffff","started":5}})"
    "\n";
  const auto rounds = wallet->GameroundsDir();
  WriteRaw(rounds / "40.ground", session);
  // Writes cut short next to each kind of file: half their text, never renamed.
  const std::vector<std::filesystem::path> unfinished = {
    rounds / ("40.ground.77-1" + std::string(durable::TemporaryFileSuffix)),
    rounds / "Archive" / ("7.ground.77-2" + std::string(durable::TemporaryFileSuffix)),
    storage.Path() / "Tokens" / ("5.token.77-3" + std::string(durable::TemporaryFileSuffix)),
    player->Directory() / ("gamerounds.hist.77-4" + std::string(durable::TemporaryFileSuffix)),
  };
  for (const auto& path : unfinished) WriteRaw(path, session.substr(0, 20));
  // RocksDB's own folder is not the wallet's to clean.
  const std::filesystem::path foreign = storage.Path() / "Transactions" / "keep.tmp";
  WriteRaw(foreign, "x");

  Restart();
  for (const auto& path : unfinished) EXPECT_FALSE(std::filesystem::exists(path)) << path;
  EXPECT_TRUE(std::filesystem::exists(foreign));
  LoadPlayer(player->username);
  wallet->RestoreGamerounds(30);
  EXPECT_EQ(wallet->roundStore.ActiveRounds().count(40), 1u);
  EXPECT_EQ(wallet->roundStore.Sessions().count("aaaabbbbccccddddeeeeffff"), 1u);
}

// ---- Transfers -----------------------------------------------------------------------------

TEST_F(Durability, PendingRecordsAreSettledByTheirRows)
{
  Fund("PLAYER_1", 0, 100);
  const auto booked =
    wallet->NanoCreditTransfer("PLAYER_1", ENanoTransactionType::Bet, "PLAYER_1", Machine, Slot0(10), 0, "")
      .transaction;
  const auto second =
    wallet->NanoCreditTransfer("PLAYER_1", ENanoTransactionType::Bet, "PLAYER_1", Machine, Slot0(20), 0, "")
      .transaction;
  ASSERT_TRUE(booked && second);
  // The store's records are on disk and the rows gone: what follows is what a store that
  // keeps pending records (a database without the pending table) leaves.
  ASSERT_TRUE(wallet->CleanPendingRows());
  ASSERT_EQ(PendingRows(), 0);
  // 1: committed, but killed before its record was written.
  Delete("1");
  Put("pending:1", PendingOf(*booked));
  // 2 stays as it is. 3: never committed, its rows never existed.
  const NanoTransaction never(3, ENanoTransactionType::Win, {900001}, Machine, "PLAYER_1", Slot0(50), 0, 5, "");
  Put("pending:3", PendingOf(never));
  // 4: its row is there, but not as recorded.
  const NanoTransaction differs(4, ENanoTransactionType::Bet, {*second->ctIDs.begin()}, "PLAYER_1", Machine, Slot0(99),
                                0, 5, "");
  Put("pending:4", PendingOf(differs));
  // 2 again: a pending record beside its final record, as a settling write that was lost
  // halfway would leave it.
  Put("pending:2", PendingOf(*second));

  Restart();
  const TransactionMap loaded = Loaded(10);
  ASSERT_EQ(loaded.count(1), 1u) << "the committed transfer is booked";
  EXPECT_EQ(loaded.at(1)->amount, Slot0(10));
  EXPECT_EQ(writeJSON(loaded.at(1)->ToJSON()), writeJSON(booked->ToJSON()));
  EXPECT_EQ(loaded.count(2), 1u);
  EXPECT_EQ(loaded.count(3), 0u) << "never committed: no phantom";
  EXPECT_EQ(loaded.count(4), 0u) << "left for the operator, not loaded";
  EXPECT_EQ(StoreKeys(), (std::vector<std::string>{"1", "2", "pending:4"}));
  // The id left for the operator is never handed out again.
  EXPECT_EQ(wallet->NextTransactionId(), 5u);
  EXPECT_EQ(Counter("PLAYER_1", 12), 70);
}

// A transfer's pending record is a row committed with its money. Its store record is written
// after the commit without a sync; a pass deletes the rows once a sync of the store has them.
// A store that lost records it was never made to sync (a power cut) gets them back at start.
TEST_F(Durability, PendingRowsStandInForRecordsUntilTheStoreHasThemOnDisk)
{
  Fund("PLAYER_1", 0, 100);
  ASSERT_TRUE(wallet->TransactionStore()->Put(rocksdb::WriteOptions(), "jackpot-win:9", "{}").ok());
  const auto first =
    wallet->NanoCreditTransfer("PLAYER_1", ENanoTransactionType::Bet, "PLAYER_1", Machine, Slot0(10), 0, "")
      .transaction;
  const auto second = wallet
                        ->NanoCreditTransfer("PLAYER_1", ENanoTransactionType::Win, Machine, "PLAYER_1", Slot0(25), 0,
                                             "paid", {"jackpot-win:9"})
                        .transaction;
  ASSERT_TRUE(first && second);
  EXPECT_EQ(PendingRows(), 2);
  EXPECT_EQ(wallet->PendingRowsWaiting(), 2u);
  EXPECT_EQ(StoreKeys(), (std::vector<std::string>{"1", "2"})) << "no pending record in the store";
  EXPECT_TRUE(wallet->CleanPendingRows());
  EXPECT_EQ(PendingRows(), 0);
  EXPECT_EQ(wallet->PendingRowsWaiting(), 0u);

  // What a power cut before any sync of the store leaves: the committed rows with their
  // pending rows, and a store without the records (the settled key still there).
  AddPendingRow(1, PendingOf(*first));
  AddPendingRow(2, PendingOf(*second, {"jackpot-win:9"}));
  Delete("1");
  Delete("2");
  Put("jackpot-win:9", "{}");
  Restart();
  EXPECT_EQ(StoreKeys(), (std::vector<std::string>{"1", "2"}));
  const TransactionMap loaded = Loaded(5);
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(writeJSON(loaded.at(1)->ToJSON()), writeJSON(first->ToJSON()));
  EXPECT_EQ(writeJSON(loaded.at(2)->ToJSON()), writeJSON(second->ToJSON()));
  EXPECT_EQ(PendingRows(), 0) << "settled rows are deleted at start";
  EXPECT_EQ(wallet->NextTransactionId(), 3u);

  const auto third =
    wallet->NanoCreditTransfer("PLAYER_1", ENanoTransactionType::Bet, "PLAYER_1", Machine, Slot0(5), 0, "").transaction;
  ASSERT_TRUE(third);
  EXPECT_EQ(PendingRows(), 1);
  EXPECT_TRUE(wallet->CleanPendingRows());
  EXPECT_EQ(PendingRows(), 0);
  EXPECT_EQ(wallet->PendingRowsWaiting(), 0u);
  EXPECT_EQ(Stored("3"), writeJSON(third->ToJSON()));
  EXPECT_EQ(Counter("PLAYER_1", 12), 110);
  money_testing::Books books;
  money_testing::ReadDatabase(database.ConnectString(), books);
  money_testing::ReadStore(*wallet->TransactionStore(), books);
  EXPECT_EQ(money_testing::CheckBooks(books), std::vector<std::string>{});
}

// A group's pending rows go in with it, several to a statement, a long record on its own;
// each row holds its transfer's pending record.
TEST_F(Durability, AGroupsPendingRowsAreAllCommittedWithIt)
{
  Fund("PLAYER_1", 0, 1000);
  const std::string longDescription(3000, 'd');
  std::vector<TestWallet::TransferCall> calls;
  for (int i = 0; i < 11; ++i) {
    calls.push_back([this, i, &longDescription] {
      return wallet
        ->NanoCreditTransfer("PLAYER_1", ENanoTransactionType::Bet, "PLAYER_1", Machine, Slot0(1 + i), 0,
                             i == 4 ? longDescription : "")
        .transaction;
    });
  }
  const auto booked = wallet->TransfersQueuedTogether(calls);
  ASSERT_EQ(booked.size(), 11u);
  std::map<long long, std::string> expected;
  for (const auto& transaction : booked) {
    ASSERT_TRUE(transaction);
    expected[static_cast<long long>(transaction->trid)] = PendingOf(*transaction);
  }
  wallet->Check().session.commit();
  std::map<long long, std::string> rows;
  long long trid = 0;
  std::string record;
  soci::statement select = (wallet->Check().session.prepare << "SELECT TRID, RECORD FROM NANO_PENDING_TRANSFERS",
                            soci::into(trid), soci::into(record));
  select.execute();
  while (select.fetch()) rows[trid] = record;
  EXPECT_EQ(rows, expected);
  EXPECT_TRUE(wallet->CleanPendingRows());
  EXPECT_EQ(PendingRows(), 0);
  EXPECT_EQ(Counter("PLAYER_1", 12), 1000 - 66);
}

// Rows a start cannot settle stay for the operator, and their IDs are never handed out.
TEST_F(Durability, PendingRowsThatCannotBeSettledAreLeftWithTheirIds)
{
  Fund("PLAYER_1", 0, 100);
  const auto booked =
    wallet->NanoCreditTransfer("PLAYER_1", ENanoTransactionType::Bet, "PLAYER_1", Machine, Slot0(10), 0, "")
      .transaction;
  ASSERT_TRUE(booked && wallet->CleanPendingRows());
  // 4: rows that do not exist; 9: not a record; 7: another record is stored under its id.
  AddPendingRow(
    4, PendingOf(NanoTransaction(4, ENanoTransactionType::Win, {900001}, Machine, "PLAYER_1", Slot0(50), 0, 5, "")));
  AddPendingRow(9, "not a record");
  const NanoTransaction other(7, ENanoTransactionType::Bet, booked->ctIDs, "PLAYER_1", Machine, Slot0(10), 0,
                              booked->time, "");
  AddPendingRow(7, PendingOf(other));
  Put("7",
      writeJSON(
        NanoTransaction(7, ENanoTransactionType::Win, {900002}, Machine, "PLAYER_1", Slot0(1), 0, 5, "").ToJSON()));

  Restart();
  EXPECT_EQ(PendingRows(), 3);
  EXPECT_EQ(wallet->FindTransaction(4), nullptr);
  EXPECT_EQ(wallet->NextTransactionId(), 10u);
  EXPECT_EQ(Counter("PLAYER_1", 12), 90);
}

// A database made before the pending table gets it at start; a record longer than the
// table's column keeps its pending record in the store, as such a database did.
TEST_F(Durability, PendingRecordsWithoutARowGoToTheStore)
{
  wallet->Check().session << "DROP TABLE NANO_PENDING_TRANSFERS";
  wallet->Check().session.commit();
  gamedb::testing::CategoryLog log{LogNano};
  Restart();
  // The programs' user may not change structure: the table is not made, and that is no error.
  EXPECT_FALSE(log.Starting("The game database has no NANO_PENDING_TRANSFERS table").empty());
  EXPECT_TRUE(log.Texts(logs::EVerbosity::Error).empty());
  std::vector<std::string> pendingSeen;
  std::optional<test_points::TAttachment> seen;
  seen.emplace(TNanoWallet::TransferPoints::PendingWritten, [&] { pendingSeen = StoreKeys(); });
  const auto win =
    wallet->NanoCreditTransfer("PLAYER_1", ENanoTransactionType::Win, Machine, "PLAYER_1", Slot0(7), 0, "").transaction;
  ASSERT_TRUE(win);
  EXPECT_EQ(pendingSeen, std::vector<std::string>{"pending:1"});

  const std::string longText(40000, 'x');
  const auto longWin =
    wallet->NanoCreditTransfer("PLAYER_1", ENanoTransactionType::Win, Machine, "PLAYER_1", Slot0(3), 0, longText)
      .transaction;
  ASSERT_TRUE(longWin);
  EXPECT_EQ(pendingSeen, (std::vector<std::string>{"1", "pending:2"}));
  seen.reset();
  EXPECT_EQ(StoreKeys(), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(wallet->FindTransaction(2)->desc, longText);
  EXPECT_EQ(Counter("PLAYER_1", 12), 10);
}

// A RAM clear empties the store: the rows that stood in for its records go with it, and a
// pass does not delete the rows of the IDs handed out again after it.
TEST_F(Durability, ARamClearTakesThePendingRowsWithIt)
{
  ASSERT_TRUE(wallet->NanoCreditTransfer("PLAYER_1", ENanoTransactionType::Win, Machine, "PLAYER_1", Slot0(7), 0, "")
                .transaction);
  ASSERT_TRUE(wallet->ClearBooks([](TGameDBSrv&, soci::session& sql) { sql << "DELETE FROM CREDIT_TRANSFERS"; },
                                 /*emptyStore=*/true));
  EXPECT_EQ(PendingRows(), 0);
  EXPECT_EQ(wallet->PendingRowsWaiting(), 0u);
  ASSERT_TRUE(wallet->NanoCreditTransfer("PLAYER_1", ENanoTransactionType::Win, Machine, "PLAYER_1", Slot0(2), 0, "")
                .transaction);
  EXPECT_EQ(wallet->FindTransaction(2)->amount, Slot0(2));
  EXPECT_EQ(PendingRows(), 1);
}

TEST_F(Durability, FailedRunGivesItsIdBackAndLeavesNoPendingRecord)
{
  // A run that fails after its pending record is written, before the commit.
  int failures = 1;
  std::optional<test_points::TAttachment> fails;
  fails.emplace(TNanoWallet::TransferPoints::PendingWritten, [&failures] {
    if (failures-- > 0) throw std::runtime_error("broken");
  });
  EXPECT_FALSE(wallet->NanoCreditTransfer("PLAYER_1", ENanoTransactionType::Win, Machine, "PLAYER_1", Slot0(7), 0, "")
                 .transaction);
  EXPECT_TRUE(StoreKeys().empty());
  EXPECT_EQ(wallet->NextTransactionId(), 1u);
  EXPECT_EQ(Counter("PLAYER_1", 12), 0);
  EXPECT_EQ(Rows(), 0);

  // A run re-run after its pending record was written: the re-run books it under the same id.
  failures = 1;
  fails.reset();
  fails.emplace(TNanoWallet::TransferPoints::PendingWritten, [&failures] {
    if (failures-- > 0) throw WalletJobRetry("again");
  });
  const auto win =
    wallet->NanoCreditTransfer("PLAYER_1", ENanoTransactionType::Win, Machine, "PLAYER_1", Slot0(7), 0, "").transaction;
  ASSERT_TRUE(win);
  EXPECT_EQ(win->trid, 1u);
  EXPECT_EQ(StoreKeys(), std::vector<std::string>{"1"});
  EXPECT_EQ(Counter("PLAYER_1", 12), 7);
  EXPECT_EQ(Rows(), 1);
}

TEST_F(Durability, KillDuringATransferLeavesNeitherAPhantomNorALostTransaction)
{
  struct Case
  {
    const char* step;
    bool booked;
  };
  for (const Case& c : {Case{"pending", false}, Case{"committed", true}}) {
    SCOPED_TRACE(c.step);
    const long before = Counter("PLAYER_1", 12);
    const uint64_t next = wallet->NextTransactionId();
    KillChildAndRestart({database.Path(), storage.Path().string(), "transfer", c.step, "PLAYER_1", "7"});

    const TransactionMap loaded = Loaded(next + 10);
    EXPECT_EQ(loaded.count(next), c.booked ? 1u : 0u);
    EXPECT_EQ(Counter("PLAYER_1", 12), before + (c.booked ? 7 : 0));
    EXPECT_EQ(Rows("CLIENT_IP='Win'"), static_cast<long long>(loaded.size()));
    for (const std::string& key : StoreKeys()) EXPECT_EQ(key.find("pending:"), std::string::npos) << key;
    EXPECT_EQ(PendingRows(), 0);
    EXPECT_EQ(wallet->NextTransactionId(), next + (c.booked ? 1 : 0));
    // Every transaction has its rows and every row its transaction (no player is in memory).
    money_testing::Books books;
    money_testing::ReadDatabase(database.ConnectString(), books);
    money_testing::ReadStore(*wallet->TransactionStore(), books);
    EXPECT_EQ(money_testing::CheckBooks(books), std::vector<std::string>{});
    if (c.booked) {
      EXPECT_EQ(loaded.at(next)->desc, "killed");
    }
  }
  // Books go on where they stand.
  const auto win =
    wallet->NanoCreditTransfer("PLAYER_1", ENanoTransactionType::Win, Machine, "PLAYER_1", Slot0(1), 0, "").transaction;
  ASSERT_TRUE(win);
  EXPECT_EQ(win->trid, 2u);
}

// Transfers that share one commit are settled the same way: a kill before the commit leaves
// none of them, a kill after it all of them, each with its record.
TEST_F(Durability, KillDuringAGroupCommitBooksAllOfTheGroupOrNone)
{
  constexpr int GroupSize = 3;
  struct Case
  {
    const char* step;
    bool booked;
  };
  for (const Case& c : {Case{"pending", false}, Case{"committed", true}}) {
    SCOPED_TRACE(c.step);
    const long before = Counter("PLAYER_1", 12);
    const uint64_t next = wallet->NextTransactionId();
    KillChildAndRestart(
      {database.Path(), storage.Path().string(), "group", c.step, "PLAYER_1", "7", std::to_string(GroupSize)});

    const TransactionMap loaded = Loaded(next + GroupSize);
    for (uint64_t trid = next; trid < next + GroupSize; ++trid)
      EXPECT_EQ(loaded.count(trid), c.booked ? 1u : 0u) << trid;
    EXPECT_EQ(Counter("PLAYER_1", 12), before + (c.booked ? 7 * GroupSize : 0));
    EXPECT_EQ(Rows("CLIENT_IP='Win'"), static_cast<long long>(loaded.size()));
    for (const std::string& key : StoreKeys()) EXPECT_EQ(key.find("pending:"), std::string::npos) << key;
    EXPECT_EQ(PendingRows(), 0);
    EXPECT_EQ(wallet->NextTransactionId(), next + (c.booked ? GroupSize : 0));
    money_testing::Books books;
    money_testing::ReadDatabase(database.ConnectString(), books);
    money_testing::ReadStore(*wallet->TransactionStore(), books);
    EXPECT_EQ(money_testing::CheckBooks(books), std::vector<std::string>{});
  }
}

// ---- Round numbers -------------------------------------------------------------------------

TEST_F(Durability, RoundIdsNeverRepeatAcrossAKill)
{
  uint64_t highest = 0;
  // Within the first block, with the next block's store started in the background (and in
  // flight or done at the kill), and across the ends of blocks stored that way.
  constexpr uint64_t Block = TGameroundIds::Block;
  for (const uint64_t count : {uint64_t(3), Block - TGameroundIds::RefillAt + 1, Block + 5, 2 * Block + 5}) {
    SCOPED_TRACE(count);
    wallet.reset();
    std::string output;
    const int status =
      RunKillChild({database.Path(), storage.Path().string(), "rounds", std::to_string(count)}, output);
    EXPECT_TRUE(KilledBySigkill(status)) << "status " << status;
    std::istringstream lines(output);
    std::vector<uint64_t> handed;
    // The log shares the output: the child marks its own lines.
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("gid ", 0) == 0) handed.push_back(std::stoull(line.substr(4)));
    ASSERT_EQ(handed.size(), static_cast<std::size_t>(count));
    EXPECT_GT(handed.front(), highest);
    highest = handed.back();

    wallet = std::make_unique<TestWallet>(database, storage.Path());
    wallet->Check().session.commit();
    const long stored = wallet->Check()._GetParamForIP(Machine, "GAMEROUND_ID", 11).AsInteger(0);
    EXPECT_GT(static_cast<uint64_t>(stored), highest);
    wallet->gameroundIds.SetStored(static_cast<uint64_t>(stored));
    EXPECT_GT(wallet->gameroundIds.Take(), highest);
  }
}

// ---- Restored rounds -----------------------------------------------------------------------

TEST_F(Durability, RestoredRoundTakesItsLateTransactionsAndTheVoidReversesThem)
{
  const auto player = NewPlayer(*wallet);
  Fund(player->username, 0, 100);
  {
    ScopedLock lock(*player);
    player->Load();
  }
  const long gid = 40;
  const auto bet =
    wallet
      ->NanoCreditTransfer(player->username, ENanoTransactionType::Bet, player->username, Machine, Slot0(10), gid, "")
      .transaction;
  const auto win =
    wallet
      ->NanoCreditTransfer(player->username, ENanoTransactionType::Win, Machine, player->username, Slot0(4), gid, "")
      .transaction;
  const auto late =
    wallet
      ->NanoCreditTransfer(player->username, ENanoTransactionType::Bet, player->username, Machine, Slot0(30), gid, "")
      .transaction;
  ASSERT_TRUE(bet && win && late);
  ASSERT_EQ(Counter(player->username, 12), 64);
  // The session file's last write listed only the first bet.
  WriteRoundSessionFile(wallet->GameroundsDir(), 40, player->username, {bet->trid});
  wallet->ForgetTransactions();
  wallet->LoadStoredTransactions();
  wallet->RestoreOpenSessions();
  const auto round = wallet->roundStore.ActiveRounds().at(40);
  {
    ScopedLock lock(*round);
    EXPECT_EQ(round->transactions.size(), 3u);
  }
  const auto session = wallet->roundStore.Sessions().at("aaaabbbbccccddddeeeeffff").lock();
  ASSERT_TRUE(session);
  {
    ScopedLock lock(*player);
    ScopedLock sessionLock(session->data);
    wallet->VoidGame(*session);
  }
  EXPECT_EQ(Counter(player->username, 12), 100);
}

TEST_F(Durability, ARestoredRoundWithARowNoStoredTransactionHoldsLooksOnlyAtTheNewest)
{
  const auto player = NewPlayer(*wallet);
  const std::string name = player->username;
  Fund(name, 0, 100);
  const long gid = 45;
  const auto bet =
    wallet->NanoCreditTransfer(name, ENanoTransactionType::Bet, name, Machine, Slot0(10), gid, "").transaction;
  ASSERT_TRUE(bet);
  for (int i = 0; i < 6; ++i)
    ASSERT_TRUE(
      wallet->NanoCreditTransfer(name, ENanoTransactionType::Win, Machine, name, Slot0(1), 0, "").transaction);
  // A row of the round that no stored transaction holds.
  wallet->Check().session
    << "INSERT INTO CREDIT_TRANSFERS (CT_ID, GAME_ID, CLIENT_IP, FROM_IP, TO_IP, CREDIT_VALUE, "
       "IS_CACHABLE, CREDIT_TYPE, TIME_STAMP) VALUES (GEN_ID(GEN_CREDIT_TRANSFERS, 1), 45, 'Bet', '" +
         name + "', '" + Machine + "', 1, 0, 12, CURRENT_TIMESTAMP)";
  wallet->Check().session.commit();
  WriteRoundSessionFile(wallet->GameroundsDir(), gid, name, {bet->trid});
  wallet->ForgetTransactions();
  wallet->settings.lateTransactionsLookMax = 3;
  wallet->LoadStoredTransactions();
  gamedb::testing::CategoryLog log(LogNano);
  wallet->RestoreOpenSessions();
  const auto round = wallet->roundStore.ActiveRounds().at(gid);
  {
    ScopedLock lock(*round);
    EXPECT_EQ(round->transactions.size(), 1u);
  }
  EXPECT_EQ(log.Starting("Game round 45: 1 of its transfer rows belong to no transaction among the newest 3").size(),
            1u);
}

TEST_F(Durability, AVoidCutShortByAKillReversesExactlyTheRestWhenRunAgain)
{
  const auto player = NewPlayer(*wallet);
  const std::string name = player->username;
  Fund(name, 0, 100);
  const long gid = 41;
  const auto bet =
    wallet->NanoCreditTransfer(name, ENanoTransactionType::Bet, name, Machine, Slot0(10), gid, "").transaction;
  const auto win =
    wallet->NanoCreditTransfer(name, ENanoTransactionType::Win, Machine, name, Slot0(4), gid, "").transaction;
  const auto last =
    wallet->NanoCreditTransfer(name, ENanoTransactionType::Bet, name, Machine, Slot0(30), gid, "").transaction;
  ASSERT_TRUE(bet && win && last);
  WriteRoundSessionFile(wallet->GameroundsDir(), gid, name, {bet->trid, win->trid, last->trid});
  ASSERT_EQ(Counter(name, 12), 64);

  // Killed once the win's reversal is committed, before its record is written.
  KillChildAndRestart({database.Path(), storage.Path().string(), "void", name, std::to_string(gid), "2"});
  EXPECT_EQ(Counter(name, 12), 64 + 10 - 4);
  const auto restored = LoadPlayer(name);
  ASSERT_TRUE(restored);
  wallet->RestoreOpenSessions();
  const auto round = wallet->roundStore.ActiveRounds().at(gid);
  {
    ScopedLock lock(*round);
    EXPECT_EQ(round->transactions.size(), 5u);  // the two reversals made are the round's
  }
  const auto session = wallet->roundStore.Sessions().at("aaaabbbbccccddddeeeeffff").lock();
  ASSERT_TRUE(session);
  {
    ScopedLock lock(*restored);
    ScopedLock sessionLock(session->data);
    EXPECT_EQ(wallet->VoidGame(*session).outcome, IWallet::FGameVoided::EOutcome::Voided);
  }
  EXPECT_EQ(Counter(name, 12), 100);
  EXPECT_EQ(Rows("CLIENT_IP='Rollback'"), 3);
  EXPECT_EQ(Rows("CLIENT_IP='Rollback' AND TO_IP='" + name + "'"), 2);
  ScopedLock lock(*round);
  EXPECT_EQ(round->transactions.size(), 6u);
  EXPECT_TRUE(round->isVoid);
}

TEST_F(Durability, ARestoredRoundIsRepairedOnceNotAtEveryStart)
{
  const std::string name = NewPlayer(*wallet)->username;
  Fund(name, 0, 100);
  const long gid = 46;
  const auto bet =
    wallet->NanoCreditTransfer(name, ENanoTransactionType::Bet, name, Machine, Slot0(10), gid, "").transaction;
  const auto late =
    wallet->NanoCreditTransfer(name, ENanoTransactionType::Win, Machine, name, Slot0(4), gid, "").transaction;
  ASSERT_TRUE(bet && late);
  WriteRoundSessionFile(wallet->GameroundsDir(), gid, name, {bet->trid});
  const std::string repair = "Game round 46: transaction " + std::to_string(late->trid) + ", booked after";
  for (const std::size_t repairs : {1u, 0u}) {
    Restart();
    LoadPlayer(name);
    gamedb::testing::CategoryLog log(LogNano);
    wallet->RestoreOpenSessions();
    const auto round = wallet->roundStore.ActiveRounds().at(gid);
    {
      ScopedLock lock(*round);
      EXPECT_EQ(round->transactions.size(), 2u);
    }
    EXPECT_EQ(log.Starting(repair).size(), repairs);
  }
}

TEST_F(Durability, ARoundWhoseStartWasAnsweredSurvivesAKillBeforeItsSessionFile)
{
  const std::string name = NewPlayer(*wallet)->username;
  wallet.reset();
  std::string output;
  const int status = RunKillChild({database.Path(), storage.Path().string(), "round-start", name}, output);
  ASSERT_TRUE(KilledBySigkill(status)) << "status " << status << ": " << output;
  const std::size_t line = output.find("gid ");
  ASSERT_NE(line, std::string::npos) << output;
  const uint64_t gid = std::stoull(output.substr(line + 4));
  wallet = std::make_unique<TestWallet>(database, storage.Path());
  wallet->LoadStoredTransactions();
  const auto file = wallet->GameroundsDir() / (std::to_string(gid) + GAMEROUND_FILE_EXTENSION);
  ASSERT_FALSE(std::filesystem::exists(file));

  const auto player = LoadPlayer(name);
  wallet->RestoreGamerounds(30);
  const auto active = wallet->roundStore.ActiveRounds();
  ASSERT_EQ(active.count(gid), 1u);
  EXPECT_EQ(active.at(gid)->player, name);
  EXPECT_EQ(ParseJson(ReadFile(file))["session"].asString(), "killed-session");
  EXPECT_EQ(player->sessions.count("killed-session"), 1u);
  for (const std::string& key : StoreKeys())
    EXPECT_EQ(key.rfind(journal::RoundStartPrefix, 0), std::string::npos) << key;
}

TEST_F(Durability, EndedRoundLeftInASessionFileIsArchivedNotRestored)
{
  const auto player = NewPlayer(*wallet);
  const auto rounds = wallet->GameroundsDir();
  const auto sessionText = [&](uint64_t gid, uint64_t ended) {
    return R"({"session":"s)" + std::to_string(gid) + R"(","timeout":true,"gameround":{"gid":)" + std::to_string(gid) +
           R"(,"player":")" + player->username + R"(","session":"s)" + std::to_string(gid) +
           R"(","started":5,"ended":)" + std::to_string(ended) + "}}\n";
  };
  // 50: ended, its archiving never began. 51: archived, the session file's removal cut short.
  WriteRaw(rounds / "50.ground", sessionText(50, 77));
  WriteRaw(rounds / "51.ground", sessionText(51, 0));
  WriteRaw(rounds / "Archive" / "51.ground", R"({"gid":51,"player":")" + player->username + R"(","ended":78})");
  wallet->RestoreGamerounds(30);
  EXPECT_TRUE(wallet->roundStore.ActiveRounds().empty());
  EXPECT_TRUE(wallet->roundStore.Sessions().empty());
  EXPECT_FALSE(std::filesystem::exists(rounds / "50.ground"));
  EXPECT_FALSE(std::filesystem::exists(rounds / "51.ground"));
  EXPECT_EQ(ParseJson(ReadFile(rounds / "Archive" / "50.ground"))["ended"].asUInt64(), 77u);
  EXPECT_EQ(ParseJson(ReadFile(rounds / "Archive" / "51.ground"))["ended"].asUInt64(), 78u);
  const auto archived = wallet->roundStore.ArchivedRounds();
  EXPECT_EQ(archived.count(50), 1u);
  EXPECT_EQ(archived.count(51), 1u);
}

// ---- RAM clear -----------------------------------------------------------------------------

TEST_F(Durability, RamClearCutShortIsFinishedOrForgottenAtStart)
{
  Fund("PLAYER_1", 0, 100);
  ASSERT_TRUE(wallet->NanoCreditTransfer("PLAYER_1", ENanoTransactionType::Bet, "PLAYER_1", Machine, Slot0(10), 0, "")
                .transaction);
  WriteRaw(storage.Path() / "Tokens" / "5.token", "{}");
  // Not committed: the rows are still there, so nothing of the clear happened.
  Put("ram-clear", "{}");
  Restart();
  EXPECT_EQ(StoreKeys(), std::vector<std::string>{"1"});
  EXPECT_EQ(Loaded(10).size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(storage.Path() / "Tokens" / "5.token"));

  // Committed: the rows are gone, so the store and the files follow; the IDs go on from the
  // stored bound, also when the store lost a record it had not synced (the power went): no ID
  // handed out before comes again.
  const uint64_t bound = journal::ReadTridBound(*wallet->TransactionStore());
  ASSERT_GT(bound, 1u);
  ASSERT_TRUE(wallet->TransactionStore()->Delete(rocksdb::WriteOptions(), "1").ok());
  Put("ram-clear", "{}");
  wallet->Check().session << "DELETE FROM CREDIT_TRANSFERS";
  wallet->Check().session.commit();
  Restart();
  EXPECT_EQ(StoreKeys(), std::vector<std::string>{journal::TridFloorKey});
  EXPECT_TRUE(wallet->ledger.Snapshot().empty());
  EXPECT_EQ(wallet->NextTransactionId(), bound);
  EXPECT_FALSE(std::filesystem::exists(storage.Path() / "Tokens" / "5.token"));
}

TEST_F(Durability, ARamClearCutShortIsSettledByTheNameItGaveTheDatabase)
{
  // The clear's record names it; the database holds that name only when the clear committed,
  // whatever transfers came after it.
  const auto setName = [this](const std::string& name) {
    ASSERT_EQ(wallet->Check()._SetParam(Machine, "Nano", "RAM_CLEAR", name, "", "", 11, /*writeChangeLog=*/false),
              name);
    wallet->Check().session.commit();
  };
  Fund("PLAYER_1", 0, 100);
  ASSERT_TRUE(wallet->NanoCreditTransfer("PLAYER_1", ENanoTransactionType::Bet, "PLAYER_1", Machine, Slot0(10), 0, "")
                .transaction);
  setName("earlier-clear");
  Put("ram-clear", R"({"stamp": "this-clear"})");
  Restart();
  EXPECT_EQ(StoreKeys(), std::vector<std::string>{"1"});

  setName("this-clear");
  Put("ram-clear", R"({"stamp": "this-clear"})");
  Restart();
  EXPECT_EQ(StoreKeys(), std::vector<std::string>{journal::TridFloorKey});
  EXPECT_EQ(wallet->NextTransactionId(), journal::ReadTridBound(*wallet->TransactionStore()));
  EXPECT_GT(wallet->NextTransactionId(), 1u);
}

TEST_F(Durability, ClearBooksEmptiesTheStoreOnlyOnceTheDatabaseCommitted)
{
  Fund("PLAYER_1", 0, 100);
  ASSERT_TRUE(wallet->NanoCreditTransfer("PLAYER_1", ENanoTransactionType::Bet, "PLAYER_1", Machine, Slot0(10), 0, "")
                .transaction);
  // Work that fails: nothing of the clear happens.
  EXPECT_FALSE(wallet->ClearBooks(
    [](TGameDBSrv&, soci::session& sql) {
      sql << "DELETE FROM CREDIT_TRANSFERS";
      throw std::runtime_error("refused");
    },
    /*emptyStore=*/true));
  EXPECT_EQ(StoreKeys(), std::vector<std::string>{"1"});
  EXPECT_EQ(Rows(), 1);
  EXPECT_EQ(wallet->NextTransactionId(), 2u);

  EXPECT_TRUE(wallet->ClearBooks([](TGameDBSrv&, soci::session& sql) { sql << "DELETE FROM CREDIT_TRANSFERS"; },
                                 /*emptyStore=*/true));
  EXPECT_EQ(StoreKeys(), std::vector<std::string>{journal::TridFloorKey});
  EXPECT_EQ(Rows(), 0);
  EXPECT_TRUE(wallet->ledger.Snapshot().empty());
  // The IDs go on, also across a restart: none is handed out twice.
  EXPECT_EQ(wallet->NextTransactionId(), 2u);
  const auto bet =
    wallet->NanoCreditTransfer("PLAYER_1", ENanoTransactionType::Bet, "PLAYER_1", Machine, Slot0(10), 0, "")
      .transaction;
  ASSERT_TRUE(bet);
  EXPECT_EQ(bet->trid, 2u);
  ASSERT_TRUE(wallet->ClearBooks([](TGameDBSrv&, soci::session& sql) { sql << "DELETE FROM CREDIT_TRANSFERS"; },
                                 /*emptyStore=*/true));
  Restart();
  EXPECT_EQ(wallet->NextTransactionId(), 3u);
}
