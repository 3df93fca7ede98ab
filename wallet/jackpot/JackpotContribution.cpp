// A finished round's contribution to the jackpot levels: fed to the levels in memory, kept in the
// transaction store until the jackpot database counted it, and the row of
// NANO_JACKPOT_CONTRIBUTIONS that says it was counted, deleted once no record names it.
#include "wallet/jackpot/TNanoJackpot.h"

#include "gamedb/TDBManager.h"
#include "wallet/accounts/JackpotWallet.h"
#include "wallet/accounts/rounds/Session.h"
#include "wallet/jackpot/JackpotParts.h"
#include "wallet/records/WalletConstants.h"

#include <soci/soci.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

using ekvar::jackpot::JackpotLevel;
using jackpot_parts::DeleteRows;
using logs::EVerbosity;
using logs::Logger;

// ---- Contribution ---------------------------------------------------------------------

void TNanoJackpot::ContributeRound(const Gameround& round)
{
  credit::CreditArray bets;
  {
    // The lock covers only the summing and is released before Contribute takes the levels lock.
    // Null transactions are skipped, and only bets count towards the sum.
    ScopedLock lock(round);
    for (const auto& [trid, transaction] : round.transactions) {
      if (transaction && transaction->type == +ENanoTransactionType::Bet) bets += transaction->amount;
    }
  }
  Contribute(bets, round.player, round.gid, wallet.FindPlayer(round.player));
}

// Feeds the levels in memory and, where it can, writes the store record, but queues nothing: the
// result must go to Contribute. No work means there is nothing to count; work with an empty
// keptKey exists only in memory; work with a keptKey also has a record in the store.
TNanoJackpot::FContribution TNanoJackpot::KeepContribution(const credit::CreditArray& bets, const std::string& username,
                                                           uint64_t gid, const std::weak_ptr<PlayerView>& player)
{
  SharedScopedLock lock(levels);
  // Leaving here comes before any Bet call, so without a connected database the pots in memory do
  // not grow either.
  if (levels->empty() || !database.Connected()) return {};
  const long credits = bets.Total();
  if (credits <= 0) return {};
  const JackpotDenomination denomination = host.Denomination();
  // Converted before any level is fed, so a refused denomination leaves the pots in memory
  // unchanged. The whole cents go into the work and its record, while the levels get a fraction:
  // 250 credits at 1/100 make an amount of 2.5.
  const std::optional<int64_t> cents = CreditsToCents(credits, denomination);
  if (!cents) {
    Logger::Log(LogNano, EVerbosity::Error,
                "Jackpot contribution of %ld credits by %s refused: denomination %ld/%ld cannot convert it!", credits,
                username.c_str(), static_cast<long>(denomination.money), static_cast<long>(denomination.credits));
    return {};
  }
  // Money, for the pots kept in memory.
  const double amount =
    static_cast<double>(credits) * static_cast<double>(denomination.money) / static_cast<double>(denomination.credits);

  auto work = std::make_shared<FWork>();
  // Only levels whose Bet returns true join the work. If none does, no work is made and no record
  // is written.
  for (const std::shared_ptr<JackpotLevel>& level : *levels) {
    if (level->Bet(amount, username)) work->levels.push_back(level);
  }
  if (work->levels.empty()) return {};
  work->kind = FWork::EKind::Contribution;
  work->username = username;
  work->gid = gid;
  work->betCents = *cents;
  work->winner = player;
  // From now on a RAM clear waits for it.
  work->pass = wallet.ClearGate().PassForQueue();
  // Not asked again here: the round's end does not wait for the jackpot database.
  if (!ContributionsCounted()) return {work};
  // The id is set only once the table is known to be there. Work returned earlier keeps an empty
  // id, which RowDeletable ignores.
  work->id = NewWorkId();
  // With the store closed the work is still returned and can be queued, but its keptKey stays
  // empty.
  if (!wallet.StoreOpen()) return {work};
  FKeptContribution kept;
  kept.id = work->id;
  kept.player = username;
  kept.gid = gid;
  kept.cents = *cents;
  for (const std::shared_ptr<JackpotLevel>& level : work->levels) kept.levels.emplace_back(level->Name(), level->id);
  const std::string key = journal::JackpotContributionPrefix + work->id;
  std::string refused;
  // keptKey is set only after the write succeeded, because Contribute reads it to tell a lost
  // contribution from a kept one. A failed write does not stop the work from being returned.
  if (wallet.WriteJackpotRecord(key, kept.ToText(), &refused))
    work->keptKey = key;
  else
    Logger::Log(LogNano, EVerbosity::Error,
                "Jackpot contribution of %ld cents by %s in game round %lu could not be kept (%s): a stop before the "
                "jackpot database counts it loses it",
                static_cast<long>(*cents), username.c_str(), static_cast<unsigned long>(gid), refused.c_str());
  return {work};
}

