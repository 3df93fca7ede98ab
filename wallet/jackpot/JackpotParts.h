#pragma once

// What the files of the jackpot's work share, inside this library only: a win recorded and a
// contribution kept in the transaction store, the work on the jackpot's queue and the queue's
// lifetime, and the steps on the store and the database that more than one of them takes.

#include "wallet/jackpot/TNanoJackpot.h"

#include "wallet/accounts/ledger/TransactionJournal.h"
#include "wallet/records/CreditJson.h"

#include <json/value.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class IJackpotWallet;
namespace soci
{
class session;
}

// A win as the store records it until it is paid (key "jackpot-win:" and the win's phase).
struct TNanoJackpot::FWinRecord
{
  std::string level;
  uint32_t levelId = 0;
  std::string player;
  uint64_t gid = 0;
  int64_t cents = 0;
  // The phase row the win wrote in the jackpot database; empty when none was found.
  std::string phase;
  // The row of NANO_JACKPOT_CONTRIBUTIONS that the win's transaction wrote; empty when none.
  std::string contribution;
  // The jackpot database's commit of the win is known to have happened.
  bool committed = false;

  std::string ToText() const
  {
    Json::Value json(Json::objectValue);
    json["level"] = level;
    json["level-id"] = Json::UInt(levelId);
    json["player"] = player;
    json["gid"] = Json::UInt64(gid);
    json["cents"] = Json::Int64(cents);
    json["phase"] = phase;
    if (!contribution.empty()) json["contribution"] = contribution;
    json["committed"] = committed;
    return writeJSON(json);
  }
  static bool FromText(const std::string& text, FWinRecord& record)
  {
    Json::Value json;
    if (!readJSON(text, json) || !json.isObject()) return false;
    try {
      record.level = json["level"].asString();
      record.levelId = json["level-id"].asUInt();
      record.player = json["player"].asString();
      record.gid = json["gid"].asUInt64();
      record.cents = json["cents"].asInt64();
      record.phase = json["phase"].asString();
      record.contribution = json.get("contribution", "").asString();
      record.committed = json["committed"].asBool();
    } catch (const std::exception&) {
      return false;
    }
    return !record.level.empty() && !record.player.empty();
  }
};

// A finished round's contribution as the store keeps it until the jackpot database counted it
// (key "jackpot-contribution:" and the contribution's name).
struct TNanoJackpot::FKeptContribution
{
  std::string id;
  std::string player;
  uint64_t gid = 0;
  int64_t cents = 0;
  // The levels that took it, by name and ID.
  std::vector<std::pair<std::string, uint32_t>> levels;

  std::string ToText() const
  {
    Json::Value json(Json::objectValue);
    json["id"] = id;
    json["player"] = player;
    json["gid"] = Json::UInt64(gid);
    json["cents"] = Json::Int64(cents);
    Json::Value named(Json::arrayValue);
    for (const auto& [name, levelId] : levels) {
      Json::Value level(Json::objectValue);
      level["name"] = name;
      level["id"] = Json::UInt(levelId);
      named.append(level);
    }
    json["levels"] = named;
    return writeJSON(json);
  }
  static bool FromText(const std::string& text, FKeptContribution& record)
  {
    Json::Value json;
    if (!readJSON(text, json) || !json.isObject()) return false;
    try {
      record.id = json["id"].asString();
      record.player = json["player"].asString();
      record.gid = json["gid"].asUInt64();
      record.cents = json["cents"].asInt64();
      record.levels.clear();
      const Json::Value& named = json["levels"];
      if (!named.isArray()) return false;
      for (const Json::Value& level : named) record.levels.emplace_back(level["name"].asString(), level["id"].asUInt());
    } catch (const std::exception&) {
      return false;
    }
    return !record.id.empty() && !record.levels.empty() && record.cents > 0;
  }
};

namespace jackpot_parts
{
using FWinRecord = TNanoJackpot::FWinRecord;

// The rows of works whose records are gone for good.
void DeleteRows(soci::session& sql, const std::vector<std::string>& ids);

// Removes the records of wins whose run never committed, in one write with a sync: the work
// that recorded them runs again under the same name, and a record that outlived that run (a
// stop or a power loss after its commit) would be taken for one of its wins. False when the
// store refused the write.
bool RemoveWinsNeverCommitted(IJackpotWallet& wallet, const std::vector<std::string>& keys);

// Records the wins as committed, each with a sync.
void RecordWinsCommitted(IJackpotWallet& wallet, const std::map<std::string, std::string>& wins);
}  // namespace jackpot_parts

