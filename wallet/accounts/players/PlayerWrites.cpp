#include "wallet/accounts/players/PlayerWrites.h"

#include "gamedb/TGameDBSrv.h"
#include "ground/Logger.h"
#include "ground/Random.h"
#include "ground/ThreadName.h"
#include "ground/WaitDeadline.h"
#include "wallet/records/CreditJson.h"
#include "wallet/records/WalletConstants.h"

#include <json/value.h>
#include <json/writer.h>

#include <algorithm>
#include <memory>

namespace
{
const char* const ThreadName = "player writes";

// Counters raised in one statement at most; the statement for each count is prepared once.
constexpr std::size_t IncreasesPerStatement = 16;

struct FIncrease
{
  std::string client;
  int counter = 0;
  long amount = 0;
};

// What INC_DIGITAL_CNT does to one counter (raise it, or make it with the amount), for
// `count` counters in one statement: a pass raises thousands of meters, and one round trip
// each made it outlast the load that made them.
std::string RaiseCountersStatement(std::size_t count)
{
  std::string rows;
  for (std::size_t i = 0; i < count; ++i)
    rows += std::string(i == 0 ? "" : " UNION ALL ") +
            "SELECT CAST(? AS VARCHAR(64)) AS CLIENT_IP, CAST(? AS INTEGER) AS COUNTER_INDEX, CAST(? AS BIGINT) AS "
            "AMOUNT FROM RDB$DATABASE";
  return "MERGE INTO DIGITAL_COUNTERS D USING (" + rows +
         ") S ON D.CLIENT_IP = S.CLIENT_IP AND D.COUNTER_INDEX = S.COUNTER_INDEX WHEN MATCHED THEN UPDATE SET "
         "COUNTER_VALUE = D.COUNTER_VALUE + S.AMOUNT WHEN NOT MATCHED THEN INSERT (CLIENT_IP, COUNTER_INDEX, "
         "COUNTER_VALUE, COUNTING_FROM) VALUES (S.CLIENT_IP, S.COUNTER_INDEX, S.AMOUNT, GETEXACTTIMESTAMPUTC())";
}

// A run's passes are named apart from every other run's (the name row outlives the run): a
// random tag, as the jackpot names its jobs.
std::string RunTag() { return crypto::GenRandID(8); }

void LogFailedChange(int counter, long delta)
{
  logs::Logger::Log(LogNano, logs::EVerbosity::Critical, "Could not increment counter %d by %ld!", counter, delta);
}

// Each key appears once: a statement never meets one counter twice.
void RaiseCounters(TGameDBSrv& db, const std::vector<FIncrease>& increases)
{
  for (std::size_t first = 0; first < increases.size(); first += IncreasesPerStatement) {
    const std::size_t count = std::min(IncreasesPerStatement, increases.size() - first);
    std::vector<TGameDBSrv::BoundValue> values;
    values.reserve(count * 3);
    for (std::size_t i = first; i < first + count; ++i) {
      values.push_back(TGameDBSrv::BoundValue::Text(increases[i].client));
      values.push_back(TGameDBSrv::BoundValue::Int64(increases[i].counter));
      values.push_back(TGameDBSrv::BoundValue::Int64(increases[i].amount));
    }
    if (db.SQLExecute(RaiseCountersStatement(count), values)) continue;
    // A refused statement changed nothing: each counter on its own, as the procedure does.
    for (std::size_t i = first; i < first + count; ++i)
      if (!IncrementClientCounter(&db, increases[i].client, increases[i].counter, increases[i].amount))
        LogFailedChange(increases[i].counter, increases[i].amount);
  }
}
}  // namespace

TPlayerWrites::TPlayerWrites(JobRunner runner, ThreadTest playersThread, std::size_t pendingCounterChangesMax,
                             unsigned lastActivityIntervalMs, unsigned gatherMs, Keeper keeper, FPassNames passNames) :
    runJob(std::move(runner)),
    onPlayersThread(std::move(playersThread)),
    keep(std::move(keeper)),
    names(std::move(passNames)),
    runTag(RunTag()),
    pendingMax(pendingCounterChangesMax),
    activityInterval(lastActivityIntervalMs),
    gather(gatherMs)
{
}

