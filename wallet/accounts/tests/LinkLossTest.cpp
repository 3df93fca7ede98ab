// A transfer whose commit was sent and whose answer was lost: the client heard of a failure,
// but the database may hold the transfer. As soon as the database answers again the wallet
// asks it: a committed transfer is booked (memory, its round, its player's balance and
// events), one that never committed leaves nothing behind.
#include "wallet/accounts/tests/WalletFixture.h"

#include "gamedb/tests/DBManagerFixture.h"
#include "gamedb/tests/TcpRelay.h"
#include "wallet/accounts/rounds/Session.h"

#include <gtest/gtest.h>
#include <rocksdb/db.h>
#include <rocksdb/iterator.h>

#include <atomic>
#include <chrono>
#include <thread>

using credit::CreditArray;
using wallet_testing::NewPlayer;
using wallet_testing::TestWallet;

namespace
{
constexpr uint16_t FirebirdPort = 3050;
constexpr auto Deadline = std::chrono::seconds(60);

// Whether the commit reaches the server before its answer is lost.
enum class ELost
{
  Answer,  // the server commits; its answer never comes back
  Commit,  // the commit never reaches the server
};

class UnknownOutcome : public wallet_testing::WalletTest, public ::testing::WithParamInterface<ELost>
{
 protected:
  UnknownOutcome()
  {
    wallet.reset();
    wallet =
      std::make_unique<TestWallet>(database.Server(), database.Path(), std::filesystem::path{}, relay.ServerAddress());
  }

  // The relay outlives the wallet: its modules' last work needs the link.
  ~UnknownOutcome() override { wallet.reset(); }

  bool WaitUntilSettled()
  {
    const auto deadline = std::chrono::steady_clock::now() + Deadline;
    while (wallet->UnknownTransfers() != 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return wallet->UnknownTransfers() == 0;
  }

  bool StoreHasPendingRecords()
  {
    std::unique_ptr<rocksdb::Iterator> it(wallet->TransactionStore()->NewIterator(rocksdb::ReadOptions()));
    it->Seek("pending:");
    return it->Valid() && it->key().starts_with("pending:");
  }

  gamedb::testing::TcpRelay relay{database.Server().host, FirebirdPort};
};

TEST_P(UnknownOutcome, IsSettledAsSoonAsTheDatabaseAnswersAgain)
{
  const bool committed = GetParam() == ELost::Answer;
  const auto player = NewPlayer(*wallet);
  Fund(player->username, 0, 100);
  {
    ScopedLock lock(*player);
    player->Load();
  }
  const uint64_t gid = wallet->gameroundIds.Take();
  ASSERT_NE(gid, 0u);
  const auto round = std::make_shared<Gameround>(gid, player->username, "s1");
  wallet->roundStore.PutActiveRound(round);

  std::atomic<bool> cut{false};
  wallet->transferStepHook = [&](TNanoWallet::ETransferStep step) {
    if (step != TNanoWallet::ETransferStep::PendingWritten || cut.exchange(true)) return;
    if (committed)
      relay.DropAnswers();
    else
      relay.DropSilently();
  };
  const uint64_t trid = wallet->NextTransactionId();
  bool unknown = false;
  {
    // As a request does it: the player is held while its money moves.
    ScopedLock lock(*player);
    EXPECT_FALSE(wallet->NanoCreditTransfer(player->username, ENanoTransactionType::Bet, player->username,
                                            wallet->machineName, CreditArray({30, 0, 0, 0, 0, 0}),
                                            static_cast<long>(gid), "", {}, &unknown));
  }
  ASSERT_TRUE(unknown);
  EXPECT_EQ(wallet->UnknownTransfers(), 1u);
  EXPECT_FALSE(wallet->FindTransaction(trid));

  relay.Restore();
  ASSERT_TRUE(WaitUntilSettled());
  const long expected = committed ? 70 : 100;
  EXPECT_EQ(Counter(player->username, 12), expected);
  {
    ScopedLock lock(*player);
    EXPECT_EQ(player->Balance(), CreditArray({expected, 0, 0, 0, 0, 0}));
  }
  const auto found = wallet->FindTransaction(trid);
  EXPECT_EQ(static_cast<bool>(found), committed);
  {
    ScopedLock lock(*round);
    EXPECT_EQ(round->transactions.count(trid), committed ? 1u : 0u);
  }
  EXPECT_EQ(wallet->BroadcastEvents("transaction").size(), committed ? 1u : 0u);
  EXPECT_FALSE(StoreHasPendingRecords());
  ASSERT_TRUE(wallet->CleanPendingRows());

  // The books go on: the next transfer takes the next ID, never the unknown one's.
  const auto next =
    wallet->NanoCreditTransfer(player->username, ENanoTransactionType::Bet, player->username, wallet->machineName,
                               CreditArray({10, 0, 0, 0, 0, 0}), static_cast<long>(gid), "");
  ASSERT_TRUE(next);
  EXPECT_GT(next->trid, trid);
  EXPECT_EQ(Counter(player->username, 12), expected - 10);

  // Out of memory, the store answers the same.
  wallet->ForgetTransactions();
  EXPECT_EQ(static_cast<bool>(wallet->FindTransaction(trid)), committed);
}

INSTANTIATE_TEST_SUITE_P(Lost, UnknownOutcome, ::testing::Values(ELost::Answer, ELost::Commit),
                         [](const ::testing::TestParamInfo<ELost>& lost) {
                           return lost.param == ELost::Answer ? "Answer" : "Commit";
                         });
}  // namespace
