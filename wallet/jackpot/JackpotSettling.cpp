// What is in doubt, as a kind of the owner of work in doubt: a work whose commit went
// unanswered, a win recorded before a commit nobody heard answered, and what a stop left to the
// next start; and what follows the owner's verdict on each.
#include "wallet/jackpot/TNanoJackpot.h"

#include "gamedb/TDBManager.h"
#include "wallet/accounts/JackpotWallet.h"
#include "wallet/accounts/doubt/CommitsInDoubt.h"
#include "wallet/jackpot/JackpotParts.h"
#include "wallet/records/WalletConstants.h"

#include <soci/soci.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

using ekvar::jackpot::JackpotLevel;
using FKeptContribution = TNanoJackpot::FKeptContribution;
using jackpot_parts::FWinRecord;
using jackpot_parts::RecordWinsCommitted;
using jackpot_parts::RemoveWinsNeverCommitted;
using logs::EVerbosity;
using logs::Logger;

namespace
{
using ESeen = ICommitInDoubt::ESeen;

const char* const CONTRIBUTION_ROW_QUERY = "SELECT COUNT(*) FROM NANO_JACKPOT_CONTRIBUTIONS WHERE CONTRIBUTION_ID = ?";
const char* const PHASE_ROW_QUERY = "SELECT COUNT(*) FROM JACKPOT_PHASE_DATA WHERE JACKPOT_ID = ?";

// The records under the prefix (key and record) that read as a Record; one that does not is
// left for the operator (logged).
template <typename Record>
std::vector<std::pair<std::string, Record>> ReadRecords(const IJackpotWallet& wallet, const std::string& prefix,
                                                        const char* what)
{
  std::vector<std::pair<std::string, Record>> read;
  for (const auto& [key, text] : wallet.JackpotRecords(prefix)) {
    Record record;
    if (Record::FromText(text, record))
      read.emplace_back(key, std::move(record));
    else
      Logger::Log(LogNano, EVerbosity::Critical, "Jackpot %s record %s cannot be read: left for the operator", what,
                  key.c_str());
  }
  return read;
}

// A contribution kept at the stop that this start cannot settle stays kept for the next one.
void ReportKeptUnsettled(const FKeptContribution& record, bool withoutLevels)
{
  Logger::Log(LogNano, EVerbosity::Critical,
              "Jackpot contribution %s of %ld cents by %s in game round %lu, kept at the stop, cannot be settled "
              "now (%s): it is kept for the next start",
              record.id.c_str(), static_cast<long>(record.cents), record.player.c_str(),
              static_cast<unsigned long>(record.gid),
              withoutLevels ? "the jackpot has no levels"
                            : "the jackpot database has no NANO_JACKPOT_CONTRIBUTIONS table to tell whether it "
                              "was counted");
}

// The work of a contribution kept at the stop (store key `key`), in doubt until it is settled,
// on the loaded levels it names; a level the jackpot no longer has is not counted (logged).
std::shared_ptr<TNanoJackpot::FWork> WorkOfKept(const std::string& key, const FKeptContribution& record,
                                                const std::vector<std::shared_ptr<JackpotLevel>>& loaded)
{
  auto work = std::make_shared<TNanoJackpot::FWork>();
  work->kind = TNanoJackpot::FWork::EKind::Contribution;
  for (const auto& [name, levelId] : record.levels) {
    const auto level =
      std::find_if(loaded.begin(), loaded.end(),
                   [&name = name](const std::shared_ptr<JackpotLevel>& each) { return each->Name() == name; });
    if (level != loaded.end())
      work->levels.push_back(*level);
    else
      Logger::Log(LogNano, EVerbosity::Critical,
                  "Jackpot contribution %s of %ld cents by %s in game round %lu names level %s, which the jackpot "
                  "no longer has: it is not counted there",
                  record.id.c_str(), static_cast<long>(record.cents), record.player.c_str(),
                  static_cast<unsigned long>(record.gid), name.c_str());
  }
  work->username = record.player;
  work->gid = record.gid;
  work->betCents = record.cents;
  work->id = record.id;
  work->keptKey = key;
  work->inDoubt = true;
  return work;
}
}  // namespace

