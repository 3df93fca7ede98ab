#include "wallet/accounts/tests/WalletFixture.h"

#include "ground/tests/TestSupport.h"
#include "wallet/accounts/TokenFiles.h"
#include "wallet/accounts/rounds/PlayerHistory.h"
#include "wallet/records/CreditJson.h"
#include "wallet/records/WalletConstants.h"
#include "wallet/records/tests/JsonText.h"

#include <gtest/gtest.h>
#include <rocksdb/db.h>
#include <rocksdb/iterator.h>
#include <soci/soci.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

using credit::CreditArray;
using wallet_testing::NewPlayer;
using wallet_testing::ParseJson;
using wallet_testing::TestWallet;

namespace
{
std::string ReadFile(const std::filesystem::path& path)
{
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The number the next round gets, taken without storing a block: these tests make their
// rounds by hand and store no reservation.
uint64_t NextGidUnreserved(wallet_testing::TestWallet& wallet)
{
  const uint64_t gid = wallet.gameroundIds.Next();
  wallet.gameroundIds.RaiseNext(gid);
  return gid;
}

class RoundsTest : public wallet_testing::WalletTest
{
 protected:
  // A session of the player with a round in progress, as GameStart leaves it.
  std::shared_ptr<Session> StartRound(const std::shared_ptr<NanoPlayer>& player, const std::string& id)
  {
    auto session = player->NewSession(id, true);
    EXPECT_TRUE(wallet->CreateSession(*player, session));
    const uint64_t gid = NextGidUnreserved(*wallet);
    auto round = std::make_shared<Gameround>(gid, player->username, id);
    wallet->roundStore.PutActiveRound(round);
    ScopedLock lock(session->data);
    session->data.gameround = round;
    wallet->SaveSession(*session, false);
    return session;
  }
  // A player funded with 20 who bet 5 in round `gid`, and the bet.
  std::shared_ptr<NanoTransaction> FundedBet(const std::shared_ptr<NanoPlayer>& player, uint64_t gid)
  {
    Fund(player->username, 0, 20);
    return wallet
      ->NanoCreditTransfer(player->username, ENanoTransactionType::Bet, player->username, wallet->MachineName(),
                           CreditArray({5, 0, 0, 0, 0, 0}), static_cast<long>(gid), "")
      .transaction;
  }
  static void WriteText(const std::filesystem::path& path, const std::string& text)
  {
    std::ofstream(path, std::ios::binary) << text;
  }
  std::filesystem::path SessionFile(uint64_t gid)
  {
    return wallet->GameroundsDir() / (std::to_string(gid) + GAMEROUND_FILE_EXTENSION);
  }
  std::filesystem::path ArchiveFile(uint64_t gid)
  {
    return wallet->GameroundsDir() / "Archive" / (std::to_string(gid) + GAMEROUND_FILE_EXTENSION);
  }
};
}  // namespace

TEST_F(RoundsTest, SessionAndArchiveFiles)
{
  const auto player = NewPlayer(*wallet);
  ScopedLock lock(*player);
  const auto session = StartRound(player, "s1");
  wallet->FlushFiles("s1");
  const std::string text = ReadFile(SessionFile(1));
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  const Json::Value json = ParseJson(text);
  EXPECT_EQ(json["session"].asString(), "s1");
  EXPECT_EQ(json["player"].asString(), player->username);
  EXPECT_EQ(json["gameround"]["gid"].asUInt64(), 1u);

  // The last session write and the archiving keep their order even when queued together.
  {
    ScopedLock sessionLock(session->data);
    session->data.gameround->ended = 1234;
    wallet->SaveSession(*session, false);
    wallet->SaveSession(*session, true);
  }
  wallet->FlushFiles("s1");
  EXPECT_FALSE(std::filesystem::exists(SessionFile(1)));
  EXPECT_EQ(ParseJson(ReadFile(ArchiveFile(1)))["ended"].asUInt64(), 1234u);

  // Nothing to write without a round.
  auto idle = player->NewSession("s2", true);
  wallet->SaveSession(*idle, false);
  wallet->SaveSession(*idle, true);
  wallet->FlushFiles("s2");
  EXPECT_EQ(
    std::distance(std::filesystem::directory_iterator(wallet->GameroundsDir()), std::filesystem::directory_iterator()),
    1);  // only the Archive folder

  // An archive that cannot be written leaves the round's end in the session file instead
  // (a folder stands where the archive file would go), which start-up archives.
  const auto refused = StartRound(player, "s3");
  wallet->FlushFiles("s3");
  std::filesystem::create_directory(ArchiveFile(2));
  {
    ScopedLock sessionLock(refused->data);
    refused->data.gameround->ended = 4321;
    wallet->SaveSession(*refused, true, /*wait=*/true);
  }
  EXPECT_EQ(ParseJson(ReadFile(SessionFile(2)))["gameround"]["ended"].asUInt64(), 4321u);
  EXPECT_TRUE(std::filesystem::is_directory(ArchiveFile(2)));
}

TEST_F(RoundsTest, ARoundStartIsInTheStoreUntilItsSessionFileIsOnTheDisk)
{
  const auto player = NewPlayer(*wallet);
  ScopedLock lock(*player);
  auto session = player->NewSession("s1", true);
  ASSERT_TRUE(wallet->CreateSession(*player, session));
  // The session's file writes are held up behind this one.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  wallet->fileWrites.Queue([released] { released.wait(); }, "s1");
  const uint64_t gid = NextGidUnreserved(*wallet);
  {
    ScopedLock sessionLock(session->data);
    session->data.gameround = std::make_shared<Gameround>(gid, player->username, "s1");
  }
  auto saved = std::async(std::launch::async, [&] { wallet->SaveRoundStart(*session); });
  const bool returned = saved.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  const std::string key = journal::RoundStartKey(gid);
  std::string recorded;
  const bool inStore = wallet->TransactionStore()->Get(rocksdb::ReadOptions(), key, &recorded).ok();
  const bool fileBefore = std::filesystem::exists(SessionFile(gid));
  release.set_value();
  saved.get();
  EXPECT_TRUE(returned) << "the round's start waited for its session file";
  ASSERT_TRUE(inStore);
  EXPECT_FALSE(fileBefore);
  EXPECT_EQ(ParseJson(recorded)["gameround"]["gid"].asUInt64(), gid);

  wallet->FlushFiles("s1");
  EXPECT_EQ(ReadFile(SessionFile(gid)), recorded);
  EXPECT_TRUE(wallet->TransactionStore()->Get(rocksdb::ReadOptions(), key, &recorded).IsNotFound());

  // A round none of whose files can be written (folders stand where they would go) keeps its
  // start record until it ends, and its end drops it: a start must not bring back, and void,
  // a round whose end was answered.
  const uint64_t unwritable = NextGidUnreserved(*wallet);
  std::filesystem::create_directory(SessionFile(unwritable));
  std::filesystem::create_directory(ArchiveFile(unwritable));
  const std::string unwritableKey = journal::RoundStartKey(unwritable);
  {
    ScopedLock sessionLock(session->data);
    session->data.gameround = std::make_shared<Gameround>(unwritable, player->username, "s1");
    wallet->SaveRoundStart(*session);
  }
  wallet->FlushFiles("s1");
  EXPECT_TRUE(wallet->TransactionStore()->Get(rocksdb::ReadOptions(), unwritableKey, &recorded).ok());
  {
    ScopedLock sessionLock(session->data);
    session->data.gameround->ended = 1234;
    wallet->SaveSession(*session, /*archive=*/true, /*wait=*/true);
  }
  EXPECT_TRUE(wallet->TransactionStore()->Get(rocksdb::ReadOptions(), unwritableKey, &recorded).IsNotFound());
}

// A stop before the session file of a started round was written: the store holds its start.
TEST_F(RoundsTest, StartUpWritesTheSessionFilesOfRoundStartsLeftInTheStore)
{
  const auto player = NewPlayer(*wallet);
  const auto bet = FundedBet(player, 40);
  ASSERT_TRUE(bet);
  const auto startOf = [&](uint64_t gid, const std::string& session) {
    return R"({"session":")" + session + R"(","timeout":true,"gameround":{"gid":)" + std::to_string(gid) +
           R"(,"player":")" + player->username + R"(","session":")" + session + R"(","started":5}})" + "\n";
  };
  rocksdb::DB& store = *wallet->TransactionStore();
  rocksdb::WriteOptions sync;
  sync.sync = true;
  // 40: no file (its bet was booked after it); 41: its session file was written later;
  // 42: the round ended and was archived.
  for (const uint64_t gid : {40u, 41u, 42u})
    ASSERT_TRUE(store.Put(sync, journal::RoundStartKey(gid), startOf(gid, "s" + std::to_string(gid))).ok());
  WriteText(SessionFile(41), startOf(41, "later41"));
  WriteText(ArchiveFile(42), R"({"gid":42,"player":")" + player->username + R"(","ended":9})");

  wallet->RestoreGamerounds(30);

  const auto active = wallet->roundStore.ActiveRounds();
  ASSERT_EQ(active.count(40), 1u);
  EXPECT_EQ(active.at(40)->transactions.count(bet->trid), 1u);
  // Written from its start record, then with the bet booked after it.
  const Json::Value written = ParseJson(ReadFile(SessionFile(40)));
  EXPECT_EQ(written["session"], "s40");
  EXPECT_EQ(written["gameround"]["transactions"], ParseJson("[" + std::to_string(bet->trid) + "]"));
  ASSERT_EQ(active.count(41), 1u);
  EXPECT_EQ(active.at(41)->session, "later41");
  EXPECT_EQ(active.count(42), 0u);
  EXPECT_FALSE(std::filesystem::exists(SessionFile(42)));
  EXPECT_EQ(wallet->roundStore.ArchivedRounds().count(42), 1u);
  std::unique_ptr<rocksdb::Iterator> it(store.NewIterator(rocksdb::ReadOptions()));
  it->Seek(journal::RoundStartPrefix);
  EXPECT_FALSE(it->Valid() && it->key().starts_with(journal::RoundStartPrefix)) << it->key().ToString();
}

TEST_F(RoundsTest, CreateAndEndSessions)
{
  const auto player = NewPlayer(*wallet);
  auto [stream, handle] = wallet->OpenStream();
  ScopedLock lock(*player);
  auto session = player->NewSession("abc", true);
  EXPECT_TRUE(wallet->CreateSession(*player, session));
  auto clash = player->NewSession("abc", false);
  EXPECT_FALSE(wallet->CreateSession(*player, clash));
  EXPECT_EQ(player->sessions.at("abc"), session);
  session->BindStream(handle, 0);
  EXPECT_EQ(player->EndSession(player->sessions.end()), player->sessions.end());
  player->EndSession(player->sessions.begin());
  EXPECT_TRUE(player->sessions.empty());
  EXPECT_EQ(wallet->roundStore.Sessions().count("abc"), 0u);
  EXPECT_FALSE(stream->open);
  EXPECT_EQ(stream->closeCode, 1000);
  EXPECT_EQ(stream->closeReason, "Session ended.");
  EXPECT_EQ(stream->Events().back()["event"].asString(), "session-end");
  EXPECT_TRUE(session->ToJSON()["player"].isString());
}

TEST_F(RoundsTest, VoidReversesEveryTransactionOfTheRound)
{
  const auto player = NewPlayer(*wallet);
  Fund(player->username, 0, 100);
  auto [stream, handle] = wallet->OpenStream();
  ScopedLock lock(*player);
  player->Load();
  ASSERT_EQ(player->Balance(), CreditArray({100, 0, 0, 0, 0, 0}));
  const auto session = StartRound(player, "s1");
  session->BindStream(handle, 0);
  const long gid = static_cast<long>(session->data.GameroundID());
  const auto bet = wallet
                     ->NanoCreditTransfer(player->username, ENanoTransactionType::Bet, player->username,
                                          wallet->MachineName(), CreditArray({5, 0, 0, 0, 0, 0}), gid, "")
                     .transaction;
  ASSERT_TRUE(bet);
  player->OnTransaction(*bet, "s1", 0);
  const auto win = wallet
                     ->NanoCreditTransfer(player->username, ENanoTransactionType::Win, wallet->MachineName(),
                                          player->username, CreditArray({8, 0, 0, 0, 0, 0}), gid, "")
                     .transaction;
  ASSERT_TRUE(win);
  player->OnTransaction(*win, "s1", 0);
  EXPECT_EQ(player->Balance(), CreditArray({103, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Counter(player->username, 12), 103);

  const auto round = session->data.gameround;
  {
    ScopedLock sessionLock(session->data);
    wallet->VoidGame(*session);
  }
  EXPECT_EQ(player->Balance(), CreditArray({100, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Counter(player->username, 12), 100);
  EXPECT_TRUE(bet->rolledBack.getCopy());
  EXPECT_TRUE(win->rolledBack.getCopy());
  EXPECT_FALSE(session->data.HasActiveGameround());
  EXPECT_EQ(wallet->roundStore.ActiveRounds().count(gid), 0u);
  EXPECT_EQ(wallet->roundStore.ArchivedRounds().at(gid), round);
  {
    ScopedLock roundLock(*round);
    EXPECT_EQ(round->transactions.size(), 4u);  // both transactions and their reversals
  }
  const Json::Value end = stream->Events().back();
  EXPECT_EQ(end["event"].asString(), "game-end");
  EXPECT_EQ(writeJSON(end["context"]["total-change"]), "[0,0,0,0,0,0]\n");
  EXPECT_EQ(wallet->BroadcastEvents("game-end").size(), 1u);
  wallet->FlushFiles("s1");
  EXPECT_FALSE(std::filesystem::exists(SessionFile(gid)));
  const Json::Value archived = ParseJson(ReadFile(ArchiveFile(gid)));
  EXPECT_EQ(archived["transactions"].size(), 4u);
  // Archived as void, ended at the void.
  EXPECT_TRUE(archived["void"].asBool());
  EXPECT_NE(archived["ended"].asUInt64(), 0u);
  EXPECT_EQ(end["context"]["ended"], archived["ended"]);

  // A second void has nothing to do.
  ScopedLock sessionLock(session->data);
  wallet->VoidGame(*session);
  EXPECT_EQ(player->Balance(), CreditArray({100, 0, 0, 0, 0, 0}));
}

TEST_F(RoundsTest, VoidSkipsWhatWasAlreadyReversed)
{
  const auto player = NewPlayer(*wallet);
  Fund(player->username, 2, 50);
  ScopedLock lock(*player);
  player->Load();
  const auto session = StartRound(player, "s1");
  const long gid = static_cast<long>(session->data.GameroundID());
  const auto bet = wallet
                     ->NanoCreditTransfer(player->username, ENanoTransactionType::Bet, player->username,
                                          wallet->MachineName(), CreditArray({0, 0, 5, 0, 0, 0}), gid, "")
                     .transaction;
  ASSERT_TRUE(bet);
  player->OnTransaction(*bet, "s1", 0);
  const auto rollback = wallet
                          ->ReverseTransfer(player->username, bet->trid, wallet->MachineName(), player->username,
                                            CreditArray({0, 0, 5, 0, 0, 0}), gid)
                          .transaction;
  ASSERT_TRUE(rollback);
  player->OnTransaction(*rollback, "s1", 0);
  EXPECT_EQ(Counter(player->username, 11), 50);
  ScopedLock sessionLock(session->data);
  const auto round = session->data.gameround;
  EXPECT_EQ(wallet->VoidGame(*session).outcome, IWallet::FGameVoided::EOutcome::Voided);
  // Neither the reversed bet nor its reversal is reversed again: the player ends where the
  // round started.
  EXPECT_EQ(Counter(player->username, 11), 50);
  EXPECT_EQ(player->Balance(), CreditArray({0, 0, 50, 0, 0, 0}));
  ScopedLock roundLock(*round);
  EXPECT_EQ(round->transactions.size(), 2u);
  EXPECT_TRUE(round->isVoid);
  EXPECT_NE(round->ended, 0u);
}

TEST_F(RoundsTest, HistoryKeepsTheNewest200)
{
  const auto player = NewPlayer(*wallet);
  ScopedLock lock(*player);
  for (int i = 0; i < 201; ++i) player->AddToHistory(Json::Value(i));
  const auto entries = player->HistoryCopy();
  ASSERT_EQ(entries.size(), 200u);
  EXPECT_EQ(entries.front().asInt(), 1);
  player->SaveHistory();
  player->FlushHistory();
  const Json::Value file = ParseJson(ReadFile(player->Directory() / HistoryFilename));
  ASSERT_EQ(file.size(), 200u);
  EXPECT_EQ(file[0].asInt(), 1);
  EXPECT_EQ(file[199].asInt(), 200);
  EXPECT_EQ(ReadFile(player->Directory() / HistoryFilename).substr(0, 4), "[1\n,");
}

// Rounds that end while the history writer is busy or waiting out its interval are written
// by it, and a join writes what is left at once.
TEST_F(RoundsTest, HistoryEntriesOfRoundsEndingInAQuickRowAreAllWritten)
{
  const auto player = NewPlayer(*wallet);
  ScopedLock lock(*player);
  for (int i = 0; i < 10; ++i) {
    player->AddToHistory(Json::Value(i));
    player->SaveHistory();
  }
  player->FlushHistory();
  const Json::Value file = ParseJson(ReadFile(player->Directory() / HistoryFilename));
  ASSERT_EQ(file.size(), 10u);
  EXPECT_EQ(file[9].asInt(), 9);
  // A writer started after a join.
  player->AddToHistory(Json::Value(10));
  player->SaveHistory();
  player->FlushHistory();
  EXPECT_EQ(ParseJson(ReadFile(player->Directory() / HistoryFilename)).size(), 11u);
}

TEST_F(RoundsTest, HistoryFileLoadCases)
{
  const auto player = NewPlayer(*wallet);
  const auto file = player->Directory() / HistoryFilename;
  EXPECT_EQ(ReadFile(file), "[]");
  ScopedLock lock(*player);
  {
    std::ofstream out(file);
    out << "[";
    for (int i = 0; i < 250; ++i) out << (i ? "," : "") << "{\"n\":" << i << "}\n";
    out << "]";
  }
  player->ClearCachedData();
  player->LoadHistory();
  const auto entries = player->HistoryCopy();
  ASSERT_EQ(entries.size(), 200u);
  EXPECT_EQ(entries.front()["n"].asInt(), 50);
  player->SaveHistory();
  player->FlushHistory();
  EXPECT_EQ(ParseJson(ReadFile(file)).size(), 200u);
}

// A history file that cannot be read never stops a load: it is kept aside whole, and the
// player starts an empty history. An entry as deep as a request body may be is read.
TEST_F(RoundsTest, AnUnreadableHistoryFileIsKeptAside)
{
  const auto player = NewPlayer(*wallet);
  const auto file = player->Directory() / HistoryFilename;
  ScopedLock lock(*player);
  const std::size_t fileBytesMax = FPlayerHistory::FileBytesFor(wallet->Settings().historyEntryBytesMax);
  const std::string deepEntry = std::string(1000, '[') + std::string(1000, ']');
  struct FCase
  {
    const char* name;
    std::string text;
    bool keptAside;
  };
  const FCase cases[] = {
    {"not an array", "{}", true},
    {"not JSON", "not json", true},
    {"nested past the reader's limit", "[" + std::string(2000, '[') + std::string(2000, ']') + "]", true},
    {"larger than a history may be", "[\"" + std::string(fileBytesMax, 'x') + "\"\n]", true},
    {"an entry nested as deep as a body may be", "[" + deepEntry + "\n]", false},
  };
  for (const FCase& test : cases) {
    for (const auto& entry : std::filesystem::directory_iterator(player->Directory()))
      if (entry.path().filename() != HistoryFilename) std::filesystem::remove(entry.path());
    WriteText(file, test.text);
    fwtest::LogRecorder log(LogNano);
    player->AddToHistory(Json::Value("unwritten"));
    ASSERT_NO_THROW(player->LoadHistory()) << test.name;
    std::vector<std::filesystem::path> aside;
    for (const auto& entry : std::filesystem::directory_iterator(player->Directory()))
      if (entry.path().filename() != HistoryFilename) aside.push_back(entry.path());
    const auto critical = log.Messages(logs::EVerbosity::Critical);
    if (!test.keptAside) {
      EXPECT_TRUE(aside.empty()) << test.name;
      EXPECT_TRUE(critical.empty()) << test.name;
      ASSERT_EQ(player->HistoryCopy().size(), 1u) << test.name;
      player->AddToHistory(Json::Value(1));
      player->FlushHistory();
      EXPECT_TRUE(ReadFile(file) == "[" + deepEntry + "\n,1\n]") << test.name;
      continue;
    }
    EXPECT_TRUE(player->HistoryCopy().empty()) << test.name;
    EXPECT_EQ(ReadFile(file), "[]") << test.name;
    ASSERT_EQ(aside.size(), 1u) << test.name;
    EXPECT_EQ(aside[0].filename().string().rfind("gamerounds.hist.unreadable-", 0), 0u) << aside[0];
    EXPECT_TRUE(ReadFile(aside[0]) == test.text) << test.name;
    ASSERT_EQ(critical.size(), 1u) << test.name;
    EXPECT_NE(critical[0].find("Player " + player->username + " history file could not be read"), std::string::npos)
      << critical[0];
    // The history goes on from empty.
    player->AddToHistory(Json::Value(1));
    player->FlushHistory();
    EXPECT_EQ(ReadFile(file), "[1\n]") << test.name;
  }
}

// Memory holds a player's history entries only until they are written: its file holds them.
TEST_F(RoundsTest, HistoryEntriesLeaveMemoryOnceWritten)
{
  const auto player = NewPlayer(*wallet);
  ScopedLock lock(*player);
  for (int i = 0; i < 5; ++i) player->AddToHistory(Json::Value(i));
  player->FlushHistory();
  for (int i = 5; i < 300; ++i) player->AddToHistory(Json::Value(i));
  // Beyond a whole history the oldest unwritten ones go already: the file's are older still.
  EXPECT_EQ(player->HistoryCopy().size(), 200u);
  player->FlushHistory();
  EXPECT_EQ(player->HistoryCopy().front().asInt(), 100);
  EXPECT_EQ(player->HistoryCopy().back().asInt(), 299);
  // A write that fails keeps what it took, and the next one writes it.
  std::filesystem::remove_all(player->Directory());
  std::ofstream(player->Directory()) << "a file where the folder was";
  player->AddToHistory(Json::Value(300));
  player->FlushHistory();
  EXPECT_EQ(player->HistoryCopy().back().asInt(), 300);
  std::filesystem::remove(player->Directory());
  player->FlushHistory();
  const Json::Value file = ParseJson(ReadFile(player->Directory() / HistoryFilename));
  ASSERT_EQ(file.size(), 1u);
  EXPECT_EQ(file[0].asInt(), 300);
}

// Every player's history is written by one thread, whatever the number of players playing.
TEST_F(RoundsTest, OneThreadWritesEveryPlayersHistory)
{
  constexpr int Players = 40;
  std::vector<std::shared_ptr<NanoPlayer>> players;
  for (int i = 0; i < Players; ++i) players.push_back(NewPlayer(*wallet));
  const auto historyThreads = [] {
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
      if (ReadFile(task.path() / "comm") == "history\n") ++count;
    return count;
  };
  int most = 0;
  for (int round = 0; round < 3; ++round)
    for (const auto& player : players) {
      ScopedLock lock(*player);
      player->AddToHistory(Json::Value(round));
      player->SaveHistory();
      most = std::max(most, historyThreads());
    }
  EXPECT_LE(most, 1);
  EXPECT_TRUE(fwtest::Eventually([&] {
    for (const auto& player : players)
      if (ReadFile(player->Directory() / HistoryFilename) != "[0\n,1\n,2\n]") return false;
    return true;
  }));
  EXPECT_EQ(wallet->QueuedHistoryWrites(), 0u);
}

TEST_F(RoundsTest, TokensAndDeletion)
{
  const auto owner = NewPlayer(*wallet);
  const auto holder = NewPlayer(*wallet);
  Fund(holder->username, 0, 30);
  ASSERT_EQ(wallet->Check().IncCounter(holder->username, 107, 40), 0);
  wallet->Check().session.commit();
  {
    ScopedLock lock(*owner);
    const auto token = owner->CreateTransferToken();
    ASSERT_TRUE(token);
    EXPECT_GE(token->token, 1u);
    EXPECT_LE(token->token, TransferToken::IdMax);
    EXPECT_EQ(token->owner, owner->username);
    EXPECT_EQ(owner->RedeemTransferToken(token->token), token);
    EXPECT_EQ(owner->tokens.size(), 1u);
    EXPECT_FALSE(owner->RedeemTransferToken(token->token + 1));
    auto duplicate = std::make_shared<TransferToken>(*token);
    duplicate->player = "other";
    owner->LoadTransferToken(duplicate);
    EXPECT_EQ(owner->tokens.at(token->token), token);
    owner->ClearTransferToken(token->token);
    EXPECT_TRUE(owner->tokens.empty());
  }
  // Deleting the holder carries every counter, the balance included, to the dead players.
  ScopedLock lock(*holder);
  const auto session = holder->NewSession("hs", false);
  ASSERT_TRUE(wallet->CreateSession(*holder, session));
  const auto folder = holder->Directory();
  holder->DeletePlayer(true);
  EXPECT_TRUE(holder->sessions.empty());
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_EQ(wallet->BroadcastEvents("removed"), (std::vector<std::string>{holder->username}));
  wallet->DrainJobs();
  EXPECT_EQ(Counter(DEAD_PLAYER_CLIENT_IP, 12), 30);
  EXPECT_EQ(Counter(DEAD_PLAYER_CLIENT_IP, 107), 40);
  EXPECT_EQ(Counter(holder->username, 12), 0);
  TGameDBSrv::Instance row;
  EXPECT_NE(wallet->Check().GetInstance(holder->username, holder->Instance().macAddress, row), 0);
}

TEST_F(RoundsTest, ANewPlayerGivenADeletedPlayersNumberInheritsNoTokenAndNoRound)
{
  const auto earlier = NewPlayer(*wallet, ENanoPlayerType::Persistent);
  const auto holder = NewPlayer(*wallet, ENanoPlayerType::Persistent);
  const std::string name = earlier->username;
  // A round in progress, a token it made, and a token another player made for it.
  const auto session = StartRound(earlier, "old-session");
  const uint64_t gid = session->data.GameroundID();
  std::shared_ptr<TransferToken> made;
  std::shared_ptr<TransferToken> held;
  {
    ScopedLock lock(*earlier);
    made = earlier->CreateTransferToken();
    made->player = holder->username;
  }
  {
    ScopedLock lock(*holder);
    held = holder->CreateTransferToken();
    held->player = name;
  }
  for (const auto& token : {made, held}) {
    ASSERT_TRUE(token_files::Save(wallet->StorageDir(), *token));
    wallet->roundStore.PutToken(token);
  }
  {
    ScopedLock lock(*earlier);
    ASSERT_TRUE(earlier->DeletePlayer(/*removeFromDatabase=*/true));
  }
  wallet->playerRegistry.Erase(name);
  wallet->DrainJobs();

  const auto next = NewPlayer(*wallet, ENanoPlayerType::Persistent);
  ASSERT_EQ(next->username, name);
  EXPECT_TRUE(wallet->roundStore.Tokens().empty());
  EXPECT_FALSE(std::filesystem::exists(wallet->TokenFilePath(made->token)));
  EXPECT_FALSE(std::filesystem::exists(wallet->TokenFilePath(held->token)));
  {
    ScopedLock lock(*holder);
    EXPECT_TRUE(holder->tokens.empty());
  }
  EXPECT_EQ(wallet->roundStore.ActiveRounds().count(gid), 0u);
  EXPECT_EQ(wallet->roundStore.ArchivedRounds().count(gid), 1u);
  EXPECT_FALSE(std::filesystem::exists(SessionFile(gid)));

  // Nor does a start give it any of them.
  wallet->RestoreOpenSessions();
  wallet->LoadTokenFiles();
  ScopedLock lock(*next);
  EXPECT_TRUE(next->sessions.empty());
  EXPECT_TRUE(next->tokens.empty());
}

TEST_F(RoundsTest, DeleteWithoutDatabaseKeepsRows)
{
  const auto player = NewPlayer(*wallet);
  Fund(player->username, 0, 30);
  ScopedLock lock(*player);
  player->DeletePlayer(false);
  wallet->DrainJobs();
  EXPECT_EQ(Counter(player->username, 12), 30);
  EXPECT_EQ(Counter(DEAD_PLAYER_CLIENT_IP, 12), 0);
}

TEST_F(RoundsTest, RestoreSessionsAndArchive)
{
  const auto player = NewPlayer(*wallet);
  const auto bet = FundedBet(player, 40);
  ASSERT_TRUE(bet);
  const auto rounds = wallet->GameroundsDir();
  const std::string trid = std::to_string(bet->trid);
  WriteText(rounds / "40.ground",
            R"({"session":"aaaabbbbccccddddeeeeffff","timeout":false,"gameround":{"gid":40,"player":")" +
              player->username + R"(","session":"aaaabbbbccccddddeeeeffff","started":5,"transactions":[)" + trid +
              "]}}\n");
  WriteText(rounds / "41.ground", R"({"session":"s41","gameround":{"gid":41,"player":"PLAYER_99"}})");
  WriteText(rounds / "42.ground", R"({"session":"s42","gameround":null})");
  WriteText(rounds / "43.ground", "not json");
  WriteText(rounds / "44.ground", R"({"session":5})");
  WriteText(rounds / "notes.txt", "x");
  WriteText(rounds / "4a.ground", "{}");
  WriteText(rounds / "Archive" / "7.ground", R"({"gid":7,"player":"P","ended":9})");
  WriteText(rounds / "Archive" / "8.ground", R"({"gid":8,"player":"P"})");
  WriteText(rounds / "Archive" / "9.ground", R"({"gid":"nine","player":"P"})");
  WriteText(rounds / "Archive" / "10.ground", R"({"gid":10,"player":""})");
  std::filesystem::last_write_time(rounds / "Archive" / "8.ground",
                                   std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 32));

  wallet->RestoreGamerounds(30);
  wallet->FlushFiles("s41");
  wallet->FlushFiles("s42");

  const auto sessions = wallet->roundStore.Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  const auto restored = sessions.at("aaaabbbbccccddddeeeeffff").lock();
  ASSERT_TRUE(restored);
  EXPECT_FALSE(restored->timeout);
  EXPECT_EQ(restored->player.lock(), player);
  EXPECT_EQ(player->sessions.count(restored->id), 1u);
  const auto active = wallet->roundStore.ActiveRounds();
  ASSERT_EQ(active.count(40), 1u);
  EXPECT_EQ(active.at(40)->transactions.at(bet->trid), bet);
  EXPECT_TRUE(player->IsInGame());
  EXPECT_GE(wallet->gameroundIds.Next(), 41u);
  // The round of a missing player went to the archive; the session without round stays.
  EXPECT_FALSE(std::filesystem::exists(rounds / "41.ground"));
  EXPECT_TRUE(std::filesystem::exists(rounds / "Archive" / "41.ground"));
  EXPECT_TRUE(std::filesystem::exists(rounds / "42.ground"));

  const auto archived = wallet->roundStore.ArchivedRounds();
  EXPECT_EQ(archived.count(7), 1u);
  EXPECT_EQ(archived.count(8), 0u);
  EXPECT_FALSE(std::filesystem::exists(rounds / "Archive" / "8.ground"));  // too old
  EXPECT_FALSE(std::filesystem::exists(rounds / "Archive" / "9.ground"));  // unreadable, deleted
  EXPECT_EQ(archived.count(10), 0u);
}

TEST_F(RoundsTest, TokenFilesReadBackToTheirOwners)
{
  const auto owner = NewPlayer(*wallet);
  std::shared_ptr<TransferToken> token;
  {
    ScopedLock lock(*owner);
    token = owner->CreateTransferToken();
    ASSERT_TRUE(token);
    token->player = owner->username;
    token->session = "sess";
  }
  ASSERT_TRUE(token_files::Save(wallet->StorageDir(), *token));
  const std::string text = ReadFile(wallet->TokenFilePath(token->token));
  EXPECT_GT(std::count(text.begin(), text.end(), '\n'), 1);  // the styled form
  // Its owner is gone but the player holding the credits is not: the file stays.
  TransferToken orphan{77, "PLAYER_404", owner->username, "x"};
  ASSERT_TRUE(token_files::Save(wallet->StorageDir(), orphan));
  std::ofstream(wallet->StorageDir() / "Tokens" / "bad.token") << "{";

  {
    ScopedLock lock(*owner);
    owner->tokens.clear();
  }
  wallet->LoadTokenFiles();
  {
    ScopedLock lock(*owner);
    ASSERT_EQ(owner->tokens.count(token->token), 1u);
    EXPECT_EQ(owner->tokens.at(token->token)->session, "sess");
  }
  const auto map = wallet->roundStore.Tokens();
  EXPECT_EQ(map.size(), 1u);
  EXPECT_TRUE(map.at(token->token).lock());
  EXPECT_TRUE(std::filesystem::exists(wallet->TokenFilePath(77)));
  token_files::Remove(wallet->StorageDir(), token->token);
  EXPECT_FALSE(std::filesystem::exists(wallet->TokenFilePath(token->token)));
}

// Start-up keeps the highest-numbered archived rounds in memory; the others are read from
// their files when asked for and are the same rounds, their reversed transactions included.
TEST_F(RoundsTest, ArchivedRoundsBeyondTheWindowAreReadFromTheirFiles)
{
  const auto player = NewPlayer(*wallet);
  const auto bet = FundedBet(player, 60);
  ASSERT_TRUE(bet);
  const auto reversal = wallet
                          ->ReverseTransfer(player->username, bet->trid, wallet->MachineName(), player->username,
                                            CreditArray({5, 0, 0, 0, 0, 0}), 60)
                          .transaction;
  ASSERT_TRUE(reversal);
  const std::string listed = std::to_string(bet->trid) + "," + std::to_string(reversal->trid);
  WriteText(ArchiveFile(60), R"({"gid":60,"player":")" + player->username +
                               R"(","session":"s","started":5,"ended":9,"transactions":[)" + listed + "]}");
  WriteText(ArchiveFile(61), R"({"gid":61,"player":"P","ended":9})");
  WriteText(ArchiveFile(62), R"({"gid":62,"player":"P","ended":9})");
  WriteText(ArchiveFile(63), R"({"gid":63,"player":""})");
  wallet->ForgetTransactions();
  wallet->settings.archivedGameroundsInMemoryMax = 2;
  wallet->RestoreGamerounds(30);

  const auto archived = wallet->roundStore.ArchivedRounds();
  EXPECT_EQ(archived.size(), 2u);
  EXPECT_EQ(archived.count(62), 1u);
  EXPECT_EQ(archived.count(61), 1u);
  const auto old = wallet->FindGameround(60);
  ASSERT_TRUE(old);
  EXPECT_EQ(old->ToJSON()["ended"].asUInt64(), 9u);
  EXPECT_EQ(old->ToJSON()["transactions"].size(), 2u);
  EXPECT_EQ(old->ToJSON()["total-change"], ParseJson("[0, 0, 0, 0, 0, 0]"));
  {
    ScopedLock lock(*old);
    ASSERT_EQ(old->transactions.count(bet->trid), 1u);
    EXPECT_TRUE(old->transactions.at(bet->trid)->rolledBack.getCopy());
  }
  EXPECT_FALSE(wallet->FindGameround(63));  // no player: not an archived round
  EXPECT_FALSE(wallet->FindGameround(64));
  EXPECT_TRUE(wallet->FindTransaction(bet->trid)->rolledBack.getCopy());
  EXPECT_GE(wallet->gameroundIds.Next(), 64u);
}

// ---- Round IDs reserved ahead ---------------------------------------------------------------

namespace
{
constexpr auto IdWaitDeadline = std::chrono::seconds(120);

// The players' DB thread held by a job until released, so that a job queued behind it waits.
class FPlayersModuleHeld
{
 public:
  explicit FPlayersModuleHeld(TestWallet& wallet)
  {
    auto holding = std::make_shared<std::promise<void>>();
    std::future<void> held = holding->get_future();
    auto reported = std::make_shared<std::atomic<bool>>(false);
    std::shared_future<void> until = released.get_future().share();
    wallet.RunDBJobAsync(EWalletDB::Players, [holding, reported, until](TGameDBSrv&, soci::session&) {
      if (!reported->exchange(true)) holding->set_value();
      until.wait();
    });
    EXPECT_EQ(held.wait_for(IdWaitDeadline), std::future_status::ready);
  }
  ~FPlayersModuleHeld() { Release(); }
  void Release()
  {
    if (!done) released.set_value();
    done = true;
  }