// Splits the contribution in two: the levels are fed and the record written now, and the returned
// function queues the work when it is called. It is empty when there is nothing to queue, so test
// it before calling. It holds this object's address and must not outlive it; player must not be
// null.
std::function<void()> TNanoJackpot::KeepJackpotContribution(const credit::CreditArray& bets,
                                                            const std::shared_ptr<PlayerView>& player, uint64_t gid)
{
  FContribution kept = KeepContribution(bets, player->username, gid, player);
  if (!kept.work) return {};
  return [this, kept = std::move(kept)]() mutable { Contribute(std::move(kept)); };
}

void TNanoJackpot::Contribute(FContribution contribution)
{
  const std::shared_ptr<FWork> work = std::move(contribution.work);
  // QueueWork returning false means the work was not taken, and only then is the message below
  // logged.
  if (!work || QueueWork(work)) return;
  Logger::Log(LogNano, work->keptKey.empty() ? EVerbosity::Error : EVerbosity::Warning,
              "Jackpot contribution of %ld cents by %s in game round %lu comes during the stop: %s",
              static_cast<long>(work->betCents), work->username.c_str(), static_cast<unsigned long>(work->gid),
              work->keptKey.empty() ? "it is lost" : "it is kept for the next start");
}

void TNanoJackpot::Contribute(const credit::CreditArray& bets, const std::string& username, uint64_t gid,
                              const std::weak_ptr<PlayerView>& player)
{
  Contribute(KeepContribution(bets, username, gid, player));
}

TNanoJackpot::EContributionsTable TNanoJackpot::AskForContributionsTable()
{
  // The fallback nullopt keeps a failed query apart from a real count: nullopt gives Unknown, 0
  // gives Missing and 1 gives There.
  const std::optional<long long> tables = database.ExecuteSync<TGameDBSrv, std::optional<long long>>(
    [](TGameDBSrv*, soci::session& sql) -> std::optional<long long> {
      long long count = 0;
      sql << "SELECT COUNT(*) FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = 'NANO_JACKPOT_CONTRIBUTIONS'",
        soci::into(count);
      return count;
    },
    std::nullopt, /*timeoutMs=*/0, /*shareable=*/false, /*transactional=*/true, {ETransactionFlags::ReadOnly});
  const EContributionsTable found = !tables       ? EContributionsTable::Unknown
                                    : *tables > 0 ? EContributionsTable::There
                                                  : EContributionsTable::Missing;
  contributionsTable = found;
  if (!tables) {
    // Asked again by each work that needs the answer: said once, not at every ask.
    if (!tableAskFailureLogged.exchange(true))
      Logger::Log(LogNano, EVerbosity::Error,
                  "The jackpot database could not say whether it has the NANO_JACKPOT_CONTRIBUTIONS table: jackpot "
                  "contributions are not kept until it can say");
    return found;
  }
  // The exchange also rearms the error message above for the next failure. The good news is logged
  // only if a failure had been logged before it.
  if (tableAskFailureLogged.exchange(false) && found == EContributionsTable::There)
    Logger::Log(LogNano, EVerbosity::Info,
                "The jackpot database has the NANO_JACKPOT_CONTRIBUTIONS table: jackpot contributions are kept again");
  if (found == EContributionsTable::Missing)
    // The programs' user may not change structure: the table comes from our SQL.
    Logger::Log(LogNano, EVerbosity::Warning,
                "The jackpot database has no NANO_JACKPOT_CONTRIBUTIONS table: a contribution whose round's end was "
                "answered is lost by a stop before the jackpot database counted it, and one whose commit went "
                "unanswered is not counted again (scripts/create-databases.sh adds the table)");
  return found;
}

TNanoJackpot::EContributionsTable TNanoJackpot::ContributionsTable()
{
  // Only Unknown leads to a new query. A stored Missing is returned as it is, so a table added
  // later is not noticed through this call.
  const EContributionsTable known = contributionsTable.load();
  return known == EContributionsTable::Unknown ? AskForContributionsTable() : known;
}