// Judged by the row its commit wrote: a work's row of NANO_JACKPOT_CONTRIBUTIONS, a win's phase
// row, or else the row of the work whose transaction recorded the win. The jackpot database
// that had no answer whether it has NANO_JACKPOT_CONTRIBUTIONS when it was kept is asked again
// in the same read: without the table nothing tells, and it is left for the operator (as the
// jackpot words it). Its Look reads only what it was made with; its Follow reaches the jackpot
// only while the jackpot runs, counted as work of its queue, so that Stop waits for it.
class TNanoJackpot::FInDoubt final : public ICommitInDoubt
{
 public:
  FInDoubt(TNanoJackpot& owner, std::shared_ptr<FWork> doubted, bool byPhase) :
      jackpot(owner),
      life(owner.lifetime),
      module(owner.database),
      work(std::move(doubted)),
      query(byPhase ? PHASE_ROW_QUERY : CONTRIBUTION_ROW_QUERY),
      key(work->kind != FWork::EKind::Payment ? work->id
          : byPhase                           ? work->winRecord.phase
                                              : work->winRecord.contribution),
      name(work->kind == FWork::EKind::Payment
             ? "Jackpot win " + work->winKey
             : "Jackpot " + std::string(work->What()) + " " + work->id + " of " + std::to_string(work->betCents) +
                 " cents by " + work->username + " in game round " + std::to_string(work->gid)),
      needsTable(!byPhase)
  {
  }

  TDBManager& Module() const override { return module; }
  std::string Name() const override { return name; }
  ESeen Look(TGameDBSrv&, soci::session& sql) override
  {
    if (needsTable) {
      long long tables = 0;
      sql << "SELECT COUNT(*) FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = 'NANO_JACKPOT_CONTRIBUTIONS'",
        soci::into(tables);
      if (tables == 0) return ESeen::Mismatch;
    }
    std::string bound = key;
    long long rows = 0;
    sql << query, soci::use(bound), soci::into(rows);
    return rows > 0 ? ESeen::Committed : ESeen::NotSeen;
  }
  bool Follow(EVerdict verdict) override
  {
    {
      std::lock_guard<std::mutex> lock(life->mutex);
      // Stopped: it leaves the owner, and the next start settles what the store keeps of it.
      if (life->stopping) return false;
      ++life->pending;
    }
    struct FDone
    {
      FLifetime& life;
      ~FDone()
      {
        bool idle = false;
        {
          std::lock_guard<std::mutex> lock(life.mutex);
          idle = --life.pending == 0;
        }
        if (idle) life.idle.notify_all();
      }
    } done{*life};
    const bool followed =
      work->kind == FWork::EKind::Payment ? jackpot.FollowWin(work, verdict) : jackpot.FollowWork(work, verdict);
    if (followed) {
      std::lock_guard<std::mutex> lock(life->mutex);
      life->kept.erase(
        std::remove_if(life->kept.begin(), life->kept.end(),
                       [this](const std::shared_ptr<ICommitInDoubt>& each) { return each.get() == this; }),
        life->kept.end());
    }
    return followed;
  }

 private:
  TNanoJackpot& jackpot;
  const std::shared_ptr<FLifetime> life;
  TDBManager& module;
  const std::shared_ptr<FWork> work;
  const char* const query;
  const std::string key;
  const std::string name;
  // Read through NANO_JACKPOT_CONTRIBUTIONS.
  const bool needsTable;
};

bool TNanoJackpot::WinsInDoubt() const
{
  for (const auto& [key, record] : ReadRecords<FWinRecord>(wallet, journal::JackpotWinPrefix, "win"))
    if (!record.committed) return true;
  return false;
}

void TNanoJackpot::KeepWithOwner(const std::shared_ptr<FWork>& work)
{
  const bool byPhase = work->kind == FWork::EKind::Payment && !work->winRecord.phase.empty();
  const auto doubt = std::make_shared<FInDoubt>(*this, work, byPhase);
  bool stopping = false;
  {
    std::lock_guard<std::mutex> lock(lifetime->mutex);
    stopping = lifetime->stopping;
    if (!stopping) lifetime->kept.push_back(doubt);
  }
  if (stopping) {
    Logger::Log(LogNano, EVerbosity::Warning, "%s is not settled before the stop: the next start settles it",
                doubt->Name().c_str());
    return;
  }
  wallet.CommitsInDoubt().Keep(doubt, /*awaited=*/false);
}

