/*
 * Holds the wallet's constants and the name tables of its enumerations to literal values, so that
 * changing one fails here. Large tables are checked by size and a few entries, small ones in full.
 * The enumerations are checked by order, number and lookup, including what a failed lookup returns
 * or throws.
 */
#include "wallet/records/WalletConstants.h"

#include "wallet/records/NanoTypes.h"

#include <gtest/gtest.h>

TEST(WalletConstants, Values)
{
  EXPECT_EQ(SALT_KEY.size(), 20u);
  for (char c : SALT_KEY) EXPECT_TRUE((c >= 'a' && c <= 'z') || c == '-');
  EXPECT_EQ(LogNano.Name, "nano");
  EXPECT_EQ(LogNano.CompileTimeVerbosity(), +logs::EVerbosity::VeryVerbose);
  // Compares addresses: the lookup by name must return this very object, not an equal copy.
  EXPECT_EQ(logs::Logger::GetCategory("nano"), &LogNano);
  EXPECT_EQ(RESERVED_COUNTER_IDS, (std::set<int>{51, 52, 53, 54, 105, 106, 107, 108, 300, 301, 302}));
  EXPECT_EQ(HiddenCounterMap.size(), 17u);
  // 561 and 562 share -14, so the map cannot be reversed to a single ID.
  EXPECT_EQ(HiddenCounterMap.at(561), -14);
  EXPECT_EQ(HiddenCounterMap.at(562), -14);
  EXPECT_EQ(HiddenCounterMap.at(564), -15);
  EXPECT_EQ(HiddenCounterMap.at(53), -3);
  // 107 is reserved but not in this map, while 53 is in both: neither table can stand in for the
  // other.
  EXPECT_EQ(HiddenCounterMap.count(107), 0u);
  // The order counts: index 0 gives 12, ahead of 10 and 11, so sorting the array would change
  // which counter an index gives.
  EXPECT_EQ(CREDIT_TYPE_COUNTER_IDS, (std::array<int, 6>{12, 10, 11, 13, 14, 15}));
  EXPECT_EQ(PLAYER_ID, "PLAYER");
  EXPECT_EQ(DEAD_PLAYER_CLIENT_IP, "DEAD_PLAYERS");
  EXPECT_EQ(HANDPAY_STATUS, "HANDPAY");
  EXPECT_EQ(GAMEROUND_FILE_EXTENSION, ".ground");
  EXPECT_EQ(TOKEN_FILE_EXTENSION, ".token");
  EXPECT_EQ(HistoryFilename, "gamerounds.hist");
}

TEST(WalletEnumerations, NameTables)
{
  EXPECT_EQ(ENanoTransactionType::_names(),
            (std::vector<std::string>{"Deposit", "Withdraw", "Win", "Bet", "Rollback", "Bonus"}));
  EXPECT_EQ(ENanoPlayerAction::_size(), 16u);
  EXPECT_EQ(ENanoPlayerAction::_from_string_nocase("redeemtransfertoken"), +ENanoPlayerAction::RedeemTransferToken);
  EXPECT_FALSE(ENanoPlayerAction::_from_string_nocase_nothrow("Jackpot").has_value());
  EXPECT_EQ(int(EHandpayBehavior::HandpayMustMatch), 1);
  EXPECT_EQ(int(ERamClearMode::FactoryReset), 2);
  try {
    ERamClearMode::_from_string_nocase("wipe");
    // FAIL returns from the test, so the second lookup is not tried when this one does not throw.
    FAIL();
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "ERamClearMode::_from_string_nocase: invalid argument");
  }
  try {
    ENanoPlayerType::_from_string("temp");
    FAIL();
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "ENanoPlayerType::_from_string: invalid argument");
  }
}
