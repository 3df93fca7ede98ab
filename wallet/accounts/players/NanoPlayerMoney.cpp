#include "wallet/accounts/players/NanoPlayer.h"

#include "foundation/Cryptography.h"
#include "gamedb/FirebirdErrors.h"
#include "gamedb/SociValues.h"
#include "wallet/records/CreditJson.h"
#include "wallet/records/WalletConstants.h"

#include <soci/soci.h>

#include <algorithm>
#include <cassert>

namespace
{
const std::string OnlineStatus = "ONLINE";
const std::string OfflineStatus = "OFFLINE";

struct MeterRule
{
  int lifetime;
  int resettable;
};

// The meters a transaction of each type counts; a Rollback counts none.
bool MetersOf(ENanoTransactionType type, MeterRule& rule)
{
  switch (type) {
    case ENanoTransactionType::Deposit: rule = {51, 105}; return true;
    case ENanoTransactionType::Withdraw: rule = {52, 106}; return true;
    case ENanoTransactionType::Win:
    case ENanoTransactionType::Bonus: rule = {54, 108}; return true;
    case ENanoTransactionType::Bet: rule = {53, 107}; return true;
    default: return false;
  }
}
}  // namespace

void NanoPlayer::OnTransaction(const NanoTransaction& transaction, const std::string& session, int gameID)
{
  const Json::Value shortForm = transaction.ToShortJSON();
  TriggerEvent(session, "transaction", shortForm, ToSession);
  sink.BroadcastPlayerEvent(username, "transaction", shortForm);

  const credit::CreditArray change = transaction.TransferedAmountInContextOf(username);
  if (type == +ENanoPlayerType::Kiosk && sink.PlayerSettings().manageKioskPassword && balance.IsZero() &&
      change.Total() > 0)
    TriggerEvent(session, "request-auth", Json::Value(), AllSessions);
  balance += change;

  Json::Value context(Json::objectValue);
  context["balance"] = CreditJSON(balance);
  context["source"] = transaction.type._to_string();
  TriggerEvent(session, "balance-update", context, AllSessions);
  sink.BroadcastPlayerEvent(username, "balance-update", context);

  MeterRule meters{};
  if (!MetersOf(transaction.type, meters)) return;
  std::string source = username;
  if (transaction.type == +ENanoTransactionType::Deposit) source = transaction.from;
  if (transaction.type == +ENanoTransactionType::Withdraw) source = transaction.to;
  IncrementCounters({meters.lifetime, meters.resettable}, transaction.amount.Total(), gameID, source, "");
}

uint64_t NanoPlayer::DrawTransferTokenId()
{
  return static_cast<uint64_t>(crypto::GetRandomInRange(1l, static_cast<long>(TransferToken::IdMax)));
}

std::shared_ptr<TransferToken> NanoPlayer::CreateTransferToken() { return CreateTransferToken(DrawTransferTokenId()); }

std::shared_ptr<TransferToken> NanoPlayer::CreateTransferToken(uint64_t id)
{
  auto token = std::make_shared<TransferToken>();
  token->token = id;
  token->owner = username;
  if (!tokens.emplace(token->token, token).second) return nullptr;
  return token;
}

std::shared_ptr<TransferToken> NanoPlayer::RedeemTransferToken(uint64_t id)
{
  const auto found = tokens.find(id);
  return found == tokens.end() ? nullptr : found->second;
}

void NanoPlayer::ClearTransferToken(uint64_t id) { tokens.erase(id); }

void NanoPlayer::LoadTransferToken(std::shared_ptr<TransferToken> token)
{
  if (token) tokens.emplace(token->token, std::move(token));
}

void NanoPlayer::StartHandpay() { SetStatus(HANDPAY_STATUS); }

void NanoPlayer::AbortHandpay() { SetStatus(online ? OnlineStatus : OfflineStatus); }

void NanoPlayer::CarryToDeadPlayers(TGameDBSrv& db, soci::session& sql, const std::string& name)
{
  std::vector<std::pair<int, long long>> counters;
  soci::rowset<soci::row> rows =
    (sql.prepare << "SELECT COUNTER_INDEX, COUNTER_VALUE FROM DIGITAL_COUNTERS WHERE CLIENT_IP=?", soci::use(name));
  for (const soci::row& row : rows)
    counters.emplace_back(static_cast<int>(gamedb::Int64Of(row, 0)), gamedb::Int64Of(row, 1));
  // Every counter, balances included, goes onto the dead players' account, so no credit
  // vanishes with the player.
  for (const auto& [id, value] : counters) {
    if (IncrementClientCounter(&db, DEAD_PLAYER_CLIENT_IP, id, value)) continue;
    const bool isBalance =
      std::find(CREDIT_TYPE_COUNTER_IDS.begin(), CREDIT_TYPE_COUNTER_IDS.end(), id) != CREDIT_TYPE_COUNTER_IDS.end();
    if (!isBalance) continue;  // a meter: logged, the deletion goes on
    // A balance that cannot be carried over must not be deleted: the player stays.
    logs::Logger::Log(LogNano, logs::EVerbosity::Critical,
                      "Balance counter %d (%lld) of player %s could not be carried over; player kept!", id, value,
                      name.c_str());
    throw MoneyInvariantError("balance of a deleted player could not be carried over");
  }
  const bool keep = name.rfind(PLAYER_ID + "_", 0) == 0;
  // Counters that stayed would be counted twice, here and on the dead players' account,
  // and transfer rows that stayed would be rows of no player, so the job may not commit.
  if (db.ClearInstanceData(name, keep) != 0) {
    logs::Logger::Log(LogNano, logs::EVerbosity::Critical, "Rows of player %s could not be removed; player kept!",
                      name.c_str());
    throw MoneyInvariantError("rows of a deleted player could not be removed");
  }
  long long left = 0;
  sql << "SELECT COUNT(*) FROM DIGITAL_COUNTERS WHERE CLIENT_IP=?", soci::use(name), soci::into(left);
  if (left != 0) {
    logs::Logger::Log(LogNano, logs::EVerbosity::Critical, "Counters of player %s could not be removed; player kept!",
                      name.c_str());
    throw MoneyInvariantError("counters of a deleted player could not be removed");
  }
  sql << "SELECT COUNT(*) FROM CREDIT_TRANSFERS WHERE FROM_IP=? OR TO_IP=?", soci::use(name), soci::use(name),
    soci::into(left);
  if (left != 0) throw MoneyInvariantError("transfer rows of a deleted player could not be removed");
}

