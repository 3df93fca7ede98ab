#include "wallet/accounts/doubt/CommitsInDoubt.h"

#include "gamedb/FirebirdErrors.h"
#include "gamedb/TDBManager.h"
#include "ground/Logger.h"
#include "ground/WaitDeadline.h"
#include "wallet/accounts/doubt/SettlingTimer.h"
#include "wallet/records/WalletConstants.h"

#include <soci/firebird/soci-firebird.h>

#include <algorithm>
#include <cassert>
#include <exception>
#include <optional>
#include <thread>
#include <utility>

namespace
{
using ESeen = ICommitInDoubt::ESeen;

void LogOpen(ICommitInDoubt& work, const std::string& until)
{
  logs::Logger::Log(LogNano, logs::EVerbosity::Warning,
                    "%s is still open on a connection that was lost, and its commit may still land: %s until that "
                    "connection has ended",
                    work.Name().c_str(), until.c_str());
}
}  // namespace

std::string TCommitsInDoubt::HeldBy(long long holder, const std::string& rows)
{
  if (holder <= 0) return "A connection that was lost may still hold " + rows;
  // Not one the module knows (it ends those): the operator ends it.
  return "Transaction " + std::to_string(holder) + " holds " + rows +
         " (end it as SYSDBA with: DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = (SELECT "
         "MON$ATTACHMENT_ID FROM MON$TRANSACTIONS WHERE MON$TRANSACTION_ID = " +
         std::to_string(holder) + "))";
}

TCommitsInDoubt::TCommitsInDoubt(FQueueSettling queueSettling, FUnderPass runUnderPass) :
    queue(std::move(queueSettling)),
    underPass(std::move(runUnderPass)),
    timer(std::make_unique<TSettlingTimer>([this] { queue([this] { SettleKept(); }); }, PauseFirst, PauseMost))
{
}

TCommitsInDoubt::~TCommitsInDoubt() { Stop(); }

void TCommitsInDoubt::Stop()
{
  stopping.RequestStop();
  timer->Stop();
}

std::vector<TCommitsInDoubt::FJudged> TCommitsInDoubt::Judge(const std::vector<ICommitInDoubt*>& works, bool* asked)
{
  std::vector<FJudged> judged(works.size());
  if (asked) *asked = true;
  std::vector<TDBManager*> modules;
  for (ICommitInDoubt* work : works)
    if (std::find(modules.begin(), modules.end(), &work->Module()) == modules.end()) modules.push_back(&work->Module());
  for (TDBManager* module : modules) {
    // It waits for the module's jobs.
    assert(!module->IsInDBThread());
    // After the stop nothing more is asked: each question may wait up to its bound on a link
    // that went silent, and the stop waits for the judgement under way.
    if (stopping.StopRequested()) {
      if (asked) *asked = false;
      continue;
    }
    std::vector<std::size_t> mine;
    for (std::size_t i = 0; i < works.size(); ++i)
      if (&works[i]->Module() == module) mine.push_back(i);
    // Asked first, so that the read below begins after the answer: rows it does not find were
    // not written by a commit that may still land only when the answer was false. (A read tells
    // nothing of a transaction not yet committed: it does not see its rows, and on Firebird 4
    // and later, whose read committed reads are consistent, it neither waits nor fails on them.)
    const std::optional<bool> mayLand = module->LostCommitsMayLand(AskBoundMs);
    if (!mayLand || stopping.StopRequested()) {
      if (asked) *asked = false;
      continue;
    }
    std::vector<std::optional<ESeen>> seen(mine.size());
    std::vector<long long> holders(mine.size(), 0);
    TDBManager::FJobOptions options;
    // Fails at once on a row an open transaction holds (Firebird 3), instead of waiting on it.
    options.transaction = {ETransactionFlags::ReadCommitted, ETransactionFlags::FailOnLock,
                           ETransactionFlags::ReadOnly};
    options.boundMs = AskBoundMs;
    const bool read = module->ExecuteSync<TGameDBSrv, bool>(
      [&](TGameDBSrv* db, soci::session& sql) {
        for (std::size_t k = 0; k < mine.size(); ++k) {
          seen[k].reset();
          holders[k] = 0;
          try {
            seen[k] = works[mine[k]]->Look(*db, sql);
          } catch (const soci::firebird_soci_error& e) {
            if (!gamedb::IsTransactionConflict(e)) throw;
            // Named or not, its rows are held: that transaction may still commit.
            holders[k] = gamedb::ConflictingTransaction(e);
            if (holders[k] == 0) holders[k] = -1;
          }
        }
        return true;
      },
      /*def=*/false, options);
    if (!read) {
      if (asked) *asked = false;
      continue;
    }
    for (std::size_t k = 0; k < mine.size(); ++k) {
      FJudged& verdict = judged[mine[k]];
      verdict.holder = holders[k];
      if (!seen[k]) continue;
      switch (*seen[k]) {
        case ESeen::Committed: verdict.verdict = EVerdict::Committed; break;
        case ESeen::Mismatch: verdict.verdict = EVerdict::LeftForOperator; break;
        case ESeen::NotSeen: verdict.verdict = *mayLand ? EVerdict::InDoubt : EVerdict::NeverCommitted; break;
      }
    }
  }
  return judged;
}

