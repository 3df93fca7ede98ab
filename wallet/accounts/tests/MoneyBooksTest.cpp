// The money invariant checker: it finds nothing in books that add up, and it finds each kind
// of break a faulty wallet could leave behind.
#include "wallet/accounts/tests/MoneyBooks.h"
#include "wallet/accounts/tests/WalletFixture.h"

#include "wallet/records/WalletConstants.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <rocksdb/db.h>
#include <soci/soci.h>

#include <cctype>
#include <functional>

using credit::CreditArray;
using money_testing::Books;
using money_testing::Expected;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using wallet_testing::TestWallet;

namespace
{
// Builds an amount with a single credit type set. Amounts add slot by slot, so Slot(0, 50) +
// Slot(2, 7) is [50,0,7,0,0,0].
CreditArray Slot(int slot, long credits) { return CreditArray(credit::CreditType(slot), credits); }

// The order of the members matters: the wallet is built on the database and the player by the
// wallet, and they are destroyed in the reverse order.
class MoneyBooksTest : public ::testing::Test
{
 protected:
  gamedb::testing::FreshDatabase database;
  std::unique_ptr<TestWallet> wallet = std::make_unique<TestWallet>(database);
  std::shared_ptr<NanoPlayer> player = wallet_testing::NewPlayer(*wallet);

