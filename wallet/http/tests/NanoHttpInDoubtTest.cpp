// A transfer whose commit was carried out and whose answer was lost is in the database but not
// in memory until it is settled. Until then its player and its round are held: every request
// that would move the player's money, reverse, void or end in the round, or delete the player,
// is answered 503 at once and changes nothing, and reads are answered as usual. Once settled,
// the transfer is in its round and the requests are served on books that know it.
#include "wallet/http/tests/HttpFixture.h"
#include "wallet/http/tests/HttpMoney.h"

#include "gamedb/FirebirdSession.h"
#include "gamedb/tests/CommitGate.h"
#include "gamedb/tests/DBManagerFixture.h"
#include "wallet/accounts/ledger/TransactionJournal.h"
#include "wallet/accounts/tests/InDoubt.h"
#include "wallet/records/CreditJson.h"
#include "wallet/records/WalletConstants.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <rocksdb/db.h>
#include <soci/soci.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

using credit::CreditArray;
using wallet_testing::HttpAnswer;
using wallet_testing::Slot;

namespace
{
class NanoHttpInDoubtTest : public wallet_testing::WalletTest
{
 protected:
  NanoHttpInDoubtTest()
  {
    wallet.reset();
    wallet = doubt.NewWallet();
    http = std::make_unique<wallet_testing::HttpHarness>(*wallet);
  }
  ~NanoHttpInDoubtTest() override
  {
    doubt.ReleaseSettling();
    http.reset();
    wallet.reset();
  }

  void SetUp() override
  {
    books.emplace(*wallet, database);
    player = wallet_testing::NewPlayer(*wallet, ENanoPlayerType::Persistent);
    ASSERT_EQ(http->Deposit(player->username, "[100, 0, 0, 0, 0, 0]").status, 200);
    session = http->Login(player->username);
    const HttpAnswer started = http->Action(session, "GameStart");
    ASSERT_EQ(started.status, 200) << started.reason;
    gid = std::stoull(started.body);
  }

  HttpAnswer Book(const std::string& type, long credits)
  {
    return http->Action(
      session, "Transaction",
      R"({"type": ")" + type + R"(", "amount": [)" + std::to_string(credits) + R"(, 0, 0, 0, 0, 0], "gameround": 0})");
  }
  HttpAnswer Rollback(uint64_t trid)
  {
    return http->Action(session, "Rollback",
                        R"({"trid": )" + std::to_string(trid) + R"(, "gid": )" + std::to_string(gid) + "}");
  }
  HttpAnswer DeletePlayer()
  {
    return http->Send("/delete-player", R"({"username": ")" + player->username + R"(", "source": "op"})");
  }
  CreditArray Balance()
  {
    ScopedLock lock(*player);
    return player->Balance();
  }
  // The next transfer's commit is carried out and its answer lost; its settling waits until
  // Settle. The link is back when this returns: what is refused meanwhile is refused for the
  // doubt, not for an outage.
  template <typename Request>
  HttpAnswer InDoubt(Request request)
  {
    doubt.HoldSettling(*wallet);
    doubt.LoseTheNextCommitsAnswer();
    const HttpAnswer answer = request();
    EXPECT_NE(wallet->TransferInDoubtOf(player->username), 0u) << answer.status << " " << answer.reason;
    EXPECT_TRUE(doubt.RestoreTheLink(*wallet));
    return answer;
  }
  void Settle()
  {
    doubt.ReleaseSettling();
    ASSERT_TRUE(wallet_testing::InDoubt::WaitUntilSettled(*wallet));
  }
  // The answer of a transfer in doubt: its usual 500, and a signed body naming the transfer.
  static void ExpectNamedInDoubt(const HttpAnswer& answer, uint64_t trid, const std::string& reason,
                                 const std::string& what)
  {
    EXPECT_EQ(answer.status, 500) << what;
    EXPECT_EQ(answer.reason, reason) << what;
    EXPECT_TRUE(answer.Signed()) << what;
    const Json::Value body = answer.body.empty() ? Json::Value() : answer.Json();
    EXPECT_TRUE(body.isObject() && body.size() == 2 && body["transaction"].isUInt64() &&
                body["transaction"].asUInt64() == trid && body["settling"] == true)
      << what << ": " << answer.body;
  }
  HttpAnswer Transaction(uint64_t trid) { return http->Send("/transaction/" + std::to_string(trid)); }
  static void ExpectHeldBy(const HttpAnswer& answer, uint64_t trid, const std::string& what)
  {
    EXPECT_EQ(answer.status, 503) << what << ": " << answer.reason;
    EXPECT_EQ(answer.reason, "Transaction " + std::to_string(trid) + " is being settled") << what;
    EXPECT_EQ(answer.Header("retry-after"), "1") << what;
  }

