#pragma once

// Test support: a RAM clear run as the operator's request runs it, with what it clears and the
// checks that memory and the database agree after it.

#include "wallet/accounts/tests/WalletFixture.h"

#include <soci/soci.h>

#include <future>
#include <memory>
#include <string>

namespace wallet_testing
{
// A player with 100 credits, a bet of 30 booked and a meter of its moved: what a clear clears.
inline std::shared_ptr<NanoPlayer> PlayedPlayer(const gamedb::testing::FreshDatabase& database, TestWallet& wallet)
{
  const std::shared_ptr<NanoPlayer> player = NewPlayer(wallet);
  DirectConnection(database).Run(
    "UPDATE OR INSERT INTO DIGITAL_COUNTERS (CLIENT_IP, COUNTER_INDEX, COUNTER_VALUE) VALUES (?, "
    "12, 100) MATCHING (CLIENT_IP, COUNTER_INDEX)",
    {TGameDBSrv::BoundValue::Text(player->username)});
  ScopedLock lock(*player);
  player->Load();
  const auto bet = wallet
                     .NanoCreditTransfer(player->username, ENanoTransactionType::Bet, player->username,
                                         wallet.MachineName(), credit::CreditArray({30, 0, 0, 0, 0, 0}), 0, "")
                     .transaction;
  EXPECT_TRUE(bet);
  if (bet) player->OnTransaction(*bet, "", 0);
  player->IncrementCounters({300}, 1, 0, "test", "");
  EXPECT_TRUE(wallet.FlushPlayerWrites());
  return player;
}

// What the database holds now, through the wallet's check connection (a fresh snapshot).
inline long long Count(TestWallet& wallet, const std::string& query)
{
  wallet.Check().session.commit();
  long long count = -1;
  wallet.Check().session << query, soci::into(count);
  return count;
}

// A RAM clear on a thread of its own, and its answer.
struct FClearing
{
  std::promise<IWallet::ERamClear> answer;
  std::future<IWallet::ERamClear> answered = answer.get_future();
  std::future<IWallet::ERamClear> ended;

  FClearing(TestWallet& wallet, ERamClearMode mode)
  {
    ended = std::async(std::launch::async, [this, &wallet, mode] {
      return wallet.RamClear(mode, [this](IWallet::ERamClear outcome) { answer.set_value(outcome); });
    });
  }
  bool Answered() const { return answered.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
};

// Whatever became of the clear, memory and the database tell the same of the player and its
// money.
inline void ExpectMemoryAsTheDatabase(TestWallet& wallet, const std::string& player)
{
  const long long registered =
    Count(wallet, "SELECT COUNT(*) FROM INSTANCES WHERE INSTANCE_ID = '" + player + "' AND INSTANCE_TYPE = 'PLAYER'");
  const std::shared_ptr<NanoPlayer> inMemory = wallet.Player(player);
  EXPECT_EQ(static_cast<bool>(inMemory), registered == 1);
  const long long rows = Count(wallet, "SELECT COUNT(*) FROM CREDIT_TRANSFERS");
  EXPECT_EQ(wallet.TransactionsInMemory().size(), static_cast<std::size_t>(rows));
  if (!inMemory) return;
  ScopedLock lock(*inMemory);
  EXPECT_EQ(inMemory->Balance()[0],
            Count(wallet, "SELECT COALESCE(MAX(COUNTER_VALUE), 0) FROM DIGITAL_COUNTERS WHERE CLIENT_IP = '" + player +
                            "' AND COUNTER_INDEX = 12"));
}
}  // namespace wallet_testing
