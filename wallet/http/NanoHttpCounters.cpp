/*
 * Resets a player's attendant counters and reads counters, either of one player or as totals from
 * the wallet, answering with the same counter format and wording as the player actions.
 */
#include "wallet/http/TNanoHttp.h"

void TNanoHttp::ResetCounters(const HttpConnectionPtr& connection, const std::shared_ptr<PlayerView>& player,
                              const nano_request_counter_reset& request)
{
  // The player is dereferenced at once, so it must not be null here, whereas ReadCounters accepts
  // null.
  if (CountersRefusedWhileSettling(connection, *player)) return;
  using EOutcome = IWallet::FCountersUpdated::EOutcome;
  switch (wallet.ResetAttendantCounters(*player, request.source).outcome) {
    case EOutcome::Updated: send_with_status(connection, 200, ""); return;
    // Not failed while its commit may still land.
    case EOutcome::InDoubt: AnswerPlayerInDoubt(connection, player->username, CountersNotResetText); return;
    case EOutcome::Held: AnswerHeld(connection, IWallet::PlayerWritesHeldText); return;
    case EOutcome::Reserved:
    case EOutcome::NotReset: break;
  }
  send_with_status(connection, 500, CountersNotResetText);
}

void TNanoHttp::ReadCounters(const HttpConnectionPtr& connection, const std::shared_ptr<PlayerView>& player,
                             const nano_request_counters& request)
{
  // With a player, an empty list of IDs gives an empty object. Without one, the wallet's totals
  // are sent, as plain numbers under each ID and not as counter objects.
  if (player) {
    set_signed_body(connection, PlayerCounters(*player, request.counterIDs));
    send_with_status(connection, 200, "");
    return;
  }
  Json::Value json(Json::objectValue);
  for (const auto& [id, total] : wallet.CounterTotals(request.counterIDs))
    json[std::to_string(id)] = Json::Int64(total);
  set_signed_body(connection, json);
  send_with_status(connection, 200, "");
}
