/*
 * Takes the wallet's books before and after a test scenario and hands both to the shared checker,
 * and reads players' balances through a signed HTTP request.
 */
#include "wallet/http/tests/HttpMoney.h"

#include "wallet/http/tests/SignedClient.h"

#include <stdexcept>

namespace wallet_testing
{
// The first reading is taken here, so make the watch before the scenario moves money. Read() uses
// both references, which are therefore declared ahead of start.
MoneyWatch::MoneyWatch(TestWallet& wallet_, const gamedb::testing::FreshDatabase& database_) :
    wallet(wallet_),
    database(database_),
    start(Read())
{
}

money_testing::Books MoneyWatch::Read() const
{
  wallet.DrainJobs();
  return money_testing::ReadBooks(wallet, database.ConnectString());
}

std::vector<std::string> MoneyWatch::Findings(money_testing::Expected expected) const
{
  // An unnamed machine means this wallet's own; the by-value parameter leaves the caller's copy
  // alone.
  if (expected.machineName.empty()) expected.machineName = wallet.MachineName();
  return money_testing::CheckChange(start, Read(), expected);
}

money_testing::Balances ListedBalances(uint16_t port, const std::string& salt)
{
  const HttpAnswer answer = SignedClient(port, salt).Send("/list", std::string(), "GET");
  if (answer.status != 200)
    throw std::runtime_error("the list of players was not answered: " + std::to_string(answer.status) + " " +
                             answer.reason);
  return money_testing::MemoryBalancesFromList(answer.Json());
}

credit::CreditArray Slot(int slot, long credits) { return credit::CreditArray(credit::CreditType(slot), credits); }
}  // namespace wallet_testing
