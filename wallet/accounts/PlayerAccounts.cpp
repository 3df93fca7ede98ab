// The operator's work on players' accounts, each one operation whose result the caller
// answers: a player registered or deleted, and a round of a player's voided. On a request
// worker; each operation says which player its caller holds.
#include "wallet/accounts/TNanoWallet.h"
#include "wallet/accounts/players/NanoPlayer.h"

#include "wallet/records/WalletConstants.h"

TNanoWallet::FGameVoided TNanoWallet::VoidRoundOf(NanoPlayer& player, uint64_t gid)
{
  using EOutcome = FGameVoided::EOutcome;
  FGameVoided result;
  result.outcome = EOutcome::NoRound;
  for (const auto& [id, session] : player.sessions) {
    ScopedLock lock(session->data);
    if (session->data.GameroundID() != gid) continue;
    result.outcome = VoidGame(*session) ? EOutcome::Voided : EOutcome::Refused;
    return result;
  }
  return result;
}

TNanoWallet::FPlayerDeleted TNanoWallet::DeletePlayer(NanoPlayer& player)
{
  using EOutcome = FPlayerDeleted::EOutcome;
  FPlayerDeleted result;
  if (!player.Balance().IsEmpty())
    result.outcome = EOutcome::NotEmpty;
  else
    result.outcome = player.DeletePlayer(/*removeFromDatabase=*/true) ? EOutcome::Deleted : EOutcome::Failed;
  return result;
}

TNanoWallet::FRegistered TNanoWallet::RegisterPlayer(const PlayerCreateInfo& info)
{
  using EOutcome = FRegistered::EOutcome;
  FRegistered result;
  if (!info.username.empty() && IsReservedAccountName(info.username, machineName)) {
    result.outcome = EOutcome::ReservedName;
    return result;
  }
  const std::shared_ptr<NanoPlayer> player = CreatePlayer(info);
  if (!player) {
    ServerLog(logs::EVerbosity::Debug, "Error creating player " + info.username + "!");
    result.outcome = EOutcome::Failed;
    return result;
  }
  try {
    result.descriptor = player->Descriptor(/*withCounters=*/false);
  } catch (...) {
    player->Unlock();
    throw;
  }
  player->Unlock();
  result.outcome = EOutcome::Registered;
  result.afterAnswer = [this, username = player->username, descriptor = result.descriptor] {
    BroadcastPlayerEvent(username, "created", descriptor);
  };
  return result;
}