TPlayerWrites::~TPlayerWrites() { Stop(); }

void TPlayerWrites::StartThread_AssumesLocked()
{
  // Once stopping, only Stop() starts it (and joins it).
  if (thread.joinable() || stopping || stopped) return;
  thread = std::thread([this] { Run(); });
}

void TPlayerWrites::Append(std::vector<long>& changes, long delta)
{
  // Neighbours of one sign only: a decrease that the database refuses below zero must meet
  // the counter as it would have alone.
  if (!changes.empty() && (changes.back() < 0) == (delta < 0))
    changes.back() = long(static_cast<unsigned long>(changes.back()) + static_cast<unsigned long>(delta));
  else
    changes.push_back(delta);
}

void TPlayerWrites::AddCounterChanges(const std::string& username, const std::set<int>& ids, long delta)
{
  if (delta == 0 || ids.empty()) return;
  const bool mayWait = !onPlayersThread();
  std::unique_lock<std::mutex> lock(mutex);
  if (stopped) {
    logs::Logger::Log(LogNano, logs::EVerbosity::Critical,
                      "Counter changes of player %s by %ld came after the player writes stopped: not written!",
                      username.c_str(), delta);
    return;
  }
  if (mayWait && counterChangeCount >= pendingMax && !beyondBound) {
    // A pass in doubt makes no room until it is settled, which may take long: no wait for it.
    const bool roomMade = changed.wait_until(
      lock, TWaitDeadline::Cap(Clock::now() + std::chrono::milliseconds(RoomWaitMs)),
      [this] { return counterChangeCount < pendingMax || stopping || noWaiting || passInDoubt || beyondBound; });
    if ((!roomMade || counterChangeCount >= pendingMax) && !beyondBound) {
      beyondBound = true;
      logs::Logger::Log(LogNano, logs::EVerbosity::Warning,
                        "%lu player counter changes wait for the database, beyond the bound of %lu: later changes "
                        "are kept without waiting until a pass takes them",
                        static_cast<unsigned long>(counterChangeCount), static_cast<unsigned long>(pendingMax));
    }
  }
  for (const int id : ids) {
    std::vector<long>& changes = counters[{username, id}];
    const std::size_t before = changes.size();
    Append(changes, delta);
    counterChangeCount += changes.size() - before;
  }
  StartThread_AssumesLocked();
  changed.notify_all();
}

void TPlayerWrites::NoteActivity(const std::string& username, const std::string& macAddress, bool writeNow)
{
  std::lock_guard<std::mutex> lock(mutex);
  if (stopped) return;
  FActivity& entry = activity[username];
  entry.macAddress = macAddress;
  entry.dirty = true;
  entry.writeNow = entry.writeNow || writeNow;
  StartThread_AssumesLocked();
  changed.notify_all();
}

void TPlayerWrites::WriteActivityNow(const std::string& username)
{
  std::lock_guard<std::mutex> lock(mutex);
  const auto found = activity.find(username);
  if (found == activity.end() || !found->second.dirty) return;
  found->second.writeNow = true;
  changed.notify_all();
}

bool TPlayerWrites::Flush(std::chrono::milliseconds bound)
{
  if (onPlayersThread()) return false;
  // A request waits within its deadline too (ground/WaitDeadline.h).
  const Clock::time_point until = TWaitDeadline::Cap(Clock::now() + bound);
  std::unique_lock<std::mutex> lock(mutex);
  // The pass that covers what waited when called (0: none chosen yet). A pass takes
  // everything that waits: the next one to start covers what waits now; a running one covers
  // what it took. One that did not commit put its work back for the next one.
  uint64_t wanted = 0;
  for (;;) {
    if (wanted != 0 && passesEnded >= wanted) {
      if (lastFailedPass < wanted) return true;
      wanted = 0;
    }
    if (stopping || stopped || noWaiting) return false;
    // A pass in doubt: nothing is written before its verdict, and what it took may come back.
    if (wanted == 0 && !passInDoubt) {
      const bool waiting = Waiting_AssumesLocked();
      if (!waiting && !passRunning) return true;
      wanted = waiting ? passesStarted + 1 : passesStarted;
      if (waiting) {
        everythingWanted = true;
        StartThread_AssumesLocked();
        changed.notify_all();
      }
    }
    if (changed.wait_until(lock, until) == std::cv_status::timeout)
      return wanted != 0 && passesEnded >= wanted && lastFailedPass < wanted;
  }
}

