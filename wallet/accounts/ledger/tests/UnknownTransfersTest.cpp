#include "wallet/accounts/ledger/UnknownTransfers.h"

#include <gtest/gtest.h>

using credit::CreditArray;

namespace
{
TUnknownTransfers::FTransfer Unknown(uint64_t trid)
{
  return {std::make_shared<NanoTransaction>(trid, ENanoTransactionType::Deposit, std::set<unsigned long>{}, "CASHIER",
                                            "P", CreditArray({1, 0, 0, 0, 0, 0}), 0, 1, ""),
          {},
          false,
          nullptr};
}
}  // namespace

// One settling is asked for at a time, and only while a transfer waits; what a settling
// settled leaves, the rest waits for the next.
TEST(UnknownTransfers, OneSettlingIsAskedForWhileTransfersWait)
{
  TUnknownTransfers unknown;
  EXPECT_FALSE(unknown.AskForReconnect()) << "none waits";
  unknown.Add(Unknown(7));
  unknown.Add(Unknown(9));
  EXPECT_EQ(unknown.Count(), 2u);
  EXPECT_TRUE(unknown.AskForReconnect());
  EXPECT_FALSE(unknown.AskForReconnect()) << "one is asked for already";
  unknown.ReconnectCame();

  EXPECT_FALSE(unknown.Forget({7}));
  const std::vector<TUnknownTransfers::FTransfer> left = unknown.Waiting();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].transaction->trid, 9u);
  EXPECT_TRUE(unknown.AskForReconnect()) << "the reconnect came: the next one asks again";
  EXPECT_TRUE(unknown.Forget({9}));
  EXPECT_EQ(unknown.Count(), 0u);
}
