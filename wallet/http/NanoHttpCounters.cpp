#include "wallet/http/TNanoHttp.h"

void TNanoHttp::ResetCounters(const HttpConnectionPtr& connection, const std::shared_ptr<NanoPlayer>& player,
                              const nano_request_counter_reset& request)
{
  if (wallet.ResetAttendantCounters(*player, request.source).outcome != IWallet::FCountersUpdated::EOutcome::Updated) {
    send_with_status(connection, 500, CountersNotResetText);
    return;
  }
  send_with_status(connection, 200, "");
}

void TNanoHttp::ReadCounters(const HttpConnectionPtr& connection, const std::shared_ptr<NanoPlayer>& player,
                             const nano_request_counters& request)
{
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
