/*
 * Runs the actions a client requests on a player's session. PlayerAction resolves the session,
 * player and body into an FAction, locks the player and then the session, repeats the checks that
 * may have changed during the wait, and lets RunAction pick the handler. The handlers therefore
 * run with both locks held, and each one answers the exchange itself. Most read a typed message
 * from the body first; a parse error there travels back to PlayerAction, which answers 400. The
 * wallet does the work, and the handlers turn its outcomes into statuses and signed bodies.
 */
#include "wallet/http/TNanoHttp.h"

#include "foundation/Cryptography.h"
#include "ground/FormatHelpers.h"
#include "ground/Timing.h"
#include "wallet/http/HttpSignature.h"
#include "wallet/records/ActionMessages.h"
#include "wallet/records/CreditJson.h"
#include "wallet/records/WalletConstants.h"

#include <optional>
#include <sstream>

namespace
{
// The actions that move a player's money, reverse or void in its round, end the round, or
// redeem into or out of the player: refused while a transfer in doubt holds either.
bool WaitsForSettling(ENanoPlayerAction type)
{
  switch (type) {
    case ENanoPlayerAction::Transaction:
    case ENanoPlayerAction::Rollback:
    case ENanoPlayerAction::VoidGame:
    case ENanoPlayerAction::GameEnd:
    case ENanoPlayerAction::TransferToken:
    case ENanoPlayerAction::RedeemTransferToken: return true;
    // Anything not listed runs even while a transfer is in doubt, so a new action that moves money
    // has to be added above.
    default: return false;
  }
}

Json::Value CountersJSON(const CounterMap& counters)
{
  // Starting from an object makes an empty map read as {} and not as null. The IDs become text
  // keys, so counter 51 is found under "51".
  Json::Value json(Json::objectValue);
  for (const auto& [id, info] : counters) json[std::to_string(id)] = info.AsObject();
  return json;
}

// "[51, 52]"
std::string Bracketed(const std::set<int32_t>& ids)
{
  std::ostringstream text;
  text << '[';
  bool first = true;
  for (int32_t id : ids) {
    if (!first) text << ", ";
    text << id;
    first = false;
  }
  text << ']';
  return text.str();
}
}  // namespace

void TNanoHttp::PlayerAction(const HttpConnectionPtr& connection, const std::vector<std::string>& fragments)
{
  // The second fragment is the session and the third the action's name, matched without regard to
  // case. The first is not looked at here.
  if (fragments.size() != 3) {
    send_with_status(connection, 400, "Player actions need 3 resource fragments");
    return;
  }
  const auto type = ENanoPlayerAction::_from_string_nocase_nothrow(fragments[2]);
  if (!type) {
    send_with_status(connection, 400, "Bad action '" + fragments[2] + "'");
    return;
  }
  FAction action;
  action.connection = connection;
  action.type = *type;
  {
    // Two kinds of missing session are told apart: one the wallet does not list gives 404, while a
    // listed entry whose pointer is null gives 410 below.
    std::optional<std::shared_ptr<Session>> listed = wallet.FindSession(fragments[1]);
    if (!listed) {
      send_with_status(connection, 404, "Invalid session");
      return;
    }
    action.session = std::move(*listed);
  }
  if (!action.session || wallet.PlayerOf(*action.session) == nullptr) {
    send_with_status(connection, 410, "Session expired");
    return;
  }
  // No lock is held yet, so the player may have gone since the lookup above. The pointer that is
  // kept needs its own null check.
  action.player = wallet.PlayerOf(*action.session);
  if (!action.player) {
    send_with_status(connection, 410, "internal session error");
    return;
  }
  // Nothing is answered here when the body is refused; that is left to ParseBody.
  if (!ParseBody(connection, action.body)) return;
  // Comes before the locks and before the first use of action.other, which the guard and the
  // settling check below both read.
  PrepareTokenAction(action);

  // A web player the action deleted (one its token did not keep, or its action refused) leaves
  // the map once the locks are let go, however the action ended: code holding a player never
  // takes the map's lock.
  const yutils::ScopedAction forgetDeleted([this, &action] {
    if (action.other && action.other->Deleted()) wallet.ForgetDeletedPlayer(action.other);
  });
  {
    // Player first, then session. Code that needs both locks has to take them in this order, or
    // two requests could each wait for the lock the other holds.
    ScopedLock playerLock(*action.player);
    ScopedLock sessionLock(action.session->data);
    // Ended or deleted while this request waited for the locks: nothing may act on it now.
    if (action.player->SessionOf(action.session->id) != action.session || !IsCurrent(action.player)) {
      // The test compares the session object and not just its ID, so a different session now held
      // under the same ID also ends here.
      send_with_status(connection, 410, "Session expired");
      // TransferToken will not run, so nothing else would give up the web player meant for its
      // token. The same applies to the two refusals below; if the player ends up deleted, the
      // guard above takes it off the map.
      if (action.type == +ENanoPlayerAction::TransferToken) DiscardWebPlayer(action.other);
    } else if (RefusedAsExpired(connection)) {
      // Waited for the locks past its Expires.
      if (action.type == +ENanoPlayerAction::TransferToken) DiscardWebPlayer(action.other);
    } else if (WaitsForSettling(action.type) &&
               RefusedWhileSettling(connection, {action.player.get(), action.other.get()},
                                    action.session->data.GameroundID())) {
      // The refusal has already been answered by the condition itself, as with the Expires check
      // before it. Each test runs only if the earlier ones passed, so one request gets one
      // refusal.
      if (action.type == +ENanoPlayerAction::TransferToken) DiscardWebPlayer(action.other);
    } else {
      // The message constructors throw on a body they cannot read. The handlers below that use one
      // build it before they call the wallet or change the player, so a 400 from there leaves
      // nothing half done.
      try {
        RunAction(action);
      } catch (const nano_parse_error& error) {
        send_with_status(connection, 400, std::string("Context is invalid: ") + error.what());
      }
    }
  }
}

