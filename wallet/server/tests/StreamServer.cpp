/*
 * Brings up a complete wallet server for a test and makes players and sessions in it. The
 * constructor throws when the start fails, so a test body does not run against a server that is
 * not listening.
 */
#include "wallet/server/tests/StreamServer.h"

#include <stdexcept>

namespace wallet_testing
{
namespace
{
// More than one, so handlers of different connections run at once.
constexpr unsigned ServerThreads = 2;
}  // namespace

StreamServer::StreamServer()
{
  Json::Value config = ConfigFor(database, fixture.Storage());
  config["threads"] = ServerThreads;
  if (fixture.Init(config) != 0) throw std::runtime_error("the wallet server did not start");
  const int listening = App().ListeningPort();
  // Checked before the cast, which would turn -1 into the plausible port 65535.
  if (listening <= 0) throw std::runtime_error("the wallet server does not listen");
  port = static_cast<uint16_t>(listening);
}

std::shared_ptr<NanoPlayer> StreamServer::NewPlayer()
{
  PlayerCreateInfo info;
  info.type = ENanoPlayerType::Temp;
  auto player = App().CreatePlayer(info);
  if (!player) throw std::runtime_error("player not created");
  // CreatePlayer hands the player back locked; left so, it would keep the server's threads from
  // locking it.
  player->Unlock();
  return player;
}

std::shared_ptr<Session> StreamServer::NewSession(const std::shared_ptr<NanoPlayer>& player, const std::string& id)
{
  auto session = player->NewSession(id, /*timeout=*/true);
  ScopedLock lock(*player);
  if (!App().CreateSession(*player, session)) throw std::runtime_error("session not created");
  return session;
}
}  // namespace wallet_testing
