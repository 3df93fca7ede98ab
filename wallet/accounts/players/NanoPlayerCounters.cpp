/*
 * Keeps a player's counters in step between the cache in memory and the database. An increment
 * changes the cache at once and queues the same change for the database, while a reset writes the
 * database first and touches the cache only after its commit. GetCounters answers from the cache
 * and fetches the ids it lacks in one job. IncrementCounters, ResetCounters and ResetCache take no
 * lock for themselves and count on the player being held around them.
 */
#include "wallet/accounts/players/NanoPlayer.h"

#include "ground/Random.h"
#include "ground/Timing.h"
#include "wallet/records/WalletConstants.h"

#include <limits>

namespace
{
// The player's parameter that names its last counter reset: written by the reset in its own
// transaction, so a reset whose commit's answer was lost is known committed when it holds the
// reset's name.
const char* const CounterResetParameter = "NANO_COUNTER_RESET";

Json::Value CountersObject(const CounterMap& counters)
{
  // Made an object from the start, so that no counters give {} and not null.
  Json::Value object(Json::objectValue);
  for (const auto& [id, info] : counters) object[std::to_string(id)] = info.AsObject();
  return object;
}
}  // namespace

CounterMap NanoPlayer::IncrementCounters(const std::set<int>& ids, long delta, int gameID, const std::string& source,
                                         const std::string& session)
{
  CounterMap result;
  if (delta == 0 || ids.empty()) return result;
  const std::set<int> targets = counter_ids::IncrementTargets(ids, gameID, counter_ids::Calendar::Now());
  const uint64_t now = ytime::GetSystemTimeMsec();
  for (int id : targets) {
    auto entry = counterCache.find(id);
    if (entry == counterCache.end()) entry = counterCache.emplace(id, CounterInfo{0, now}).first;
    // Added as unsigned, where overflow wraps around; an overflowing signed sum would be undefined
    // behaviour. A negative delta works as well: 10 plus -3 ends as 7.
    entry->second.value = long(static_cast<unsigned long>(entry->second.value) + static_cast<unsigned long>(delta));
    // Targets of 0 or below are changed in the cache and queued for the database like the others,
    // but stay out of the returned map and of the event.
    if (id > 0) result[id] = entry->second;
  }
  // Written with the other players' changes of the moment, in one job (see PlayerWrites.h).
  sink.QueueCounterChanges(username, targets, delta);
  Json::Value context(Json::objectValue);
  context["source"] = source;
  context["change"] = Json::Int64(delta);
  context["counters"] = CountersObject(result);
  TriggerEvent(session, "counter-change", context, ExceptSession);
  return result;
}

// Writes the value to the database, waits for the verdict, then brings the cache after it. Reset
// means done or nothing to do, Held that the job was not run, InDoubt that the commit may still
// land; after NeverCommitted the result keeps the outcome it was made with.
NanoPlayer::FCounterReset NanoPlayer::ResetCounters(const std::set<int>& ids, long value, int gameID,
                                                    const std::string& source, const std::string& session,
                                                    std::optional<int64_t> resetTimeMs)
{
  using EOutcome = FCounterReset::EOutcome;
  FCounterReset result;
  const uint64_t now = ytime::GetSystemTimeMsec();
  CounterMap candidates;
  for (int id : counter_ids::ResetTargets(ids, gameID, counter_ids::Calendar::Now())) candidates[id] = {value, now};
  // With a reset time the job runs even without counters, as the time itself has to be stored.
  if (candidates.empty() && !resetTimeMs) {
    result.outcome = EOutcome::Reset;
    return result;
  }

  // The job works on copies; the cache and the reset time change only once the reset is
  // committed, so a failed job leaves memory and database agreeing.
  const std::string name = username;
  const CounterMap cached = counterCache;
  // The values as the reset found them, for the late path: the follow-up subtracts them to learn
  // what was gained while the commit was in doubt.
  std::map<int, long> before;
  for (const auto& [id, info] : cached) before[id] = info.value;
  // Its name: the time and a draw, never given twice.
  const std::string stamp = std::to_string(now) + "-" + crypto::GenRandID(4);
  // Shared by the job, which fills it, and the follow-up, which may run after this call has
  // returned and its locals are gone.
  const auto written = std::make_shared<CounterMap>();
  FWorkInDoubt::FParts work;
  work.name = "Counter reset " + stamp + " of player " + name;
  work.look = [name, stamp](TGameDBSrv&, soci::session& sql) {
    return WorkNameSeen(sql, name, CounterResetParameter, stamp) ? ICommitInDoubt::ESeen::Committed
                                                                 : ICommitInDoubt::ESeen::NotSeen;
  };
  // Holds the player weakly, so work waiting for its verdict does not keep a removed player alive.
  // It locks the player itself, as it runs outside the call that held it.
  work.follow = [self = weak_from_this(), written, value, before, resetTimeMs, source](EVerdict v) {
    const std::shared_ptr<NanoPlayer> player = self.lock();
    if (v != EVerdict::Committed || !player) return true;
    ScopedLock lock(*player);
    if (!player->Deleted()) player->ResetCache(*written, value, before, resetTimeMs, source, "");
    return true;
  };
  work.held = FWorkInDoubt::EHeld::Counters;
  work.heldAccount = name;
  work.heldText = "Counter reset of player " + name + " is being settled";
  const std::optional<EVerdict> end = sink.RunPlayerJobSettled(
    [&, written](TGameDBSrv& db, soci::session&) {
      // The job may be run again, so each run starts from an empty map and leaves only what it
      // wrote itself.
      written->clear();
      for (const auto& [id, info] : candidates) {
        const bool isCached = cached.count(id) != 0;
        if (value == 0 && !isCached) continue;  // nothing to reset
        // One counter that fails ends the run by the throw, so a reset is not committed for only
        // some of its counters.
        if (db.ResetCounter(name, id, value) != 0)
          throw WalletJobRetry("could not reset counter " + std::to_string(id));
        (*written)[id] = info;
      }
      if (resetTimeMs) WriteLastReset(db, name, *resetTimeMs);
      WriteWorkName(db, name, CounterResetParameter, stamp);
    },
    std::move(work));
  if (!end) {
    logs::Logger::Log(LogNano, logs::EVerbosity::Warning,
                      "Counters of player %s not reset: the player writes before the reset are not written yet",
                      username.c_str());
    result.outcome = EOutcome::Held;
    return result;
  }
  switch (*end) {
    case EVerdict::NeverCommitted:
      logs::Logger::Log(LogNano, logs::EVerbosity::Error, "Could not reset counters of player %s!", username.c_str());
      return result;
    // The cache keeps its old values for now; should the later verdict be Committed, the follow-up
    // above applies the reset.
    case EVerdict::InDoubt:
    case EVerdict::LeftForOperator:  // not told (see RunPlayerJobSettled)
      logs::Logger::Log(LogNano, logs::EVerbosity::Critical,
                        "The counter reset of player %s may still land: its counters are held until it is settled",
                        username.c_str());
      result.outcome = EOutcome::InDoubt;
      return result;
    case EVerdict::Committed: break;
  }
  // The player was held all along: nothing gained since.
  ResetCache(*written, value, {}, resetTimeMs, source, session);
  result.outcome = EOutcome::Reset;
  result.written = *written;
  return result;
}

