// A transfer whose commit was sent and whose answer was lost: the client heard of a failure,
// but the database may hold the transfer. As soon as the database answers again the wallet
// asks it: a committed transfer is booked (memory, its round, its player's balance and
// events), one that never committed leaves nothing behind.
#include "wallet/accounts/tests/HeldCommitWallet.h"
#include "wallet/accounts/tests/WalletFixture.h"

#include "gamedb/tests/CommitGate.h"
#include "gamedb/tests/DBManagerFixture.h"
#include "gamedb/tests/TcpRelay.h"
#include "wallet/accounts/rounds/Session.h"
#include "wallet/accounts/tests/InDoubt.h"
#include "wallet/records/WalletConstants.h"

#include <gtest/gtest.h>
#include <rocksdb/db.h>
#include <rocksdb/iterator.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using credit::CreditArray;
using wallet_testing::NewPlayer;
using wallet_testing::TestWallet;

namespace
{

// Whether the commit reaches the server before its answer is lost.
enum class ELost
{
  Answer,  // the server commits; its answer never comes back
  Commit,  // the commit never reaches the server
};

// A wallet whose transfers' module reaches the database through a relay that can lose
// answers.
class LinkLoss : public wallet_testing::WalletTest
{
 protected:
  LinkLoss()
  {
    wallet.reset();
    wallet = doubt.NewWallet();
  }

  // The relay outlives the wallet: its modules' last work needs the link.
  ~LinkLoss() override
  {
    doubt.ReleaseSettling();
    wallet.reset();
  }

  bool WaitUntilSettled() { return wallet_testing::InDoubt::WaitUntilSettled(*wallet); }

  bool StoreHasPendingRecords()
  {
    std::unique_ptr<rocksdb::Iterator> it(wallet->TransactionStore()->NewIterator(rocksdb::ReadOptions()));
    it->Seek("pending:");
    return it->Valid() && it->key().starts_with("pending:");
  }

  // A player with 100 credits loaded into memory, and a round of its in progress.
  struct FPlayerInRound
  {
    std::shared_ptr<NanoPlayer> player;
    std::shared_ptr<Gameround> round;
  };
  FPlayerInRound PlayerInRound()
  {
    FPlayerInRound made;
    made.player = NewPlayer(*wallet);
    Fund(made.player->username, 0, 100);
    {
      ScopedLock lock(*made.player);
      made.player->Load();
    }
    const uint64_t gid = wallet->gameroundIds.Take();
    EXPECT_NE(gid, 0u);
    made.round = std::make_shared<Gameround>(gid, made.player->username, "s1");
    wallet->roundStore.PutActiveRound(made.round);
    return made;
  }

  // A transfer as a request makes it (its player held while its money moves), which is
  // expected to end in doubt: its trid in doubt (0: it did not).
  uint64_t TransferInDoubt(const std::shared_ptr<NanoPlayer>& player, ENanoTransactionType type,
                           const std::string& from, const std::string& to, const CreditArray& amount, uint64_t gid,
                           const std::string& desc = "")
  {
    ScopedLock lock(*player);
    const TNanoWallet::FTransferResult moved =
      wallet->NanoCreditTransfer(player->username, type, from, to, amount, static_cast<long>(gid), desc);
    EXPECT_FALSE(moved.transaction);
    return moved.inDoubt;
  }