  wallet_testing::InDoubt doubt{database};
  std::unique_ptr<wallet_testing::HttpHarness> http;
  std::optional<wallet_testing::MoneyWatch> books;
  std::shared_ptr<NanoPlayer> player;
  std::string session;
  uint64_t gid = 0;
};

// Every request that would act on what memory lacks waits for the settling, changing nothing;
// reads are answered. Settled, the bet is in its round, and the round ends as usual.
TEST_F(NanoHttpInDoubtTest, ABetInDoubtHoldsItsPlayerAndRoundUntilSettled)
{
  const HttpAnswer earlier = Book("Bet", 5);
  ASSERT_EQ(earlier.status, 200);
  const uint64_t earlierTrid = earlier.Json()["transaction"]["trid"].asUInt64();
  const uint64_t trid = wallet->NextTransactionId();
  const HttpAnswer bet = InDoubt([&] { return Book("Bet", 30); });
  EXPECT_EQ(bet.status, 500);
  EXPECT_EQ(bet.reason, "Error executing transaction!");
  ASSERT_EQ(wallet->TransferInDoubtOf(player->username), trid);
  const long long rows = TransferRows();

  const std::string byName = R"({"username": ")" + player->username + R"(", )";
  const struct
  {
    const char* what;
    std::function<HttpAnswer()> request;
  } held[] = {
    {"bet", [&] { return Book("Bet", 10); }},
    {"win", [&] { return Book("Win", 10); }},
    {"rollback", [&] { return Rollback(earlierTrid); }},
    {"void", [&] { return http->Action(session, "VoidGame"); }},
    {"game end",
     [&] { return http->Action(session, "GameEnd", R"({"void": false, "totalWin": [0, 0, 0, 0, 0, 0]})"); }},
    {"transfer token", [&] { return http->Action(session, "TransferToken"); }},
    {"deposit", [&] { return http->Deposit(player->username, "[10, 0, 0, 0, 0, 0]"); }},
    {"withdraw",
     [&] {
       return http->Send("/withdraw", byName + R"("source": "CASHIER", "time": 1, "handpay-behavior": )"
                                               R"("AdjustHandpayAndDoTransfer", "credits": [10, 0, 0, 0, 0, 0]})");
     }},
    {"void resource", [&] { return http->Send("/void", byName + R"("gameroundID": )" + std::to_string(gid) + "}"); }},
    {"delete", [&] { return DeletePlayer(); }},
  };
  for (const auto& each : held) ExpectHeldBy(each.request(), trid, each.what);
  EXPECT_EQ(TransferRows(), rows);
  EXPECT_EQ(Counter(player->username, 12), 65) << "the bet in doubt was committed";
  // Reads go on, from what memory holds.
  const HttpAnswer balance = http->Action(session, "Balance");
  EXPECT_EQ(balance.status, 200);
  EXPECT_EQ(balance.Json()[0].asInt64(), 95);
  EXPECT_EQ(http->Send("/info", R"({"username": ")" + player->username + "\"}").status, 200);
  EXPECT_EQ(http->Action(session, "GameStatus").status, 200);

