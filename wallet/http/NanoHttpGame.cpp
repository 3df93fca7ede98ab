/*
 * Turns a player's game actions (booking a transaction, rolling one back, starting, voiding and
 * ending a round) into calls on the wallet and its outcomes into HTTP answers. Each handler takes
 * the session and player already found for the action, makes one wallet call that does the work,
 * and maps the result to a status. The money and round rules are thus decided in the wallet, while
 * the wording and status codes are chosen here. A signed body has to be set before
 * send_with_status, because that call sends the reply.
 */
#include "wallet/http/TNanoHttp.h"

#include "ground/Timing.h"
#include "wallet/accounts/rounds/PlayerHistory.h"
#include "wallet/records/ActionMessages.h"
#include "wallet/records/CreditJson.h"
#include "wallet/records/WalletConstants.h"

namespace
{
// Shared by the refused and the in-doubt outcome: the status text is the same for both, and only
// the signed body added by AnswerInDoubt tells the client that the transaction is still settling.
const char* const RollbackRefused = "Could not roll back the transaction!";
const char* const VoidRefused = "Could not void the gameround!";
const char* const NoRoundText = "There is no gameround started";
}  // namespace

void TNanoHttp::GameTransaction(FAction& action)
{
  const nano_action_transaction request(action.body);
  using EOutcome = IWallet::FGameTransfer::EOutcome;
  const IWallet::FGameTransfer done =
    wallet.GameTransfer(*action.session, *action.player, request.type, request.amount, request.tag);
  // Only Booked gets past the switch; every other outcome has sent its answer and returned, so
  // done.transaction is read only for a booked transfer.
  switch (done.outcome) {
    case EOutcome::NotAGameType:
      send_with_status(
        action.connection, 406,
        std::string("Cannot execute transactions of type '") + request.type._to_string() + "' as a player action!");
      return;
    case EOutcome::NoRound:
      send_with_status(action.connection, 406, "Cannot execute game transactions because no game is in progress!");
      return;
    case EOutcome::Empty: send_with_status(action.connection, 204, "transaction amount is empty!"); return;
    case EOutcome::NotCovered: send_with_status(action.connection, 405, "Not enough credits for this bet!"); return;
    // Becomes a 401 instead of this 500 when the move was refused because the request's Expires
    // had passed before it started.
    case EOutcome::Failed: AnswerMoveFailed(action.connection, 500, "Error executing transaction!"); return;
    // Names the transaction in a signed body if its number is kept; otherwise the client sees a
    // plain 500.
    case EOutcome::InDoubt: AnswerInDoubt(action.connection, done.inDoubt, "Error executing transaction!"); return;
    case EOutcome::NotAsAsked: send_with_status(action.connection, 500, "could not execute transaction!"); return;
    case EOutcome::Booked: break;
  }
  Json::Value reply(Json::objectValue);
  // Read after the booking, so that the reply does not show the balance from before the call.
  reply["balance"] = CreditJSON(action.player->Balance());
  reply["transaction"] = done.transaction->ToShortJSON();
  reply["denomination"] = host.Denomination();
  set_signed_body(action.connection, reply);
  send_with_status(action.connection, 200, "");
}

void TNanoHttp::Rollback(FAction& action)
{
  const nano_action_rollback request(action.body);
  // Zero is no transaction's number: RefusedWhileSettling likewise reads it as none. It is turned
  // away before the wallet is asked.
  if (request.trid == 0) {
    send_with_status(action.connection, 400, "Bad transaction ID");
    return;
  }
  using EOutcome = IWallet::FGameRollback::EOutcome;
  const IWallet::FGameRollback done = wallet.GameRollback(*action.session, *action.player, request.trid, request.gid);
  switch (done.outcome) {
    case EOutcome::OtherRound:
      send_with_status(action.connection, 406, "The game you are trying to rollback does not exist or is inactive");
      return;
    case EOutcome::NotFound:
      send_with_status(action.connection, 404, "The transaction you are trying to rollback does not exist");
      return;
    case EOutcome::AlreadyRolledBack:
      send_with_status(action.connection, 406, "This transaction was already rolled back!");
      return;
    case EOutcome::Refused: AnswerMoveFailed(action.connection, 500, RollbackRefused); return;
    case EOutcome::InDoubt: AnswerInDoubt(action.connection, done.inDoubt, RollbackRefused); return;
    case EOutcome::RolledBack: send_with_status(action.connection, 200, ""); return;
  }
}

void TNanoHttp::GameStart(FAction& action)
{
  using EOutcome = IWallet::FGameStarted::EOutcome;
  const IWallet::FGameStarted started = wallet.StartGame(*action.session, *action.player);
  switch (started.outcome) {
    case EOutcome::InProgress: send_with_status(action.connection, 405, "Game already in progress!"); return;
    case EOutcome::Failed: send_with_status(action.connection, 500, "Could not start the gameround!"); return;
    case EOutcome::Started: break;
  }
  // The body is the bare round number, so gid 42 is sent as 42. Signed digits like these are why
  // FrontAccepted limits how far ahead an Expires may lie.
  set_signed_body(action.connection, std::to_string(started.gid));
  send_with_status(action.connection, 200, "");
}

void TNanoHttp::VoidGame(FAction& action)
{
  using EOutcome = IWallet::FGameVoided::EOutcome;
  const IWallet::FGameVoided done = wallet.VoidSessionGame(*action.session, *action.player);
  switch (done.outcome) {
    case EOutcome::NoRound: send_with_status(action.connection, 406, NoRoundText); return;
    case EOutcome::Refused: AnswerMoveFailed(action.connection, 500, VoidRefused); return;
    case EOutcome::InDoubt: AnswerInDoubt(action.connection, done.inDoubt, VoidRefused); return;
    case EOutcome::Voided: break;
  }
  // There is nothing to report, yet the empty body is signed so that the answer still carries its
  // Expires and Authorization headers.
  set_signed_body(action.connection, std::string());
  send_with_status(action.connection, 200, "");
}

void TNanoHttp::GameEnd(FAction& action)
{
  const nano_action_game_end request(action.body);
  // The context is kept whole by the session's and the player's histories: one too long for
  // them does not fit the action, and is refused before anything changes.
  const std::string entry = HistoryEntryText(action.body);
  // Measures the history entry's text, not the raw body. The bound is inclusive: with a maximum of
  // 1000 bytes, 1000 pass and 1001 throw.
  if (entry.size() > wallet.HistoryEntryBytesMax())
    throw nano_parse_error("game end object too large - its context takes " + std::to_string(entry.size()) +
                           " bytes, the histories keep at most " + std::to_string(wallet.HistoryEntryBytesMax()));
  const std::shared_ptr<PlayerView>& player = action.player;
  const std::optional<IWallet::FGameEnded> ended =
    wallet.EndGame(*action.session, *player, entry, request.isVoid, request.Won());
  // An empty optional means that there was no round to end.
  if (!ended) {
    send_with_status(action.connection, 406, NoRoundText);
    return;
  }
  set_signed_body(action.connection, std::string());
  send_with_status(action.connection, 200, "");
  // Follow-up work, if the wallet left any, runs once the reply is sent, so the client does not
  // wait for it and its 200 stands.
  if (ended->afterAnswer) ended->afterAnswer();
}
