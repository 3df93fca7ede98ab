// A work's run on the jackpot's queue: its job on the jackpot DB thread (the row that names it,
// the bets, the win checks and the wins recorded before the commit), and what follows how its
// commit went.
#include "wallet/jackpot/TNanoJackpot.h"

#include "gamedb/FirebirdErrors.h"
#include "gamedb/TDBManager.h"
#include "ground/Timing.h"
#include "wallet/accounts/JackpotWallet.h"
#include "wallet/accounts/doubt/Verdict.h"
#include "wallet/jackpot/JackpotParts.h"
#include "wallet/records/WalletConstants.h"

#include <ibase.h>
#include <soci/firebird/soci-firebird.h>
#include <soci/soci.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

using ekvar::jackpot::JackpotLevel;
using jackpot_parts::DeleteRows;
using jackpot_parts::FWinRecord;
using jackpot_parts::RecordWinsCommitted;
using jackpot_parts::RemoveWinsNeverCommitted;
using logs::EVerbosity;
using logs::Logger;

namespace
{
// The first step of a work's job: the row that names it. False when the database counted the
// work already (its row is there, committed): the job then counts nothing. A row that a
// transaction still open holds (the work's earlier run on a lost connection, whose commit may
// still land) refuses the job: it is tried again later, when that transaction has ended.
bool MarkCounted(soci::session& sql, const std::string& id)
{
  std::string bound = id;
  try {
    sql << "INSERT INTO NANO_JACKPOT_CONTRIBUTIONS (CONTRIBUTION_ID) VALUES (?)", soci::use(bound);
    return true;
  } catch (const soci::firebird_soci_error& e) {
    // The key is taken whether the other row is committed or still held: only a read tells.
    if (!gamedb::HasErrorCode(e.status_, {isc_unique_key_violation, isc_no_dup})) throw;
  }
  long long seen = 0;
  sql << "SELECT COUNT(*) FROM NANO_JACKPOT_CONTRIBUTIONS WHERE CONTRIBUTION_ID = ?", soci::use(bound),
    soci::into(seen);
  if (seen == 0)
    throw RefuseTransaction("jackpot work " + id + " is held by a transaction of the jackpot database still open");
  return false;
}

// The phase row that J_GAMBLE2 wrote for a win in this very transaction (its record version
// is the transaction's number); empty when there is none (a jackpot database whose
// procedures write no phase rows) or the database cannot say.
std::string PhaseOfWin(soci::session& sql, const std::string& level)
{
  std::string phase;
  soci::indicator indicator = soci::i_null;
  const std::string prefix = level + "_";
  try {
    sql << "SELECT FIRST 1 JACKPOT_ID FROM JACKPOT_PHASE_DATA WHERE RDB$RECORD_VERSION = CURRENT_TRANSACTION AND "
           "STATUS = 'COMPLETED' AND JACKPOT_ID STARTING WITH ?",
      soci::use(prefix), soci::into(phase, indicator);
    if (!sql.got_data() || indicator != soci::i_ok) return {};
  } catch (const soci::soci_error&) {
    // A failed statement leaves the transaction as it was.
    return {};
  }
  return phase;
}

// A contribution's or check's job (see gamedb/DBJob.h) with the wins its run recorded: told
// of its commit, the job marks them committed; of a rollback, it removes them (with a sync,
// before the work may run again); of a commit whose answer was lost, it keeps them for the
// settling.
class FWinRecordingJob final : public gamedb::IDBJob
{
 public:
  // Does the job's database work and adds, for each win it recorded, its key and the text of
  // its record once committed.
  using RunFunction = std::function<void(TGameDBSrv&, soci::session&, std::map<std::string, std::string>& armed)>;
  FWinRecordingJob(IJackpotWallet& walletOfWins, RunFunction work) : wallet(walletOfWins), run(std::move(work)) {}

  void Run(TGameDBSrv& db, soci::session& sql, gamedb::FGroupContext&) override { run(db, sql, armed); }
  void Committed() override
  {
    RecordWinsCommitted(wallet, armed);
    armed.clear();
    end = EVerdict::Committed;
  }
  void RolledBack() override
  {
    std::vector<std::string> keys;
    for (const auto& [key, text] : armed) keys.push_back(key);
    // The job may run again at once, or its work later: the records go before that.
    RemoveWinsNeverCommitted(wallet, keys);
    armed.clear();
    end = EVerdict::NeverCommitted;
  }
  void CommitInDoubt() override { end = EVerdict::InDoubt; }
  // After the job: how the transaction that held its last run ended (never committed when it
  // did not run), and the wins of a run whose commit's outcome is unknown.
  EVerdict End() const { return end; }
  const std::map<std::string, std::string>& InDoubt() const { return armed; }