  Settle();
  EXPECT_EQ(Balance()[0], 65);
  const auto round = wallet->roundStore.FindActiveRound(gid);
  ASSERT_TRUE(round);
  {
    ScopedLock lock(*round);
    EXPECT_EQ(round->transactions.count(trid), 1u) << "booked into its round";
  }
  const HttpAnswer ended = http->Action(session, "GameEnd", R"({"void": false, "totalWin": [0, 0, 0, 0, 0, 0]})");
  EXPECT_EQ(ended.status, 200) << ended.reason;
  money_testing::Expected expected;
  expected.paidIn = Slot(0, 100);
  expected.gameResult = Slot(0, -35);
  EXPECT_THAT(books->Findings(expected), ::testing::IsEmpty());
}

// Whatever a client sent, a transfer in doubt is answered with its usual 500 and the number of
// the transaction it may have become: asking "transaction/N" tells it the outcome (held while
// the transfer is in doubt; once settled, found when it was committed and not found when it
// was not), so it need not send it again.
TEST_F(NanoHttpInDoubtTest, EveryTransferInDoubtNamesItsTransactionWhichTellsTheOutcomeOnceSettled)
{
  // A cashier's pay-in or payout of the credits to the fixture's player, the handpay state
  // left as it was.
  const auto pay = [&](const std::string& resource, long credits) {
    return http->Send("/" + resource, R"({"username": ")" + player->username +
                                        R"(", "source": "CASHIER", "time": 1, "handpay-behavior": )"
                                        R"("AdjustHandpayAndDoTransfer", "credits": [)" +
                                        std::to_string(credits) + ", 0, 0, 0, 0, 0]}");
  };
  const HttpAnswer bet = Book("Bet", 5);
  ASSERT_EQ(bet.status, 200);
  const uint64_t betTrid = bet.Json()["transaction"]["trid"].asUInt64();
  uint64_t token = 0;
  std::string kioskSession;
  const struct
  {
    const char* what;
    bool committed;
    const char* reason;
    std::function<HttpAnswer()> request;
    std::function<void()> before;
  } cases[] = {
    {"bet", true, "Error executing transaction!", [&] { return Book("Bet", 30); }, {}},
    {"win", true, "Error executing transaction!", [&] { return Book("Win", 10); }, {}},
    {"bonus", true, "Error executing transaction!", [&] { return Book("Bonus", 10); }, {}},
    {"rollback", true, "Could not roll back the transaction!", [&] { return Rollback(betTrid); }, {}},
    {"deposit", true, "Error processing deposit", [&] { return pay("deposit", 10); }, {}},
    {"withdraw", true, "Error processing withdraw", [&] { return pay("withdraw", 10); }, {}},
    {"redeem", true, "Failed to deposit amount back to original player account",
     [&] { return http->Action(kioskSession, "RedeemTransferToken", std::to_string(token)); },
     [&] {
       // Only a kiosk (or a named) player makes tokens.
       const auto kiosk = wallet_testing::NewPlayer(*wallet, ENanoPlayerType::Kiosk, "KIOSK7");
       ASSERT_EQ(http->Deposit(kiosk->username, "[20, 0, 0, 0, 0, 0]").status, 200);
       kioskSession = http->Login(kiosk->username);
       const HttpAnswer made = http->Action(kioskSession, "TransferToken");
       ASSERT_EQ(made.status, 200) << made.reason;
       token = made.Json()["token"].asUInt64();
     }},
    {"deposit never committed", false, "Error processing deposit", [&] { return pay("deposit", 10); }, {}},
  };
  uint64_t neverCommitted = 0;
  for (const auto& each : cases) {
    SCOPED_TRACE(each.what);
    if (each.before) each.before();
    const uint64_t trid = wallet->NextTransactionId();
    if (!each.committed) neverCommitted = trid;
    doubt.HoldSettling(*wallet);
    if (each.committed)
      doubt.LoseTheNextCommitsAnswer();
    else
      doubt.LoseTheNextCommit();
    const HttpAnswer answer = each.request();
    ASSERT_TRUE(doubt.RestoreTheLink(*wallet));
    ExpectNamedInDoubt(answer, trid, each.reason, each.what);
    ExpectHeldBy(Transaction(trid), trid, "transaction/N while in doubt");
    Settle();
    const HttpAnswer outcome = Transaction(trid);
    if (each.committed) {
      EXPECT_EQ(outcome.status, 200) << outcome.reason;
      EXPECT_EQ(outcome.body.empty() ? 0 : outcome.Json()["trid"].asUInt64(), trid);
    } else {
      EXPECT_EQ(outcome.status, 404) << outcome.reason;
    }
  }
  // The number of the transfer that never committed is given to no other.
  const HttpAnswer next = pay("deposit", 1);
  ASSERT_EQ(next.status, 200) << next.reason;
  EXPECT_GT(next.Json()["transaction"]["trid"].asUInt64(), neverCommitted);
  EXPECT_EQ(Transaction(neverCommitted).status, 404);

  EXPECT_EQ(Balance()[0], 91);
  money_testing::Expected expected;
  expected.paidIn = Slot(0, 131);
  expected.paidOut = Slot(0, 10);
  expected.gameResult = Slot(0, -10);
  EXPECT_THAT(books->Findings(expected), ::testing::IsEmpty());
}

