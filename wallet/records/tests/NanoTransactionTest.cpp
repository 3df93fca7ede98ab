/*
 * Checks a transfer of credits between two named parties: the sign of the amount as each party
 * sees it, the exact JSON text, and reading that text back. ToJSON writes the full form that
 * FromJSON reads, and ToShortJSON leaves out ctIDs and desc. The rolled-back flag sits behind a
 * lock and is not restored by FromJSON.
 */
#include "wallet/records/NanoTransaction.h"

#include "wallet/records/CreditJson.h"
#include "wallet/records/tests/JsonText.h"

#include <gtest/gtest.h>

using credit::CreditArray;
using wallet_testing::ParseJson;

namespace
{
// Fixes the id, type, game round, time and description, and the expected texts below repeat these
// values, so changing one here breaks them.
std::shared_ptr<NanoTransaction> Make(const std::string& from, const std::string& to, const CreditArray& amount,
                                      std::set<unsigned long> rows = {})
{
  return std::make_shared<NanoTransaction>(42, ENanoTransactionType::Bet, rows, from, to, amount, 77, 1700000000123ul,
                                           "desc");
}
}  // namespace

TEST(NanoTransaction, SignRule)
{
  const CreditArray five({0, 0, 5, 0, 0, 0});
  const auto tx = Make("A", "B", five);
  // The receiver sees the amount as it is, the sender sees it negated, and anyone else sees zero.
  // Names are case-sensitive, so "a" is not "A", and a transfer to oneself nets to zero.
  EXPECT_EQ(tx->TransferedAmountInContextOf("B"), five);
  EXPECT_EQ(tx->TransferedAmountInContextOf("A"), -five);
  EXPECT_EQ(tx->TransferedAmountInContextOf("C"), CreditArray::ZeroCredits);
  EXPECT_EQ(tx->TransferedAmountInContextOf("a"), CreditArray::ZeroCredits);
  EXPECT_EQ(Make("A", "A", five)->TransferedAmountInContextOf("A"), CreditArray::ZeroCredits);
}

TEST(NanoTransaction, StoredTextIsCompactSortedOneLine)
{
  // The rows are given as 9, 3 and written as [3,9], because a set keeps them sorted. The member
  // names come out in alphabetical order as well.
  const auto tx = Make("PLAYER_1", "MACHINE", CreditArray({0, 0, 5, 0, 0, 0}), {9, 3});
  EXPECT_EQ(writeJSON(tx->ToJSON()),
            "{\"amount\":[0,0,5,0,0,0],\"ctIDs\":[3,9],\"desc\":\"desc\",\"from\":\"PLAYER_1\",\"gid\":77,"
            "\"time\":1700000000123,\"to\":\"MACHINE\",\"trid\":42,\"type\":\"Bet\"}\n");
  EXPECT_EQ(writeJSON(tx->ToShortJSON()),
            "{\"amount\":[0,0,5,0,0,0],\"from\":\"PLAYER_1\",\"gid\":77,\"time\":1700000000123,\"to\":\"MACHINE\","
            "\"trid\":42,\"type\":\"Bet\"}\n");
  // Without rows the member is still written, as an empty array and not as null.
  const Json::Value noRows = Make("A", "B", CreditArray({1, 0, 0, 0, 0, 0}))->ToJSON();
  EXPECT_TRUE(noRows["ctIDs"].isArray());
  EXPECT_EQ(noRows["ctIDs"].size(), 0u);
}

TEST(NanoTransaction, FromJsonReadsBackEveryField)
{
  // The ids lie near 2^64 and the first amount is 2^53+1, so any step through a signed integer or
  // a double would change them.
  const auto tx = std::make_shared<NanoTransaction>(18446744073709551615ul, ENanoTransactionType::Rollback,
                                                    std::set<unsigned long>{1, 18446744073709551614ul}, "M", "P",
                                                    CreditArray({9007199254740993l, 0, 0, 0, 0, 1}), 5, 6, "17");
  {
    // The inner block releases the lock before the transaction is written out below.
    ScopedLock lock(tx->rolledBack);
    *tx->rolledBack = true;
  }
  const auto back = NanoTransaction::FromJSON(ParseJson(writeJSON(tx->ToJSON())));
  EXPECT_EQ(back->trid, tx->trid);
  EXPECT_EQ(back->type, tx->type);
  EXPECT_EQ(back->ctIDs, tx->ctIDs);
  EXPECT_EQ(back->from, tx->from);
  EXPECT_EQ(back->to, tx->to);
  EXPECT_EQ(back->amount, tx->amount);
  EXPECT_EQ(back->gid, tx->gid);
  EXPECT_EQ(back->time, tx->time);
  EXPECT_EQ(back->desc, tx->desc);
  // The flag was set on the original but comes back false, so a reader has to restore it by other
  // means.
  EXPECT_FALSE(back->rolledBack.getCopy());
}

TEST(NanoTransaction, FromJsonCases)
{
  // Type and amount are enough. The missing members become 0, "" or an empty set, and the type is
  // matched without regard to case.
  const auto lower = NanoTransaction::FromJSON(ParseJson(R"({"type":"bet","amount":[0,0,1,0,0,0]})"));
  EXPECT_EQ(lower->type, +ENanoTransactionType::Bet);
  EXPECT_EQ(lower->trid, 0u);
  EXPECT_EQ(lower->from, "");
  EXPECT_TRUE(lower->ctIDs.empty());

  try {
    NanoTransaction::FromJSON(ParseJson(R"({"type":"Jackpot","amount":[0,0,1,0,0,0]})"));
    FAIL();
  } catch (const std::runtime_error& error) {
    // This text comes from the enum's own lookup, so it differs from the "unknown transaction
    // type" refusal of nano_action_transaction.
    EXPECT_STREQ(error.what(), "ENanoTransactionType::_from_string_nocase: invalid argument");
  }
  try {
    NanoTransaction::FromJSON(ParseJson(R"({"type":"Bet","amount":[0,0,1,0,0]})"));
    FAIL();
  } catch (const nano_parse_error& error) {
    EXPECT_STREQ(error.what(), "Credit array is not valid");
  }
  EXPECT_THROW(NanoTransaction::FromJSON(ParseJson(R"({"type":"Bet"})")), nano_parse_error);
  // An amount with one bad element does not stop the load: the result is a transaction that moves
  // nothing.
  EXPECT_EQ(NanoTransaction::FromJSON(ParseJson(R"({"type":"Win","amount":[0,"x",1,0,0,0]})"))->amount,
            CreditArray::ZeroCredits);
  // A member that is present with the wrong type throws, while a missing trid just reads as 0. The
  // exact exception type is left open here.
  EXPECT_THROW(NanoTransaction::FromJSON(ParseJson(R"({"type":"Bet","amount":[0,0,1,0,0,0],"trid":"5"})")),
               std::exception);
  EXPECT_THROW(NanoTransaction::FromJSON(ParseJson(R"({"type":["Bet"],"amount":[0,0,1,0,0,0]})")), std::exception);
  EXPECT_THROW(NanoTransaction::FromJSON(ParseJson(R"({"amount":[0,0,1,0,0,0]})")), std::exception);
}
