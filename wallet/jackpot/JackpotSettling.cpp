// The settling of what is in doubt: a work whose commit went unanswered, a win recorded before
// a commit nobody heard answered, and what a stop left to the next start.
#include "wallet/jackpot/TNanoJackpot.h"

#include "gamedb/FirebirdErrors.h"
#include "gamedb/TDBManager.h"
#include "wallet/accounts/JackpotWallet.h"
#include "wallet/accounts/doubt/CommitsInDoubt.h"
#include "wallet/jackpot/JackpotParts.h"
#include "wallet/records/WalletConstants.h"

#include <soci/firebird/soci-firebird.h>
#include <soci/soci.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
// What the jackpot database says of a commit nobody heard answered.
enum class EVerdict
{
  Committed,
  NeverCommitted,
  // Not there yet, and a lost connection may still commit it.
  MayStillLand,
  // A transaction still open holds its row: it may still commit it.
  RowHeld,
  // Not there yet, and the server could not say whether a lost connection may still commit it.
  LandingUnknown,
  // The database could not be asked.
  NotAsked,
};

// Why a commit is still in doubt, for the log.
const char* DoubtReason(EVerdict verdict)
{
  switch (verdict) {
    case EVerdict::MayStillLand: return "a connection the jackpot database module lost may still commit it";
    case EVerdict::RowHeld: return "a transaction of the jackpot database still open holds its row";
    case EVerdict::LandingUnknown:
      return "the server could not say whether a connection the jackpot database module lost may still commit it";
    default: return "the jackpot database could not be asked";
  }
}

// What a read of a commit's row found.
enum class ERow
{
  Committed,
  NotThere,
  // A transaction still open holds it: whatever that transaction wrote may still commit.
  Held,
};

// The row as it stands, read in a transaction of its own (never a chain's older snapshot) that
// fails at once on a row a transaction still open holds. Nullopt when the database could not
// be asked.
std::optional<ERow> ReadRow(TDBManager& database, const std::string& query, const std::string& key)
{
  return database.ExecuteSync<TGameDBSrv, std::optional<ERow>>(
    [query, key](TGameDBSrv*, soci::session& sql) -> std::optional<ERow> {
      std::string bound = key;
      long long count = 0;
      try {
        sql << query, soci::use(bound), soci::into(count);
      } catch (const soci::firebird_soci_error& e) {
        if (!gamedb::IsTransactionConflict(e)) throw;
        return ERow::Held;
      }
      return count > 0 ? ERow::Committed : ERow::NotThere;
    },
    std::nullopt, /*timeoutMs=*/0, /*shareable=*/false, /*transactional=*/true,
    {ETransactionFlags::ReadCommitted, ETransactionFlags::ReadOnly, ETransactionFlags::FailOnLock});
}

const char* const CONTRIBUTION_ROW_QUERY = "SELECT COUNT(*) FROM NANO_JACKPOT_CONTRIBUTIONS WHERE CONTRIBUTION_ID = ?";
const char* const PHASE_ROW_QUERY = "SELECT COUNT(*) FROM JACKPOT_PHASE_DATA WHERE JACKPOT_ID = ?";

// What became of a commit whose answer was lost, by the row it wrote: committed as soon as the
// row is seen; never committed only once no connection the module lost can commit anything
// more (asked before the row is read again: a commit that landed before then shows), and no
// transaction still open holds the row (one the module does not know of may commit it yet).
EVerdict CommitVerdict(TDBManager& database, const std::string& query, const std::string& key,
                       const std::function<std::optional<bool>()>& lostCommitsMayLand)
{
  const std::optional<ERow> seen = ReadRow(database, query, key);
  if (!seen) return EVerdict::NotAsked;
  if (*seen == ERow::Committed) return EVerdict::Committed;
  if (*seen == ERow::Held) return EVerdict::RowHeld;
  const std::optional<bool> mayLand = lostCommitsMayLand();
  if (!mayLand) return EVerdict::LandingUnknown;
  if (*mayLand) return EVerdict::MayStillLand;
  const std::optional<ERow> seenNow = ReadRow(database, query, key);
  if (!seenNow) return EVerdict::NotAsked;
  if (*seenNow == ERow::Held) return EVerdict::RowHeld;
  return *seenNow == ERow::Committed ? EVerdict::Committed : EVerdict::NeverCommitted;
}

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

std::optional<bool> TNanoJackpot::LostCommitsMayLand() const { return database.LostCommitsMayLand(); }

bool TNanoJackpot::WinsInDoubt() const
{
  for (const auto& [key, record] : ReadRecords<FWinRecord>(wallet, journal::JackpotWinPrefix, "win"))
    if (!record.committed) return true;
  return false;
}

