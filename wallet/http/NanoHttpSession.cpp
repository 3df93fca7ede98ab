#include "wallet/http/TNanoHttp.h"

#include "foundation/Cryptography.h"
#include "ground/Timing.h"
#include "wallet/http/HttpSignature.h"
#include "wallet/records/WalletConstants.h"

namespace
{
constexpr std::size_t SessionIdBytes = 12;
}  // namespace

void TNanoHttp::SessionLogin(const HttpConnectionPtr& connection, const std::shared_ptr<NanoPlayer>& player,
                             const nano_request_session& request)
{
  const std::string hash = crypto::HashSHA256(request.pass, Salt());
  if (!player->Claimed()) {
    if (!request.pass.empty()) player->SetPassword(hash);
  } else if (!nano_http::SecretsEqual(hash, player->Instance().scpFolder)) {
    send_with_status(connection, 401, "Wrong username and password combination");
    return;
  }

  std::shared_ptr<Session> session;
  if (request.allowUnfinished) {
    for (const auto& [id, candidate] : player->sessions) {
      ScopedLock lock(candidate->data);
      if (candidate->data.HasActiveGameround() && !wallet.IsStreamOpen(candidate->data.connection)) {
        session = candidate;
        break;
      }
    }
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
