/*
 * Checks how the records of a playing session turn into JSON and back, and how the session's
 * history of finished contexts is held. The round, session and token tests feed literal JSON or
 * built objects through FromJSON and ToJSON, and pin the defaults for absent keys as well as the
 * input that must throw. The history tests append the same entries to an FSessionHistory and to a
 * plain model beside it, then compare the two as values or as written text. No wallet or database
 * is needed: transactions are made in memory and handed over in a TransactionMap.
 */
#include "wallet/accounts/rounds/Session.h"

#include "wallet/accounts/rounds/PlayerHistory.h"
#include "wallet/records/CounterInfo.h"
#include "wallet/records/CreditJson.h"
#include "wallet/records/TransferToken.h"
#include "wallet/records/tests/JsonText.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

using credit::CreditArray;
using wallet_testing::ParseJson;

namespace
{
// Only the id, type, two ends and amount matter to these tests; the remaining constructor
// arguments are fixed.
std::shared_ptr<NanoTransaction> Tx(uint64_t trid, ENanoTransactionType type, const std::string& from,
                                    const std::string& to, const CreditArray& amount)
{
  return std::make_shared<NanoTransaction>(trid, type, std::set<unsigned long>{}, from, to, amount, 5, 1, "");
}
}  // namespace

TEST(GameroundJson, TotalChangeAndTransactions)
{
  Gameround round(5, "P", "s", 1000);
  round.transactions[1] = Tx(1, ENanoTransactionType::Bet, "P", "M", CreditArray({10, 0, 0, 0, 0, 0}));
  round.transactions[2] = Tx(2, ENanoTransactionType::Win, "M", "P", CreditArray({25, 0, 0, 0, 0, 0}));
  // A trid without its transaction: it must be skipped both in the sum and in the list of ids.
  round.transactions[3] = nullptr;
  const Json::Value json = round.ToJSON();
  // Counted from the player's side: the bet leaves P (-10) and the win reaches P (+25), so slot 0
  // gives 15. The newline is part of what writeJSON returns.
  EXPECT_EQ(writeJSON(json["total-change"]), "[15,0,0,0,0,0]\n");
  EXPECT_EQ(writeJSON(json["transactions"]), "[1,2]\n");
  EXPECT_EQ(json["gid"].asUInt64(), 5u);
  EXPECT_EQ(json["started"].asUInt64(), 1000u);
  EXPECT_EQ(json["ended"].asUInt64(), 0u);
  EXPECT_FALSE(json["void"].asBool());
  EXPECT_EQ(round.TotalChange(), CreditArray({15, 0, 0, 0, 0, 0}));
}

TEST(GameroundJson, FromJsonResolvesTrids)
{
  TransactionMap store;
  store[7] = Tx(7, ENanoTransactionType::Bet, "P", "M", CreditArray({0, 0, 5, 0, 0, 0}));
  // Of the trids 0, 7, 7 and 8, the 0 is dropped, the repeated 7 takes one map entry, and 8,
  // absent from the store, stays as a key with a null pointer: two entries.
  const auto round = Gameround::FromJSON(
    ParseJson(R"({"gid":9,"player":"P","session":"s","started":3,"ended":4,"void":true,"transactions":[0,7,7,8]})"),
    store);
  EXPECT_EQ(round->gid, 9u);
  EXPECT_EQ(round->ended, 4u);
  EXPECT_TRUE(round->isVoid);
  ASSERT_EQ(round->transactions.size(), 2u);
  // Compares pointers, so the round must share the store's transaction and not hold a copy.
  EXPECT_EQ(round->transactions.at(7), store[7]);
  EXPECT_EQ(round->transactions.at(8), nullptr);
  // The missing trid disappears from the next JSON and counts for nothing.
  const Json::Value again = round->ToJSON();
  EXPECT_EQ(writeJSON(again["transactions"]), "[7]\n");
  EXPECT_EQ(writeJSON(again["total-change"]), "[0,0,-5,0,0,0]\n");
  // A gid of the wrong type is an error, not a gid of 0.
  EXPECT_THROW(Gameround::FromJSON(ParseJson(R"({"gid":"nine"})"), store), std::exception);
}