bool TNanoJackpot::FollowWork(const std::shared_ptr<FWork>& work, EVerdict verdict)
{
  const char* const what = work->What();
  if (verdict == EVerdict::InDoubt) return false;
  if (verdict == EVerdict::LeftForOperator) {
    // Only its row in NANO_JACKPOT_CONTRIBUTIONS could tell, and the database has none.
    contributionsTable = EContributionsTable::Missing;
    {
      std::lock_guard<std::mutex> lock(lifetime->mutex);
      if (lifetime->inDoubt > 0) --lifetime->inDoubt;
    }
    Logger::Log(LogNano, EVerbosity::Critical,
                "Jackpot %s %s of %ld cents by %s in game round %lu cannot be settled now (the jackpot database has "
                "no NANO_JACKPOT_CONTRIBUTIONS table to tell whether it was counted): %s",
                what, work->id.c_str(), static_cast<long>(work->betCents), work->username.c_str(),
                static_cast<unsigned long>(work->gid),
                work->keptKey.empty() ? "it is not run again" : "it is kept for the next start");
    if (work->Retried()) CheckRetryEnded();
    return true;
  }
  // Its row was read: a load that could not learn whether the table is there learns it now.
  ContributionsTable();
  if (verdict == EVerdict::NeverCommitted) {
    // The wins that run recorded never happened. They go before it runs again: its row then
    // says only whether the run again committed, and a record of the run before, still there
    // after a stop, would be taken for one of its wins.
    std::vector<std::string> keys;
    for (const auto& [key, record] : work->winsInDoubt) keys.push_back(key);
    if (!RemoveWinsNeverCommitted(wallet, keys)) return false;
    work->winsInDoubt.clear();
  }
  {
    std::lock_guard<std::mutex> lock(lifetime->mutex);
    if (lifetime->inDoubt > 0) --lifetime->inDoubt;
  }
  work->inDoubt = false;
  std::vector<FCheckResult> checks;
  std::vector<std::pair<std::string, FWinRecord>> wins;
  checks.swap(work->checksInDoubt);
  wins.swap(work->winsInDoubt);
  if (verdict == EVerdict::NeverCommitted) {
    Logger::Log(LogNano, EVerbosity::Critical,
                "Jackpot %s %s of %ld cents by %s in game round %lu was never committed in the jackpot database: it "
                "runs again",
                what, work->id.c_str(), static_cast<long>(work->betCents), work->username.c_str(),
                static_cast<unsigned long>(work->gid));
    // Here, before anything the settling is done for (a RAM clear) goes on. A new run: what
    // it meets is its own (as on the jackpot's queue), never this verdict's.
    try {
      RunWork(work, /*pass=*/{});
    } catch (const std::exception& e) {
      Logger::Log(LogNano, EVerbosity::Error, "Jackpot work for player %s failed: %s", work->username.c_str(),
                  e.what());
    }
    return true;
  }

  Logger::Log(LogNano, EVerbosity::Critical,
              "Jackpot %s %s of %ld cents by %s in game round %lu was committed in the jackpot database: it is not "
              "run again",
              what, work->id.c_str(), static_cast<long>(work->betCents), work->username.c_str(),
              static_cast<unsigned long>(work->gid));
  // Its wins are recorded as committed before anything lets its row go.
  std::map<std::string, std::string> committedWins;
  for (auto& [key, record] : wins) {
    record.committed = true;
    committedWins[key] = record.ToText();
  }
  RecordWinsCommitted(wallet, committedWins);
  if (!work->keptKey.empty()) wallet.RemoveJackpotRecords({work->keptKey}, /*sync=*/false, /*reason=*/nullptr);
  RowDeletable(work->id, /*afterStoreSync=*/true);
  const bool retried = work->Retried();
  if (!checks.empty()) {
    // The run's own checks: each acted on as after a commit (its wins paid).
    for (std::size_t i = 0; i < work->levels.size() && i < checks.size(); ++i)
      OnCheckResult(work->levels[i], *work, checks[i], retried, /*pass=*/{});
    return true;
  }
  // Kept across a stop: the checks are not known, the wins it recorded are.
  if (retried) CheckRetryEnded();
  for (const auto& [key, record] : wins) PayLeftWinNow(key, record);
  return true;
}