 private:
  IJackpotWallet& wallet;
  const RunFunction run;
  // Key to the record's text once committed, for the wins of the run awaiting its commit.
  std::map<std::string, std::string> armed;
  EVerdict end = EVerdict::NeverCommitted;
};

// A won check's win. Its record goes to the store before the commit when the next start can ask
// the jackpot database whether that commit happened (by the work's row, or the win's phase
// row), and only after the commit otherwise (`armed` takes it as it reads once committed); told
// of the commit, the job marks it committed, of a rollback it removes it, and of a commit whose
// answer was lost it leaves it to the settling. The win's key.
std::string RecordWin(IJackpotWallet& records, soci::session& sql, const JackpotLevel& level,
                      const TNanoJackpot::FWork& work, int64_t wonCents, std::map<std::string, std::string>& armed)
{
  FWinRecord record;
  record.level = level.Name();
  record.levelId = level.id;
  record.player = work.username;
  record.gid = work.gid;
  record.cents = wonCents;
  record.phase = PhaseOfWin(sql, record.level);
  record.contribution = work.id;
  const std::string key = journal::JackpotWinPrefix +
                          (record.phase.empty() ? record.level + "-" + std::to_string(work.gid) + "-" + work.username +
                                                    "-" + std::to_string(ytime::GetSystemTimeMsec())
                                                : record.phase);
  if (!record.phase.empty() || !record.contribution.empty()) {
    if (!records.WriteJackpotRecord(key, record.ToText(), /*reason=*/nullptr))
      throw RollbackTransaction("the jackpot win could not be recorded");
  }
  record.committed = true;
  armed[key] = record.ToText();
  return key;
}
}  // namespace

// One run of a work's job, as RunWork's steps read it: the job (how its commit ended, and the
// wins of a run whose commit nobody heard answered), the checks of its last run, whether the
// database had counted the work already, and the rows of finished works it took along to
// delete.
struct TNanoJackpot::FRun
{
  std::shared_ptr<FWinRecordingJob> job;
  std::shared_ptr<std::vector<FCheckResult>> checks;
  std::shared_ptr<bool> countedBefore;
  std::vector<std::string> deleting;
  bool committed = false;
};

namespace jackpot_parts
{
bool RemoveWinsNeverCommitted(IJackpotWallet& wallet, const std::vector<std::string>& keys)
{
  std::string refused;
  if (wallet.RemoveJackpotRecords(keys, /*sync=*/true, &refused)) return true;
  for (const std::string& key : keys)
    Logger::Log(LogNano, EVerbosity::Critical, "Jackpot win %s, which was never committed, could not be removed: %s",
                key.c_str(), refused.c_str());
  return false;
}

void RecordWinsCommitted(IJackpotWallet& wallet, const std::map<std::string, std::string>& wins)
{
  for (const auto& [key, text] : wins)
    if (!wallet.WriteJackpotRecord(key, text, /*reason=*/nullptr))
      Logger::Log(LogNano, EVerbosity::Critical, "Jackpot win %s could not be recorded: %s", key.c_str(), text.c_str());
}
}  // namespace jackpot_parts

TNanoJackpot::FCheckResult TNanoJackpot::CheckJackpotFor(TGameDBSrv* srv, const JackpotLevel& level,
                                                         const std::string& username, uint64_t /*gid*/)
{
  FCheckResult check;
  check.result = srv->jGamble2(level.Name(), username, /*number=*/0, /*chance=*/1.0, check.wonCents, check.caption);
  return check;
}

void TNanoJackpot::RunWork(const std::shared_ptr<FWork>& work, const TClearGate::QueuedPass& pass)
{
  if (work->kind == FWork::EKind::Payment) return PayWin(work, work->payTries + 1, pass);
  // Made while the jackpot database could not say whether it has the table: asked again now,
  // and once it is there the work is counted by its row (and the next contributions kept).
  if (work->id.empty() && ContributionsTable() == EContributionsTable::There) work->id = NewWorkId();

  const FRun run = RunJob(work);
  if (!run.committed) ReturnRowsToDelete(run.deleting);
  if (!run.committed && run.job->End() == EVerdict::InDoubt)
    KeepInDoubt(work, run);
  else if (!run.committed)
    RunAgainLater(work, pass);
  else
    OnCommitted(work, run, pass);
}

TNanoJackpot::FRun TNanoJackpot::RunJob(const std::shared_ptr<FWork>& work)
{
  const bool recording = wallet.StoreOpen();
  FRun run;
  run.checks = std::make_shared<std::vector<FCheckResult>>();
  run.countedBefore = std::make_shared<bool>(false);
  run.deleting = work->id.empty() ? std::vector<std::string>{} : TakeRowsToDelete();
  // Runs again from the start after a rollback: the bets and checks of a run that did not
  // commit never happened.
  run.job = std::make_shared<FWinRecordingJob>(
    wallet, [work, checks = run.checks, countedBefore = run.countedBefore, deleting = run.deleting, recording,
             records = &wallet](TGameDBSrv& db, soci::session& sql, std::map<std::string, std::string>& armed) {
      checks->clear();
      *countedBefore = !work->id.empty() && !MarkCounted(sql, work->id);
      DeleteRows(sql, deleting);
      if (*countedBefore) return;
      for (const std::shared_ptr<JackpotLevel>& level : work->levels) {
        if (work->kind == FWork::EKind::Contribution) {
          // Its result does not matter: the check runs all the same.
          std::string caption;
          db.jBet(level->Name(), work->username, work->betCents, caption);
        }
        FCheckResult check = CheckJackpotFor(&db, *level, work->username, work->gid);
        if (check.result == CHECK_WON && recording)
          check.winKey = RecordWin(*records, sql, *level, *work, check.wonCents, armed);
        checks->push_back(check);
      }
    });
  TDBManager::FJobOptions options;
  options.shareable = true;
  run.committed = database.ExecuteJob(run.job, options);
  return run;
}