TEST(SessionJson, RoundTrip)
{
  const auto session = Session::FromJSON(ParseJson(R"({"session":"abc","last-ip":"1.2.3.4","last-agent":"ua",)"
                                                   R"("last-active":17,"gameround":{"gid":3,"player":"P"}})"),
                                         {});
  EXPECT_EQ(session->id, "abc");
  // The JSON has no "timeout" key, so this is the default; an explicit false is kept, as checked
  // below.
  EXPECT_TRUE(session->timeout);
  EXPECT_EQ(session->data.lastIp, "1.2.3.4");
  EXPECT_EQ(session->data.lastAgent, "ua");
  EXPECT_EQ(session->data.lastActive, 17u);
  EXPECT_TRUE(session->data.HasActiveGameround());
  EXPECT_EQ(session->data.GameroundID(), 3u);
  const Json::Value json = session->ToJSON();
  EXPECT_TRUE(json["player"].isNull());  // no player attached
  EXPECT_FALSE(json["demo"].asBool());
  EXPECT_EQ(json["gameround"]["gid"].asUInt64(), 3u);

  EXPECT_FALSE(Session::FromJSON(ParseJson(R"({"session":"x","timeout":false})"), {})->timeout);
  // A "gameround" that is not an object means no round, and must not throw.
  for (const char* round : {"null", "5", "[1]"}) {
    const auto plain = Session::FromJSON(ParseJson(std::string(R"({"session":"x","gameround":)") + round + "}"), {});
    EXPECT_FALSE(plain->data.HasActiveGameround()) << round;
    EXPECT_TRUE(plain->ToJSON()["gameround"].isNull());
  }
  // A gid of 0 counts as no active round even when the object is there.
  const auto zero = Session::FromJSON(ParseJson(R"({"session":"x","gameround":{"gid":0}})"), {});
  EXPECT_FALSE(zero->data.HasActiveGameround());
  EXPECT_EQ(zero->data.GameroundID(), 0u);
}

TEST(TransferTokenJson, RoundTrip)
{
  // The token is above 2^53 and odd, so a detour through a double would turn it into
  // 10000000000000000.
  TransferToken token{9999999999999999ull, "PLAYER_1", "PLAYER_2", "abc"};
  const Json::Value json = token.ToJSON();
  EXPECT_EQ(json.size(), 4u);
  const TransferToken back = TransferToken::FromJSON(json);
  EXPECT_EQ(back.token, token.token);
  EXPECT_EQ(back.owner, "PLAYER_1");
  EXPECT_EQ(back.player, "PLAYER_2");
  EXPECT_EQ(back.session, "abc");
  const TransferToken empty = TransferToken::FromJSON(Json::Value(Json::objectValue));
  EXPECT_EQ(empty.token, 0u);
  EXPECT_EQ(empty.owner, "");
  // Absent keys fall back to defaults, but a number given as a string is refused, not converted.
  EXPECT_THROW(TransferToken::FromJSON(ParseJson(R"({"token":"5"})")), std::exception);
}

TEST(CounterInfoJson, AsObject)
{
  // Both numbers would lose digits as doubles: -(2^53 + 1) and 2^64 - 1. The keys come out in
  // sorted order, whatever the order of the fields.
  EXPECT_EQ(writeJSON(CounterInfo{-9007199254740993l, 18446744073709551615ul}.AsObject()),
            "{\"t\":18446744073709551615,\"v\":-9007199254740993}\n");
}

// The session's history, kept as text, gives back the array its entries would have made.
TEST(SessionHistory, GivesBackTheEntriesAsAppended)
{
  FSessionHistory history;
  // An empty history is an empty array, never null.
  EXPECT_EQ(history.ToJSON(), Json::Value(Json::arrayValue));
  Json::Value expected(Json::arrayValue);
  for (const char* body : {R"({"void": false, "totalWin": [0, 0, 0, 0, 0, 0]})",
                           R"({"void": true, "totalWin": [1, 2, 3, 4, 5, 6], "tag": "a \"quoted\"\nline"})",
                           R"({"big": 18446744073709551615, "negative": -9223372036854775808, "half": 0.5})", R"([])",
                           R"("text")", R"(null)"}) {
    const Json::Value entry = ParseJson(body);
    history.Append(entry, /*entriesMax=*/100);
    expected.append(entry);
    EXPECT_EQ(history.ToJSON(), expected) << body;
    EXPECT_EQ(writeJSON(history.ToJSON()), writeJSON(expected)) << body;
  }
  history.Clear();
  EXPECT_EQ(history.ToJSON(), Json::Value(Json::arrayValue));
  history.Append(ParseJson("{}"), /*entriesMax=*/100);
  EXPECT_EQ(history.ToJSON().size(), 1u);
}