std::vector<TCommitsInDoubt::FJudged> TCommitsInDoubt::JudgeAtStart(const std::vector<ICommitInDoubt*>& works,
                                                                    const TStopToken& stop)
{
  for (std::chrono::milliseconds pause = PauseFirst;;) {
    bool asked = false;
    std::vector<FJudged> judged = Judge(works, &asked);
    if (!asked) {
      if (stopping.StopRequested() || stop.StopRequested()) return {};
      logs::Logger::Log(LogNano, logs::EVerbosity::Critical,
                        "%lu records of work whose commit was not answered could not be settled: the database could "
                        "not be asked",
                        static_cast<unsigned long>(works.size()));
      return {};
    }
    std::size_t inDoubt = 0;
    while (inDoubt < judged.size() && judged[inDoubt].verdict != EVerdict::InDoubt) ++inDoubt;
    if (inDoubt == judged.size()) return judged;
    // What the start settles may still change: nothing can be settled yet.
    LogOpen(*works[inDoubt], "the start waits");
    logs::Logger::Log(LogNano, logs::EVerbosity::Error,
                      "%s: its commit may still land, so the start waits for it to end (asked again in %lld ms)",
                      HeldBy(judged[inDoubt].holder, "the rows of " + works[inDoubt]->Name()).c_str(),
                      static_cast<long long>(pause.count()));
    if (stop.WaitFor(pause)) return {};
    pause = std::min(pause * 2, PauseMost);
  }
}

void TCommitsInDoubt::Keep(std::shared_ptr<ICommitInDoubt> work, bool awaited)
{
  {
    std::lock_guard<std::mutex> lock(mutex);
    entries.push_back({std::move(work), awaited, /*settling=*/false});
  }
  if (awaited) return;
  AskAtReconnect();
  // Also when no reconnect follows (the connection outlived the lost answer), or one came
  // before the ask for it was registered.
  timer->Arm(PauseFirst);
}

void TCommitsInDoubt::AskAtReconnect()
{
  std::vector<TDBManager*> modules;
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (const FEntry& entry : entries)
      if (!entry.awaited && askedAtReconnect.insert(&entry.work->Module()).second)
        modules.push_back(&entry.work->Module());
  }
  for (TDBManager* module : modules)
    // On the module's DB thread, which must not wait for its own jobs: the settling runs on
    // the task runner.
    module->WhenReconnected([this, module] {
      {
        std::lock_guard<std::mutex> lock(mutex);
        askedAtReconnect.erase(module);
      }
      queue([this] { SettleKept(); });
    });
}

void TCommitsInDoubt::Forget(const ICommitInDoubt* work)
{
  std::lock_guard<std::mutex> lock(mutex);
  entries.erase(
    std::remove_if(entries.begin(), entries.end(), [work](const FEntry& entry) { return entry.work.get() == work; }),
    entries.end());
}

EVerdict TCommitsInDoubt::Await(const std::shared_ptr<ICommitInDoubt>& work,
                                std::chrono::steady_clock::time_point waitUntil)
{
  // Within the caller's own deadline: each question's waits are kept within it too (the
  // module's and the read's bounds), so one under way ends with it.
  const std::chrono::steady_clock::time_point until = TWaitDeadline::Cap(waitUntil);
  std::chrono::milliseconds pause = AwaitPauseFirst;
  std::chrono::steady_clock::time_point logged;
  // After the stop not even one question is asked (see Judge).
  while (!stopping.StopRequested()) {
    const FJudged judged = Judge({work.get()}).front();
    if (judged.verdict != EVerdict::InDoubt) {
      Forget(work.get());
      return judged.verdict;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= until || stopping.StopRequested()) break;
    // Each try while the pause grows, then one line every PauseMost.
    if (pause < AwaitPauseMost || now - logged >= PauseMost) {
      LogOpen(*work, "its caller waits");
      logged = now;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
    if (stopping.WaitFor(std::min(pause, left))) break;
    pause = std::min(pause * 2, AwaitPauseMost);
  }
  // Left to the owner's settling from now on.
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (FEntry& entry : entries)
      if (entry.work == work) entry.awaited = false;
  }
  if (!stopping.StopRequested()) {
    AskAtReconnect();
    timer->Arm(PauseFirst);
  }
  return EVerdict::InDoubt;
}