void TPlayerWrites::StopWaiting()
{
  std::lock_guard<std::mutex> lock(mutex);
  noWaiting = true;
  changed.notify_all();
}

std::size_t TPlayerWrites::PendingCounterChanges() const
{
  std::lock_guard<std::mutex> lock(mutex);
  return counterChangeCount;
}

uint64_t TPlayerWrites::Passes() const
{
  std::lock_guard<std::mutex> lock(mutex);
  return passesEnded;
}

void TPlayerWrites::Stop()
{
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (stopped || stopping) return;
    stopping = true;
    // The last pass needs the thread even when nothing started it yet.
    if (!thread.joinable() && Waiting_AssumesLocked()) thread = std::thread([this] { Run(); });
  }
  changed.notify_all();
  if (thread.joinable()) thread.join();
  std::lock_guard<std::mutex> lock(mutex);
  stopped = true;
  if (Waiting_AssumesLocked())
    logs::Logger::Log(
      LogNano, logs::EVerbosity::Critical,
      "Player counter changes or activity came while the player writes stopped: %lu changes not written!",
      static_cast<unsigned long>(counterChangeCount));
  changed.notify_all();
}

bool TPlayerWrites::Waiting_AssumesLocked() const
{
  return counterChangeCount != 0 ||
         std::any_of(activity.begin(), activity.end(), [](const auto& entry) { return entry.second.dirty; });
}

bool TPlayerWrites::HasWork_AssumesLocked(Clock::time_point now) const
{
  if (counterChangeCount != 0) return true;
  return NextDue_AssumesLocked() <= now;
}

TPlayerWrites::Clock::time_point TPlayerWrites::NextDue_AssumesLocked() const
{
  Clock::time_point next = Clock::time_point::max();
  for (const auto& [name, entry] : activity) {
    if (!entry.dirty) continue;
    const Clock::time_point due =
      entry.writeNow || everythingWanted ? Clock::time_point::min() : entry.written + activityInterval;
    next = std::min(next, due);
  }
  return next;
}

TPlayerWrites::FBatch TPlayerWrites::TakeBatch_AssumesLocked(Clock::time_point now, bool everything)
{
  FBatch batch;
  batch.counters.swap(counters);
  counterChangeCount = 0;
  beyondBound = false;
  for (auto it = activity.begin(); it != activity.end();) {
    FActivity& entry = it->second;
    const bool due = entry.writeNow || everything || entry.written + activityInterval <= now;
    if (entry.dirty && due) {
      batch.activity.emplace_back(it->first, entry.macAddress);
      entry.dirty = false;
      entry.writeNow = false;
      entry.written = now;
    } else if (!entry.dirty && entry.written + activityInterval <= now) {
      // Quiet for a whole interval: its next activity may be written at once.
      it = activity.erase(it);
      continue;
    }
    ++it;
  }
  return batch;
}

void TPlayerWrites::PutBack_AssumesLocked(FBatch&& batch)
{
  // What came meanwhile is newer: the batch's changes go in front of it.
  for (auto& [key, newer] : counters) {
    std::vector<long>& older = batch.counters[key];
    for (const long delta : newer) Append(older, delta);
  }
  counters.swap(batch.counters);
  counterChangeCount = 0;
  for (const auto& [key, changes] : counters) counterChangeCount += changes.size();
  for (const auto& [name, macAddress] : batch.activity) {
    FActivity& entry = activity[name];
    if (entry.macAddress.empty()) entry.macAddress = macAddress;
    entry.dirty = true;
    entry.writeNow = true;
  }
}