// The round's only bet in doubt: a void that ran before its settling would find nothing to
// take back and archive the round, and the bet, settled afterwards, would be lost to the
// player. The void waits, and then takes the bet back.
TEST_F(NanoHttpInDoubtTest, AVoidWaitsForTheRoundsBetInDoubtAndThenTakesItBack)
{
  const uint64_t trid = wallet->NextTransactionId();
  EXPECT_EQ(InDoubt([&] { return Book("Bet", 30); }).status, 500);
  ExpectHeldBy(http->Action(session, "VoidGame"), trid, "void");
  Settle();
  const HttpAnswer voided = http->Action(session, "VoidGame");
  EXPECT_EQ(voided.status, 200) << voided.reason;
  EXPECT_EQ(Balance()[0], 100);
  EXPECT_EQ(Counter(player->username, 12), 100);
  money_testing::Expected expected;
  expected.paidIn = Slot(0, 100);
  EXPECT_THAT(books->Findings(expected), ::testing::IsEmpty());
}

// A void reverses its round's transfers one by one; one whose commit's answer was lost stops it
// and is answered as every transfer in doubt is: the void's usual 500 naming the reversal, which
// "transaction/N" tells the outcome of once settled. Voided again, the round ends with nothing
// taken back twice.
TEST_F(NanoHttpInDoubtTest, AVoidWhoseReversalIsInDoubtNamesIt)
{
  const struct
  {
    const char* what;
    std::function<HttpAnswer()> request;
  } cases[] = {
    {"the action", [&] { return http->Action(session, "VoidGame"); }},
    {"the resource",
     [&] {
       return http->Send("/void",
                         R"({"username": ")" + player->username + R"(", "gameroundID": )" + std::to_string(gid) + "}");
     }},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.what);
    ASSERT_EQ(Book("Bet", 30).status, 200);
    const uint64_t trid = wallet->NextTransactionId();
    const HttpAnswer answer = InDoubt(each.request);
    ExpectNamedInDoubt(answer, trid, "Could not void the gameround!", each.what);
    ExpectHeldBy(Transaction(trid), trid, "transaction/N while in doubt");
    Settle();
    const HttpAnswer outcome = Transaction(trid);
    EXPECT_EQ(outcome.status, 200) << outcome.reason;
    const HttpAnswer voided = each.request();
    EXPECT_EQ(voided.status, 200) << voided.reason;
    EXPECT_EQ(Balance()[0], 100);
    EXPECT_EQ(Counter(player->username, 12), 100);
    // The next case plays a round of its own.
    const HttpAnswer started = http->Action(session, "GameStart");
    ASSERT_EQ(started.status, 200) << started.reason;
    gid = std::stoull(started.body);
  }
  EXPECT_EQ(TransferRows("CLIENT_IP='Rollback'"), 2);
  money_testing::Expected expected;
  expected.paidIn = Slot(0, 100);
  EXPECT_THAT(books->Findings(expected), ::testing::IsEmpty());
}

