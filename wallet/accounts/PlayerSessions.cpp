// A player's login (the resource "session"): the password checked, or set by the first one,
// a session picked up again or made (the sessions idle longest ended to make room), and the
// player's last access. The caller holds the player.
#include "wallet/accounts/OffDBThreads.h"
#include "wallet/accounts/TNanoWallet.h"
#include "wallet/accounts/players/NanoPlayer.h"

#include "foundation/Cryptography.h"
#include "ground/Timing.h"

#include <cassert>

namespace
{
constexpr std::size_t SessionIdBytes = 12;

// A session of the player's with a round in progress that no stream follows: a login that
// allows it takes it up again.
std::shared_ptr<Session> UnfinishedSession(TNanoWallet& wallet, NanoPlayer& player)
{
  for (const auto& [id, candidate] : player.sessions) {
    ScopedLock lock(candidate->data);
    if (candidate->data.HasActiveGameround() && !wallet.IsStreamOpen(candidate->Stream().connection)) return candidate;
  }
  return nullptr;
}
}  // namespace

bool TNanoWallet::MakeRoomForSession(NanoPlayer& player, std::size_t sessionsMax)
{
  assert(player.HeldHere());
  // Every login makes a session, and some never time out ("timeout": false, a kiosk's):
  // without a bound a client that logs in over and over grows the player without end.
  while (player.sessions.size() >= sessionsMax) {
    auto oldest = player.sessions.end();
    uint64_t oldestActive = 0;
    for (auto it = player.sessions.begin(); it != player.sessions.end(); ++it) {
      const std::shared_ptr<Session>& candidate = it->second;
      // One in use stays: a stream follows it (or is opening), or a round is in progress.
      if (!candidate->Stream().connection.expired()) continue;
      ScopedLock lock(candidate->data);
      if (candidate->data.HasActiveGameround()) continue;
      if (oldest == player.sessions.end() || candidate->data.lastActive < oldestActive) {
        oldest = it;
        oldestActive = candidate->data.lastActive;
      }
    }
    if (oldest == player.sessions.end()) {
      ServerLog(logs::EVerbosity::Warning, "Refused a login of " + player.username + ": its " +
                                             std::to_string(player.sessions.size()) +
                                             " sessions, the most it may have, are all in use");
      return false;
    }
    ServerLog(logs::EVerbosity::Warning, "Ended the session idle longest of " + player.username + ": it has " +
                                           std::to_string(player.sessions.size()) + " sessions, the most it may have");
    player.EndSession(oldest);
  }
  return true;
}

TNanoWallet::FLoggedIn TNanoWallet::Login(PlayerView& view, const FLogin& login)
{
  NanoPlayer& player = AsPlayer(view);
  AssertOffDBThreads();
  assert(player.HeldHere());
  FLoggedIn result;
  if (!player.Claimed()) {
    if (login.passGiven) player.SetPassword(login.passHash);
  } else if (!crypto::SecretsEqual(login.passHash, player.Instance().scpFolder)) {
    result.outcome = FLoggedIn::EOutcome::BadPassword;
    return result;
  }
  std::shared_ptr<Session> session;
  if (login.allowUnfinished) session = UnfinishedSession(*this, player);
  if (!session && !MakeRoomForSession(player, login.sessionsMax)) {
    result.outcome = FLoggedIn::EOutcome::TooManySessions;
    return result;
  }
  if (!session) {
    session = player.NewSession(crypto::GenRandID(SessionIdBytes), login.timeout);
    if (!CreateSession(player, session)) {
      result.outcome = FLoggedIn::EOutcome::IdCollision;
      return result;
    }
    ServerLog(logs::EVerbosity::Normal, "Created new session for " + player.username);
    player.TriggerEvent(session->id, "session-new", session->id, StreamsOnly);
  }
  {
    ScopedLock lock(session->data);
    session->data.lastActive = ytime::GetSystemTimeMsec();
    session->data.lastAgent = login.agent;
    session->data.lastIp = login.ip;
  }
  player.SetActive(false);
  player.SetLastAccessFrom(login.agent, login.ip);
  player.UpdateDBInstance();
  result.outcome = FLoggedIn::EOutcome::LoggedIn;
  result.sessionId = session->id;
  return result;
}
