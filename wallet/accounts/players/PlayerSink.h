#pragma once

// What a player hands to the wallet: its stream events (IStreamSink), its database jobs
// (always on the players' module), the writes that no request waits for (PlayerWrites.h),
// its history file writes (PlayerHistory.h) and the end of its sessions. The wallet
// implements it and gives it to each player it makes; the player holds it for its whole life.
//
// Threads: called with the player's lock held; an implementation takes no player's lock and
// waits only for database work that locks no player.

#include "wallet/accounts/base/StreamSink.h"
#include "wallet/accounts/base/WalletJobs.h"
#include "wallet/accounts/doubt/CommitsInDoubt.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>

class FPlayerHistory;

// The wallet's settings that a player reads.
struct FPlayerSettings
{
  std::string jurisdiction;          // a new player's jurisdiction
  std::size_t historyEntryBytesMax;  // the longest game-end context the histories keep
  bool manageKioskPassword;          // an emptied kiosk player that is paid in must log in again
};

class IPlayerSink : public IStreamSink
{
 public:
  // Runs the job on the players' module after the player writes waiting when called, and
  // waits for it: true only when a run returned and its commit succeeded.
  virtual bool RunPlayerJobSync(const WalletDBJob& job, bool readOnly) = 0;
  // Waits, within the wallet's bound, until the player writes that waited when called are
  // committed, a pass of them in doubt settled first: false when they are not. Work they
  // must not overtake (a deletion: a later pass would write its meters again) is not run then.
  virtual bool PlayerWritesWritten() = 0;
  // The same in a transaction that reads what is committed and fails a statement at once (as a
  // conflict, which the job may catch) when it meets a row that a transaction still open
  // holds: an open transaction of a lost connection may still commit.
  virtual bool RunPlayerFencedJobSync(const WalletDBJob& job) = 0;
  // Can what a lost connection of the players' module sent (a deletion whose commit was not
  // answered) still commit? Its attachments are ended as it is asked: false once none may
  // still be listed, true while one may, nullopt when the database could not be asked. A
  // deletion is not done only when a read after a false still finds its player.
  virtual std::optional<bool> LostPlayerCommitsMayLand() = 0;
  // Runs the job as RunPlayerJobSync runs it. When its commit's answer was lost, the work (its
  // parts; the wallet fills in the module) is settled by the rule of work in doubt, waited for
  // within the wallet's bound: Committed or NeverCommitted once decided (the caller follows the
  // verdict), InDoubt while its commit may still land: the owner of work in doubt keeps it,
  // holds what its parts name, and has their `follow` follow the verdict later. Empty when it
  // was not run: the player writes before it were not written within the bound (see
  // PlayerWritesWritten).
  virtual std::optional<EVerdict> RunPlayerJobSettled(const WalletDBJob& job, FWorkInDoubt::FParts parts) = 0;
  // Queues the job on the players' module and returns (waits only while the queue is full).
  virtual void RunPlayerJobAsync(const WalletDBJob& job) = 0;
  // Adds the change to the player's database counters of the set, soon.
  virtual void QueueCounterChanges(const std::string& username, const std::set<int>& ids, long delta) = 0;
  // The player's last activity (now) reaches its registry row within a second; with
  // writeNow, at the next pass.
  virtual void NoteActivity(const std::string& username, const std::string& macAddress, bool writeNow) = 0;
  virtual void WriteActivityNow(const std::string& username) = 0;
  // Has the player's history file written by the one history writer.
  virtual void QueueHistoryWrite(const std::shared_ptr<FPlayerHistory>& history) = 0;
  // The session ended: the wallet no longer finds it by its id.
  virtual void ForgetSession(const std::string& sessionId) = 0;
  // As the application set them; read when used, not kept.
  virtual FPlayerSettings PlayerSettings() const = 0;
};
