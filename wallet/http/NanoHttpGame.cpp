#include "wallet/http/TNanoHttp.h"

#include "ground/Timing.h"
#include "wallet/accounts/rounds/PlayerHistory.h"
#include "wallet/records/ActionMessages.h"
#include "wallet/records/CreditJson.h"
#include "wallet/records/WalletConstants.h"

namespace
{
const char* const RollbackRefused = "Could not roll back the transaction!";
const char* const VoidRefused = "Could not void the gameround!";

// Types a game may book or take back through its session; the others belong to the cashier.
bool IsGameType(ENanoTransactionType type)
{
  return type == +ENanoTransactionType::Bet || type == +ENanoTransactionType::Win ||
         type == +ENanoTransactionType::Bonus;
}
}  // namespace

void TNanoHttp::GameTransaction(FAction& action)
{
  const nano_action_transaction request(action.body);
  NanoPlayer& player = *action.player;
  SessionData& data = action.session->data;
  switch (request.type) {
    case ENanoTransactionType::Win:
    case ENanoTransactionType::Bet:
      if (!data.HasActiveGameround()) {
        send_with_status(action.connection, 406, "Cannot execute game transactions because no game is in progress!");
        return;
      }
      break;
    case ENanoTransactionType::Bonus: break;
    default:
      send_with_status(
        action.connection, 406,
        std::string("Cannot execute transactions of type '") + request.type._to_string() + "' as a player action!");
      return;
  }
  if (request.amount.IsEmpty()) {
    send_with_status(action.connection, 204, "transaction amount is empty!");
    return;
  }
  if (request.type == +ENanoTransactionType::Bet && !player.Balance().Covers(request.amount)) {
    send_with_status(action.connection, 405, "Not enough credits for this bet!");
    return;
  }
  const bool bet = request.type == +ENanoTransactionType::Bet;
  const std::string& from = bet ? player.username : wallet.machineName;
  const std::string& to = bet ? wallet.machineName : player.username;
  uint64_t inDoubt = 0;
  const auto transaction = wallet.NanoCreditTransfer(player.username, request.type, from, to, request.amount,
                                                     data.GameroundID(), request.tag, {}, &inDoubt);
  if (!transaction) {
    if (inDoubt)
      AnswerInDoubt(action.connection, inDoubt, "Error executing transaction!");
    else
      send_with_status(action.connection, 500, "Error executing transaction!");
    return;
  }
  wallet.SaveSession(*action.session, /*archive=*/false);
  if (transaction->amount != request.amount) {
    // Booked, but not as asked: taken back at once, and the balance in memory never sees it.
    wallet.NanoCreditTransfer(player.username, ENanoTransactionType::Rollback, transaction->to, transaction->from,
                              transaction->amount, transaction->gid, std::to_string(transaction->trid));
    send_with_status(action.connection, 500, "could not execute transaction!");
    player.SetActive(true);
    return;
  }
  player.OnTransaction(*transaction, action.session->id, action.session->StreamGame());
  Json::Value reply(Json::objectValue);
  reply["balance"] = CreditJSON(player.Balance());
  reply["transaction"] = transaction->ToShortJSON();
  reply["denomination"] = host.Denomination();
  set_signed_body(action.connection, reply);
  send_with_status(action.connection, 200, "");
  data.lastActive = ytime::GetSystemTimeMsec();
  player.SetActive(true);
}

void TNanoHttp::Rollback(FAction& action)
{
  const nano_action_rollback request(action.body);
  NanoPlayer& player = *action.player;
  SessionData& data = action.session->data;
  if (request.trid == 0) {
    send_with_status(action.connection, 400, "Bad transaction ID");
    return;
  }
  if (request.gid == 0 || request.gid != data.GameroundID()) {
    send_with_status(action.connection, 406, "The game you are trying to rollback does not exist or is inactive");
    return;
  }
  const std::shared_ptr<NanoTransaction> target = wallet.FindTransaction(request.trid);
  if (!target) {
    send_with_status(action.connection, 404, "The transaction you are trying to rollback does not exist");
    return;
  }
  if (target->rolledBack.getCopy()) {
    send_with_status(action.connection, 406, "This transaction was already rolled back!");
    return;
  }
  // A game takes back only its player's own bets, wins and bonuses: another player's money,
  // pay-ins and payouts (a game taking back a payout would pay the player twice) and
  // reversals are refused like a reversal that finds nothing to move.
  const bool own = target->from == player.username || target->to == player.username;
  if (!own || !IsGameType(target->type)) {
    send_with_status(action.connection, 500, RollbackRefused);
    return;
  }
  // Refused too (nothing stored, nothing marked) when the target's rows are not in this round.
  uint64_t inDoubt = 0;
  const auto reversal =
    wallet.NanoCreditTransfer(player.username, ENanoTransactionType::Rollback, target->to, target->from, target->amount,
                              request.gid, std::to_string(request.trid), {}, &inDoubt);
  if (!reversal) {
    if (inDoubt)
      AnswerInDoubt(action.connection, inDoubt, RollbackRefused);
    else
      send_with_status(action.connection, 500, RollbackRefused);
    return;
  }
  player.OnTransaction(*reversal, action.session->id, action.session->StreamGame());
  wallet.SaveSession(*action.session, /*archive=*/false);
  send_with_status(action.connection, 200, "");
}

void TNanoHttp::GameStart(FAction& action)
{
  NanoPlayer& player = *action.player;
  SessionData& data = action.session->data;
  if (data.HasActiveGameround()) {
    send_with_status(action.connection, 405, "Game already in progress!");
    return;
  }
  const std::shared_ptr<Gameround> round = wallet.StartRound(*action.session, player);
  if (!round) {
    send_with_status(action.connection, 500, "Could not start the gameround!");
    return;
  }
  const uint64_t gid = round->gid;
  set_signed_body(action.connection, std::to_string(gid));
  send_with_status(action.connection, 200, "");
  Json::Value context(Json::objectValue);
  context["gid"] = Json::UInt64(gid);
  context["started"] = Json::UInt64(round->started);
  player.TriggerEvent(action.session->id, "game-start", context, ToSession);
  wallet.BroadcastPlayerEvent(player.username, "game-start", context);
  player.SetActive(true);
}

void TNanoHttp::VoidGame(FAction& action)
{
  if (!action.session->data.HasActiveGameround()) {
    send_with_status(action.connection, 406, "There is no gameround started");
    return;
  }
  const bool voided = wallet.VoidGame(*action.session);
  action.player->SetActive(true);
  if (!voided) {
    send_with_status(action.connection, 500, VoidRefused);
    return;
  }
  set_signed_body(action.connection, std::string());
  send_with_status(action.connection, 200, "");
}

void TNanoHttp::GameEnd(FAction& action)
{
  const nano_action_game_end request(action.body);
  // The context is kept whole by the session's and the player's histories: one too long for
  // them does not fit the action, and is refused before anything changes.
  const std::string entry = HistoryEntryText(action.body);
  if (entry.size() > wallet.historyEntryBytesMax)
    throw nano_parse_error("game end object too large - its context takes " + std::to_string(entry.size()) +
                           " bytes, the histories keep at most " + std::to_string(wallet.historyEntryBytesMax));
  const std::optional<TNanoWallet::FGameEnded> ended =
    wallet.EndGame(*action.session, *action.player, entry, request.isVoid, request.Won());
  if (!ended) {
    send_with_status(action.connection, 406, "There is no gameround started");
    return;
  }
  set_signed_body(action.connection, std::string());
  send_with_status(action.connection, 200, "");
  host.ContributeToJackpot(ended->bets, action.player, ended->gid);
}
