#pragma once

// Test support: the owners of a wallet's state, which its interface keeps to itself, for the
// tests of a wallet that is not a TestWallet (the program's own, in the server's tests): what
// they hold, looked at or set up.

#include "wallet/accounts/TNanoWallet.h"

namespace wallet_testing
{
struct WalletOwners
{
  static TRoundStore& RoundStore(TNanoWallet& wallet) { return wallet.roundStore; }
  static TPlayerRegistry& PlayerRegistry(TNanoWallet& wallet) { return wallet.playerRegistry; }
  static TGameroundIds& GameroundIds(TNanoWallet& wallet) { return wallet.gameroundIds; }
};
}  // namespace wallet_testing