// An id goes to rowsUnsynced while the deletion of its store record may not be on disk yet,
// otherwise straight to rowsDeletable.
void TNanoJackpot::RowDeletable(const std::string& id, bool afterStoreSync)
{
  if (id.empty()) return;
  std::lock_guard<std::mutex> lock(lifetime->mutex);
  (afterStoreSync ? lifetime->rowsUnsynced : lifetime->rowsDeletable).push_back(id);
}

std::vector<std::string> TNanoJackpot::TakeRowsToDelete()
{
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::string> unsynced;
  {
    std::lock_guard<std::mutex> lock(lifetime->mutex);
    // A sync is due when the interval has passed or a full batch is waiting, so that not every
    // call pays for one. The list is swapped out so that the sync runs without the mutex and other
    // threads can go on adding ids.
    if (!lifetime->rowsUnsynced.empty() &&
        (now - lifetime->lastRowSync >= std::chrono::milliseconds(ROW_DELETE_SYNC_INTERVAL_MS) ||
         lifetime->rowsUnsynced.size() >= ROWS_DELETED_PER_JOB_MAX)) {
      unsynced.swap(lifetime->rowsUnsynced);
      lifetime->lastRowSync = now;
    }
  }
  // A row may go only once no store record names its work any more, also after a power loss:
  // the deletions of the records are synced first.
  const bool synced = !unsynced.empty() && wallet.SyncStoreLog();
  std::vector<std::string> taken;
  std::lock_guard<std::mutex> lock(lifetime->mutex);
  // After a failed sync the ids go back to wait for another one; their rows must not be deleted
  // yet.
  std::vector<std::string>& to = synced ? lifetime->rowsDeletable : lifetime->rowsUnsynced;
  to.insert(to.end(), unsynced.begin(), unsynced.end());
  std::vector<std::string>& deletable = lifetime->rowsDeletable;
  // Taken from the end, so that the rest need not be moved. With a maximum of 100 and 250 ids, the
  // last 100 are taken and 150 stay for later calls.
  const std::size_t count = std::min(deletable.size(), ROWS_DELETED_PER_JOB_MAX);
  taken.assign(deletable.end() - static_cast<std::ptrdiff_t>(count), deletable.end());
  deletable.resize(deletable.size() - count);
  return taken;
}

// TakeRowsToDelete removes the ids it hands out, so a caller that could not delete the rows gives
// them back here. They were synced already and skip rowsUnsynced.
void TNanoJackpot::ReturnRowsToDelete(std::vector<std::string> ids)
{
  if (ids.empty()) return;
  std::lock_guard<std::mutex> lock(lifetime->mutex);
  lifetime->rowsDeletable.insert(lifetime->rowsDeletable.end(), ids.begin(), ids.end());
}

// Empties both lists at once, without regard to the sync interval or the batch limit. Ids whose
// rows are not deleted here are forgotten.
void TNanoJackpot::DeleteRowsLeft()
{
  std::vector<std::string> unsynced;
  std::vector<std::string> deletable;
  {
    std::lock_guard<std::mutex> lock(lifetime->mutex);
    unsynced.swap(lifetime->rowsUnsynced);
    deletable.swap(lifetime->rowsDeletable);
  }
  // If the sync fails, the unsynced ids are dropped and their rows stay, while those already
  // deletable are still deleted.
  if (!unsynced.empty() && wallet.SyncStoreLog()) deletable.insert(deletable.end(), unsynced.begin(), unsynced.end());
  // What is not deleted now stays: a row whose work no record names is never asked about.
  if (deletable.empty() || !database.Connected()) return;
  database.ExecuteSync([&deletable](TGameDBSrv*, soci::session& sql) { DeleteRows(sql, deletable); },
                       /*timeoutMs=*/0, /*shareable=*/false, /*transactional=*/true, {});
}

namespace jackpot_parts
{
// Runs in the caller's transaction and does not commit. An id without a row deletes nothing and is
// no error.
void DeleteRows(soci::session& sql, const std::vector<std::string>& ids)
{
  if (ids.empty()) return;
  // The statement is prepared once and bound to this variable by reference, so it must outlive the
  // statement; each execute sends the value assigned just before it.
  std::string id;
  soci::statement erase =
    (sql.prepare << "DELETE FROM NANO_JACKPOT_CONTRIBUTIONS WHERE CONTRIBUTION_ID = ?", soci::use(id));
  for (const std::string& each : ids) {
    id = each;
    erase.execute(true);
  }
}
}  // namespace jackpot_parts