// A client retries a Rollback answered 500 at once: the first may have taken the bet back
// already. The retry waits for the settling, and then learns the bet was rolled back; the bet
// comes back once.
TEST_F(NanoHttpInDoubtTest, ARetriedRollbackWaitsAndTheBetComesBackOnce)
{
  const HttpAnswer bet = Book("Bet", 30);
  ASSERT_EQ(bet.status, 200);
  const uint64_t betTrid = bet.Json()["transaction"]["trid"].asUInt64();
  const uint64_t trid = wallet->NextTransactionId();
  const HttpAnswer first = InDoubt([&] { return Rollback(betTrid); });
  EXPECT_EQ(first.status, 500);
  EXPECT_EQ(first.reason, "Could not roll back the transaction!");
  ExpectHeldBy(Rollback(betTrid), trid, "retried rollback");
  ExpectHeldBy(http->Action(session, "VoidGame"), trid, "void");
  Settle();
  const HttpAnswer retried = Rollback(betTrid);
  EXPECT_EQ(retried.status, 406);
  EXPECT_EQ(retried.reason, "This transaction was already rolled back!");
  EXPECT_EQ(http->Action(session, "VoidGame").status, 200);
  EXPECT_EQ(Balance()[0], 100);
  EXPECT_EQ(Counter(player->username, 12), 100);
  EXPECT_EQ(TransferRows("CLIENT_IP='Rollback'"), 1);
  money_testing::Expected expected;
  expected.paidIn = Slot(0, 100);
  EXPECT_THAT(books->Findings(expected), ::testing::IsEmpty());
}

// A number is named only once no start can hand it out again: the store keeps it out of use.
// When the store refuses that (every try), the answer names no number; the transfer is still
// held and settled all the same.
TEST_F(NanoHttpInDoubtTest, ANumberTheStoreCouldNotKeepOutOfUseIsNamedToNobody)
{
  gamedb::testing::CategoryLog log(LogNano);
  const uint64_t trid = wallet->NextTransactionId();
  doubt.FailTheNextFloorWrites();
  const HttpAnswer answer = InDoubt([&] { return Book("Win", 10); });
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.reason, "Error executing transaction!");
  EXPECT_TRUE(answer.body.empty()) << answer.body;
  EXPECT_EQ(log
              .Starting("Transaction " + std::to_string(trid) +
                        ": the store could not keep its ID out of use for the next start; no answer names it")
              .size(),
            1u);
  ExpectHeldBy(Book("Bet", 1), trid, "the player is held");
  Settle();
  EXPECT_EQ(Balance()[0], 110);
}

// A settling that cannot book a committed transfer as recorded (its rows differ from what was
// recorded, or another record holds its number) leaves it for the operator: its number then
// answers 409, never 404 (money may have moved) and never with another transaction's record.
TEST_F(NanoHttpInDoubtTest, ATransferLeftForTheOperatorAnswersItsNumberSo)
{
  const struct
  {
    const char* what;
    std::function<void(uint64_t trid)> tamper;
  } cases[] = {
    {"rows that differ",
     [&](uint64_t) {
       soci::session sysdba(gamedb::FirebirdBackend(), database.ConnectString());
       sysdba << "UPDATE CREDIT_TRANSFERS SET CREDIT_VALUE = CREDIT_VALUE + 1 WHERE CT_ID = "
                 "(SELECT MAX(CT_ID) FROM CREDIT_TRANSFERS)";
       sysdba.commit();
     }},
    {"its number taken",
     [&](uint64_t trid) {
       const NanoTransaction other(trid, ENanoTransactionType::Win, {1}, "MACHINE", "SOMEONE", Slot(0, 1), 0, 1, "");
       ASSERT_TRUE(wallet->TransactionStore()
                     ->Put(rocksdb::WriteOptions(), journal::RecordKey(trid), writeJSON(other.ToJSON()))
                     .ok());
     }},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.what);
    const uint64_t trid = wallet->NextTransactionId();
    EXPECT_EQ(InDoubt([&] { return Book("Win", 10); }).status, 500);
    each.tamper(trid);
    Settle();
    const HttpAnswer read = Transaction(trid);
    EXPECT_EQ(read.status, 409) << read.reason;
    EXPECT_EQ(read.reason, "Transaction " + std::to_string(trid) + " is left for the operator");
    EXPECT_TRUE(read.body.empty()) << read.body;
  }
}

