#include "wallet/http/TNanoHttp.h"

#include "foundation/Cryptography.h"
#include "ground/Timing.h"
#include "wallet/http/HttpSignature.h"
#include "wallet/records/WalletConstants.h"

namespace
{
constexpr std::size_t SessionIdBytes = 12;
}  // namespace

bool TNanoHttp::MakeRoomForSession(NanoPlayer& player)
{
  const std::size_t most = requestLimits.sessionsPerPlayerMax;
  // Every login makes a session, and some never time out ("timeout": false, a kiosk's):
  // without a bound a client that logs in over and over grows the player without end.
  while (player.sessions.size() >= most) {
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
      wallet.ServerLog(logs::EVerbosity::Warning, "Refused a login of " + player.username + ": its " +
                                                    std::to_string(player.sessions.size()) +
                                                    " sessions, the most it may have, are all in use");
      return false;
    }
    wallet.ServerLog(logs::EVerbosity::Warning, "Ended the session idle longest of " + player.username + ": it has " +
                                                  std::to_string(player.sessions.size()) +
                                                  " sessions, the most it may have");
    player.EndSession(oldest);
  }
  return true;
}

void TNanoHttp::SessionLogin(const HttpConnectionPtr& connection, const std::shared_ptr<NanoPlayer>& player,
                             const nano_request_session& request)
{
  const std::string hash = crypto::HashSHA256(request.pass, Salt());
  if (!player->Claimed()) {
    if (!request.pass.empty()) player->SetPassword(hash);
  } else if (!crypto::SecretsEqual(hash, player->Instance().scpFolder)) {
    send_with_status(connection, 401, "Wrong username and password combination");
    return;
  }

  std::shared_ptr<Session> session;
  if (request.allowUnfinished) {
    for (const auto& [id, candidate] : player->sessions) {
      ScopedLock lock(candidate->data);
      if (candidate->data.HasActiveGameround() && !wallet.IsStreamOpen(candidate->Stream().connection)) {
        session = candidate;
        break;
      }
    }
  }
  if (!session && !MakeRoomForSession(*player)) {
    send_with_status(connection, 503, TooManySessionsText);
    return;
  }
  if (!session) {
    session = player->NewSession(crypto::GenRandID(SessionIdBytes), request.timeout);
    if (!wallet.CreateSession(*player, session)) {
      send_with_status(connection, 500, "SHA256 collision! Wow, go play the lottery immediately!!!!!");
      return;
    }
    wallet.ServerLog(logs::EVerbosity::Normal, "Created new session for " + player->username);
    player->TriggerEvent(session->id, "session-new", session->id, StreamsOnly);
  }
  {
    ScopedLock lock(session->data);
    session->data.lastActive = ytime::GetSystemTimeMsec();
    session->data.lastAgent = request.agent;
    session->data.lastIp = request.ip;
  }
  player->SetActive(false);
  player->SetLastAccessFrom(request.agent, request.ip);
  player->UpdateDBInstance();
  set_signed_body(connection, session->id);
  send_with_status(connection, 200, "");
}
