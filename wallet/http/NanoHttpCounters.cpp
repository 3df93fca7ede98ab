#include "wallet/http/TNanoHttp.h"

#include "gamedb/TGameDBSrv.h"
#include "ground/Timing.h"

namespace
{
constexpr long long SettingLanguage = 11;
// The attendant counters: in, out, bet and win.
const std::set<int> AttendantCounterIds = {105, 106, 107, 108};
}  // namespace

void TNanoHttp::ResetCounters(const HttpConnectionPtr& connection, const std::shared_ptr<NanoPlayer>& player,
                              const nano_request_counter_reset& request)
{
  player->ResetCounters(AttendantCounterIds, 0, -1, request.source, "");
  player->lastReset = static_cast<int64_t>(ytime::GetSystemTimeMsec());
  send_with_status(connection, 200, "");
  const std::string name = player->username;
  const std::string value = std::to_string(player->lastReset);
  wallet.RunDBJobAsync(EWalletDB::Players, [name, value](TGameDBSrv& db, soci::session&) {
    db._SetParam(name, "DEVO", "LAST_COUNTER_RESET", value, "Last counter reset time",
                 "The last time the attendant counters were reset", SettingLanguage, /*writeChangeLog=*/true);
  });
}

void TNanoHttp::ReadCounters(const HttpConnectionPtr& connection, const std::shared_ptr<NanoPlayer>& player,
                             const nano_request_counters& request)
{
  if (player) {
    set_signed_body(connection, PlayerCounters(*player, request.counterIDs));
    send_with_status(connection, 200, "");
    return;
  }
  const TPlayerRegistry::FPlayers players = wallet.playerRegistry.Snapshot();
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
