#include "wallet/accounts/ledger/TransfersInDoubt.h"

#include <gtest/gtest.h>

using credit::CreditArray;

namespace
{
TTransfersInDoubt::FTransfer Unknown(uint64_t trid, const std::string& from = "CASHIER", const std::string& to = "P",
                                     uint64_t gid = 0)
{
  return {std::make_shared<NanoTransaction>(trid, ENanoTransactionType::Deposit, std::set<unsigned long>{}, from, to,
                                            CreditArray({1, 0, 0, 0, 0, 0}), gid, 1, ""),
          to,
          {},
          false,
          nullptr};
}
}  // namespace

// One settling is asked for at a time, and only while a transfer waits; what a settling
// settled leaves, the rest waits for the next.
TEST(TransfersInDoubt, OneSettlingIsAskedForWhileTransfersWait)
{
  TTransfersInDoubt unknown;
  EXPECT_FALSE(unknown.AskForReconnect()) << "none waits";
  unknown.Add(Unknown(7));
  unknown.Add(Unknown(9));
  EXPECT_EQ(unknown.Count(), 2u);
  EXPECT_TRUE(unknown.AskForReconnect());
  EXPECT_FALSE(unknown.AskForReconnect()) << "one is asked for already";
  unknown.ReconnectCame();

  EXPECT_FALSE(unknown.Forget({7}));
  const std::vector<TTransfersInDoubt::FTransfer> left = unknown.Waiting();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].transaction->trid, 9u);
  EXPECT_TRUE(unknown.AskForReconnect()) << "the reconnect came: the next one asks again";
  EXPECT_TRUE(unknown.Forget({9}));
  EXPECT_EQ(unknown.Count(), 0u);
}

// A transfer in doubt holds both its parties and its round (a transfer outside a round holds
// none), until it is settled; the oldest holder is named.
TEST(TransfersInDoubt, HoldTheirPartiesAndRoundUntilSettled)
{
  TTransfersInDoubt unknown;
  unknown.Add(Unknown(12, "P1", "MACHINE", 500));
  unknown.Add(Unknown(10, "MACHINE", "P1", 500));
  unknown.Add(Unknown(11, "CASHIER", "P2"));
  const struct
  {
    const char* account;
    uint64_t holder;
  } accounts[] = {{"P1", 10}, {"P2", 11}, {"MACHINE", 10}, {"CASHIER", 11}, {"P3", 0}, {"", 0}};
  for (const auto& each : accounts) EXPECT_EQ(unknown.HoldingAccount(each.account), each.holder) << each.account;
  EXPECT_EQ(unknown.HoldingRound(500), 10u);
  EXPECT_EQ(unknown.HoldingRound(501), 0u);
  EXPECT_EQ(unknown.HoldingRound(0), 0u) << "round 0 is no round";

  unknown.Forget({10, 11});
  EXPECT_EQ(unknown.HoldingAccount("P1"), 12u);
  EXPECT_EQ(unknown.HoldingAccount("P2"), 0u);
  EXPECT_EQ(unknown.HoldingRound(500), 12u);
  unknown.Forget({12});
  EXPECT_EQ(unknown.HoldingAccount("P1"), 0u);
  EXPECT_EQ(unknown.HoldingRound(500), 0u);
}