void TNanoHttp::RunAction(FAction& action)
{
  // An action without a case here would return with no answer sent, so every new one needs its
  // line.
  switch (action.type) {
    case ENanoPlayerAction::Authenticate: Authenticate(action); break;
    case ENanoPlayerAction::Logout: Logout(action); break;
    case ENanoPlayerAction::History: History(action); break;
    case ENanoPlayerAction::Transaction: GameTransaction(action); break;
    case ENanoPlayerAction::Rollback: Rollback(action); break;
    case ENanoPlayerAction::Balance: Balance(action); break;
    case ENanoPlayerAction::GameStart: GameStart(action); break;
    case ENanoPlayerAction::VoidGame: VoidGame(action); break;
    case ENanoPlayerAction::GameEnd: GameEnd(action); break;
    case ENanoPlayerAction::GameStatus: GameStatus(action); break;
    case ENanoPlayerAction::RequestPayout: RequestPayout(action); break;
    case ENanoPlayerAction::UpdateCounters: UpdateCounters(action); break;
    case ENanoPlayerAction::Counters: Counters(action); break;
    case ENanoPlayerAction::SetParam: SetParam(action); break;
    case ENanoPlayerAction::TransferToken: TransferToken(action); break;
    case ENanoPlayerAction::RedeemTransferToken: RedeemTransferToken(action); break;
  }
}

void TNanoHttp::Authenticate(FAction& action)
{
  const nano_action_auth auth(action.body);
  IWallet::FCredentials credentials;
  // The wallet is given a salted hash and not the password. Without a password passHash keeps its
  // default, which differs from sending the hash of an empty text.
  if (!auth.pass.empty()) credentials.passHash = crypto::HashSHA256(auth.pass, Salt());
  credentials.claim = auth.claim;
  credentials.agent = auth.agent;
  credentials.ip = auth.ip;
  const IWallet::FAuthentication done =
    wallet.Authenticate(*action.session, *action.player, credentials, host.AuthRequired());
  // Only a bad password is refused. Every other outcome is answered 200, and the client has to
  // read "authenticated" to learn whether the login took effect.
  if (done.outcome == IWallet::FAuthentication::EOutcome::BadPassword) {
    send_with_status(action.connection, 401, "bad password");
    return;
  }
  Json::Value reply(Json::objectValue);
  reply["player"] = done.descriptor;
  reply["demo"] = false;
  reply["currency"] = wallet.Currency();
  reply["denomination"] = host.Denomination();
  reply["balance"] = CreditJSON(done.balance);
  reply["authenticated"] = done.authenticated;
  reply["gameround"] = done.gameround;
  set_signed_body(action.connection, reply);
  send_with_status(action.connection, 200, "");
}

void TNanoHttp::Logout(FAction& action)
{
  wallet.LogOut(*action.player, *action.session);
  set_signed_body(action.connection, std::string());
  send_with_status(action.connection, 200, "");
}

void TNanoHttp::History(FAction& action)
{
  set_signed_body(action.connection, action.session->data.history.ToJSON());
  send_with_status(action.connection, 200, "");
}