bool TNanoJackpot::FollowWin(const std::shared_ptr<FWork>& payment, EVerdict verdict)
{
  FWinRecord& record = payment->winRecord;
  const std::string& key = payment->winKey;
  switch (verdict) {
    case EVerdict::LeftForOperator:
      contributionsTable = EContributionsTable::Missing;
      Logger::Log(LogNano, EVerbosity::Critical,
                  "Jackpot win %s cannot be settled now (the jackpot database cannot say whether it was won); it is "
                  "kept for the next start",
                  key.c_str());
      return true;
    case EVerdict::NeverCommitted:
      wallet.RemoveJackpotRecords({key}, /*sync=*/true, /*reason=*/nullptr);
      Logger::Log(LogNano, EVerbosity::Critical,
                  "Jackpot %s for %s in game round %lu was never committed in the jackpot database: its record is "
                  "removed, nothing is paid",
                  record.level.c_str(), record.player.c_str(), static_cast<unsigned long>(record.gid));
      return true;
    case EVerdict::InDoubt: return false;
    case EVerdict::Committed: break;
  }
  record.committed = true;
  RecordWinsCommitted(wallet, {{key, record.ToText()}});
  Logger::Log(LogNano, EVerbosity::Critical,
              "Jackpot %s won by %s (game round %lu) was committed in the jackpot database", record.level.c_str(),
              record.player.c_str(), static_cast<unsigned long>(record.gid));
  PayLeftWinNow(key, record);
  return true;
}

void TNanoJackpot::SettleLeftWork()
{
  FKeptByName kept;
  for (auto& [key, record] :
       ReadRecords<FKeptContribution>(wallet, journal::JackpotContributionPrefix, "contribution")) {
    const std::string id = record.id;
    kept.emplace(id, std::make_pair(key, std::move(record)));
  }
  std::map<std::string, FWinsRead> winsOfKept = SettleLeftWins(kept);

  LevelList loaded;
  {
    SharedScopedLock lock(levels);
    loaded = *levels;
  }
  // Asked again when the load could not learn it. Still unknown, the kept contributions are
  // kept in doubt all the same: their settling asks again.
  const EContributionsTable table = kept.empty() || loaded.empty() ? contributionsTable.load() : ContributionsTable();
  for (const auto& [id, entry] : kept) {
    const auto& [key, record] = entry;
    if (loaded.empty() || table == EContributionsTable::Missing) {
      ReportKeptUnsettled(record, loaded.empty());
      continue;
    }
    const std::shared_ptr<FWork> work = WorkOfKept(key, record, loaded);
    work->winsInDoubt = std::move(winsOfKept[id]);
    {
      std::lock_guard<std::mutex> lock(lifetime->mutex);
      ++lifetime->inDoubt;
    }
    Logger::Log(LogNano, EVerbosity::Critical,
                "Jackpot contribution %s of %ld cents by %s in game round %lu was kept at the stop: it is counted now "
                "unless the jackpot database counted it",
                id.c_str(), static_cast<long>(record.cents), record.player.c_str(),
                static_cast<unsigned long>(record.gid));
    KeepWithOwner(work);
  }
}

std::map<std::string, TNanoJackpot::FWinsRead> TNanoJackpot::SettleLeftWins(const FKeptByName& kept)
{
  // A win recorded by a kept contribution's transaction is settled with that contribution: one
  // row says whether both were committed (the store holds the wins of the work's last run only:
  // those of a run that did not commit went, with a sync, before it ran again).
  std::map<std::string, FWinsRead> winsOfKept;
  for (auto& [key, record] : ReadRecords<FWinRecord>(wallet, journal::JackpotWinPrefix, "win")) {
    if (record.committed || record.contribution.empty() || kept.count(record.contribution) == 0) {
      if (record.committed) {
        PayLeftWin(key, record, /*running=*/{});
        continue;
      }
      // Written before its commit: paid once that commit proves done, told by the row it wrote.
      if (record.phase.empty() &&
          (record.contribution.empty() || contributionsTable.load() == EContributionsTable::Missing)) {
        Logger::Log(LogNano, EVerbosity::Critical,
                    "Jackpot win %s cannot be settled now (the jackpot database cannot say whether it was won); it "
                    "is kept for the next start",
                    key.c_str());
        continue;
      }
      const std::shared_ptr<FWork> payment = FWork::PaymentOf(key, record);
      payment->winInDoubt = true;
      payment->winRecord = record;
      KeepWithOwner(payment);
      continue;
    }
    winsOfKept[record.contribution].emplace_back(key, record);
  }
  return winsOfKept;
}
