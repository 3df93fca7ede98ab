#include "wallet/accounts/players/NanoPlayer.h"

#include "ground/Timing.h"
#include "wallet/records/WalletConstants.h"

#include <limits>

namespace
{
Json::Value CountersObject(const CounterMap& counters)
{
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
    entry->second.value = long(static_cast<unsigned long>(entry->second.value) + static_cast<unsigned long>(delta));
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

std::optional<CounterMap> NanoPlayer::ResetCounters(const std::set<int>& ids, long value, int gameID,
                                                    const std::string& source, const std::string& session,
                                                    std::optional<int64_t> resetTimeMs)
{
  const uint64_t now = ytime::GetSystemTimeMsec();
  CounterMap candidates;
  for (int id : counter_ids::ResetTargets(ids, gameID, counter_ids::Calendar::Now())) candidates[id] = {value, now};
  if (candidates.empty() && !resetTimeMs) return candidates;

  // The job works on copies; the cache and the reset time change only once the reset is
  // committed, so a failed job leaves memory and database agreeing.
  const std::string name = username;
  const CounterMap cached = counterCache;
  CounterMap written;
  const bool done = sink.RunPlayerJobSync(
    [&](TGameDBSrv& db, soci::session&) {
      written.clear();
      for (const auto& [id, info] : candidates) {
        const bool isCached = cached.count(id) != 0;
        if (value == 0 && !isCached) continue;  // nothing to reset
        if (db.ResetCounter(name, id, value) != 0)
          throw WalletJobRetry("could not reset counter " + std::to_string(id));
        written[id] = info;
      }
      if (resetTimeMs) WriteLastReset(db, name, *resetTimeMs);
    },
    /*readOnly=*/false);
  if (!done) {
    logs::Logger::Log(LogNano, logs::EVerbosity::Error, "Could not reset counters of player %s!", username.c_str());
    return std::nullopt;
  }
  if (resetTimeMs) lastReset = *resetTimeMs;
  for (const auto& [id, info] : written) {
    auto entry = counterCache.find(id);
    if (entry == counterCache.end()) continue;
    if (value == 0)
      counterCache.erase(entry);
    else
      entry->second.value = value;
  }
  if (!written.empty()) {
    Json::Value context(Json::objectValue);
    context["source"] = source;
    context["value"] = Json::Int64(value);
    context["counters"] = CountersObject(written);
    TriggerEvent(session, "counter-reset", context, ExceptSession);
  }
  return written;
}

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
  for (int id : missing) {
    const CounterInfo info = done ? read[id] : CounterInfo{};
    counterCache[id] = info;
    result[id] = info;
  }
  return result;
}

CounterInfo NanoPlayer::GetCounterCache(int id) const
{
  ScopedLock lock(*this);
  const auto found = counterCache.find(id);
  return found == counterCache.end() ? CounterInfo{} : found->second;
}

Json::Value NanoPlayer::CounterSnapshot() const { return CountersObject(counterCache); }