void TNanoJackpot::KeepInDoubt(const std::shared_ptr<FWork>& work, const FRun& run)
{
  // Its commit was sent and nobody heard how it ended: run again now, it could count twice.
  work->inDoubt = true;
  work->checksInDoubt = *run.checks;
  // (The wins of an earlier run found never committed went before this run.)
  work->winsInDoubt.clear();
  for (const auto& [key, text] : run.job->InDoubt()) {
    FWinRecord record;
    if (FWinRecord::FromText(text, record)) work->winsInDoubt.emplace_back(key, record);
    Logger::Log(LogNano, EVerbosity::Critical,
                "Jackpot win %s: the jackpot database could not say whether it was committed (%s); it is kept "
                "until the database can say",
                key.c_str(), text.c_str());
  }
  if (work->id.empty()) {
    // Nothing tells whether it was counted: running it again could count it twice.
    Logger::Log(LogNano, EVerbosity::Critical,
                "Jackpot %s of %ld cents by %s in game round %lu: the jackpot database could not say whether it "
                "was committed, and has no NANO_JACKPOT_CONTRIBUTIONS table to tell it later; it is not run again",
                work->What(), static_cast<long>(work->betCents), work->username.c_str(),
                static_cast<unsigned long>(work->gid));
    if (work->Retried()) CheckRetryEnded();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(lifetime->mutex);
    ++lifetime->inDoubt;
  }
  Logger::Log(LogNano, EVerbosity::Critical,
              "Jackpot %s %s of %ld cents by %s in game round %lu: the jackpot database could not say whether it "
              "was committed; it is settled once it can",
              work->What(), work->id.c_str(), static_cast<long>(work->betCents), work->username.c_str(),
              static_cast<unsigned long>(work->gid));
  KeepWithOwner(work);
}

void TNanoJackpot::RunAgainLater(const std::shared_ptr<FWork>& work, const TClearGate::QueuedPass& pass)
{
  // Nothing of it reached the database: run it again later, before a RAM clear closed
  // meanwhile (after it, its bet would feed the pots the clear reset).
  ++work->failedRuns;
  if (work->failedRuns < FAILED_JOB_RUN_COUNT_MAX) {
    HoldClearGate(*work, pass);
    if (ScheduleRetry("JP check for " + work->username, work)) {
      Logger::Log(LogNano, EVerbosity::Warning, "Jackpot database work for player %s did not complete, retrying.",
                  work->username.c_str());
      return;
    }
    work->pass = {};
  }
  // Too many runs failed, or the jackpot is stopping: the operator gets all it takes to
  // record it by hand, unless the next start counts it.
  Logger::Log(LogNano, EVerbosity::Error,
              "Jackpot %s of %ld cents by %s in game round %lu could not be recorded and is given up!%s", work->What(),
              static_cast<long>(work->betCents), work->username.c_str(), static_cast<unsigned long>(work->gid),
              work->keptKey.empty() ? "" : " It is kept, and counted by the next start.");
  if (work->Retried()) CheckRetryEnded();
}

void TNanoJackpot::OnCommitted(const std::shared_ptr<FWork>& work, const FRun& run, const TClearGate::QueuedPass& pass)
{
  // Counted: its record goes, and then its row.
  TEST_POINT(Points::Committed);
  if (!work->keptKey.empty()) wallet.RemoveJackpotRecords({work->keptKey}, /*sync=*/false, /*reason=*/nullptr);
  RowDeletable(work->id, /*afterStoreSync=*/!work->keptKey.empty());
  if (*run.countedBefore) {
    Logger::Log(LogNano, EVerbosity::Critical,
                "Jackpot %s %s of %ld cents by %s in game round %lu was counted by the jackpot database already: it "
                "is not counted again",
                work->What(), work->id.c_str(), static_cast<long>(work->betCents), work->username.c_str(),
                static_cast<unsigned long>(work->gid));
    if (work->Retried()) CheckRetryEnded();
    return;
  }
  const std::vector<FCheckResult>& checks = *run.checks;
  for (std::size_t i = 0; i < work->levels.size() && i < checks.size(); ++i)
    OnCheckResult(work->levels[i], *work, checks[i], work->Retried(), pass);
}
