/*
 * Logs a player in: the request and the interface's session limit are packed into one login for
 * the wallet, whose outcome becomes either an error status or a signed session id.
 */
#include "wallet/http/TNanoHttp.h"

#include "foundation/Cryptography.h"

void TNanoHttp::SessionLogin(const HttpConnectionPtr& connection, const std::shared_ptr<PlayerView>& player,
                             const nano_request_session& request)
{
  IWallet::FLogin login;
  login.passHash = crypto::HashSHA256(request.pass, Salt());
  // Passed separately because an empty password also hashes to an ordinary value, so the hash
  // alone cannot show that none was given.
  login.passGiven = !request.pass.empty();
  login.allowUnfinished = request.allowUnfinished;
  login.timeout = request.timeout;
  login.agent = request.agent;
  login.ip = request.ip;
  login.sessionsMax = requestLimits.sessionsPerPlayerMax;
  using EOutcome = IWallet::FLoggedIn::EOutcome;
  const IWallet::FLoggedIn done = wallet.Login(*player, login);
  switch (done.outcome) {
    case EOutcome::BadPassword: send_with_status(connection, 401, "Wrong username and password combination"); return;
    case EOutcome::TooManySessions: send_with_status(connection, 503, TooManySessionsText); return;
    case EOutcome::IdCollision:
      send_with_status(connection, 500, "SHA256 collision! Wow, go play the lottery immediately!!!!!");
      return;
    case EOutcome::LoggedIn: break;
  }
  set_signed_body(connection, done.sessionId);
  send_with_status(connection, 200, "");
}
