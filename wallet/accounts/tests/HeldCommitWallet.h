#pragma once

// Test support: a wallet whose two modules reach the server through a relay the test controls,
// logged in as the programs' user without the right to end its own attachments, over a database
// with a commit gate: a commit held at the server while the link goes silent cannot be ended,
// and may still land, late.

#include "wallet/accounts/tests/WalletFixture.h"

#include "gamedb/tests/CommitGate.h"
#include "gamedb/tests/TcpRelay.h"

#include <optional>

namespace wallet_testing
{
class HeldCommitWallet : public WalletTest
{
 protected:
  HeldCommitWallet()
  {
    // The gate before the programs' user, which is given the rights on its table.
    gate.emplace(database);
    database.RevokeAttachmentEnding();
    wallet.reset();
    wallet = std::make_unique<TestWallet>(database.ProgramsUser(), database.Path(), std::filesystem::path{},
                                          relay.ServerAddress(), relay.ServerAddress());
  }
  // No commit is left held, nor anything the relay holds undelivered, when the wallet goes.
  ~HeldCommitWallet() override
  {
    gate.reset();
    relay.DeliverHeld();
    wallet.reset();
  }

  gamedb::testing::TcpRelay relay{database.Server().host, 3050};
  std::optional<gamedb::testing::CommitGate> gate;
};
}  // namespace wallet_testing