 private:
  std::promise<void> released;
  bool done = false;
};

long StoredGameroundId(TestWallet& wallet)
{
  wallet.Check().session.commit();
  return wallet.Check()._GetParamForIP(wallet.MachineName(), "GAMEROUND_ID", 11).AsInteger(0);
}

// Takes `count` IDs on a thread of its own while the players' module is held; empty when they
// were not all handed out within the deadline (a take waited for the database, which is then
// let go so that the take ends).
std::vector<uint64_t> TakeIdsWithoutWaiting(TestWallet& wallet, uint64_t count, FPlayersModuleHeld& held)
{
  auto taking = std::async(std::launch::async, [&wallet, count] {
    std::vector<uint64_t> ids;
    for (uint64_t i = 0; i < count; ++i) ids.push_back(wallet.gameroundIds.Take());
    return ids;
  });
  if (taking.wait_for(IdWaitDeadline) != std::future_status::ready) {
    ADD_FAILURE() << "a round ID waited for the database";
    held.Release();
    taking.wait();
    return {};
  }
  return taking.get();
}
}  // namespace

TEST_F(RoundsTest, TheNextBlockOfRoundIdsIsStoredWhileTheBlockLasts)
{
  constexpr uint64_t Block = TGameroundIds::Block;
  wallet->gameroundIds.SetStored(1);
  // The first ID of a start waits for its block.
  ASSERT_EQ(wallet->gameroundIds.Take(), 1u);
  EXPECT_EQ(StoredGameroundId(*wallet), static_cast<long>(1 + Block));
  std::vector<uint64_t> ids{1};
  {
    FPlayersModuleHeld held(*wallet);
    // The rest of the block comes while the database is busy: the refill, queued once fewer
    // than half were left, waits behind the held job.
    const std::vector<uint64_t> rest = TakeIdsWithoutWaiting(*wallet, Block - 1, held);
    ASSERT_EQ(rest.size(), Block - 1);
    ids.insert(ids.end(), rest.begin(), rest.end());
    EXPECT_EQ(StoredGameroundId(*wallet), static_cast<long>(1 + Block));
  }
  // Once the database is free, the next block is stored without a take asking for it...
  const auto until = std::chrono::steady_clock::now() + IdWaitDeadline;
  while (StoredGameroundId(*wallet) != static_cast<long>(1 + 2 * Block) && std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
  ASSERT_EQ(StoredGameroundId(*wallet), static_cast<long>(1 + 2 * Block));
  {
    // ...so the first ID past the block does not wait for the database either.
    FPlayersModuleHeld held(*wallet);
    const std::vector<uint64_t> next = TakeIdsWithoutWaiting(*wallet, 1, held);
    ASSERT_EQ(next.size(), 1u);
    ids.push_back(next.front());
  }
  for (uint64_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], i + 1);

  // After the stop no refill runs: a take past the block stores its block itself.
  wallet->StopPlayerWrites();
  wallet->gameroundIds.RaiseNext(2 * Block);
  EXPECT_EQ(wallet->gameroundIds.Take(), 1 + 2 * Block);
  EXPECT_EQ(StoredGameroundId(*wallet), static_cast<long>(1 + 3 * Block));
}

TEST_F(RoundsTest, AReservationStoredAgainWhileARefillIsInFlightCoversTheRefilledBlock)
{
  constexpr uint64_t Block = TGameroundIds::Block;
  wallet->gameroundIds.SetStored(1);
  ASSERT_EQ(wallet->gameroundIds.Take(), 1u);
  FPlayersModuleHeld held(*wallet);
  // Starts the refill to 1 + 2 * Block, which waits behind the held job.
  ASSERT_EQ(TakeIdsWithoutWaiting(*wallet, Block - TGameroundIds::RefillAt, held).size(),
            Block - TGameroundIds::RefillAt);
  // A RAM clear deletes the parameters and stores the reservation again (on the transfers'
  // module): it must not take back what the refill may commit after it.
  ASSERT_TRUE(wallet->RunDBJobSync(
    EWalletDB::Transfers,
    [this](TGameDBSrv& db, soci::session& sql) {
      sql << "DELETE FROM CONFIGURATION WHERE ATTR_NAME='GAMEROUND_ID'";
      wallet->gameroundIds.StoreReservation(db, wallet->MachineName());
    },
    /*readOnly=*/false));
  EXPECT_EQ(StoredGameroundId(*wallet), static_cast<long>(1 + 2 * Block));
  held.Release();
  wallet->DrainJobs();
  wallet->StopPlayerWrites();
  EXPECT_EQ(StoredGameroundId(*wallet), static_cast<long>(1 + 2 * Block));
}
