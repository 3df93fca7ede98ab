#pragma once

// Test support: the wallet as a player sees it (IPlayerSink), for the tests of players and of
// the registry that need no database. It records what a player hands it: stream frames and
// closes, broadcasts, counter changes, activity and history writes, ended sessions. It runs
// no database job: a job a caller waits for fails (as when the database is away) and a queued
// one is dropped, and both are counted. What needs the database is tested over Firebird with
// the real wallet (wallet/accounts/tests/).
//
// Threads: for a test that calls the player on its own thread; the records are read after
// the calls returned.

#include "wallet/accounts/base/tests/RecordedStreams.h"
#include "wallet/accounts/players/PlayerSink.h"
#include "wallet/records/WalletConfigSchema.h"

#include <json/value.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace players_testing
{
using wallet_testing::FRecordedStream;

struct FBroadcast
{
  std::string player;
  std::string event;
  Json::Value context;
};

struct FCounterChange
{
  std::string username;
  std::set<int> ids;
  long delta = 0;
};

class RecordingPlayerSink : public IPlayerSink
{
 public:
  // ---- IStreamSink ----------------------------------------------------------------------
  void BroadcastPlayerEvent(const std::string& player, const std::string& event, const Json::Value& context) override
  {
    broadcasts.push_back({player, event, context});
  }
  void SendStreamEvent(const std::string& text, const StreamOwner& player,
                       const std::vector<StreamHandle>& streams) override
  {
    recorded.Send(text, player, streams);
  }
  void QueueStreamClose(const StreamHandle& stream, uint16_t code, const std::string& reason) override
  {
    recorded.Close(stream, code, reason);
  }
  bool IsStreamOpen(const StreamHandle& stream) const override { return recorded.IsOpen(stream); }

  // ---- IPlayerSink ----------------------------------------------------------------------
  bool RunPlayerJobSync(const WalletDBJob&, bool) override
  {
    ++jobsFailed;
    return false;
  }
  bool PlayerWritesWritten() override { return true; }
  bool RunPlayerFencedJobSync(const WalletDBJob&) override
  {
    ++jobsFailed;
    return false;
  }
  std::optional<bool> LostPlayerCommitsMayLand() override { return std::nullopt; }
  std::optional<EVerdict> RunPlayerJobSettled(const WalletDBJob&, FWorkInDoubt::FParts) override
  {
    ++jobsFailed;
    return EVerdict::NeverCommitted;
  }
  void RunPlayerJobAsync(const WalletDBJob&) override { ++jobsDropped; }
  void QueueCounterChanges(const std::string& username, const std::set<int>& ids, long delta) override
  {
    counterChanges.push_back({username, ids, delta});
  }
  void NoteActivity(const std::string& username, const std::string&, bool) override { activity.push_back(username); }
  void WriteActivityNow(const std::string& username) override { activityWrittenNow.push_back(username); }
  void QueueHistoryWrite(const std::shared_ptr<FPlayerHistory>&) override { ++historyWrites; }
  void ForgetSession(const std::string& sessionId) override { forgottenSessions.push_back(sessionId); }
  FPlayerSettings PlayerSettings() const override { return settings; }

  // ---- The test's side --------------------------------------------------------------------
  // A new open stream and its handle.
  std::pair<std::shared_ptr<FRecordedStream>, StreamHandle> OpenStream() { return recorded.Open(); }
  // The stream follows the player, as a "player" stream of it does.
  void FollowPlayer(const std::shared_ptr<const void>& player, const StreamHandle& stream)
  {
    recorded.Follow(StreamOwner(player), stream);
  }
  // The players of the broadcasts of that event.
  std::vector<std::string> Broadcasts(const std::string& event) const
  {
    std::vector<std::string> players;
    for (const FBroadcast& each : broadcasts)
      if (each.event == event) players.push_back(each.player);
    return players;
  }

  // What the players read: the default history bound, kiosk passwords not managed.
  FPlayerSettings settings{"RO", wallet_settings::HistoryEntryBytesDefault, /*manageKioskPassword=*/false};
  wallet_testing::RecordedStreams recorded;
  std::vector<FBroadcast> broadcasts;
  std::vector<FCounterChange> counterChanges;
  std::vector<std::string> activity;
  std::vector<std::string> activityWrittenNow;
  std::vector<std::string> forgottenSessions;
  int jobsFailed = 0;
  int jobsDropped = 0;
  int historyWrites = 0;
};
}  // namespace players_testing