// A cashier's deposit whose commit's answer was lost, settled as committed, is booked as its
// request would have been: only the player it paid changes in memory, though its source names
// another player, whose counters it left alone.
TEST_F(NanoHttpInDoubtTest, ASettledDepositBooksOnlyThePlayerItPaid)
{
  const auto source = wallet_testing::NewPlayer(*wallet, ENanoPlayerType::Persistent);
  ASSERT_EQ(http->Deposit(source->username, "[40, 0, 0, 0, 0, 0]").status, 200);
  const HttpAnswer lost = InDoubt([&] {
    return http->Send("/deposit", R"({"username": ")" + player->username + R"(", "source": ")" + source->username +
                                    R"(", "time": 1, "credits": [25, 0, 0, 0, 0, 0]})");
  });
  EXPECT_EQ(lost.status, 500) << lost.reason;
  Settle();
  EXPECT_EQ(Balance()[0], 125);
  {
    ScopedLock lock(*source);
    EXPECT_EQ(source->Balance()[0], 40);
  }
  // Memory and the database agree on both (the books' checker would take the source for a payer).
  EXPECT_EQ(Counter(source->username, 12), 40);
  EXPECT_EQ(Counter(player->username, 12), 125);
}

// A cashier deletes a player right after a deposit answered 500: memory says the player is
// empty, the database holds the deposit. The deletion waits for the settling, and then finds
// the money; the deposit keeps its record.
TEST_F(NanoHttpInDoubtTest, ADeletionWaitsForADepositInDoubt)
{
  const auto temp = wallet_testing::NewPlayer(*wallet, ENanoPlayerType::Temp);
  const uint64_t trid = wallet->NextTransactionId();
  doubt.HoldSettling(*wallet);
  doubt.LoseTheNextCommitsAnswer();
  const HttpAnswer deposit = http->Deposit(temp->username, "[50, 0, 0, 0, 0, 0]");
  EXPECT_EQ(deposit.status, 500);
  EXPECT_EQ(deposit.reason, "Error processing deposit");
  ASSERT_TRUE(doubt.RestoreTheLink(*wallet));
  const std::string deleteBody = R"({"username": ")" + temp->username + R"(", "source": "op"})";
  ExpectHeldBy(http->Send("/delete-player", deleteBody), trid, "delete");
  Settle();
  const HttpAnswer refused = http->Send("/delete-player", deleteBody);
  EXPECT_EQ(refused.status, 406);
  EXPECT_EQ(refused.reason, "Cannot delete a player that has a non-zero balance!");
  EXPECT_TRUE(wallet->FindTransaction(trid));
  money_testing::Expected expected;
  expected.paidIn = Slot(0, 150);
  EXPECT_THAT(books->Findings(expected), ::testing::IsEmpty());
}

