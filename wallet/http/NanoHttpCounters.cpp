#include "wallet/http/TNanoHttp.h"

#include "ground/Timing.h"

namespace
{
// The attendant counters: in, out, bet and win.
const std::set<int> AttendantCounterIds = {105, 106, 107, 108};
}  // namespace

void TNanoHttp::ResetCounters(const HttpConnectionPtr& connection, const std::shared_ptr<NanoPlayer>& player,
                              const nano_request_counter_reset& request)
{
  // The reset time is stored in the reset's own job: a reset that did not commit records no
  // time, and one that did is never without it.
  const auto resetTime = static_cast<int64_t>(ytime::GetSystemTimeMsec());
  if (!player->ResetCounters(AttendantCounterIds, 0, -1, request.source, "", resetTime)) {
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
  const TPlayerRegistry::FPlayers players = wallet.Players();
  std::map<int, int64_t> totals;
  for (const auto& [name, each] : players) {
    ScopedLock lock(*each);
    const CounterMap& cache = each->AllCounters();
    for (int32_t id : request.counterIDs) {
      const auto found = cache.find(id);
      if (found != cache.end())
        totals[id] =
          static_cast<int64_t>(static_cast<uint64_t>(totals[id]) + static_cast<uint64_t>(found->second.value));
    }
  }
  Json::Value json(Json::objectValue);
  for (const auto& [id, total] : totals) json[std::to_string(id)] = Json::Int64(total);
  set_signed_body(connection, json);
  send_with_status(connection, 200, "");
}