void TPlayerWrites::WriteBatch(TGameDBSrv& db, const FBatch& batch)
{
  // A re-run writes it all again: the rollback undid the first run.
  std::vector<FIncrease> increases;
  for (const auto& [key, changes] : batch.counters) {
    // A counter that only grows ends the same in any order, so it goes with the others; one
    // with a decrease keeps its order (a decrease may be refused below zero).
    long total = 0;
    bool growing = true;
    for (const long delta : changes)
      if (delta <= 0 || __builtin_add_overflow(total, delta, &total)) growing = false;
    if (growing && total > 0) {
      increases.push_back({key.first, key.second, total});
      continue;
    }
    for (const long delta : changes)
      if (!IncrementClientCounter(&db, key.first, key.second, delta)) LogFailedChange(key.second, delta);
  }
  RaiseCounters(db, increases);
  for (const auto& [name, macAddress] : batch.activity) db.UpdateInstanceActive(name, macAddress);
}

EVerdict TPlayerWrites::Write(const FBatch& batch, const std::string& passName)
{
  return runJob([this, &batch, &passName](TGameDBSrv& db, soci::session&) {
    WriteBatch(db, batch);
    if (names.write) names.write(db, passName);
  });
}

std::string TPlayerWrites::PassName(uint64_t pass) const { return runTag + "-" + std::to_string(pass); }

std::string TPlayerWrites::KeptText(const FBatch& batch, const std::string& passName)
{
  Json::Value counters(Json::arrayValue);
  for (const auto& [key, changes] : batch.counters) {
    Json::Value entry(Json::arrayValue);
    entry.append(key.first);
    entry.append(key.second);
    Json::Value deltas(Json::arrayValue);
    for (const long delta : changes) deltas.append(Json::Int64(delta));
    entry.append(deltas);
    counters.append(entry);
  }
  Json::Value activity(Json::arrayValue);
  for (const auto& [name, macAddress] : batch.activity) {
    Json::Value entry(Json::arrayValue);
    entry.append(name);
    entry.append(macAddress);
    activity.append(entry);
  }
  Json::Value kept(Json::objectValue);
  kept["counters"] = counters;
  kept["activity"] = activity;
  if (!passName.empty()) kept["pass"] = passName;
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, kept);
}

bool TPlayerWrites::ParseKept(const std::string& kept, FBatch& batch)
{
  Json::Value json;
  if (!readJSON(kept, json) || !json.isObject() || !json["counters"].isArray() || !json["activity"].isArray())
    return false;
  for (const Json::Value& entry : json["counters"]) {
    if (!entry.isArray() || entry.size() != 3 || !entry[0].isString() || !entry[1].isInt() || !entry[2].isArray())
      return false;
    std::vector<long>& changes = batch.counters[{entry[0].asString(), entry[1].asInt()}];
    for (const Json::Value& delta : entry[2]) {
      if (!delta.isInt64()) return false;
      changes.push_back(static_cast<long>(delta.asInt64()));
    }
  }
  for (const Json::Value& entry : json["activity"]) {
    if (!entry.isArray() || entry.size() != 2 || !entry[0].isString() || !entry[1].isString()) return false;
    batch.activity.emplace_back(entry[0].asString(), entry[1].asString());
  }
  return true;
}

std::string TPlayerWrites::KeptPassName(const std::string& kept)
{
  Json::Value json;
  if (!readJSON(kept, json) || !json.isObject() || !json["pass"].isString()) return {};
  return json["pass"].asString();
}

bool TPlayerWrites::WriteKept(TGameDBSrv& db, const std::string& kept)
{
  FBatch batch;
  if (!ParseKept(kept, batch)) return false;
  WriteBatch(db, batch);
  return true;
}

void TPlayerWrites::LeaveForTheNextStart(const FBatch& batch, EVerdict end, const std::string& passName) const
{
  std::size_t changes = 0;
  for (const auto& [key, list] : batch.counters) changes += list.size();
  const bool inDoubt = end == EVerdict::InDoubt;
  // Never committed: the next start may write it without writing it twice. In doubt with its
  // name: the next start writes it only once that name proves never committed.
  if ((!inDoubt || !passName.empty()) && keep && keep(KeptText(batch, inDoubt ? passName : std::string()))) {
    logs::Logger::Log(
      LogNano, inDoubt ? logs::EVerbosity::Critical : logs::EVerbosity::Warning,
      "Could not write %lu player counter changes and %lu activity times before stopping: they are "
      "kept for the next start, which writes them%s",
      static_cast<unsigned long>(changes), static_cast<unsigned long>(batch.activity.size()),
      inDoubt ? (" unless pass " + passName + ", whose commit was not answered, proves committed").c_str() : "");
    return;
  }
  logs::Logger::Log(LogNano, logs::EVerbosity::Critical,
                    "Could not write %lu player counter changes and %lu activity times before stopping!%s",
                    static_cast<unsigned long>(changes), static_cast<unsigned long>(batch.activity.size()),
                    inDoubt ? " (The commit of the last pass was not answered: it may have written them.)" : "");
}

