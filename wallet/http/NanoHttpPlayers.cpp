#include "wallet/http/TNanoHttp.h"

namespace
{
// The streams a RAM clear that changed the books closes: their players may be gone.
constexpr uint16_t RamClearStreamCloseCode = 1001;
const char* const VoidRefused = "Could not void the gameround!";
}  // namespace

void TNanoHttp::Info(const HttpConnectionPtr& connection, const std::shared_ptr<PlayerView>& player)
{
  set_signed_body(connection, player->Descriptor(false));
  send_with_status(connection, 200, "");
}

void TNanoHttp::Register(const HttpConnectionPtr& connection, nano_request_new_player& request)
{
  const PlayerCreateInfo info = request;
  using EOutcome = IWallet::FRegistered::EOutcome;
  const IWallet::FRegistered done = wallet.RegisterPlayer(info);
  switch (done.outcome) {
    case EOutcome::ReservedName: send_with_status(connection, 400, "Context is invalid: reserved user name"); return;
    case EOutcome::Failed: send_with_status(connection, 500, "Error creating player"); return;
    // Not failed while its commit may still land: the client asks for the player.
    case EOutcome::InDoubt: AnswerPlayerInDoubt(connection, done.username, "Error creating player"); return;
    case EOutcome::Held: AnswerHeld(connection, done.heldBy); return;
    case EOutcome::Registered: break;
  }
  set_signed_body(connection, done.descriptor);
  send_with_status(connection, 200, "");
  done.afterAnswer();
}

void TNanoHttp::CancelHandpay(const HttpConnectionPtr& connection, const std::shared_ptr<PlayerView>& player)
{
  const IWallet::FHandpayCancelled done = wallet.CancelHandpay(*player);
  set_signed_body(connection, std::string());
  send_with_status(connection, 200, "");
  done.afterAnswer();
}

void TNanoHttp::VoidGameround(const HttpConnectionPtr& connection, const std::shared_ptr<PlayerView>& player,
                              const nano_request_void_gameround& request)
{
  if (RefusedWhileSettling(connection, {player.get()}, request.gameroundID)) return;
  using EOutcome = IWallet::FGameVoided::EOutcome;
  const IWallet::FGameVoided done = wallet.VoidRoundOf(*player, request.gameroundID);
  switch (done.outcome) {
    case EOutcome::NoRound: send_with_status(connection, 404, ""); return;
    case EOutcome::Refused: AnswerMoveFailed(connection, 500, VoidRefused); return;
    case EOutcome::InDoubt: AnswerInDoubt(connection, done.inDoubt, VoidRefused); return;
    case EOutcome::Voided: send_with_status(connection, 200, ""); return;
  }
}

void TNanoHttp::Config(const HttpConnectionPtr& connection)
{
  Json::Value config(Json::objectValue);
  config["domain"] = wallet.MachineName();
  config["currency"] = wallet.Currency();
  config["locale"] = wallet.Locale();
  config["jurisdiction"] = wallet.Jurisdiction();
  config["denomination"] = host.Denomination();
  config["player-initiated-payout"] = host.PayoutEnabled();
  set_signed_body(connection, config);
  send_with_status(connection, 200, "");
}

void TNanoHttp::DeletePlayer(const HttpConnectionPtr& connection, FHeldPlayer& held)
{
  const std::shared_ptr<PlayerView> player = held.player;
  // Its balance in memory may lack a transfer in doubt: deleted, the transfer would be settled
  // on an account that is gone. A deletion in doubt is what this one settles first.
  if (RefusedWhileSettling(connection, {player.get()}, /*gid=*/0, /*byDeletion=*/false)) return;
  using EOutcome = IWallet::FPlayerDeleted::EOutcome;
  switch (wallet.DeletePlayer(*player).outcome) {
    case EOutcome::NotEmpty:
      send_with_status(connection, 406, "Cannot delete a player that has a non-zero balance!");
      return;
    case EOutcome::Failed: send_with_status(connection, 500, "Could not delete player!"); return;
    case EOutcome::Held: AnswerHeld(connection, IWallet::PlayerWritesHeldText); return;
    case EOutcome::Deleted: break;
  }
  // Answered once the player is out of the map: its name is free by then.
  held.lock.unlock();
  wallet.ForgetDeletedPlayer(player);
  send_with_status(connection, 200, "");
}

void TNanoHttp::RamClear(const HttpConnectionPtr& connection, const nano_request_ram_clear& request)
{
  const ERamClearMode mode = ERamClearMode::_from_string_nocase(request.GetConfig("mode").asString());
  bool answeredInDoubt = false;
  const IWallet::ERamClear ended =
    wallet.RamClear(mode, [this, &connection, &answeredInDoubt](IWallet::ERamClear outcome) {
      // Never answered failed while its commit may still land.
      if (outcome == IWallet::ERamClear::InDoubt) {
        answeredInDoubt = true;
        AnswerHeld(connection, "RAM clear is being settled");
        return;
      }
      if (outcome != IWallet::ERamClear::NotCleared) host.CloseRegisteredStreams(RamClearStreamCloseCode, "Ram clear");
      if (outcome == IWallet::ERamClear::Cleared)
        send_with_status(connection, 200, "");
      else
        send_with_status(connection, 500, "RAM clear failed!");
    });
  // Answered as being settled, and found committed since: the cleared players' streams go as
  // after any clear.
  if (answeredInDoubt && (ended == IWallet::ERamClear::Cleared || ended == IWallet::ERamClear::StorageNotCleared))
    host.CloseRegisteredStreams(RamClearStreamCloseCode, "Ram clear");
}
