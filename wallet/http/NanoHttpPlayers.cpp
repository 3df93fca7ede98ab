#include "wallet/http/TNanoHttp.h"

#include "wallet/records/WalletConstants.h"

namespace
{
// The streams a RAM clear that changed the books closes: their players may be gone.
constexpr uint16_t RamClearStreamCloseCode = 1001;
}  // namespace

void TNanoHttp::Info(const HttpConnectionPtr& connection, const std::shared_ptr<NanoPlayer>& player)
{
  set_signed_body(connection, player->Descriptor(false));
  send_with_status(connection, 200, "");
}

void TNanoHttp::Register(const HttpConnectionPtr& connection, nano_request_new_player& request)
{
  const PlayerCreateInfo info = request;
  if (!info.username.empty() && IsReservedAccountName(info.username, wallet.machineName)) {
    send_with_status(connection, 400, "Context is invalid: reserved user name");
    return;
  }
  const std::shared_ptr<NanoPlayer> player = wallet.CreatePlayer(info);
  if (!player) {
    wallet.ServerLog(logs::EVerbosity::Debug, "Error creating player " + info.username + "!");
    send_with_status(connection, 500, "Error creating player");
    return;
  }
  Json::Value descriptor;
  try {
    descriptor = player->Descriptor(false);
  } catch (...) {
    player->Unlock();
    throw;
  }
  player->Unlock();
  set_signed_body(connection, descriptor);
  send_with_status(connection, 200, "");
  wallet.BroadcastPlayerEvent(player->username, "created", descriptor);
}

void TNanoHttp::CancelHandpay(const HttpConnectionPtr& connection, const std::shared_ptr<NanoPlayer>& player)
{
  const TNanoWallet::FHandpayCancelled done = wallet.CancelHandpay(*player);
  set_signed_body(connection, std::string());
  send_with_status(connection, 200, "");
  done.afterAnswer();
}

void TNanoHttp::VoidGameround(const HttpConnectionPtr& connection, const std::shared_ptr<NanoPlayer>& player,
                              const nano_request_void_gameround& request)
{
  if (RefusedWhileSettling(connection, {player.get()}, request.gameroundID)) return;
  for (const auto& [id, session] : player->sessions) {
    ScopedLock lock(session->data);
    if (session->data.GameroundID() != request.gameroundID) continue;
    if (!wallet.VoidGame(*session)) {
      send_with_status(connection, 500, "Could not void the gameround!");
      return;
    }
    send_with_status(connection, 200, "");
    return;
  }
  send_with_status(connection, 404, "");
}

void TNanoHttp::Config(const HttpConnectionPtr& connection)
{
  Json::Value config(Json::objectValue);
  config["domain"] = wallet.machineName;
  config["currency"] = wallet.currency;
  config["locale"] = wallet.locale;
  config["jurisdiction"] = wallet.jurisdiction;
  config["denomination"] = host.Denomination();
  config["player-initiated-payout"] = host.PayoutEnabled();
  set_signed_body(connection, config);
  send_with_status(connection, 200, "");
}

void TNanoHttp::DeletePlayer(const HttpConnectionPtr& connection, const std::shared_ptr<NanoPlayer>& player)
{
  // Its balance in memory may lack a transfer in doubt: deleted, the transfer would be settled
  // on an account that is gone. A deletion in doubt is what this one settles first.
  if (RefusedWhileSettling(connection, {player.get()}, /*gid=*/0, /*byDeletion=*/false)) return;
  if (!player->Balance().IsEmpty()) {
    send_with_status(connection, 406, "Cannot delete a player that has a non-zero balance!");
    return;
  }
  if (!player->DeletePlayer(true)) {
    send_with_status(connection, 500, "Could not delete player!");
    return;
  }
  RetirePlayer(player);
  // Answered once the player is out of the map.
  AfterUnlock([connection] { send_with_status(connection, 200, ""); });
}

void TNanoHttp::RamClear(const HttpConnectionPtr& connection, const nano_request_ram_clear& request)
{
  const ERamClearMode mode = ERamClearMode::_from_string_nocase(request.GetConfig("mode").asString());
  wallet.RamClear(mode, [this, &connection](TNanoWallet::ERamClear outcome) {
    if (outcome != TNanoWallet::ERamClear::NotCleared)
      host.CloseRegisteredStreams(RamClearStreamCloseCode, "Ram clear");
    if (outcome == TNanoWallet::ERamClear::Cleared)
      send_with_status(connection, 200, "");
    else
      send_with_status(connection, 500, "RAM clear failed!");
  });
}