void TPlayerWrites::Run()
{
  ythread::SetCurrentThreadName(ThreadName);
  std::unique_lock<std::mutex> lock(mutex);
  unsigned failuresInARow = 0;
  for (;;) {
    const Clock::time_point next = NextDue_AssumesLocked();
    if (counterChangeCount == 0 && !stopping) {
      if (next == Clock::time_point::max())
        changed.wait(lock);
      else
        changed.wait_until(lock, next);
    }
    const Clock::time_point now = Clock::now();
    if (!stopping && !HasWork_AssumesLocked(now)) continue;
    const bool everything = stopping || everythingWanted;
    everythingWanted = false;
    FBatch batch = TakeBatch_AssumesLocked(now, everything);
    // Room again for callers held back.
    changed.notify_all();
    if (batch.counters.empty() && batch.activity.empty()) {
      if (stopping) return;
      continue;
    }
    const uint64_t pass = ++passesStarted;
    const std::string passName = PassName(pass);
    const Clock::time_point passStart = now;
    passRunning = true;
    lock.unlock();
    EVerdict end = Write(batch, passName);
    if (end == EVerdict::InDoubt) {
      // Its commit may have landed, or may still land: never written again before the rule
      // has settled it.
      lock.lock();
      passInDoubt = true;
      changed.notify_all();
      lock.unlock();
      logs::Logger::Log(LogNano, logs::EVerbosity::Critical,
                        "Player writes pass %s: its commit was not answered; no pass runs until it is settled",
                        passName.c_str());
      if (names.settle) end = names.settle(passName);
      if (end != EVerdict::InDoubt)
        logs::Logger::Log(
          LogNano, logs::EVerbosity::Critical, "Player writes pass %s was %s", passName.c_str(),
          end == EVerdict::Committed ? "committed: its work is done" : "never committed: its work is written again");
    }
    const bool written = end == EVerdict::Committed;
    lock.lock();
    passRunning = false;
    passesEnded = pass;
    if (end != EVerdict::InDoubt) passInDoubt = false;
    if (written) {
      if (failuresInARow != 0)
        logs::Logger::Log(LogNano, logs::EVerbosity::Info, "Player counters and activity are written again.");
      failuresInARow = 0;
      changed.notify_all();
      changed.wait_until(lock, passStart + gather,
                         [this] { return stopping || everythingWanted || counterChangeCount >= pendingMax / 2; });
      continue;
    }
    lastFailedPass = pass;
    if (end == EVerdict::InDoubt) {
      // Still in doubt (the wait for its verdict ended): held until the stop, which keeps it
      // with its name, and what gathers meanwhile after it, for the next start.
      changed.notify_all();
      changed.wait(lock, [this] { return stopping; });
      FBatch rest = TakeBatch_AssumesLocked(Clock::now(), /*everything=*/true);
      lock.unlock();
      LeaveForTheNextStart(batch, EVerdict::InDoubt, passName);
      if (!rest.counters.empty() || !rest.activity.empty()) LeaveForTheNextStart(rest, EVerdict::NeverCommitted, "");
      lock.lock();
      changed.notify_all();
      return;
    }
    if (stopping) {
      lock.unlock();
      LeaveForTheNextStart(batch, end, "");
      lock.lock();
      changed.notify_all();
      return;
    }
    if (failuresInARow++ == 0)
      logs::Logger::Log(LogNano, logs::EVerbosity::Error,
                        "Could not write player counters and activity: trying again every %u ms", RetryPauseMs);
    PutBack_AssumesLocked(std::move(batch));
    changed.notify_all();
    changed.wait_for(lock, std::chrono::milliseconds(RetryPauseMs), [this] { return stopping; });
  }
}
