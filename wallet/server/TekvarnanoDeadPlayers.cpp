// What clients leave behind: rounds that never ended, idle sessions and empty temporary
// players; and the game database's events.
#include "wallet/server/Tekvarnano.h"

#include "ground/Timing.h"
#include "wallet/accounts/players/NanoPlayer.h"
#include "wallet/records/WalletConstants.h"

#include <vector>

namespace
{
// A round still in progress this long after it started is voided.
constexpr uint64_t GameroundLifetimeMaxMs = 1800000;
}  // namespace

void Tekvarnano::CheckDeadPlayers()
{
  // Voids and deletions: not while a RAM clear runs.
  const TClearGate::Pass pass = wallet->ClearGate().Enter();
  if (!pass) return;
  const uint64_t now = ytime::GetSystemTimeMsec();
  // Walked on a copy: the map is never held while a player is waited for.
  const auto snapshot = wallet->PlayerSnapshot();
  unsigned long sessionsEnded = 0;
  unsigned long playersWithEndedSessions = 0;
  std::vector<std::shared_ptr<NanoPlayer>> removed;
  for (const auto& [username, player] : snapshot) {
    ScopedLock playerLock(*player);
    if (player->Deleted()) continue;  // deleted since the copy was made
    // Held by a transfer in doubt: its balance and rounds in memory may lack that transfer.
    // The next pass after its settling takes it.
    if (wallet->TransferInDoubtOf(username) != 0) continue;
    // A deletion whose commit went unanswered: ended here once the database shows it done.
    if (player->DeletionInDoubt()) {
      if (player->SettleDeletion()) removed.push_back(player);
      continue;
    }
    bool endedAny = false;
    // A void that stopped short may have left a reversal in doubt, which the balance in memory
    // lacks: the player is not deleted in this pass.
    bool voidStoppedShort = false;
    for (auto it = player->sessions.begin(); it != player->sessions.end();) {
      // A void of this pass left a reversal in doubt: the player is held, and the rest of its
      // pass waits for the next.
      if (voidStoppedShort && wallet->TransferInDoubtOf(username) != 0) break;
      const std::shared_ptr<Session> session = it->second;
      ScopedLock dataLock(session->data);
      const std::shared_ptr<Gameround> round = session->data.gameround;
      // A void that cannot be completed leaves the round active (logged by VoidGame); the
      // next pass tries again.
      if (round && round->gid != 0 && round->ended == 0 &&
          round->started + GameroundLifetimeMaxMs < ytime::GetSystemTimeMsec() && !VoidGame(*session))
        voidStoppedShort = true;
      if (sessionTimeout != 0 && session->timeout && !session->data.HasActiveGameround() &&
          !IsStreamOpen(session->Stream().connection) && player->Type() != +ENanoPlayerType::Kiosk &&
          sessionTimeout + session->data.lastActive < now) {
        it = player->EndSession(it);
        ++sessionsEnded;
        endedAny = true;
        continue;
      }
      ++it;
    }
    if (endedAny) ++playersWithEndedSessions;
    // "No credits" is every slot zero: slots that only cancel out are money still held. The
    // hold is looked at again: this pass's own void may have left a transfer in doubt.
    if (!voidStoppedShort && wallet->TransferInDoubtOf(username) == 0 && player->Balance().IsEmpty() &&
        player->Type() == +ENanoPlayerType::Temp && deleteTimeout != 0 &&
        deleteTimeout + static_cast<uint64_t>(player->Instance().lastUpdate) < now &&
        player->DeletePlayer(/*removeFromDatabase=*/true))
      removed.push_back(player);
  }
  // Out of the map with no player held.
  for (const auto& player : removed) wallet->ForgetDeletedPlayer(player);
  const int playersRemoved = static_cast<int>(removed.size());
  if (sessionsEnded != 0 || playersRemoved != 0)
    Log(logs::EVerbosity::Info,
        "%lu player sessions (belonging to %lu unique players) were deleted due to inactivity. Of these unique "
        "players, %d were completely removed.",
        sessionsEnded, playersWithEndedSessions, playersRemoved);
}

bool Tekvarnano::OnDBCommand_DBThread(TGameDBSrv*, const DBCommand&, const std::string&) { return true; }

long Tekvarnano::OnDBEvent(TGameDBSrv* srv, const std::string& name, unsigned long)
{
  if (name.size() > DBEvent_NewCmd.size() && name.compare(0, DBEvent_NewCmd.size(), DBEvent_NewCmd) == 0) {
    Log(logs::EVerbosity::Info, "Processing event: %s", name.c_str());
    return ProcessCommands(srv, "PLAYER_%", /*logEach=*/false);
  }
  Log(logs::EVerbosity::Warning, "Unknown event received from DB (%s)!", name.c_str());
  return 0;
}