// A long session: its older entries are held deflated, and the array given back is still the
// one the entries make, across block edges and after a clear.
TEST(SessionHistory, ALongSessionIsHeldDeflatedAndGivenBackWhole)
{
  FSessionHistory history;
  Json::Value expected(Json::arrayValue);
  std::size_t plainBytes = 0;
  constexpr int Rounds = 5000;
  for (int round = 0; round < Rounds; ++round) {
    Json::Value entry = ParseJson(R"({"void": false, "totalWin": [0, 0, 0, 0, 0, 0]})");
    // Uneven entries vary the text lengths, so block edges fall at irregular places. Round 121,
    // for instance, gets a note of 121 % 97 = 24 characters.
    if (round % 7 == 0) entry["totalWin"][0] = round;
    if (round % 11 == 0) entry["note"] = std::string(static_cast<std::size_t>(round % 97), 'x');
    // The bound leaves room for all 5000 rounds and the large entry appended after them, so
    // nothing is dropped in this test.
    history.Append(entry, /*entriesMax=*/Rounds + 1);
    expected.append(entry);
    plainBytes += writeJSON(entry).size();
    // Right before and after the first block edges, and now and then.
    if (round < 200 || round % 997 == 0) {
      ASSERT_EQ(writeJSON(history.ToJSON()), writeJSON(expected)) << round;
    }
  }
  EXPECT_EQ(writeJSON(history.ToJSON()), writeJSON(expected));
  // Makes sure the size check below measures deflated blocks and not just a plain tail.
  EXPECT_GT(history.DeflatedBlocks(), 10u);
  // Deflated, the repetitive contexts take a small part of their text.
  EXPECT_LT(history.HeldBytes(), plainBytes / 4) << plainBytes;

  // An entry larger than a block is a block of its own.
  const Json::Value large(std::string(3 * FSessionHistory::PlainBlockBytesMax, 'y'));
  history.Append(large, /*entriesMax=*/Rounds + 1);
  expected.append(large);
  EXPECT_EQ(writeJSON(history.ToJSON()), writeJSON(expected));

  history.Clear();
  EXPECT_EQ(history.ToJSON(), Json::Value(Json::arrayValue));
  EXPECT_EQ(history.DeflatedBlocks(), 0u);
  history.Append(ParseJson("{}"), /*entriesMax=*/Rounds + 1);
  EXPECT_EQ(writeJSON(history.ToJSON()), "[{}]\n");
}

// A session keeps its newest entries up to the bound: the array given back is theirs, across
// block edges, and what it holds stays bounded however long the session plays.
TEST(SessionHistory, KeepsTheNewestEntriesUpToItsBound)
{
  struct FCase
  {
    const char* name;
    std::size_t entriesMax;
    int rounds;
  };
  for (const FCase& test : {FCase{"none kept", 0, 50}, FCase{"one", 1, 3000}, FCase{"fewer than a block", 7, 3000},
                            FCase{"several blocks", 500, 20000}, FCase{"never reached", 5000, 300}}) {
    FSessionHistory history;
    std::deque<std::string> expected;
    std::size_t heldMost = 0;
    for (int round = 0; round < test.rounds; ++round) {
      Json::Value entry = ParseJson(R"({"void": false, "totalWin": [0, 0, 0, 0, 0, 0]})");
      // The number makes each entry distinct, so keeping the wrong ones shows up even when the
      // count is right.
      entry["round"] = round;
      history.Append(HistoryEntryText(entry), test.entriesMax);
      expected.push_back(writeJSON(entry));
      // The model drops its oldest after each append: with a bound of 7, round 7 makes eight
      // entries and round 0 goes. With a bound of 0 the entry just added goes at once.
      if (expected.size() > test.entriesMax) expected.pop_front();
      // Taken after every append, as the peak may fall between the rounds compared below.
      heldMost = std::max(heldMost, history.HeldBytes());
      if (round % 997 == 0 || round + 1 == test.rounds) {
        const Json::Value array = history.ToJSON();
        // Must stop the test on a mismatch, since the loop below indexes expected by the array's
        // size.
        ASSERT_EQ(array.size(), expected.size()) << test.name << " " << round;
        for (Json::ArrayIndex i = 0; i < array.size(); ++i)
          ASSERT_EQ(writeJSON(array[i]), expected[i]) << test.name << " " << round << " " << i;
      }
    }
    // A block's worth beyond the bound at most, deflated.
    EXPECT_LT(heldMost, test.entriesMax * 64 + 3 * FSessionHistory::PlainBlockBytesMax) << test.name;
  }
}
