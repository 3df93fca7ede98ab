// Start-up's restore of the storage tree and the transaction store: what comes back, what
// is archived or deleted, and where the counters continue.
#include "foundation/THash.h"
#include "gamedb/tests/DBManagerFixture.h"
#include "gamedb/tests/GameDBSrvFixture.h"
#include "ground/Timing.h"
#include "wallet/accounts/ledger/TransactionJournal.h"
#include "wallet/accounts/players/NanoPlayer.h"
#include "wallet/accounts/tests/WalletOwners.h"
#include "wallet/records/WalletConstants.h"
#include "wallet/server/tests/ServerFixture.h"

#include <gtest/gtest.h>
#include <json/writer.h>
#include <rocksdb/db.h>

#include <chrono>
#include <fstream>

namespace wallet_testing
{
namespace
{
using Bound = TGameDBSrv::BoundValue;
constexpr uint64_t MinuteMs = 60000;

// Registers a player straight in the database, with the hash of its id as MAC address. The number
// serves as both type number and listening port, so give each player of one database its own. The
// tests call this before Init, so that the restore can find the player.
void AddWalletPlayer(const gamedb::testing::FreshDatabase& database, const std::string& id, int number)
{
  const std::string mac = HashKey(id.data(), id.size(), /*asHex=*/true);
  DirectConnection db(database);
  db.Run(
    "INSERT INTO INSTANCES (INSTANCE_ID, INSTANCE_TYPE, INSTANCE_TYPE_NUMBER, INSTANCE_MAC_ADDRESS, "
    "INSTANCE_LISTEN_PORT, INSTANCE_SSH_PORT, INSTANCE_SUPPORTED_FEATURES) VALUES (?, 'PLAYER', ?, ?, ?, 22, "
    "'YPLAYER;')",
    {Bound::Text(id), Bound::Int64(number), Bound::Text(mac), Bound::Int64(number)});
}

// Writes the entries directly into a RocksDB store, as an earlier run would have left them. The
// store is closed on return, which Init depends on: it opens the same folder and would be refused
// while another owner held it. The folder above the store must already exist.
void PutStore(const std::filesystem::path& store, const std::map<std::string, std::string>& entries)
{
  rocksdb::Options options;
  options.create_if_missing = true;
  rocksdb::DB* opened = nullptr;
  ASSERT_TRUE(rocksdb::DB::Open(options, store.string(), &opened).ok());
  std::unique_ptr<rocksdb::DB> db(opened);
  for (const auto& [key, value] : entries) ASSERT_TRUE(db->Put(rocksdb::WriteOptions(), key, value).ok());
}

// One line of JSON with the members in sorted order, so equal values give equal texts. The tests
// use it both to write files and to compare records.
std::string Compact(const Json::Value& value)
{
  Json::FastWriter writer;
  return writer.write(value);
}

// A round as the storage tree holds it. An ended of 0 marks a round still in progress; the
// archived ones below carry a real end time. Without trids the round lists no transactions.
Json::Value Round(uint64_t gid, const std::string& player, const std::string& session, uint64_t started, uint64_t ended,
                  const Json::Value& trids = Json::Value(Json::arrayValue))
{
  Json::Value round(Json::objectValue);
  round["gid"] = Json::UInt64(gid);
  round["player"] = player;
  round["session"] = session;
  round["started"] = Json::UInt64(started);
  round["ended"] = Json::UInt64(ended);
  round["void"] = false;
  round["transactions"] = trids;
  return round;
}

// Wraps a round in its session, the form of the files directly under Gamerounds. Files in Archive
// hold the bare round instead. The last activity is the time of the call, so the session is a
// fresh one.
Json::Value SessionRecord(const std::string& id, const Json::Value& round)
{
  Json::Value session(Json::objectValue);
  session["session"] = id;
  session["timeout"] = true;
  session["gameround"] = round;
  session["last-ip"] = "10.0.0.1";
  session["last-agent"] = "test";
  session["last-active"] = Json::UInt64(ytime::GetSystemTimeMsec());
  return session;
}

void WriteText(const std::filesystem::path& path, const std::string& text)
{
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Moves the file's modification time into the past and leaves its content alone. Call it after the
// file is written, because another write would make the file new again.
void Age(const std::filesystem::path& path, std::chrono::hours age)
{
  std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - age);
}

const std::string SessionA = "aaaaaaaaaaaaaaaaaaaaaaaa";
const std::string SessionB = "bbbbbbbbbbbbbbbbbbbbbbbb";

// A first start, with nothing on disk and a fresh database: both counters begin at 1 and nothing
// is restored.
TEST(ServerRestore, EmptyTreeAndStore)
{
  gamedb::testing::FreshDatabase database;
  ServerFixture server;
  gamedb::testing::CategoryLog log(LogNano);
  ASSERT_EQ(server.Init(ConfigFor(database, server.Storage())), 0);
  EXPECT_EQ(server.app->wallet->NextTransactionId(), 1u);
  EXPECT_TRUE(server.app->wallet->TransactionsInMemory().empty());
  EXPECT_TRUE(server.app->wallet->Sessions().empty());
  EXPECT_TRUE(WalletOwners::RoundStore(*server.app->wallet).Tokens().empty());
  EXPECT_EQ(log.Starting("Loaded 0 transactions from database.").size(), 1u);
  EXPECT_EQ(
    log.Starting("Loaded 0 archived gamerounds (and 0 were deleted because they were older than 30 days)").size(), 1u);
  // Unlike the transactions and the archive, rounds in progress get no summary line when there are
  // none.
  EXPECT_TRUE(log.Starting("Loaded 0 in progress gamerounds").empty());
  EXPECT_EQ(log.Starting("Got last gameround ID 1. Will continue from here.").size(), 1u);
  // The number in the log is the one handed out next, not the last one used.
  EXPECT_EQ(WalletOwners::GameroundIds(*server.app->wallet).Next(), 1u);
  EXPECT_EQ(log.Starting("Connection established with EKVAR db '").size(), 1u);
  EXPECT_DOUBLE_EQ(server.app->denomination, 1.0);
  EXPECT_EQ(server.app->wallet->Currency(), "NONE");
  EXPECT_EQ(server.app->wallet->Locale(), "en_us");
}

// Lays out a storage tree by hand with good, damaged and orphaned entries of each kind, starts the
// server once and checks what became of each. The whole tree has to be in place before Init, which
// does the restoring.
TEST(ServerRestore, StoreSessionsTokensAndArchive)
{
  gamedb::testing::FreshDatabase database;
  AddWalletPlayer(database, "PLAYER_1", 1);
  AddWalletPlayer(database, "PLAYER_2", 2);
  ServerFixture server;
  const auto storage = server.Storage();
  std::filesystem::create_directories(storage / "Gamerounds" / "Archive");
  std::filesystem::create_directories(storage / "Tokens");

  // Transaction 5 belongs to round 100, and the file of round 100 lists 5 in turn, so the restore
  // can join the two. Only the first of the six amounts is set.
  Json::Value bet(Json::objectValue);
  bet["trid"] = 5;
  bet["type"] = "Bet";
  bet["from"] = "PLAYER_1";
  bet["to"] = "MACHINE";
  bet["amount"] = Json::Value(Json::arrayValue);
  for (int i = 0; i < 6; ++i) bet["amount"].append(i == 0 ? 10 : 0);
  bet["gid"] = 100;
  bet["time"] = Json::UInt64(ytime::GetSystemTimeMsec());
  bet["desc"] = "";
  bet["ctIDs"] = Json::Value(Json::arrayValue);
  // Three kinds of key: 5 is readable, 17 is a valid number with a broken record, and "abc" is no
  // number at all. The counter therefore has to continue at 18, one after 17, although only
  // transaction 5 can be loaded.
  PutStore(storage / "Transactions", {{"5", Compact(bet)}, {"17", "{not json"}, {"abc", "{}"}});

  const uint64_t now = ytime::GetSystemTimeMsec();
  Json::Value trids(Json::arrayValue);
  trids.append(5);
  const auto rounds = storage / "Gamerounds";
  // Of these four files only this one can be restored. 101 names a player missing from the
  // database, "abc" has no round number in its name, and 103 has a valid name but broken content.
  WriteText(rounds / "100.ground", Compact(SessionRecord(SessionA, Round(100, "PLAYER_1", SessionA, now, 0, trids))));
  WriteText(rounds / "101.ground",
            Compact(SessionRecord("cccccccccccccccccccccccc", Round(101, "PLAYER_404", "c", now, 0))));
  WriteText(rounds / "abc.ground", "not read at all");
  WriteText(rounds / "103.ground", "{broken");

  const auto tokens = storage / "Tokens";
  // One value is reused for three files, changing only what differs. 777 links two existing
  // players and a session, 778 names a player that does not exist, and 779 has its owner as the
  // player and no session.
  Json::Value token(Json::objectValue);
  token["token"] = 777;
  token["owner"] = "PLAYER_1";
  token["player"] = "PLAYER_2";
  token["session"] = SessionB;
  WriteText(tokens / "777.token", Compact(token));
  token["token"] = 778;
  token["player"] = "PLAYER_404";
  WriteText(tokens / "778.token", Compact(token));
  token["token"] = 779;
  token["player"] = "PLAYER_1";
  token["session"] = "";
  WriteText(tokens / "779.token", Compact(token));
  WriteText(tokens / "x.token", "{}");

  const auto archive = rounds / "Archive";
  WriteText(archive / "200.ground", Compact(Round(200, "PLAYER_1", "s", now - MinuteMs, now)));
  WriteText(archive / "201.ground", Compact(Round(201, "PLAYER_1", "s", now - MinuteMs, now)));
  // The file's own age decides, not the times inside it: 201 has the same start and end as 200,
  // but its file is 31 days old and so beyond the default lifetime of 30.
  Age(archive / "201.ground", std::chrono::hours(31 * 24));
  WriteText(archive / "202.ground", Compact(Round(202, "PLAYER_1", "s", now - MinuteMs, now)));
  // This makes 743 hours, one short of 31 days. The file must be kept, so an age counts as over
  // the limit only after a full further day; a comparison in hours, against 720, would delete it.
  Age(archive / "202.ground", std::chrono::hours(30 * 24 + 23));
  WriteText(archive / "204.ground", Compact(Round(204, "", "s", now - MinuteMs, now)));

  gamedb::testing::CategoryLog log(LogNano);
  ASSERT_EQ(server.Init(ConfigFor(database, storage)), 0);
  Tekvarnano& app = *server.app;

  // The store: the counter continues after the highest key, even an unreadable one. The
  // newest readable transactions are read (memory's window: here the only one, which the
  // restored round in progress holds); the others when asked for.
  EXPECT_EQ(app.wallet->NextTransactionId(), 18u);
  const auto transactions = app.wallet->TransactionsInMemory();
  ASSERT_EQ(transactions.size(), 1u);
  EXPECT_EQ(transactions.count(5), 1u);
  // The broken record moved the counter, but asking for it finds nothing.
  EXPECT_FALSE(app.wallet->FindTransaction(17));
  EXPECT_EQ(log.Starting("Loaded 1 transactions from database.").size(), 1u);

  // The session with a round of a known player is back, with its round and transaction.
  const auto sessions = app.wallet->Sessions();
  ASSERT_EQ(sessions.count(SessionA), 1u);
  // The map holds weak references, so the session has to be locked, and checked, before it is
  // used.
  const auto restored = sessions.at(SessionA).lock();
  ASSERT_TRUE(restored);
  // The same player object that the wallet hands out, not a second one with the same id.
  EXPECT_EQ(restored->player.lock(), app.wallet->Player("PLAYER_1"));
  ASSERT_TRUE(restored->data.HasActiveGameround());
  EXPECT_EQ(restored->data.gameround->transactions.count(5), 1u);
  EXPECT_EQ(app.wallet->ActiveRounds().count(100), 1u);
  EXPECT_EQ(log.Starting("Re-created session of player PLAYER_1").size(), 1u);
  EXPECT_EQ(log.Starting("Loaded 1 in progress gamerounds").size(), 1u);
  // The one of an unknown player is archived, not restored.
  EXPECT_EQ(sessions.count("cccccccccccccccccccccccc"), 0u);
  EXPECT_EQ(log
              .Starting("Session file " + (rounds / "101.ground").string() +
                        " has a non existing player(PLAYER_404) attributed to the gameround in progress - archiving "
                        "it!")
              .size(),
            1u);
  // The line goes on with the parser's own message, so only its fixed beginning is compared.
  EXPECT_EQ(log.Starting("Session file " + (rounds / "103.ground").string() + " could not be parsed to JSON: ").size(),
            1u);
  // An empty prefix matches each captured line, so this proves that the file without a number in
  // its name is passed over without a word.
  for (const std::string& line : log.Starting("")) EXPECT_EQ(line.find("abc.ground"), std::string::npos) << line;

  // Tokens: the web player's session is re-created and never times out; a token whose
  // player is gone is deleted; one of the owner itself makes no session.
  ASSERT_EQ(sessions.count(SessionB), 1u);
  const auto tokenSession = sessions.at(SessionB).lock();
  ASSERT_TRUE(tokenSession);
  EXPECT_FALSE(tokenSession->timeout);
  EXPECT_EQ(tokenSession->player.lock(), app.wallet->Player("PLAYER_2"));
  // Exactly the two sessions checked above, one from a round and one from a token. Round 101 and
  // tokens 778 and 779 have added none.
  EXPECT_EQ(sessions.size(), 2u);
  const auto tokenMap = WalletOwners::RoundStore(*app.wallet).Tokens();
  EXPECT_EQ(tokenMap.count(777), 1u);
  EXPECT_EQ(tokenMap.count(779), 1u);
  EXPECT_EQ(tokenMap.count(778), 0u);
  // The orphaned token goes from disk as well as from memory, or it would come back at the next
  // start. The file of the valid one must remain.
  EXPECT_FALSE(std::filesystem::exists(tokens / "778.token"));
  EXPECT_TRUE(std::filesystem::exists(tokens / "777.token"));
  EXPECT_EQ(log.Starting("Token 778 target player PLAYER_404 does not exist anymore, deleting it!").size(), 1u);
  EXPECT_EQ(
    log.Starting("Weird token file " + (tokens / "x.token").string() + " does not have a valid token ID in its name")
      .size(),
    1u);
  EXPECT_EQ(log.Starting("Loaded transfer token 777 for player PLAYER_1->PLAYER_2").size(), 1u);
  {
    auto owner = app.wallet->Player("PLAYER_1");
    ASSERT_TRUE(owner);
    // The owner's tokens are read under its lock, and the block ends right after so that the lock
    // is not held during the calls that follow.
    ScopedLock lock(*owner);
    EXPECT_EQ(owner->tokens.count(777), 1u);
  }

  // The archive: old files removed, young ones loaded; a round without player is not kept.
  const auto archived = WalletOwners::RoundStore(*app.wallet).ArchivedRounds();
  EXPECT_EQ(archived.count(200), 1u);
  EXPECT_EQ(archived.count(202), 1u);
  EXPECT_EQ(archived.count(201), 0u);
  EXPECT_EQ(archived.count(204), 0u);
  EXPECT_FALSE(std::filesystem::exists(archive / "201.ground"));
  // Being left out of memory does not mean being deleted: the round without a player keeps its
  // file, while the outdated 201 loses its own.
  EXPECT_TRUE(std::filesystem::exists(archive / "204.ground"));
  EXPECT_EQ(log
              .Starting("Archived gameround file " + (archive / "204.ground").string() +
                        " has no player attributed to the gameround in progress!")
              .size(),
            1u);
  EXPECT_EQ(log.Starting("Loaded ").size() >= 1, true);
  // Round numbers in use are never handed out again.
  EXPECT_GT(WalletOwners::GameroundIds(*app.wallet).Next(), 202u);
}

// A start with many stored transactions reads only the newest ones, memory's window: the
// counter comes from just below the store's trid bound, and an older transaction is read back
// when asked for, without entering memory.
TEST(ServerRestore, OnlyTheWindowOfManyStoredTransactionsIsLoaded)
{
  gamedb::testing::FreshDatabase database;
  AddWalletPlayer(database, "PLAYER_1", 1);
  ServerFixture server;
  const auto storage = server.Storage();
  constexpr int Stored = 3000;
  std::map<std::string, std::string> entries;
  // Keeps the records as written, to compare with what the wallet reads back later.
  std::map<int, Json::Value> records;
  for (int trid = 1; trid <= Stored; ++trid) {
    Json::Value win(Json::objectValue);
    win["trid"] = trid;
    win["type"] = "Win";
    win["from"] = "MACHINE";
    win["to"] = "PLAYER_1";
    win["amount"] = Json::Value(Json::arrayValue);
    for (int i = 0; i < 6; ++i) win["amount"].append(i == 0 ? 1 : 0);
    win["gid"] = 0;
    win["time"] = Json::UInt64(1000 + trid);
    win["desc"] = "";
    win["ctIDs"] = Json::Value(Json::arrayValue);
    // Keys are plain decimal text, which RocksDB sorts byte by byte unless told otherwise, so
    // "999" comes after "3000". Taking the last keys in that order would not give the newest
    // transactions.
    entries[std::to_string(trid)] = Compact(win);
    records[trid] = win;
  }
  // The bound is one above the highest stored trid, here 3001, which is also the number the
  // counter must continue with.
  entries[journal::TridBoundKey] = std::to_string(Stored + 1);
  std::filesystem::create_directories(storage);
  PutStore(storage / "Transactions", entries);

  gamedb::testing::CategoryLog log(LogNano);
  constexpr int Window = 100;
  Json::Value config = ConfigFor(database, storage);
  // Far smaller than the 3000 stored, so that most of them have to stay outside memory.
  config["memory"]["transactions-max"] = Window;
  ASSERT_EQ(server.Init(config), 0);
  Tekvarnano& app = *server.app;
  EXPECT_EQ(app.wallet->NextTransactionId(), static_cast<uint64_t>(Stored + 1));
  // Takes a new look at memory on each call. Keys in a map are distinct, so 100 entries that begin
  // at 2901 and end at 3000 can only be the full run without gaps.
  const auto newest = [&] {
    const TransactionMap held = app.wallet->TransactionsInMemory();
    return held.size() == std::size_t(Window) && held.begin()->first == uint64_t(Stored - Window + 1) &&
           held.rbegin()->first == uint64_t(Stored);
  };
  EXPECT_TRUE(newest());
  EXPECT_EQ(log.Starting("Loaded " + std::to_string(Window) + " transactions from database.").size(), 1u);
  // 1, 9 and 10 lie outside the window and have keys of different lengths; 2999 and 3000 lie
  // inside it.
  for (const int trid : {1, 9, 10, 2999, Stored}) {
    const auto found = app.wallet->FindTransaction(static_cast<uint64_t>(trid));
    ASSERT_TRUE(found) << trid;
    // The expected record takes the same way through FromJSON and ToJSON, so that a difference in
    // how it was first written does not count, only one in what it says.
    EXPECT_EQ(Compact(found->ToJSON()), Compact(NanoTransaction::FromJSON(records[trid])->ToJSON())) << trid;
  }
  // Looking up the old ones must neither add them to memory nor push others out.
  EXPECT_TRUE(newest());
}

// The round numbers go on from the stored GAMEROUND_ID; a value that is no number fails the
// start instead of handing out numbers again from 1.
TEST(ServerRestore, AGameroundIdThatIsNoNumberFailsTheStart)
{
  // A value is accepted only if the whole text is a number: "12abc" fails despite its leading
  // digits, a negative one fails, and so does one too large for 64 bits. The accepted "0" gives 1,
  // so no successful start expects 0, which leaves it free to mark a refusal.
  const struct
  {
    const char* stored;
    uint64_t next;  // 0: the start fails
  } cases[] = {{"42", 42}, {"0", 1}, {"abc", 0}, {"12abc", 0}, {"-5", 0}, {"99999999999999999999999", 0}};
  for (const auto& c : cases) {
    // Adds the stored value to the message of a failure anywhere in this round of the loop.
    SCOPED_TRACE(c.stored);
    gamedb::testing::FreshDatabase database;
    {
      // The inner block closes this connection before the server starts.
      DirectConnection db(database);
      db.srv._SetParam("DORERUDA", "Nano", "GAMEROUND_ID", c.stored, "", "", 11, /*writeChangeLog=*/false);
      // Without the commit the server, on a connection of its own, would not see the value.
      db.srv.session.commit();
    }
    ServerFixture server;
    if (c.next == 0) {
      // A damaged value comes out of Init as an exception, not as a result other than 0.
      EXPECT_THROW(server.Init(ConfigFor(database, server.Storage())), std::runtime_error);
      continue;
    }
    ASSERT_EQ(server.Init(ConfigFor(database, server.Storage())), 0);
    EXPECT_EQ(WalletOwners::GameroundIds(*server.app->wallet).Next(), c.next);
  }
}
}  // namespace
}  // namespace wallet_testing
