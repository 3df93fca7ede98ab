#include "wallet/http/tests/HttpMoney.h"

namespace wallet_testing
{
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
  if (expected.machineName.empty()) expected.machineName = wallet.machineName;
  return money_testing::CheckChange(start, Read(), expected);
}

credit::CreditArray Slot(int slot, long credits) { return credit::CreditArray(credit::CreditType(slot), credits); }
}  // namespace wallet_testing