bool NanoPlayer::DeletePlayer(bool removeFromDatabase)
{
  assert(HeldHere());
  // The database first: the player, its sessions and its folder go only once its counters are
  // on the dead players' account and its rows are gone, in one committed job. The job runs
  // while the caller holds the player, so no transfer of the player runs meanwhile; a
  // conflict with another writer of the same rows re-runs it on a fresh snapshot, so it never
  // carries counters it read before someone else changed them.
  if (removeFromDatabase && deletionInDoubt) {
    if (SettleDeletion()) return true;
    if (deletionInDoubt) {
      logs::Logger::Log(LogNano, logs::EVerbosity::Error,
                        "Could not delete player %s: the database cannot tell yet whether its last deletion was done!",
                        username.c_str());
      return false;
    }
  }
  // A counter change of the player still waiting (or in a pass in doubt) would be written after
  // the deletion carried its meters away: onto no one, or onto a new player of the name.
  if (removeFromDatabase && !sink.PlayerWritesWritten()) {
    logs::Logger::Log(LogNano, logs::EVerbosity::Warning,
                      "Player %s not deleted: the player writes before the deletion are not written yet",
                      username.c_str());
    return false;
  }
  if (removeFromDatabase) {
    const std::string name = username;
    const bool removed = sink.RunPlayerJobSync(
      [name](TGameDBSrv& db, soci::session& sql) {
        CarryToDeadPlayers(db, sql, name);
        // A registry row left would bring the player back at the next start.
        if (db.RemoveAllInstances(name, PLAYER_ID) != 0)
          throw MoneyInvariantError("the registry entry of a deleted player could not be removed");
      },
      /*readOnly=*/false);
    if (!removed) {
      // The commit's answer may have gone with the link while the deletion went through: memory
      // must not keep serving an account that the database no longer has.
      deletionInDoubt = true;
      if (SettleDeletion()) return true;
      logs::Logger::Log(LogNano, logs::EVerbosity::Error, "Could not delete player %s from the database!",
                        username.c_str());
      return false;
    }
  }
  EndDeleted();
  return true;
}

bool NanoPlayer::SettleDeletion()
{
  assert(HeldHere());
  if (!deletionInDoubt || deleted) return false;
  const std::optional<bool> gone = AccountGone();
  if (!gone) return false;
  deletionInDoubt = false;
  if (!*gone) {
    logs::Logger::Log(LogNano, logs::EVerbosity::Info, "Player %s was not deleted: its account stays.",
                      username.c_str());
    return false;
  }
  logs::Logger::Log(LogNano, logs::EVerbosity::Warning,
                    "Player %s was deleted from the database although the deletion's commit was not answered.",
                    username.c_str());
  EndDeleted();
  return true;
}

std::optional<bool> NanoPlayer::AccountGone()
{
  // The deletion whose commit was not answered may still be open on the lost connection, its
  // row deleted and not yet committed, and its commit may still land. Its registry row found
  // is no proof that it was not done until no connection the players' module lost can commit
  // any more (asked first; the module ends their attachments as it is asked): a read after
  // that shows what stays. A row found gone is proof at any time.
  const std::optional<bool> mayLand = sink.LostPlayerCommitsMayLand();
  const std::string name = username;
  long long rows = -1;
  // Fenced as well: a row that a transaction still open holds fails the read on Firebird 3.
  const bool read = sink.RunPlayerFencedJobSync([name, &rows](TGameDBSrv& db, soci::session& sql) {
    try {
      sql << "SELECT COUNT(*) FROM INSTANCES WHERE INSTANCE_ID=? AND INSTANCE_TYPE=?", soci::use(name),
        soci::use(PLAYER_ID), soci::into(rows);
    } catch (const soci::firebird_soci_error& e) {
      if (!gamedb::IsTransactionConflict(e)) throw;
      rows = -1;
      return;
    }
    // Gone: what reached its counters since the deletion (a write queued before it, a payment
    // while it was in doubt) would stay on counters that no start loads.
    if (rows == 0) CarryToDeadPlayers(db, sql, name);
  });
  if (!read || rows < 0) return std::nullopt;
  if (rows == 0) return true;
  if (mayLand != std::optional<bool>(false)) return std::nullopt;
  return false;
}

void NanoPlayer::EndDeleted()
{
  deleted = true;
  // A history write running now ends first; none follows, so the folder stays gone.
  history->Retire();
  TriggerEvent("", "removed", Json::Value(), AllSessions);
  sink.BroadcastPlayerEvent(username, "removed", Json::Value());
  EndAllSessions();
  std::error_code error;
  if (std::filesystem::exists(directory, error)) {
    std::filesystem::remove_all(directory, error);
    logs::Logger::Log(LogNano, logs::EVerbosity::Info, "Removed player %s directory!", username.c_str());
  }
}
