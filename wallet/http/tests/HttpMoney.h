#pragma once

// Test support: the money invariant checker over the HTTP interface's tests. A MoneyWatch
// reads the books when it is made; Findings reads them again and says what does not add up
// between the two (MoneyBooks.h), with what the scenario paid in, paid out and played.

#include "wallet/accounts/tests/MoneyBooks.h"
#include "wallet/accounts/tests/WalletFixture.h"

#include <cstdint>
#include <string>
#include <vector>

namespace wallet_testing
{
class MoneyWatch
{
 public:
  MoneyWatch(TestWallet& wallet, const gamedb::testing::FreshDatabase& database);

  // The books now, after every queued job has run.
  money_testing::Books Read() const;
  // What is wrong with the books now, compared with those of the watch's start.
  std::vector<std::string> Findings(money_testing::Expected expected = {}) const;
  const money_testing::Books& Start() const { return start; }

 private:
  TestWallet& wallet;
  const gamedb::testing::FreshDatabase& database;
  money_testing::Books start;
};

// The balances in memory of a wallet serving on 127.0.0.1:port, read from its signed "list"
// resource. Throws std::runtime_error when no 200 answer comes.
money_testing::Balances ListedBalances(uint16_t port, const std::string& salt);

// One slot of credits.
credit::CreditArray Slot(int slot, long credits);
}  // namespace wallet_testing
