/*
 * Applies booked transactions to a player's balance in memory, and handles the player's transfer
 * tokens, handpay status and deletion. OnTransaction announces the transaction, changes the
 * balance, announces the new balance and then raises the meters, in that order. Tokens live in a
 * map by id, from creation or loading until they are cleared. DeletePlayer stops the history
 * writer first, then ends the sessions, and moves the counters to another account before the
 * player's rows are deleted.
 */
#include "wallet/accounts/NanoPlayer.h"

#include "foundation/Cryptography.h"
#include "gamedb/SociValues.h"
#include "wallet/accounts/TNanoWallet.h"
#include "wallet/records/CreditJson.h"
#include "wallet/records/WalletConstants.h"

#include <soci/soci.h>

#include <algorithm>

namespace
{
const std::string OnlineStatus = "ONLINE";
const std::string OfflineStatus = "OFFLINE";

struct MeterRule
{
  int lifetime;
  // These ids, 105 to 108, are the ones ResetAttendantCounters sets back to 0; the lifetime ids
  // are not in its set.
  int resettable;
};

// The meters a transaction of each type counts; a Rollback counts none.
bool MetersOf(ENanoTransactionType type, MeterRule& rule)
{
  // Win and Bonus share one pair. On false the rule is left as it was, so callers must check the
  // result before using it.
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
  owner->BroadcastPlayerEvent(username, "transaction", shortForm);

  const credit::CreditArray change = transaction.TransferedAmountInContextOf(username);
  // Must be tested before the balance changes: only money arriving on an empty kiosk player asks
  // for authentication. From 0, a credit of 500 asks; a further 200 on top of the 500 does not.
  if (type == +ENanoPlayerType::Kiosk && owner->manageKioskPassword && balance.IsZero() && change.Total() > 0)
    TriggerEvent(session, "request-auth", Json::Value(), AllSessions);
  balance += change;

  Json::Value context(Json::objectValue);
  context["balance"] = CreditJSON(balance);
  context["source"] = transaction.type._to_string();
  TriggerEvent(session, "balance-update", context, AllSessions);
  owner->BroadcastPlayerEvent(username, "balance-update", context);

  MeterRule meters{};
  // A Rollback ends here: it has changed the balance but raises no meter.
  if (!MetersOf(transaction.type, meters)) return;
  // The counters' source is the other side of a pay-in or payout, and the player itself for bets,
  // wins and bonuses.
  std::string source = username;
  if (transaction.type == +ENanoTransactionType::Deposit) source = transaction.from;
  if (transaction.type == +ENanoTransactionType::Withdraw) source = transaction.to;
  // Takes the transaction's own amount, not the change as this player sees it: a Withdraw of 300
  // adds 300 to both 52 and 106.
  IncrementCounters({meters.lifetime, meters.resettable}, transaction.amount.Total(), gameID, source, "");
}

std::shared_ptr<TransferToken> NanoPlayer::CreateTransferToken()
{
  auto token = std::make_shared<TransferToken>();
  // Token ids act as credentials: drawn from the CSPRNG.
  token->token = static_cast<uint64_t>(crypto::GetRandomInRange(1l, static_cast<long>(TransferToken::IdMax)));
  token->owner = username;
  // If the drawn id is already in use, the existing token stays and the caller gets null.
  if (!tokens.emplace(token->token, token).second) return nullptr;
  return token;
}

// Only looks the token up: it stays in the map, and can be found again, until ClearTransferToken
// erases it. An unknown id gives null.
std::shared_ptr<TransferToken> NanoPlayer::RedeemTransferToken(uint64_t id)
{
  const auto found = tokens.find(id);
  return found == tokens.end() ? nullptr : found->second;
}

void NanoPlayer::ClearTransferToken(uint64_t id) { tokens.erase(id); }

void NanoPlayer::LoadTransferToken(std::shared_ptr<TransferToken> token)
{
  // A null token is ignored, and an id already present keeps its first token.
  if (token) tokens.emplace(token->token, std::move(token));
}

void NanoPlayer::StartHandpay() { SetStatus(HANDPAY_STATUS); }

// The status before the handpay is not remembered; it is derived anew from the online flag.
void NanoPlayer::AbortHandpay() { SetStatus(online ? OnlineStatus : OfflineStatus); }

void NanoPlayer::DeletePlayer(bool removeFromDatabase)
{
  // The writer creates a missing directory, so it has to end before the directory is removed
  // below.
  JoinHistoryWriter();
  // Sent before EndAllSessions, while there are still sessions to receive it.
  TriggerEvent("", "removed", Json::Value(), AllSessions);
  owner->BroadcastPlayerEvent(username, "removed", Json::Value());
  EndAllSessions();
  if (removeFromDatabase) {
    // The player's counter changes still waiting go first: they are carried over with the rest.
    owner->FlushPlayerWrites();
    // The job runs asynchronously and may outlast this player, so it captures a copy of the name
    // and not the object.
    const std::string name = username;
    owner->RunDBJobAsync(EWalletDB::Players, [name](TGameDBSrv& db, soci::session& sql) {
      std::vector<std::pair<int, long long>> counters;
      soci::rowset<soci::row> rows =
        (sql.prepare << "SELECT COUNTER_INDEX, COUNTER_VALUE FROM DIGITAL_COUNTERS WHERE CLIENT_IP=?", soci::use(name));
      for (const soci::row& row : rows) counters.emplace_back(static_cast<int>(gamedb::Int64Of(row, 0)), gamedb::Int64Of(row, 1));
      // Every counter, balances included, goes onto the dead players' account, so no credit
      // vanishes with the player.
      for (const auto& [id, value] : counters) {
        if (TNanoWallet::IncrementCounter(&db, DEAD_PLAYER_CLIENT_IP, id, value)) continue;
        const bool isBalance =
          std::find(CREDIT_TYPE_COUNTER_IDS.begin(), CREDIT_TYPE_COUNTER_IDS.end(), id) != CREDIT_TYPE_COUNTER_IDS.end();
        if (!isBalance) continue;  // a meter: logged, the deletion goes on
        // A balance that cannot be carried over must not be deleted: keep the player's rows.
        logs::Logger::Log(LogNano, logs::EVerbosity::Critical,
                          "Balance counter %d (%lld) of player %s could not be carried over; player rows kept!", id,
                          value, name.c_str());
        // Leaves the job before the two deleting calls below, which is what keeps the rows.
        throw MoneyInvariantError("balance of a deleted player could not be carried over");
      }
      // With position 0, rfind can match only at the start, so this tests for the prefix PLAYER_ID
      // plus "_".
      const bool keep = name.rfind(PLAYER_ID + "_", 0) == 0;
      db.ClearInstanceData(name, keep);
      db.RemoveAllInstances(name, PLAYER_ID);
    });
  }
  // The directory goes with or without removeFromDatabase.
  std::error_code error;
  if (std::filesystem::exists(directory, error)) {
    std::filesystem::remove_all(directory, error);
    logs::Logger::Log(LogNano, logs::EVerbosity::Info, "Removed player %s directory!", username.c_str());
  }
}