bool TNanoJackpot::SettleWorkInDoubt(const std::shared_ptr<FWork>& work, const TClearGate::QueuedPass& pass)
{
  const char* const what = work->What();
  // Only its row in NANO_JACKPOT_CONTRIBUTIONS can tell. A start that could not learn whether
  // the table is there queues what the stop kept all the same: asked again here.
  const EContributionsTable table = ContributionsTable();
  if (table == EContributionsTable::Missing) {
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
    return false;
  }
  const EVerdict verdict =
    table == EContributionsTable::There
      ? CommitVerdict(database, CONTRIBUTION_ROW_QUERY, work->id, [this] { return LostCommitsMayLand(); })
      : EVerdict::NotAsked;
  if (verdict != EVerdict::Committed && verdict != EVerdict::NeverCommitted) {
    Logger::Log(LogNano, EVerbosity::Warning,
                "Jackpot %s %s of %ld cents by %s in game round %lu is still in doubt: %s", what, work->id.c_str(),
                static_cast<long>(work->betCents), work->username.c_str(), static_cast<unsigned long>(work->gid),
                DoubtReason(verdict));
    SettleAgainLater(work, what, pass);
    return false;
  }
  if (verdict == EVerdict::NeverCommitted) {
    // The wins that run recorded never happened. They go before it runs again: its row then
    // says only whether the run again committed, and a record of the run before, still there
    // after a stop, would be taken for one of its wins.
    std::vector<std::string> keys;
    for (const auto& [key, record] : work->winsInDoubt) keys.push_back(key);
    if (!RemoveWinsNeverCommitted(wallet, keys)) {
      SettleAgainLater(work, what, pass);
      return false;
    }
    work->winsInDoubt.clear();
  }
  {
    std::lock_guard<std::mutex> lock(lifetime->mutex);
    if (lifetime->inDoubt > 0) --lifetime->inDoubt;
  }
  work->inDoubt = false;
  work->settlePauseMs = 0;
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
      OnCheckResult(work->levels[i], *work, checks[i], retried, pass);
    return false;
  }
  // Kept across a stop: the checks are not known, the wins it recorded are.
  if (retried) CheckRetryEnded();
  for (const auto& [key, record] : wins) PayLeftWin(key, record, pass);
  return false;
}

bool TNanoJackpot::SettleWinInDoubt(const std::shared_ptr<FWork>& payment, const TClearGate::QueuedPass& pass)
{
  FWinRecord& record = payment->winRecord;
  const std::string& key = payment->winKey;
  // Asked by the row its commit wrote: its phase row, or else its work's row.
  const bool byPhase = !record.phase.empty();
  const EContributionsTable table =
    byPhase || record.contribution.empty() ? contributionsTable.load() : ContributionsTable();
  if (!byPhase && (record.contribution.empty() || table == EContributionsTable::Missing)) {
    Logger::Log(LogNano, EVerbosity::Critical,
                "Jackpot win %s cannot be settled now (the jackpot database cannot say whether it was won); it is "
                "kept for the next start",
                key.c_str());
    return false;
  }
  // The database that could not say whether it has the table is asked again at the next try.
  const EVerdict verdict =
    !byPhase && table != EContributionsTable::There
      ? EVerdict::NotAsked
      : CommitVerdict(database, byPhase ? PHASE_ROW_QUERY : CONTRIBUTION_ROW_QUERY,
                      byPhase ? record.phase : record.contribution, [this] { return LostCommitsMayLand(); });
  switch (verdict) {
    case EVerdict::NotAsked:
    case EVerdict::MayStillLand:
    case EVerdict::RowHeld:
    case EVerdict::LandingUnknown:
      Logger::Log(LogNano, EVerbosity::Critical,
                  "Jackpot win %s is not in the jackpot database yet, and cannot be settled now (%s); it is kept and "
                  "asked about again",
                  key.c_str(), DoubtReason(verdict));
      SettleAgainLater(payment, "win", pass);
      return false;
    case EVerdict::NeverCommitted: {
      wallet.RemoveJackpotRecords({key}, /*sync=*/true, /*reason=*/nullptr);
      Logger::Log(LogNano, EVerbosity::Critical,
                  "Jackpot %s for %s in game round %lu was never committed in the jackpot database: its record is "
                  "removed, nothing is paid",
                  record.level.c_str(), record.player.c_str(), static_cast<unsigned long>(record.gid));
      return false;
    }
    case EVerdict::Committed: break;
  }
  record.committed = true;
  RecordWinsCommitted(wallet, {{key, record.ToText()}});
  Logger::Log(LogNano, EVerbosity::Critical,
              "Jackpot %s won by %s (game round %lu) was committed in the jackpot database", record.level.c_str(),
              record.player.c_str(), static_cast<unsigned long>(record.gid));
  return true;
}

void TNanoJackpot::SettleAgainLater(const std::shared_ptr<FWork>& work, const char* what,
                                    const TClearGate::QueuedPass& running)
{
  // The pauses of the owner of work in doubt: one schedule for every kind.
  constexpr auto pauseFirst = static_cast<uint32_t>(TCommitsInDoubt::PauseFirst.count());
  constexpr auto pauseMost = static_cast<uint32_t>(TCommitsInDoubt::PauseMost.count());
  work->settlePauseMs = work->settlePauseMs == 0 ? pauseFirst : std::min(work->settlePauseMs * 2, pauseMost);
  // Until it is settled, a RAM clear waits for it, as it waited for the run that left it in
  // doubt: the commit may still land, and its win or bet would land on the books the clear
  // left (a win paid to DEAD_PLAYERS, a bet in a reset pot).
  HoldClearGate(*work, running);
  if (ScheduleRetry("JP settling for " + work->username, work, work->settlePauseMs)) return;
  work->pass = {};
  Logger::Log(LogNano, EVerbosity::Warning,
              "Jackpot %s for %s in game round %lu is not settled before the stop: the next start settles it", what,
              work->username.c_str(), static_cast<unsigned long>(work->gid));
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
  // queued all the same: their settling asks again.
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
    QueueWork(work);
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
      // Written before its commit: paid once that commit proves done.
      const std::shared_ptr<FWork> payment = FWork::PaymentOf(key, record);
      payment->winInDoubt = true;
      payment->winRecord = record;
      QueueWork(payment);
      continue;
    }
    winsOfKept[record.contribution].emplace_back(key, record);
  }
  return winsOfKept;
}