bool TCommitsInDoubt::SettleKept()
{
  if (stopping.StopRequested()) return false;
  std::size_t left = 0;
  bool ran = false;
  try {
    ran = underPass([&] { left = SettleTaken(); });
  } catch (const std::exception& e) {
    // What it took is unmarked (SettleTaken): asked again as if it could not be settled now.
    logs::Logger::Log(LogNano, logs::EVerbosity::Error, "A settling of work whose commit was not answered failed: %s",
                      e.what());
    ran = true;
    left = Count();
  }
  // A sealed gate: the next start settles what is left.
  if (!ran) return false;
  if (left == 0) {
    timer->ResetPause();
    return true;
  }
  AskAgainLater(left);
  return false;
}

std::size_t TCommitsInDoubt::SettleTaken()
{
  std::vector<std::shared_ptr<ICommitInDoubt>> taken;
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (FEntry& entry : entries)
      if (!entry.awaited && !entry.settling) {
        entry.settling = true;
        taken.push_back(entry.work);
      }
  }
  std::set<const ICommitInDoubt*> settled;
  std::size_t left = 0;
  // Whatever way this ends, what it took is either settled or free for the next settling: an
  // entry left marked would never be taken again, its holds answered for the whole run, and
  // every RAM clear refused.
  struct FRelease
  {
    TCommitsInDoubt& owner;
    const std::vector<std::shared_ptr<ICommitInDoubt>>& taken;
    const std::set<const ICommitInDoubt*>& settled;
    std::size_t& left;
    ~FRelease()
    {
      std::lock_guard<std::mutex> lock(owner.mutex);
      auto& entries = owner.entries;
      entries.erase(std::remove_if(entries.begin(), entries.end(),
                                   [this](const FEntry& entry) { return settled.count(entry.work.get()) != 0; }),
                    entries.end());
      for (FEntry& entry : entries) {
        if (std::find(taken.begin(), taken.end(), entry.work) != taken.end()) entry.settling = false;
        if (!entry.awaited) ++left;
      }
    }
  };
  {
    const FRelease release{*this, taken, settled, left};
    std::vector<ICommitInDoubt*> works;
    for (const auto& work : taken) works.push_back(work.get());
    const std::vector<FJudged> judged = works.empty() ? std::vector<FJudged>() : Judge(works);
    for (std::size_t i = 0; i < works.size(); ++i) {
      // Judged as the stop came: kept for the next start, which judges it again, as all that
      // is left in doubt; nothing follows once the program's other work has stopped.
      if (stopping.StopRequested()) break;
      if (judged[i].verdict == EVerdict::InDoubt) {
        LogOpen(*works[i], "it stays in doubt");
        continue;
      }
      try {
        if (works[i]->Follow(judged[i].verdict)) settled.insert(works[i]);
      } catch (const std::exception& e) {
        // As one that could not follow now: it stays in doubt, and is asked again.
        logs::Logger::Log(LogNano, logs::EVerbosity::Error,
                          "%s could not follow its verdict now (%s): it stays in doubt, and is asked again",
                          works[i]->Name().c_str(), e.what());
      }
    }
  }
  return left;
}

void TCommitsInDoubt::AskAgainLater(std::size_t left)
{
  if (stopping.StopRequested()) return;
  const std::chrono::milliseconds pause = timer->NextPause();
  logs::Logger::Log(LogNano, logs::EVerbosity::Warning,
                    "%lu works whose commit was not answered are still in doubt: the database is asked again in %lld "
                    "ms",
                    static_cast<unsigned long>(left), static_cast<long long>(pause.count()));
  AskAtReconnect();
  timer->Arm(pause);
}

std::shared_ptr<ICommitInDoubt> TCommitsInDoubt::HoldingAccount(const std::string& account) const
{
  std::lock_guard<std::mutex> lock(mutex);
  for (const FEntry& entry : entries)
    if (entry.work->HoldsAccount(account)) return entry.work;
  return nullptr;
}

std::shared_ptr<ICommitInDoubt> TCommitsInDoubt::HoldingRound(uint64_t gid) const
{
  if (gid == 0) return nullptr;
  std::lock_guard<std::mutex> lock(mutex);
  for (const FEntry& entry : entries)
    if (entry.work->HoldsRound(gid)) return entry.work;
  return nullptr;
}

std::shared_ptr<ICommitInDoubt> TCommitsInDoubt::HoldingCounters(const std::string& account) const
{
  std::lock_guard<std::mutex> lock(mutex);
  for (const FEntry& entry : entries)
    if (entry.work->HoldsCounters(account)) return entry.work;
  return nullptr;
}

std::size_t TCommitsInDoubt::Count() const
{
  std::lock_guard<std::mutex> lock(mutex);
  return entries.size();
}
