#pragma once

// Test support: the wallet server brought online by its own Init (configuration file, the
// two database modules on a fresh game database on the real Firebird server, storage and
// RocksDB in a temporary directory), listening on a free port, with helpers that make
// players and sessions through the real records.

#include "gamedb/tests/FreshDatabase.h"
#include "wallet/accounts/players/NanoPlayer.h"
#include "wallet/server/Tekvarnano.h"
#include "wallet/server/tests/ServerFixture.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace wallet_testing
{
class StreamServer
{
 public:
  // Long enough for a loaded sanitizer build; waits end as soon as their condition holds.
  static constexpr std::chrono::seconds Deadline{20};
  // Between two looks at the condition: short, and gentle to the server threads.
  static constexpr std::chrono::milliseconds PollInterval{1};

  StreamServer();

  Tekvarnano& App() { return *fixture.app; }
  uint16_t Port() const { return port; }
  const gamedb::testing::FreshDatabase& Database() const { return database; }

  // A new Temp player registered through CreatePlayer, unlocked.
  std::shared_ptr<NanoPlayer> NewPlayer();
  // A session of the player, entered in the server's and the player's maps.
  std::shared_ptr<Session> NewSession(const std::shared_ptr<NanoPlayer>& player, const std::string& id);

  // Waits until the condition holds, for state that the server threads change in their own
  // time (a close handler runs after the client has seen the close).
  template <typename Pred>
  bool Eventually(Pred pred)
  {
    const auto deadline = std::chrono::steady_clock::now() + Deadline;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(PollInterval);
    }
    return true;
  }

 private:
  gamedb::testing::FreshDatabase database;
  // After the database: the server and its modules go first.
  ServerFixture fixture;
  uint16_t port = 0;
};
}  // namespace wallet_testing
