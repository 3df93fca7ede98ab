#include "wallet/accounts/players/NanoPlayer.h"

#include "framework/tests/TempDir.h"
#include "ground/tests/TestSupport.h"
#include "wallet/accounts/players/tests/RecordingPlayerSink.h"
#include "wallet/records/WalletConstants.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

using players_testing::RecordingPlayerSink;

namespace
{
class NanoPlayerTest : public ::testing::Test
{
 protected:
  std::shared_ptr<NanoPlayer> Player(const std::string& name, const std::vector<std::string>& features = {},
                                     const std::string& nickname = "")
  {
    TGameDBSrv::Instance record;
    record.id = name;
    record.type = "PLAYER";
    record.physicalIp = nickname;
    record.supportedFeatures = features;
    return std::make_shared<NanoPlayer>(sink, record, dir.Path() / name);
  }

  fwtest::TempDir dir;
  RecordingPlayerSink sink;
};
}  // namespace

// A player's type is read from its registry record; its jurisdiction is the wallet's.
TEST_F(NanoPlayerTest, TheTypeComesFromTheRecordAndTheJurisdictionFromTheWallet)
{
  sink.settings.jurisdiction = "MD";
  const struct
  {
    const char* name;
    std::vector<std::string> features;
    const char* nickname;
    ENanoPlayerType::_enumerated type;
  } cases[] = {
    {"PLAYER_1", {}, "", ENanoPlayerType::Temp},
    {"PLAYER_2", {}, "Nick", ENanoPlayerType::Persistent},
    {"kiosk1", {"KIOSK"}, "Nick", ENanoPlayerType::Kiosk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto player = Player(c.name, c.features, c.nickname);
    EXPECT_EQ(player->Type(), +c.type);
    EXPECT_EQ(player->nickname, c.nickname);
    EXPECT_EQ(player->jurisdiction, "MD");
  }
}

// A load whose job failed takes nothing from the database (no balance, no counters); a load
// of rows read splits the balance counters off into the balance, and a negative balance,
// which no debit makes, is reported.
TEST_F(NanoPlayerTest, ALoadTakesItsBalanceFromTheRowsReadAndNothingWhenTheyWereNot)
{
  const auto player = Player("PLAYER_1");
  ScopedLock lock(*player);
  EXPECT_FALSE(player->Load());
  EXPECT_EQ(sink.jobsFailed, 1);
  EXPECT_TRUE(player->Balance().IsZero());
  EXPECT_TRUE(player->AllCounters().empty());
  EXPECT_TRUE(std::filesystem::exists(player->Directory() / HistoryFilename));

  NanoPlayer::FStoredRows rows;
  rows.settings = {{"theme", "dark"}};
  rows.locale = "ro_ro";
  rows.counters = {{12, {9007199254740993ll, 1}}, {11, {-3, 1}}, {107, {40, 1}}};
  rows.lastReset = 77;
  fwtest::LogRecorder log(LogNano);
  EXPECT_TRUE(player->Load(&rows));
  EXPECT_EQ(player->Balance(), credit::CreditArray({9007199254740993l, 0, -3, 0, 0, 0}));
  EXPECT_EQ(player->AllCounters().size(), 1u) << "balance counters are the balance, not counters";
  EXPECT_EQ(player->GetCounterCache(107).value, 40);
  EXPECT_EQ(player->GetConfig("theme", ""), "dark");
  EXPECT_EQ(player->locale, "ro_ro");
  EXPECT_EQ(player->lastReset, 77);
  EXPECT_EQ(log.Count(logs::EVerbosity::Critical, "Player PLAYER_1 has a negative balance of credit type 2 (-3)!"), 1u);
}

// A reset whose job did not commit changes nothing: the cache keeps its values, and no event
// says otherwise.
TEST_F(NanoPlayerTest, AResetWhoseJobFailedChangesNothing)
{
  const auto player = Player("PLAYER_1");
  auto [stream, handle] = sink.OpenStream();
  ScopedLock lock(*player);
  sink.FollowPlayer(player, handle);
  player->IncrementCounters({107}, 40, 0, "PLAYER_1", "");
  ASSERT_EQ(sink.counterChanges.size(), 1u);
  EXPECT_EQ(sink.counterChanges[0].username, "PLAYER_1");
  EXPECT_EQ(sink.counterChanges[0].delta, 40);
  EXPECT_EQ(sink.counterChanges[0].ids.count(107), 1u);

  for (const long value : {0l, 5l}) {
    SCOPED_TRACE(value);
    EXPECT_EQ(player->ResetCounters({107}, value, 0, "att", "", /*resetTimeMs=*/std::nullopt).outcome,
              NanoPlayer::FCounterReset::EOutcome::NotReset);
    EXPECT_EQ(player->GetCounterCache(107).value, 40);
  }
  EXPECT_EQ(sink.jobsFailed, 2);
  EXPECT_EQ(stream->EventNames(), (std::vector<std::string>{"counter-change"}));
}

// A deletion whose database job failed leaves the player whole; once its rows are gone (or
// when it has none to remove) it tells the streams, ends its sessions and removes its folder.
TEST_F(NanoPlayerTest, ADeletionEndsThePlayerOnlyOnceItsRowsAreGone)
{
  const auto player = Player("PLAYER_1");
  auto [playerStream, playerHandle] = sink.OpenStream();
  auto [sessionStream, sessionHandle] = sink.OpenStream();
  ScopedLock lock(*player);
  player->Load();
  ASSERT_TRUE(std::filesystem::exists(player->Directory()));
  sink.FollowPlayer(player, playerHandle);
  const auto session = player->NewSession("s1", true);
  session->BindStream(sessionHandle, 0);
  player->sessions.emplace(session->id, session);

  EXPECT_FALSE(player->DeletePlayer(/*removeFromDatabase=*/true));
  EXPECT_FALSE(player->Deleted());
  EXPECT_TRUE(std::filesystem::exists(player->Directory()));
  EXPECT_EQ(player->sessions.size(), 1u);
  EXPECT_TRUE(playerStream->frames.empty());
  EXPECT_TRUE(sessionStream->open);
  EXPECT_TRUE(sink.Broadcasts("removed").empty());
  EXPECT_TRUE(sink.forgottenSessions.empty());

  EXPECT_TRUE(player->DeletePlayer(/*removeFromDatabase=*/false));
  EXPECT_TRUE(player->Deleted());
  EXPECT_FALSE(std::filesystem::exists(player->Directory()));
  EXPECT_TRUE(player->sessions.empty());
  EXPECT_EQ(playerStream->EventNames(), (std::vector<std::string>{"removed", "session-end"}));
  EXPECT_EQ(sessionStream->EventNames(), (std::vector<std::string>{"removed", "session-end"}));
  EXPECT_FALSE(sessionStream->open);
  EXPECT_EQ(sessionStream->closeCode, 1000);
  EXPECT_EQ(sessionStream->closeReason, "Session ended.");
  EXPECT_EQ(sink.Broadcasts("removed"), (std::vector<std::string>{"PLAYER_1"}));
  EXPECT_EQ(sink.forgottenSessions, (std::vector<std::string>{"s1"}));
  EXPECT_EQ(sink.activityWrittenNow, (std::vector<std::string>{"PLAYER_1"}));
}

// A listing never waits for the player: it shows what its last holder left, and the state of
// a player nobody holds.
TEST_F(NanoPlayerTest, AListingShowsWhatTheLastHolderLeftWithoutWaiting)
{
  const auto player = Player("PLAYER_1");
  const auto listedElsewhere = [&player] {
    return std::async(std::launch::async, [&player] { return player->Listing(/*withCounters=*/true); }).get();
  };
  {
    ScopedLock lock(*player);
    player->SetConfig("theme", "dark");
    player->IncrementCounters({107}, 40, 0, "PLAYER_1", "");
    const Json::Value held = listedElsewhere();
    EXPECT_FALSE(held["config"].isMember("theme"));
    EXPECT_EQ(held["counters"]["bet"].asInt64(), 0);
  }
  const Json::Value left = listedElsewhere();
  EXPECT_EQ(left["config"]["theme"].asString(), "dark");
  EXPECT_EQ(left["counters"]["bet"].asInt64(), 40);
  EXPECT_EQ(left, player->Descriptor(/*withCounters=*/true));
  EXPECT_EQ(sink.jobsDropped, 1) << "the setting's write";
}