  wallet_testing::InDoubt doubt{database};
  gamedb::testing::TcpRelay& relay = doubt.relay;
};

class UnknownOutcome : public LinkLoss, public ::testing::WithParamInterface<ELost>
{
};

TEST_P(UnknownOutcome, IsSettledAsSoonAsTheDatabaseAnswersAgain)
{
  const bool committed = GetParam() == ELost::Answer;
  const FPlayerInRound made = PlayerInRound();
  const std::shared_ptr<NanoPlayer>& player = made.player;
  const std::shared_ptr<Gameround>& round = made.round;
  const uint64_t gid = round->gid;

  if (committed)
    doubt.LoseTheNextCommitsAnswer();
  else
    doubt.LoseTheNextCommit();
  const uint64_t trid = wallet->NextTransactionId();
  ASSERT_EQ(TransferInDoubt(player, ENanoTransactionType::Bet, player->username, wallet->MachineName(),
                            CreditArray({30, 0, 0, 0, 0, 0}), gid),
            trid);
  EXPECT_EQ(wallet->TransfersInDoubt(), 1u);
  EXPECT_FALSE(wallet->FindTransaction(trid));

  relay.Restore();
  ASSERT_TRUE(WaitUntilSettled());
  // Its client may ask about it by its ID, which a start hands out no more either.
  EXPECT_GE(journal::FindHighestStoredId(*wallet->TransactionStore()).highest, trid);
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
    wallet
      ->NanoCreditTransfer(player->username, ENanoTransactionType::Bet, player->username, wallet->MachineName(),
                           CreditArray({10, 0, 0, 0, 0, 0}), static_cast<long>(gid), "")
      .transaction;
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

// A reversal whose commit's answer was lost is in the database but neither in memory nor in
// the store until it is settled: a second reversal of the same bet in that window (a retried
// Rollback, a void of its round) finds its rows taken back in the database and moves nothing.
TEST_F(LinkLoss, AReversalInDoubtIsNotMadeTwice)
{
  const FPlayerInRound made = PlayerInRound();
  const std::shared_ptr<NanoPlayer>& player = made.player;
  const std::shared_ptr<Gameround>& round = made.round;
  const uint64_t gid = round->gid;
  const CreditArray bet({30, 0, 0, 0, 0, 0});
  const auto placed = wallet
                        ->NanoCreditTransfer(player->username, ENanoTransactionType::Bet, player->username,
                                             wallet->MachineName(), bet, static_cast<long>(gid), "")
                        .transaction;
  ASSERT_TRUE(placed);
  {
    ScopedLock lock(*player);
    player->OnTransaction(*placed, "s1", 0);
  }
  const auto reverse = [&] {
    ScopedLock lock(*player);
    return wallet->ReverseTransfer(player->username, placed->trid, wallet->MachineName(), player->username, bet,
                                   static_cast<long>(gid));
  };

  doubt.HoldSettling(*wallet);
  doubt.LoseTheNextCommitsAnswer();
  const TNanoWallet::FTransferResult first = reverse();
  EXPECT_FALSE(first.transaction);
  ASSERT_NE(first.inDoubt, 0u);
  EXPECT_EQ(wallet->TransferInDoubtOf(player->username), placed->trid + 1);
  EXPECT_EQ(wallet->TransferInDoubtOfRound(gid), placed->trid + 1);
  ASSERT_TRUE(doubt.RestoreTheLink(*wallet));
  EXPECT_FALSE(placed->rolledBack.getCopy()) << "memory has not heard of the reversal yet";

  // Again, while the first is in doubt: the database shows the bet's row taken back.
  EXPECT_FALSE(reverse().transaction);
  EXPECT_EQ(Counter(player->username, 12), 100);
  EXPECT_EQ(TransferRows("CLIENT_IP='Rollback'"), 1);

  doubt.ReleaseSettling();
  ASSERT_TRUE(WaitUntilSettled());
  EXPECT_EQ(wallet->TransferInDoubtOf(player->username), 0u);
  EXPECT_TRUE(placed->rolledBack.getCopy());
  EXPECT_EQ(Counter(player->username, 12), 100);
  {
    ScopedLock lock(*player);
    EXPECT_EQ(player->Balance(), CreditArray({100, 0, 0, 0, 0, 0}));
  }
  // Settled, the bet is known reversed: a third reversal is refused before the database.
  EXPECT_FALSE(reverse().transaction);
  EXPECT_EQ(TransferRows("CLIENT_IP='Rollback'"), 1);
}

// A settling that found a transfer committed but could not write its record leaves it in
// doubt, its parties held. It is asked again by itself while the link stays up: the hold ends
// without waiting for another outage, a RAM clear or a restart.
TEST_F(LinkLoss, ASettlingThatStoppedShortIsAskedAgainWithoutAnotherOutage)
{
  const FPlayerInRound made = PlayerInRound();
  const std::shared_ptr<NanoPlayer>& player = made.player;
  const uint64_t gid = made.round->gid;
  const uint64_t trid = wallet->NextTransactionId();
  doubt.FailTheNextSettlingWrite();
  doubt.LoseTheNextCommitsAnswer();
  gamedb::testing::CategoryLog log(LogNano);
  ASSERT_EQ(TransferInDoubt(player, ENanoTransactionType::Bet, player->username, wallet->MachineName(),
                            CreditArray({30, 0, 0, 0, 0, 0}), gid),
            trid);
  ASSERT_TRUE(doubt.RestoreTheLink(*wallet));
  const std::string refused = "Transaction " + std::to_string(trid) + " was committed, but its record could not be";
  ASSERT_TRUE(log.WaitFor(refused));

  ASSERT_TRUE(WaitUntilSettled());
  EXPECT_FALSE(
    log.Starting("1 transfers whose commit was not answered are still in doubt: the database is asked again").empty());
  EXPECT_EQ(wallet->TransferInDoubtOf(player->username), 0u);
  EXPECT_TRUE(wallet->FindTransaction(trid));
  {
    ScopedLock lock(*player);
    EXPECT_EQ(player->Balance(), CreditArray({70, 0, 0, 0, 0, 0}));
  }
  EXPECT_EQ(Counter(player->username, 12), 70);
  EXPECT_FALSE(StoreHasPendingRecords());
}

// A jackpot win is paid after its round ended, and names that round: settled after its answer
// was lost, it is booked outside the round as it would have been, and that is no fault to
// report at Critical.
TEST_F(LinkLoss, APaymentAfterItsRoundEndedSettledAfterDoubtIsNoFault)
{
  const std::shared_ptr<NanoPlayer> player = NewPlayer(*wallet);
  const uint64_t ended = wallet->gameroundIds.Take();
  ASSERT_NE(ended, 0u);
  doubt.LoseTheNextCommitsAnswer();
  gamedb::testing::CategoryLog log(LogNano);
  const uint64_t unknown = TransferInDoubt(player, ENanoTransactionType::Bonus, wallet->MachineName(), player->username,
                                           CreditArray({20, 0, 0, 0, 0, 0}), ended, "Jackpot won (LEVEL1)");
  ASSERT_NE(unknown, 0u);
  ASSERT_TRUE(doubt.RestoreTheLink(*wallet));
  ASSERT_TRUE(WaitUntilSettled());
  EXPECT_TRUE(wallet->FindTransaction(unknown));
  for (const std::string& line : log.Texts(logs::EVerbosity::Critical))
    EXPECT_EQ(line.find("no longer in progress"), std::string::npos) << line;
  EXPECT_EQ(
    log.Starting("Transaction " + std::to_string(unknown) + ", booked at its settling, was made after its game round")
      .size(),
    1u);
}
}  // namespace

namespace
{
// A transfer whose commit is held at the server while the link goes silent, on a database whose
// programs' user may not end its own attachments: the attachment that sent the commit stays,
// and the commit can still land.
class HeldCommit : public wallet_testing::HeldCommitWallet
{
};

// A read that neither sees nor fails on what a transaction still open wrote, as every read
// committed read of Firebird 4 and 5 is with their default ReadConsistency, finds none of the
// held bet's rows while the attachment that sent its commit lives. The bet stays in doubt all
// the same ("transaction/N" answers 503), its player held, until that attachment is ended;
// then it never committed, and its commit, let go afterwards, lands nowhere.
TEST_F(HeldCommit, ATransferStaysInDoubtWhileItsAttachmentLivesWhateverTheReadShows)
{
  wallet->TransfersModule().consistentReadCommitted = true;
  const std::shared_ptr<NanoPlayer> player = NewPlayer(*wallet);
  Fund(player->username, 0, 100);
  {
    ScopedLock lock(*player);
    player->Load();
  }
  const uint64_t gid = wallet->gameroundIds.Take();
  ASSERT_NE(gid, 0u);
  wallet->roundStore.PutActiveRound(std::make_shared<Gameround>(gid, player->username, "s1"));
  gamedb::testing::CategoryLog log(LogNano);
  gamedb::testing::CategoryLog modules(LogDBManager);

  gate->Arm("Bet");
  auto bet = std::async(std::launch::async, [&] {
    ScopedLock lock(*player);
    const TNanoWallet::FTransferResult moved =
      wallet->NanoCreditTransfer(player->username, ENanoTransactionType::Bet, player->username, wallet->MachineName(),
                                 CreditArray({30, 0, 0, 0, 0, 0}), static_cast<long>(gid), "");
    EXPECT_FALSE(moved.transaction);
    return moved.inDoubt;
  });
  ASSERT_TRUE(gate->WaitUntilHeld(std::chrono::seconds(60)));
  relay.DropSilently();
  const uint64_t trid = bet.get();
  ASSERT_NE(trid, 0u);
  relay.RestoreHoldingInFlight();
  ASSERT_TRUE(modules.WaitFor("DB manager reconnected to "));

  long long rows = -1;
  ASSERT_TRUE(wallet->RunFencedReadSync(EWalletDB::Transfers, [&](TGameDBSrv&, soci::session& sql) {
    sql << "SELECT COUNT(*) FROM CREDIT_TRANSFERS WHERE CLIENT_IP = 'Bet'", soci::into(rows);
  }));
  EXPECT_EQ(rows, 0) << "the read sees none of the held rows";
  // What the settling made of it, each time it looked.
  const auto verdicts = [&](const std::string& verdict) {
    std::size_t count = 0;
    for (const std::string& line : log.Starting("Transaction " + std::to_string(trid) + " ("))
      if (line.find(verdict) != std::string::npos) ++count;
    return count;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (verdicts("is still open on a connection that was lost") < 2 && verdicts("was never committed") == 0 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(verdicts("was never committed"), 0u);
  ASSERT_GE(verdicts("is still open on a connection that was lost"), 2u);
  EXPECT_TRUE(wallet->TransferInDoubt(trid));
  EXPECT_EQ(wallet->TransferInDoubtOf(player->username), trid);

  // The operator ends it: the commit can no longer land.
  const std::vector<std::string> notEnded = modules.Starting("Could not end attachment ");
  ASSERT_FALSE(notEnded.empty());
  const long long attachment = std::stoll(notEnded.front().substr(std::string("Could not end attachment ").size()));
  database.RunIsql(gamedb::EndingStatement(attachment) + ";");
  ASSERT_TRUE(wallet_testing::InDoubt::WaitUntilSettled(*wallet));
  EXPECT_FALSE(wallet->FindTransaction(trid));
  gate->Open();
  relay.DeliverHeld();
  EXPECT_EQ(TransferRows("CLIENT_IP='Bet'"), 0);
  EXPECT_EQ(Counter(player->username, 12), 100);
  ScopedLock lock(*player);
  EXPECT_EQ(player->Balance(), CreditArray({100, 0, 0, 0, 0, 0}));
}
}  // namespace

namespace
{
// The same for a player's deletion: while the attachment that sent its commit lives, a read that
// still finds the player (as such a read does: the deletion is not committed) does not end the
// doubt; the player stays held. Once the attachment is ended the deletion never committed, and
// its commit, let go afterwards, lands nowhere.
TEST_F(HeldCommit, ADeletionStaysInDoubtWhileItsAttachmentLivesWhateverTheReadShows)
{
  wallet->PlayersModule().consistentReadCommitted = true;
  const std::shared_ptr<NanoPlayer> player = NewPlayer(*wallet);
  gamedb::testing::CategoryLog modules(LogDBManager);
  gate->Arm(gamedb::testing::CommitGate::RegistryDeletion);
  auto deleting = std::async(std::launch::async, [&] {
    ScopedLock lock(*player);
    return player->DeletePlayer(/*removeFromDatabase=*/true);
  });
  ASSERT_TRUE(gate->WaitUntilHeld(std::chrono::seconds(60)));
  relay.DropSilently();
  EXPECT_FALSE(deleting.get());
  relay.RestoreHoldingInFlight();
  ASSERT_TRUE(modules.WaitFor("Could not end attachment "));
  {
    ScopedLock lock(*player);
    ASSERT_TRUE(player->DeletionInDoubt());
    EXPECT_FALSE(player->SettleDeletion());
    EXPECT_TRUE(player->DeletionInDoubt()) << "its commit may still land";
    EXPECT_FALSE(player->Deleted());
  }

  const std::string notEnded = modules.Starting("Could not end attachment ").front();
  database.RunIsql(
    gamedb::EndingStatement(std::stoll(notEnded.substr(std::string("Could not end attachment ").size()))) + ";");
  {
    ScopedLock lock(*player);
    EXPECT_FALSE(player->SettleDeletion());
    EXPECT_FALSE(player->DeletionInDoubt()) << "never committed";
    EXPECT_FALSE(player->Deleted());
  }
  gate->Open();
  relay.DeliverHeld();
  wallet->Check().session.commit();
  long long registered = 0;
  wallet->Check().session << "SELECT COUNT(*) FROM INSTANCES WHERE INSTANCE_ID = ?", soci::use(player->username),
    soci::into(registered);
  EXPECT_EQ(registered, 1);
}
}  // namespace

namespace
{
// The player writes' passes go through a relay that can lose the answer of a commit it carried
// out, and a gate holds the commit of the pass that writes a chosen meter.
class PassInDoubt : public wallet_testing::WalletTest
{
 protected:
  PassInDoubt()
  {
    // Before the modules connect: a connection takes the database's commit triggers as they
    // are when it attaches.
    gate.emplace(database);
    wallet.reset();
    wallet = NewWallet();
  }
  ~PassInDoubt() override
  {
    gate.reset();
    wallet.reset();
  }
  std::unique_ptr<TestWallet> NewWallet()
  {
    return std::make_unique<TestWallet>(database.Server(), database.Path(), storage.Path(), doubt.relay.ServerAddress(),
                                        doubt.relay.ServerAddress());
  }

  wallet_testing::TempDir storage;
  wallet_testing::InDoubt doubt{database};
  std::optional<gamedb::testing::CommitGate> gate;
};

// A pass whose commit was carried out and whose answer was lost holds the meters it wrote; it is
// not written again: a +1 reads +1 in the database, in memory and after a restart.
TEST_F(PassInDoubt, APassWhoseAnswerWasLostCountsItsMetersOnce)
{
  constexpr int Meter = 42;
  const std::shared_ptr<NanoPlayer> player = NewPlayer(*wallet);
  const std::string name = player->username;
  wallet_testing::DirectConnection(database).Run(
    "INSERT INTO DIGITAL_COUNTERS (CLIENT_IP, COUNTER_INDEX, COUNTER_VALUE) VALUES (?, 42, 10)",
    {TGameDBSrv::BoundValue::Text(name)});
  {
    ScopedLock lock(*player);
    player->Load();
    EXPECT_EQ(player->GetCounterCache(Meter).value, 10);
  }
  gamedb::testing::CategoryLog modules(LogDBManager);
  gate->ArmCounterWrite(Meter);
  {
    ScopedLock lock(*player);
    player->IncrementCounters({Meter}, 1, 0, "test", "");
  }
  ASSERT_TRUE(gate->WaitUntilCounterWriteHeld(std::chrono::seconds(60)));
  doubt.relay.DropAnswers();
  gate->OpenCounterWrite();
  ASSERT_TRUE(modules.WaitFor("Connection to the database ", 1, std::chrono::seconds(60)));
  ASSERT_TRUE(doubt.RestoreTheLink(*wallet));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!wallet->FlushPlayerWrites() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(Counter(name, Meter), 11) << "counted once in the database";
  {
    ScopedLock lock(*player);
    EXPECT_EQ(player->GetCounterCache(Meter).value, 11);
  }
  wallet.reset();
  wallet = NewWallet();
  ASSERT_TRUE(wallet->WriteKeptPlayerWrites());
  EXPECT_EQ(Counter(name, Meter), 11);
  const std::shared_ptr<NanoPlayer> loaded = wallet->LoadPlayer(name);
  ASSERT_TRUE(loaded);
  ScopedLock lock(*loaded);
  EXPECT_EQ(loaded->GetCounterCache(Meter).value, 11) << "and after a restart";
}
}  // namespace