  // Waits for the queued jobs first, since a meter increase still in the queue would reach the
  // database after the read and make the books differ between two reads.
  Books Read()
  {
    wallet->DrainJobs();
    return money_testing::ReadBooks(*wallet, database.ConnectString());
  }
  // A transfer as the HTTP interface makes it: booked, then applied to the player.
  void Book(ENanoTransactionType type, const std::string& from, const std::string& to, const CreditArray& amount)
  {
    // The booking writes the database and the store; the balance in memory moves only with
    // OnTransaction below. Leaving out either half gives books that disagree. A failed ASSERT here
    // ends this helper, not the test that called it.
    const auto transaction = wallet->NanoCreditTransfer(player->username, type, from, to, amount, 0, "").transaction;
    ASSERT_TRUE(transaction);
    ScopedLock lock(*player);
    player->OnTransaction(*transaction, "", 0);
  }
  void Sql(const std::string& statement)
  {
    // Committed at once, because the checker reads through a connection of its own and would not
    // see an open transaction.
    wallet->Check().session << statement;
    wallet->Check().session.commit();
  }
};

TEST_F(MoneyBooksTest, BooksThatAddUpHaveNoFinding)
{
  const Books before = Read();
  Book(ENanoTransactionType::Deposit, "cashier", player->username, Slot(0, 50) + Slot(2, 7));
  Book(ENanoTransactionType::Bet, player->username, wallet->MachineName(), Slot(0, 10));
  Book(ENanoTransactionType::Win, wallet->MachineName(), player->username, Slot(0, 4));
  Book(ENanoTransactionType::Withdraw, player->username, "cashier", Slot(2, 7));
  Expected expected;
  expected.paidIn = Slot(0, 50) + Slot(2, 7);
  expected.paidOut = Slot(2, 7);
  // Win 4 minus bet 10 gives -6. The player ends with 50 - 10 + 4 = 44 in slot 0 and 7 - 7 = 0 in
  // slot 2.
  expected.gameResult = Slot(0, -6);
  expected.machineName = wallet->MachineName();
  const Books after = Read();
  EXPECT_THAT(money_testing::CheckChange(before, after, expected), IsEmpty());
  EXPECT_EQ(after.memory->at(player->username), Slot(0, 44));
}

// Each case breaks the books in one way after a deposit of 20 and names what the checker
// must say.
struct BreakCase
{
  const char* name;
  // Takes the base fixture because the derived one is declared further down. The casts in the
  // cases hold because FindsTheBreak, which passes itself in, runs on MoneyBooksBreakTest.
  std::function<void(MoneyBooksTest&, const std::string& player)> breakIt;
  const char* finding;
};

// The public methods let the lambdas of the cases, which are not members, reach what the base
// fixture keeps protected. The parameter is an index into BreakCases().
class MoneyBooksBreakTest : public MoneyBooksTest, public ::testing::WithParamInterface<int>
{
 public:
  void SqlFor(const std::string& statement) { Sql(statement); }
  TestWallet& Wallet() { return *wallet; }
  NanoPlayer& Player() { return *player; }
};

const std::vector<BreakCase>& BreakCases()
{
  // Built on the first call, because the number of cases and their names are needed to register
  // the tests, before a test body runs.
  static const std::vector<BreakCase> cases = {
    {"balance in memory differs",
     [](MoneyBooksTest& t, const std::string&) {
       auto& test = static_cast<MoneyBooksBreakTest&>(t);
       ScopedLock lock(test.Player());
       // Applies a win of 1 to the player without booking it, so memory goes to 21 while the
       // counters stay at 20.
       test.Player().OnTransaction(
         NanoTransaction(99, ENanoTransactionType::Win, {}, "x", test.Player().username, Slot(0, 1), 0, 0, ""), "", 0);
     },
     "balance in memory [21,0,0,0,0,0] but balance counters [20,0,0,0,0,0]"},
    {"counter written outside a transfer",
     [](MoneyBooksTest& t, const std::string& name) {
       // Counter 12 holds the balance of slot 0, so the finding shows 1020 in the first place.
       static_cast<MoneyBooksBreakTest&>(t).SqlFor(
         "UPDATE DIGITAL_COUNTERS SET COUNTER_VALUE = 1020 WHERE CLIENT_IP='" + name + "' AND COUNTER_INDEX=12");
     },
     "but balance counters [1020,0,0,0,0,0]"},
    {"row without its transaction",
     [](MoneyBooksTest& t, const std::string& name) {
       static_cast<MoneyBooksBreakTest&>(t).SqlFor(
         "INSERT INTO CREDIT_TRANSFERS(CT_ID, GAME_ID, CLIENT_IP, FROM_IP, TO_IP, CREDIT_VALUE, IS_CACHABLE, "
         "CREDIT_TYPE, TIME_STAMP) VALUES (9999, 0, 'Bet', '" +
         name + "', 'MACHINE_1', 5, 0, 12, CURRENT_TIMESTAMP)");
     },
     "row 9999 (Bet"},
    {"transaction without its rows",
     [](MoneyBooksTest& t, const std::string&) {
       static_cast<MoneyBooksBreakTest&>(t).SqlFor("DELETE FROM CREDIT_TRANSFERS");
     },
     "which CREDIT_TRANSFERS lacks"},
    {"transaction lost from the store",
     [](MoneyBooksTest& t, const std::string&) {
       rocksdb::WriteOptions sync;
       // The deposit is the first transfer of a fresh database, so its key is 1. Its row stays
       // behind without an owner.
       static_cast<MoneyBooksBreakTest&>(t).Wallet().TransactionStore()->Delete(sync, "1");
     },
     "row 1 (Deposit cashier -> PLAYER_1, 20) belongs to no stored transaction"},
    {"money appears on an account that is no player",
     [](MoneyBooksTest& t, const std::string&) {
       static_cast<MoneyBooksBreakTest&>(t).SqlFor("execute procedure INC_DIGITAL_CNT('GLOBAL', 12, 3)");
     },
     "account GLOBAL holds balance counters [3,0,0,0,0,0]"},
    {"the dead players' pool changes without a deletion",
     [](MoneyBooksTest& t, const std::string&) {
       // Counter 107 lies outside the balance counters 10 to 15, so the money total still adds up
       // and only the rule about untouched accounts can notice the change.
       static_cast<MoneyBooksBreakTest&>(t).SqlFor("execute procedure INC_DIGITAL_CNT('DEAD_PLAYERS', 107, 3)");
     },
     "account DEAD_PLAYERS was not to change, but its counter 107 went from 0 to 3"},
    {"money created",
     [](MoneyBooksTest& t, const std::string&) {
       // Counter 11 is slot 2, not slot 1. The deposit explains the 20, but nothing paid in
       // explains the 3.
       static_cast<MoneyBooksBreakTest&>(t).SqlFor("execute procedure INC_DIGITAL_CNT('DEAD_PLAYERS', 11, 3)");
     },
     "all balance counters changed by [20,0,3,0,0,0]"},
  };
  return cases;
}

TEST_P(MoneyBooksBreakTest, FindsTheBreak)
{
  const BreakCase& broken = BreakCases()[GetParam()];
  SCOPED_TRACE(broken.name);
  const Books before = Read();
  Book(ENanoTransactionType::Deposit, "cashier", player->username, Slot(0, 20));
  broken.breakIt(*this, player->username);
  Expected expected;
  expected.paidIn = Slot(0, 20);
  const std::vector<std::string> findings = money_testing::CheckChange(before, Read(), expected);
  // Looks for one finding among possibly several, since a single break can violate more than one
  // rule: a counter set to 1020 also upsets the total over the accounts.
  EXPECT_THAT(findings, ::testing::Contains(HasSubstr(broken.finding)));
}

INSTANTIATE_TEST_SUITE_P(Breaks, MoneyBooksBreakTest, ::testing::Range(0, static_cast<int>(BreakCases().size())),
                         [](const ::testing::TestParamInfo<int>& breakCase) {
                           // GoogleTest takes only letters, digits and underscores in a parameter
                           // name, so "money created" becomes "money_created".
                           std::string name = BreakCases()[breakCase.param].name;
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

TEST_F(MoneyBooksTest, FindsATransactionThatLeftTheStore)
{
  Book(ENanoTransactionType::Deposit, "cashier", player->username, Slot(0, 20));
  // Read after the deposit, so that transaction 1 is part of the state before and its loss counts
  // as a change. The empty Expected says that no money moved.
  const Books before = Read();
  rocksdb::WriteOptions sync;
  wallet->TransactionStore()->Delete(sync, "1");
  EXPECT_THAT(money_testing::CheckChange(before, Read(), Expected()),
              ::testing::Contains(HasSubstr("stored transaction 1 is gone")));
}

TEST_F(MoneyBooksTest, ReadsAClosedStoreFromItsFolder)
{
  Book(ENanoTransactionType::Deposit, "cashier", player->username, Slot(1, 9));
  Books books;
  // Fills only the store's part of the books, which is enough for StoredBalance: it sums
  // transactions and needs neither memory nor counters.
  money_testing::ReadStore(wallet->StorageDir() / "Transactions", books);
  ASSERT_EQ(books.stored.size(), 1u);
  EXPECT_EQ(books.StoredBalance(player->username), Slot(1, 9));
}
}  // namespace
