#include "wallet/accounts/ledger/Ledger.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

using credit::CreditArray;

namespace
{
std::shared_ptr<NanoTransaction> Tx(uint64_t trid)
{
  return std::make_shared<NanoTransaction>(trid, ENanoTransactionType::Bet, std::set<unsigned long>{}, "P", "M",
                                           CreditArray({1, 0, 0, 0, 0, 0}), 0, 1, "");
}

std::vector<uint64_t> HeldIds(const TLedger& ledger)
{
  std::vector<uint64_t> held;
  for (const auto& [trid, transaction] : ledger.Snapshot()) held.push_back(trid);
  return held;
}
}  // namespace

TEST(Ledger, WindowKeepsTheNewest)
{
  struct FCase
  {
    const char* name;
    std::size_t windowMax;
    std::vector<uint64_t> entered;
    std::vector<uint64_t> held;
  };
  const FCase cases[] = {
    {"within the window", 3, {1, 2}, {1, 2}},
    {"the oldest leave beyond it", 2, {1, 2, 3, 4}, {3, 4}},
    {"an ID older than the window leaves at once", 2, {5, 6, 3}, {5, 6}},
    {"an empty window holds none", 0, {1}, {}},
  };
  for (const FCase& c : cases) {
    TLedger ledger;
    for (const uint64_t trid : c.entered) EXPECT_TRUE(ledger.Remember(Tx(trid), c.windowMax)) << c.name;
    EXPECT_EQ(HeldIds(ledger), c.held) << c.name;
    EXPECT_EQ(ledger.Count(), c.held.size()) << c.name;
  }
}

TEST(Ledger, HeldObjectStaysUnderItsId)
{
  TLedger ledger;
  const auto held = Tx(7);
  ASSERT_TRUE(ledger.Remember(held, /*windowMax=*/10));
  // The same object again is no conflict; another one under its ID is refused, and the one a
  // reversal may be locking stays.
  EXPECT_TRUE(ledger.Remember(held, /*windowMax=*/10));
  EXPECT_FALSE(ledger.Remember(Tx(7), /*windowMax=*/10));
  EXPECT_EQ(ledger.Find(7), held);
  EXPECT_EQ(ledger.Find(8), nullptr);

  // Start-up's entries keep what memory holds and take no bound.
  const auto stored = Tx(7);
  ledger.RememberStored({stored, Tx(1), Tx(2), Tx(3)});
  EXPECT_EQ(ledger.Find(7), held);
  EXPECT_EQ(HeldIds(ledger), (std::vector<uint64_t>{1, 2, 3, 7}));

  ledger.Clear();
  EXPECT_EQ(ledger.Count(), 0u);
  EXPECT_EQ(ledger.Find(7), nullptr);
}