// A deletion's commit went through and its answer was lost: the database has no account left,
// memory still has the player. Until the deletion is settled no request books money onto the
// account (it would land on counters that no start loads): the player is held. What reaches
// its counters all the same (a jackpot win, which no request pays) goes to the dead players'
// account when the deletion proves done.
class DeletionInDoubtTest : public NanoHttpInDoubtTest
{
 protected:
  DeletionInDoubtTest()
  {
    // Before the modules connect: a connection takes the database's commit triggers as they
    // are when it attaches.
    gate.emplace(database);
    http.reset();
    wallet.reset();
    wallet = doubt.NewWallet(wallet_testing::InDoubt::ERelayed::Both);
    http = std::make_unique<wallet_testing::HttpHarness>(*wallet);
  }

  std::optional<gamedb::testing::CommitGate> gate;
};

TEST_F(DeletionInDoubtTest, APlayerWhoseDeletionIsInDoubtIsHeldAndWhatReachedItGoesToTheDeadPlayers)
{
  const auto leaving = wallet_testing::NewPlayer(*wallet, ENanoPlayerType::Temp);
  const std::string name = leaving->username;
  wallet->DrainJobs();
  gate->Arm(gamedb::testing::CommitGate::RegistryDeletion);
  const std::string byName = R"({"username": ")" + name + R"(", "source": "CASHIER")";
  std::future<HttpAnswer> deletion =
    std::async(std::launch::async, [&] { return http->Send("/delete-player", byName + "}"); });
  ASSERT_TRUE(gate->WaitUntilHeld(std::chrono::seconds(60)));
  doubt.relay.DropAnswers();
  gate->Open();
  ASSERT_EQ(deletion.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  const HttpAnswer deleted = deletion.get();
  EXPECT_EQ(deleted.status, 500);
  EXPECT_EQ(deleted.reason, "Could not delete player!");
  ASSERT_TRUE(doubt.RestoreTheLink(*wallet));
  ASSERT_TRUE(leaving->DeletionInDoubt());
  wallet->Check().session.commit();
  long long registered = -1;
  wallet->Check().session << "SELECT COUNT(*) FROM INSTANCES WHERE INSTANCE_ID=?", soci::use(name),
    soci::into(registered);
  EXPECT_EQ(registered, 0) << "the deletion was done";

  const HttpAnswer deposit = http->Send("/deposit", byName + R"(, "time": 1, "credits": [57, 0, 0, 0, 0, 0]})");
  EXPECT_EQ(deposit.status, 503);
  EXPECT_EQ(deposit.reason, "Deletion of player " + name + " is being settled");
  EXPECT_EQ(deposit.Header("retry-after"), "1");
  EXPECT_EQ(Counter(name, 12), 0);
  {
    // Paid as the jackpot pays a win to its winner.
    ScopedLock lock(*leaving);
    const auto win = wallet
                       ->NanoCreditTransfer(name, ENanoTransactionType::Bonus, wallet->MachineName(), name,
                                            CreditArray({20, 0, 0, 0, 0, 0}), 0, "Jackpot won (LEVEL1)")
                       .transaction;
    ASSERT_TRUE(win);
    leaving->OnTransaction(*win, "", 0);
  }

  // Found done: the win went to the dead players' account, and the account has nothing left.
  {
    ScopedLock lock(*leaving);
    EXPECT_TRUE(leaving->SettleDeletion());
  }
  wallet->playerRegistry.EraseIfSame(leaving);
  EXPECT_EQ(Counter(DEAD_PLAYER_CLIENT_IP, 12), 20);
  EXPECT_EQ(Counter(name, 12), 0);
  EXPECT_EQ(TransferRows("TO_IP='" + name + "'"), 0);
  EXPECT_EQ(http->Send("/deposit", byName + R"(, "time": 1, "credits": [57, 0, 0, 0, 0, 0]})").status, 404);
  money_testing::Expected expected;
  expected.paidIn = Slot(0, 100);
  expected.gameResult = Slot(0, 20);
  expected.deleted = {name};
  expected.deadPlayersBalanceChange = Slot(0, 20);
  EXPECT_THAT(books->Findings(expected), ::testing::IsEmpty());
}
}  // namespace