// What runs on the jackpot task queue.
struct TNanoJackpot::FWork
{
  enum class EKind
  {
    Contribution,  // each level: the bet, then the win check
    Check,         // a win check the database asked to repeat
    Payment,       // a won amount whose payment failed before
  };

  EKind kind = EKind::Contribution;
  LevelList levels;  // in ID order; one level for Check and Payment
  std::string username;
  uint64_t gid = 0;
  int64_t betCents = 0;   // Contribution
  uint64_t credits = 0;   // Payment
  unsigned payTries = 0;  // Payment: tries made so far
  std::string levelName;  // Payment: the won level
  uint32_t levelId = 0;
  std::string winKey;       // Payment: the win's record in the store
  unsigned failedRuns = 0;  // database runs that did not commit
  // The account that won, when this run knows it: the player that played the round, held
  // weakly (expired, or deleted: the account is gone). Unset for a win read back from the
  // store: the player of its name is the winner only when the database shows that player's
  // bets in the won round.
  std::optional<std::weak_ptr<PlayerView>> winner;
  // The clear gate's pass from when the work was queued until its run (and, for a work that
  // waits to be settled or to run again, from the run that left it so: HoldClearGate); empty
  // when it was queued while a RAM clear was on its way (it then takes a pass when it pays).
  TClearGate::QueuedPass pass;
  // Payment: it found a RAM clear on its way and waits for it to end.
  bool waitedForClear = false;
  // Payment: it found its player's deletion in doubt and waits for its settling.
  bool waitedForDeletion = false;

  // The work's row of NANO_JACKPOT_CONTRIBUTIONS (Contribution, Check): what "committed" means
  // for it; empty when the jackpot database has no such table.
  std::string id;
  // A contribution kept in the store: its key; empty when it is not kept.
  std::string keptKey;
  // Its commit went unanswered, or it was kept across a stop: it is settled before it may run
  // again.
  bool inDoubt = false;
  // The checks of the run whose commit went unanswered (none for a work kept across a stop),
  // and the wins that run (or one before a stop) recorded, as they read once committed.
  std::vector<FCheckResult> checksInDoubt;
  std::vector<std::pair<std::string, FWinRecord>> winsInDoubt;
  // Payment: its win was recorded before a commit nobody heard answered; paid only once that
  // commit proves done.
  bool winInDoubt = false;
  FWinRecord winRecord;

  // The payment of the win the store records under `key` (its credits not set yet).
  static std::shared_ptr<FWork> PaymentOf(const std::string& key, const FWinRecord& record)
  {
    auto payment = std::make_shared<FWork>();
    payment->kind = EKind::Payment;
    payment->levelName = record.level;
    payment->levelId = record.levelId;
    payment->username = record.player;
    payment->gid = record.gid;
    payment->winKey = key;
    return payment;
  }
  // What the log calls a Contribution's or a Check's work.
  const char* What() const { return kind == EKind::Contribution ? "contribution" : "check"; }
  // A check the database asked to repeat: its end lets the synchronisation run again
  // (CheckRetryEnded).
  bool Retried() const { return kind == EKind::Check; }
};

struct TNanoJackpot::FLifetime
{
  // Guards everything below. Taken alone: never held while waiting for a database job, a
  // player or a task handler.
  std::mutex mutex;
  std::condition_variable idle;
  bool stopping = false;
  // Work items handed to the task queue and not yet ended (run, or dropped unrun by a runner
  // that shut down). Stop waits for them: a queued contribution is still recorded.
  unsigned pending = 0;
  // Retry tasks not yet run, each with the work it queues when it runs (and so with a
  // payment's queued pass, which Stop gives up).
  std::map<std::shared_ptr<duziv_sdl2::TTimedTaskHandler>, std::shared_ptr<FWork>> retries;
  // Checks the database asked to repeat whose retries have not ended yet; while there are
  // any, the periodic synchronisation stays disabled.
  unsigned checksAwaited = 0;
  // Works in doubt not yet settled (TNanoJackpot::WorkInDoubt).
  std::size_t inDoubt = 0;
  // What the owner of work in doubt keeps of the jackpot's (works and wins): it leaves the
  // owner at the stop. Verdicts being followed count among `pending`.
  std::vector<std::shared_ptr<ICommitInDoubt>> kept;
  // The rows of NANO_JACKPOT_CONTRIBUTIONS whose works are done: those whose kept records'
  // deletions the store has not synced yet, and those that may go.
  std::vector<std::string> rowsUnsynced;
  std::vector<std::string> rowsDeletable;
  std::chrono::steady_clock::time_point lastRowSync;
};
