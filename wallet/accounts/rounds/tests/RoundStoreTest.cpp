#include "wallet/accounts/rounds/RoundStore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace
{
std::shared_ptr<Gameround> Round(uint64_t gid, const std::string& player = "P")
{
  return std::make_shared<Gameround>(gid, player, "s");
}

std::shared_ptr<TransferToken> Token(uint64_t id, const std::string& owner, const std::string& player)
{
  auto token = std::make_shared<TransferToken>();
  token->token = id;
  token->owner = owner;
  token->player = player;
  return token;
}

std::vector<uint64_t> Numbers(const std::vector<std::shared_ptr<Gameround>>& rounds)
{
  std::vector<uint64_t> numbers;
  for (const auto& round : rounds) numbers.push_back(round->gid);
  return numbers;
}
}  // namespace

// Memory keeps the highest numbers up to the bound, whatever order the rounds end in: the
// listing of archived rounds shows those.
TEST(RoundStore, ArchivedRoundsKeepTheHighestNumbers)
{
  struct FCase
  {
    const char* name;
    std::vector<uint64_t> archived;  // in the order they end
    std::size_t keptMax;
    std::vector<uint64_t> kept;  // highest first
  };
  const std::vector<FCase> cases = {
    {"under the bound", {1, 2}, 3, {2, 1}},
    {"in order", {1, 2, 3, 4, 5}, 3, {5, 4, 3}},
    {"out of order", {5, 1, 4, 2, 3}, 3, {5, 4, 3}},
    {"a low number ending last goes at once", {7, 8, 9, 2}, 3, {9, 8, 7}},
    {"one number twice", {4, 4, 5}, 2, {5, 4}},
    {"a bound of none", {1, 2}, 0, {}},
  };
  for (const FCase& each : cases) {
    SCOPED_TRACE(each.name);
    TRoundStore store;
    for (uint64_t gid : each.archived) store.RememberArchivedRound(Round(gid), each.keptMax);
    EXPECT_EQ(Numbers(store.NewestArchivedRounds(each.kept.size() + 1)), each.kept);
    EXPECT_EQ(store.ArchivedRoundCount(), each.kept.size());
  }
  TRoundStore store;
  for (uint64_t gid = 1; gid <= 5; ++gid) store.RememberArchivedRound(Round(gid), /*keptMax=*/10);
  EXPECT_EQ(Numbers(store.NewestArchivedRounds(2)), (std::vector<uint64_t>{5, 4}));
  // Start-up keeps the first round of a number, as a later one is a stray copy.
  const auto first = store.FindArchivedRound(3);
  EXPECT_FALSE(store.InsertArchivedRoundIfAbsent(Round(3)));
  EXPECT_EQ(store.FindArchivedRound(3), first);
  EXPECT_TRUE(store.InsertArchivedRoundIfAbsent(Round(6)));
}

// Two tokens made with one id at once: the check and the entry are one step, so exactly one
// is listed; the id is free again once its token is gone.
TEST(RoundStore, OneLiveTokenPerId)
{
  TRoundStore store;
  constexpr int ThreadCount = 8;
  std::vector<std::shared_ptr<TransferToken>> made;
  for (int i = 0; i < ThreadCount; ++i) made.push_back(Token(42, "owner" + std::to_string(i), "P"));
  std::atomic<int> listed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < ThreadCount; ++i)
    threads.emplace_back([&, i] {
      if (store.InsertTokenIfFree(made[i])) ++listed;
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(listed.load(), 1);

  // The listed token lives while its holder (the owner, in the wallet) keeps it.
  std::shared_ptr<TransferToken> holder = store.Tokens().at(42).lock();
  ASSERT_NE(holder, nullptr);
  made.clear();
  EXPECT_FALSE(store.InsertTokenIfFree(Token(42, "other", "P")));
  holder.reset();
  const auto next = Token(42, "next", "P");
  EXPECT_TRUE(store.InsertTokenIfFree(next));
  EXPECT_EQ(store.Tokens().at(42).lock(), next);
}

// A name given again takes the tokens it made or holds out of the list, those of others stay.
TEST(RoundStore, TakeTokensOfAName)
{
  TRoundStore store;
  const auto made = Token(1, "N", "A");
  const auto held = Token(2, "B", "N");
  const auto other = Token(3, "A", "B");
  for (const auto& token : {made, held, other}) store.PutToken(token);
  {
    const auto gone = Token(4, "N", "N");
    store.PutToken(gone);
  }
  const auto taken = store.TakeTokensOf("N");
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0], made);
  EXPECT_EQ(taken[1], held);
  const auto left = store.Tokens();
  EXPECT_EQ(left.size(), 2u);  // the one of another name, and the entry of the one gone
  EXPECT_EQ(left.at(3).lock(), other);
  EXPECT_TRUE(store.TakeTokensOf("N").empty());
}

// A request tells an unknown session from one that has gone.
TEST(RoundStore, SessionsListedWeakly)
{
  TRoundStore store;
  auto session = std::make_shared<Session>("abc", /*timeout=*/true);
  EXPECT_TRUE(store.InsertSessionIfAbsent(session));
  EXPECT_FALSE(store.InsertSessionIfAbsent(std::make_shared<Session>("abc", /*timeout=*/true)));
  EXPECT_EQ(store.FindSession("abc"), std::optional<std::shared_ptr<Session>>(session));
  EXPECT_EQ(store.FindSession("xyz"), std::nullopt);
  session.reset();
  const auto found = store.FindSession("abc");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, nullptr);
  store.EraseSession("abc");
  EXPECT_EQ(store.FindSession("abc"), std::nullopt);
}