void TNanoHttp::Balance(FAction& action)
{
  set_signed_body(action.connection, CreditJSON(action.player->Balance()));
  send_with_status(action.connection, 200, "");
}

void TNanoHttp::GameStatus(FAction& action)
{
  const nano_action_game_status status(action.body);
  std::shared_ptr<Gameround> round;
  // ID 0 stands for the session's own active round; any other ID is looked up in the wallet. When
  // no round is found the answer is still 200, with a JSON null as its body.
  if (status.gid == 0) {
    if (action.session->data.HasActiveGameround()) round = action.session->data.gameround;
  } else {
    round = wallet.FindGameround(status.gid);
  }
  set_signed_body(action.connection, round ? round->ToJSON() : Json::Value());
  send_with_status(action.connection, 200, "");
}

void TNanoHttp::RequestPayout(FAction& action)
{
  using EOutcome = IWallet::FPayoutRequested::EOutcome;
  const IWallet::FPayoutRequested done = wallet.RequestPayout(*action.player);
  switch (done.outcome) {
    case EOutcome::InGame: send_with_status(action.connection, 406, "Cannot payout during an active game!"); return;
    // A repeated request is not an error: it gets 202, and afterAnswer is not called for it.
    case EOutcome::AlreadyInHandpay: send_with_status(action.connection, 202, "Player is already in handpay!"); return;
    case EOutcome::Requested: break;
  }
  send_with_status(action.connection, 200, "");
  // Has to follow the answer, and runs with the player and session still locked by PlayerAction.
  done.afterAnswer();
}

void TNanoHttp::UpdateCounters(FAction& action)
{
  const nano_action_update_counters update(action.body);
  // The body is parsed before this check, so a malformed one gets 400 even while a transfer is
  // being settled.
  if (CountersRefusedWhileSettling(action.connection, *action.player)) return;
  using EOutcome = IWallet::FCountersUpdated::EOutcome;
  const IWallet::FCountersUpdated done = wallet.UpdateCounters(*action.player, update.counterIDs, update.value,
                                                               update.incremental, update.gameID, update.source);
  switch (done.outcome) {
    case EOutcome::Reserved:
      // With 51 and 52 reserved the phrase ends in "counter(s) [51, 52]". The set keeps the IDs in
      // ascending order without repeats.
      send_with_status(action.connection, 405, "Cannot update reserved counter(s) " + Bracketed(done.reserved));
      return;
    case EOutcome::NotReset: send_with_status(action.connection, 500, CountersNotResetText); return;
    case EOutcome::Held: AnswerHeld(action.connection, IWallet::PlayerWritesHeldText); return;
    case EOutcome::InDoubt:
      AnswerPlayerInDoubt(action.connection, action.player->username, CountersNotResetText);
      return;
    case EOutcome::Updated: break;
  }
  set_signed_body(action.connection, CountersJSON(done.counters));
  send_with_status(action.connection, 200, "");
}

Json::Value TNanoHttp::PlayerCounters(const PlayerView& player, const std::set<int32_t>& ids)
{
  Json::Value json(Json::objectValue);
  for (int32_t id : ids) {
    CounterInfo info;
    // The credit balances are read from the player's balance and not from the counter cache. An
    // ID's position in the list is its index in the balance, so the ID at position 1 reads
    // Balance()[1]; reordering the list would swap the amounts reported.
    const auto balanceSlot = std::find(CREDIT_TYPE_COUNTER_IDS.begin(), CREDIT_TYPE_COUNTER_IDS.end(), id);
    if (balanceSlot != CREDIT_TYPE_COUNTER_IDS.end())
      info.value = player.Balance()[static_cast<int>(balanceSlot - CREDIT_TYPE_COUNTER_IDS.begin())];
    else
      info = player.GetCounterCache(id);
    json[std::to_string(id)] = info.AsObject();
  }
  return json;
}

void TNanoHttp::Counters(FAction& action)
{
  const nano_action_counters counters(action.body);
  // An empty list of IDs asks for all the counters in the player's snapshot, not for none.
  const Json::Value reply = counters.counterIDs.empty() ? action.player->CounterSnapshot()
                                                        : PlayerCounters(*action.player, counters.counterIDs);
  set_signed_body(action.connection, reply);
  send_with_status(action.connection, 200, "");
}

void TNanoHttp::SetParam(FAction& action)
{
  const nano_action_set_param param(action.body);
  // The value is set under the player's lock taken in PlayerAction, and the answer is a status
  // without a body.
  action.player->SetConfig(param.name, param.value);
  send_with_status(action.connection, 200, "");
}