// Brings the cache to a committed reset without losing later increments. Right after the job
// `before` is empty, and a cached counter takes the value as it is. On the late path, a counter
// that was 40 at the reset and is 47 now has gained 7, so a reset to 0 leaves 7 and one to 100
// leaves 107.
void NanoPlayer::ResetCache(const CounterMap& written, long value, const std::map<int, long>& before,
                            std::optional<int64_t> resetTimeMs, const std::string& source, const std::string& session)
{
  if (resetTimeMs) lastReset = *resetTimeMs;
  for (const auto& [id, info] : written) {
    auto entry = counterCache.find(id);
    // Not added here: the next GetCounters reads the reset value from the database.
    if (entry == counterCache.end()) continue;
    const auto was = before.find(id);
    const long gained =
      was == before.end()
        ? 0
        : long(static_cast<unsigned long>(entry->second.value) - static_cast<unsigned long>(was->second));
    if (value == 0 && gained == 0)
      counterCache.erase(entry);
    else
      entry->second.value = long(static_cast<unsigned long>(value) + static_cast<unsigned long>(gained));
  }
  // A reset that wrote no counter sends no event, though its reset time was taken over above.
  if (written.empty()) return;
  Json::Value context(Json::objectValue);
  context["source"] = source;
  context["value"] = Json::Int64(value);
  context["counters"] = CountersObject(written);
  TriggerEvent(session, "counter-reset", context, ExceptSession);
}

// Takes the lock itself and keeps it while waiting for the database, so no other holder of the
// player changes a counter between the read and the caching.
CounterMap NanoPlayer::GetCounters(const std::set<int>& ids)
{
  ScopedLock lock(*this);
  CounterMap result;
  std::set<int> missing;
  for (int id : ids) {
    const auto found = counterCache.find(id);
    if (found != counterCache.end())
      result[id] = found->second;
    else
      missing.insert(id);
  }
  if (missing.empty()) return result;
  const std::string name = username;
  CounterMap read;
  // The job runs after the player writes already waiting, so increments queued before it are part
  // of what it reads.
  const bool done = sink.RunPlayerJobSync(
    [&](TGameDBSrv& db, soci::session&) {
      read.clear();
      for (int id : missing) {
        CounterInfo info;
        int64_t value = 0;
        uint64_t time = 0;
        // An id without a row keeps {0, 0}.
        if (db.GetCounter(name, id, value, &time) != -4) info = {value, time};
        read[id] = info;
      }
    },
    /*readOnly=*/true);
  // Ids without a row are cached as zeros too, so asking for them again needs no job.
  for (int id : missing) {
    const CounterInfo info = done ? read[id] : CounterInfo{};
    counterCache[id] = info;
    result[id] = info;
  }
  return result;
}

// Does not read the database: a value of 0 can mean a counter at 0 or one not in the cache.
CounterInfo NanoPlayer::GetCounterCache(int id) const
{
  ScopedLock lock(*this);
  const auto found = counterCache.find(id);
  return found == counterCache.end() ? CounterInfo{} : found->second;
}

// Takes no lock, unlike GetCounterCache, so the caller must hold the player.
Json::Value NanoPlayer::CounterSnapshot() const { return CountersObject(counterCache); }
