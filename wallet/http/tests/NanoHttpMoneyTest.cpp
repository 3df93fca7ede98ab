// No request may create or lose money: requests that would move money wrongly are refused
// over the served interface, and the money checker finds nothing after each scenario.
#include "wallet/http/tests/HttpFixture.h"
#include "wallet/http/tests/HttpMoney.h"

#include "framework/Timing.h"
#include "wallet/records/CreditJson.h"
#include "wallet/records/WalletConstants.h"
#include "wallet/records/tests/JsonText.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <soci/firebird/soci-firebird.h>
#include <soci/soci.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

using credit::CreditArray;
using money_testing::Expected;
using ::testing::IsEmpty;
using wallet_testing::HttpAnswer;
using wallet_testing::MoneyWatch;
using wallet_testing::Slot;

namespace
{
// Far longer than any of these scenarios takes on a busy machine.
constexpr auto WaitMax = std::chrono::seconds(120);

std::string ReadText(const std::filesystem::path& path)
{
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class NanoHttpMoneyTest : public wallet_testing::HttpTest
{
 protected:
  std::shared_ptr<NanoPlayer> player = wallet_testing::NewPlayer(*wallet, ENanoPlayerType::Persistent);
  std::string session;
  std::unique_ptr<MoneyWatch> watch;
  Expected expected;

  void SetUp() override
  {
    session = http->Login(player->username);
    watch = std::make_unique<MoneyWatch>(*wallet, database);
  }
  void ExpectBooksAddUp() { EXPECT_THAT(watch->Findings(expected), IsEmpty()); }

  HttpAnswer Pay(const std::string& resource, const std::string& username, const std::string& members)
  {
    return http->Send("/" + resource, R"({"username": ")" + username + R"(", "source": "CASHIER", "time": 1, )" +
                                        members + "}");
  }
  void Deposit(long credits, const std::string& username = "")
  {
    const HttpAnswer answer = Pay("deposit", username.empty() ? player->username : username,
                                  R"("credits": [)" + std::to_string(credits) + ", 0, 0, 0, 0, 0]");
    ASSERT_EQ(answer.status, 200) << answer.reason;
    expected.paidIn += Slot(0, credits);
  }
  void Withdraw(long credits, const std::string& username = "")
  {
    const HttpAnswer answer =
      Pay("withdraw", username.empty() ? player->username : username,
          R"("handpay-behavior": "AdjustHandpayAndDoTransfer", "credits": [)" + std::to_string(credits) +
            ", 0, 0, 0, 0, 0]");
    ASSERT_EQ(answer.status, 200) << answer.reason;
    expected.paidOut += Slot(0, credits);
  }
  CreditArray Balance(const std::shared_ptr<NanoPlayer>& who = nullptr)
  {
    const std::shared_ptr<NanoPlayer>& p = who ? who : player;
    ScopedLock lock(*p);
    return p->Balance();
  }
  long long Counter(const std::string& client, int id)
  {
    wallet->Check().session.commit();
    int64_t value = 0;
    wallet->Check().GetCounter(client, id, value, nullptr);
    return value;
  }
  long long Count(const std::string& query)
  {
    wallet->Check().session.commit();
    long long count = 0;
    wallet->Check().session << query, soci::into(count);
    return count;
  }
  std::size_t Transactions()
  {
    SharedScopedLock<> lock(wallet->transactions);
    return wallet->transactions->size();
  }
  uint64_t Start(const std::string& in)
  {
    const HttpAnswer answer = http->Action(in, "GameStart");
    EXPECT_EQ(answer.status, 200) << answer.reason;
    return answer.status == 200 ? std::stoull(answer.body) : 0;
  }
  // A game transaction; its trid, 0 when refused.
  uint64_t Book(const std::string& in, const std::string& type, long credits)
  {
    const HttpAnswer answer = http->Action(in, "Transaction",
                                           R"({"type": ")" + type + R"(", "amount": [)" + std::to_string(credits) +
                                             R"(, 0, 0, 0, 0, 0], "gameround": 0})");
    EXPECT_EQ(answer.status, 200) << type << ": " << answer.reason;
    if (answer.status != 200) return 0;
    expected.gameResult += Slot(0, type == "Bet" ? -credits : credits);
    return answer.Json()["transaction"]["trid"].asUInt64();
  }
  HttpAnswer Rollback(const std::string& in, uint64_t trid, uint64_t gid)
  {
    return http->Action(in, "Rollback", R"({"trid": )" + std::to_string(trid) + R"(, "gid": )" + std::to_string(gid) +
                                          "}");
  }
  bool RolledBack(uint64_t trid)
  {
    SharedScopedLock<> lock(wallet->transactions);
    return wallet->transactions->at(trid)->rolledBack.getCopy();
  }
  Json::Value Round(uint64_t gid) { return http->Action(session, "GameStatus", std::to_string(gid)).Json(); }
  // A player registered over the interface; its user name.
  std::string Register(const std::string& type, const std::string& username = "")
  {
    Json::Value body;
    body["type"] = type;
    body["pass"] = "";
    if (!username.empty()) body["username"] = username;
    const HttpAnswer answer = http->SendJson("/register", body);
    EXPECT_EQ(answer.status, 200) << answer.reason;
    return answer.Json()["username"].asString();
  }
};

TEST_F(NanoHttpMoneyTest, TheCheckerReadsTheBalancesOfARunningWalletOverItsListResource)
{
  Deposit(70);
  auto other = wallet_testing::NewPlayer(*wallet, ENanoPlayerType::Kiosk, "kiosk3");
  Deposit(5, other->username);
  const money_testing::Balances listed =
    money_testing::MemoryBalancesFromList(money_testing::FetchList(http->Port(), http->Http().Salt()));
  EXPECT_EQ(listed, money_testing::MemoryBalances(*wallet));
  EXPECT_EQ(listed.at(player->username), Slot(0, 70));
  // From outside: the list, the database over a connection of its own, the store's folder.
  money_testing::Books books;
  books.memory = listed;
  money_testing::ReadDatabase(database.ConnectString(), books);
  money_testing::ReadStore(wallet->storage.Path() / "Transactions", books);
  EXPECT_THAT(money_testing::CheckBooks(books), IsEmpty());
  EXPECT_EQ(books.stored.size(), 2u);
}

TEST_F(NanoHttpMoneyTest, CounterUpdatesNeverReachABalance)
{
  Deposit(100);
  // A counter ID below 1 is refused like any other invalid one; with game 1 the ID -11988
  // would have been the balance counter 12.
  const char* refused[] = {
    R"({"value": 1000, "counterID": -11988, "gameID": 1, "incremental": true})",
    R"({"value": 1000, "counterID": -11988, "gameID": 1})",
    R"({"value": 1000, "counterID": -11988, "incremental": true})",
    R"({"value": 1000, "counterID": -11988})",
    R"({"value": 1000, "counterID": 0, "incremental": true})",
    R"({"value": 1000, "counterID": 0})",
    R"({"value": -100, "counterID": [-11988], "gameID": 1, "incremental": true})",
    R"({"value": 1000, "counterID": [0, -1, -11988], "gameID": null})",
    R"({"value": 1000, "counterID": [-11999, -11988], "gameID": null, "incremental": false})",
  };
  for (const char* body : refused) {
    const HttpAnswer answer = http->Action(session, "UpdateCounters", body);
    EXPECT_EQ(answer.status, 400) << body;
    EXPECT_EQ(answer.reason, "Context is invalid: no given counterID was valid!") << body;
    EXPECT_EQ(Balance(), Slot(0, 100)) << body;
  }
  // The valid IDs of a request still count; the invalid ones are left out.
  const HttpAnswer mixed = http->Action(
    session, "UpdateCounters", R"({"value": 7, "counterID": [42, -11988], "gameID": 1, "incremental": true})");
  ASSERT_EQ(mixed.status, 200) << mixed.reason;
  EXPECT_TRUE(mixed.Json().isMember("42"));
  EXPECT_FALSE(mixed.Json().isMember("12"));
  EXPECT_EQ(Balance(), Slot(0, 100));
  EXPECT_EQ(Counter(player->username, 12), 100);
  ExpectBooksAddUp();
}

TEST_F(NanoHttpMoneyTest, ARollbackFromAnotherRoundIsRefusedAndTheRealOneWorks)
{
  Deposit(100);
  const uint64_t first = Start(session);
  const uint64_t bet = Book(session, "Bet", 10);
  const std::string other = http->Login(player->username);
  const uint64_t second = Start(other);
  const std::size_t stored = Transactions();

  const HttpAnswer wrongRound = Rollback(other, bet, second);
  EXPECT_EQ(wrongRound.status, 500);
  EXPECT_EQ(wrongRound.reason, "Could not roll back the transaction!");
  EXPECT_EQ(Transactions(), stored);
  EXPECT_FALSE(RolledBack(bet));
  EXPECT_EQ(Balance(), Slot(0, 90));

  const HttpAnswer real = Rollback(session, bet, first);
  ASSERT_EQ(real.status, 200) << real.reason;
  expected.gameResult += Slot(0, 10);
  EXPECT_TRUE(RolledBack(bet));
  EXPECT_EQ(Balance(), Slot(0, 100));
  ExpectBooksAddUp();
}

TEST_F(NanoHttpMoneyTest, APlayerRollsBackOnlyItsOwnGameTransactions)
{
  Deposit(100);
  const uint64_t gid = Start(session);
  const uint64_t bet = Book(session, "Bet", 40);
  ASSERT_EQ(Rollback(session, bet, gid).status, 200);
  expected.gameResult += Slot(0, 40);
  uint64_t reversal = 0;
  uint64_t deposit = 0;
  {
    SharedScopedLock<> lock(wallet->transactions);
    for (const auto& [trid, transaction] : *wallet->transactions) {
      if (transaction->type == +ENanoTransactionType::Rollback) reversal = trid;
      if (transaction->type == +ENanoTransactionType::Deposit) deposit = trid;
    }
  }
  auto stranger = wallet_testing::NewPlayer(*wallet, ENanoPlayerType::Persistent);
  Deposit(10, stranger->username);
  const std::string strangerSession = http->Login(stranger->username);
  Start(strangerSession);
  const uint64_t strangersBet = Book(strangerSession, "Bet", 10);

  const struct
  {
    const char* name;
    uint64_t trid;
  } cases[] = {{"the player's own deposit", deposit},
               {"a reversal", reversal},
               {"another player's bet", strangersBet}};
  for (const auto& c : cases) {
    const std::size_t stored = Transactions();
    const HttpAnswer answer = Rollback(session, c.trid, gid);
    EXPECT_EQ(answer.status, 500) << c.name;
    EXPECT_EQ(answer.reason, "Could not roll back the transaction!") << c.name;
    EXPECT_EQ(Transactions(), stored) << c.name;
    EXPECT_FALSE(RolledBack(c.trid)) << c.name;
  }
  EXPECT_EQ(Balance(), Slot(0, 100));
  EXPECT_EQ(Balance(stranger), Slot(0, 0));
  ExpectBooksAddUp();
}

TEST_F(NanoHttpMoneyTest, VoidAfterARollbackLeavesTheBalanceWhereItStarted)
{
  Deposit(100);
  const uint64_t gid = Start(session);
  const uint64_t bet = Book(session, "Bet", 30);
  ASSERT_EQ(Rollback(session, bet, gid).status, 200);
  expected.gameResult += Slot(0, 30);
  const uint64_t before = ytime::GetSystemTimeMsec();
  const HttpAnswer voided = http->Action(session, "VoidGame");
  ASSERT_EQ(voided.status, 200) << voided.reason;
  EXPECT_EQ(Balance(), Slot(0, 100));
  EXPECT_EQ(Counter(player->username, 12), 100);
  const Json::Value round = Round(gid);
  EXPECT_EQ(round["void"], true);
  EXPECT_GE(round["ended"].asUInt64(), before);
  EXPECT_EQ(round["transactions"].size(), 2u);  // the bet and its reversal, nothing reversed twice
  {
    SharedScopedLock<> lock(wallet->archivedGamerounds);
    EXPECT_EQ(wallet->archivedGamerounds->count(gid), 1u);
  }
  // The archive file says so too.
  wallet->FlushFiles(session);
  const Json::Value archived =
    wallet_testing::ParseJson(ReadText(wallet->gameroundsDir / "Archive" / (std::to_string(gid) + ".ground")));
  EXPECT_EQ(archived["void"], true);
  EXPECT_EQ(archived["ended"], round["ended"]);
  ExpectBooksAddUp();
}

TEST_F(NanoHttpMoneyTest, VoidingABetAndAWinTakesBothBack)
{
  Deposit(100);
  const uint64_t gid = Start(session);
  Book(session, "Bet", 25);
  Book(session, "Win", 60);
  ASSERT_EQ(http->Action(session, "VoidGame").status, 200);
  expected.gameResult += Slot(0, 25 - 60);
  EXPECT_EQ(Balance(), Slot(0, 100));
  EXPECT_EQ(Round(gid)["void"], true);
  EXPECT_EQ(Round(gid)["total-change"], wallet_testing::ParseJson("[0, 0, 0, 0, 0, 0]"));
  ExpectBooksAddUp();
}

TEST_F(NanoHttpMoneyTest, AVoidThatCannotTakeAWinBackLeavesTheRoundActive)
{
  Deposit(10);
  const uint64_t gid = Start(session);
  Book(session, "Bet", 5);
  Book(session, "Win", 100);
  Withdraw(105);
  // The bet's reversal goes through, the win's cannot: the winnings were paid out.
  const HttpAnswer action = http->Action(session, "VoidGame");
  EXPECT_EQ(action.status, 500);
  EXPECT_EQ(action.reason, "Could not void the gameround!");
  expected.gameResult += Slot(0, 5);
  EXPECT_EQ(Balance(), Slot(0, 5));
  EXPECT_EQ(Round(gid)["void"], false);
  EXPECT_EQ(Round(gid)["ended"].asUInt64(), 0u);
  EXPECT_EQ(http->Action(session, "GameStart").status, 405);  // still in the round
  {
    SharedScopedLock<> lock(wallet->activeGamerounds);
    EXPECT_EQ(wallet->activeGamerounds->count(gid), 1u);
  }
  Json::Value resource;
  resource["username"] = player->username;
  resource["gameroundID"] = Json::UInt64(gid);
  const HttpAnswer operatorVoid = http->SendJson("/void", resource);
  EXPECT_EQ(operatorVoid.status, 500);
  EXPECT_EQ(operatorVoid.reason, "Could not void the gameround!");
  EXPECT_THAT(watch->Findings(expected), IsEmpty());

  // With the money back the void completes; the bet is not reversed twice.
  Deposit(100);
  ASSERT_EQ(http->SendJson("/void", resource).status, 200);
  expected.gameResult += Slot(0, -100);
  EXPECT_EQ(Balance(), Slot(0, 5));
  EXPECT_EQ(Round(gid)["void"], true);
  ExpectBooksAddUp();
}

TEST_F(NanoHttpMoneyTest, ReservedKioskNamesAreRefused)
{
  const std::string refused[] = {"GLOBAL",   "DEAD_PLAYERS", "MONEY_IN", "MONEY_OUT",
                                 "MACHINE_1", "PLAYER_1",    "PLAYER_77", "12345"};
  for (const std::string& name : refused) {
    Json::Value body;
    body["type"] = "Kiosk";
    body["username"] = name;
    body["pass"] = "p";
    const HttpAnswer answer = http->SendJson("/register", body);
    EXPECT_EQ(answer.status, 400) << name;
    EXPECT_EQ(answer.reason, "Context is invalid: reserved user name") << name;
    EXPECT_EQ(Count("SELECT COUNT(*) FROM INSTANCES WHERE INSTANCE_ID='" + name + "' AND INSTANCE_TYPE='PLAYER'"),
              name == player->username ? 1 : 0)
      << name;
  }
  EXPECT_EQ(Register("Kiosk", "PLAYER_X"), "PLAYER_X");
  EXPECT_EQ(Register("Kiosk", "kiosk12"), "kiosk12");
  ExpectBooksAddUp();
}

TEST_F(NanoHttpMoneyTest, ValuesOutOfRangeFractionsAndWrongTypesAreRefused)
{
  Deposit(100);
  Start(session);
  const std::string deposit = "deposit";
  const std::string withdraw = "withdraw";
  const std::string action = "action";
  const struct
  {
    const char* name;
    const std::string& where;
    std::string body;  // members after username, source and time; the context of an action
  } cases[] = {
    {"withdraw of 2^63", withdraw, R"("credits": [9223372036854775808, 0, 0, 0, 0, 0])"},
    {"withdraw of 2^63 as a real", withdraw, R"("credits": [9.3e18, 0, 0, 0, 0, 0])"},
    {"withdraw of 2^31", withdraw, R"("credits": [2147483648, 0, 0, 0, 0, 0])"},
    {"deposit of 2^31", deposit, R"("credits": [2147483648, 0, 0, 0, 0, 0])"},
    {"deposit of 2^63", deposit, R"("credits": [0, 0, 9223372036854775808, 0, 0, 0])"},
    {"deposit of -0.0", deposit, R"("credits": [-0.0, 5, 0, 0, 0, 0])"},
    {"deposit of a fraction", deposit, R"("credits": [1.5, 0, 0, 0, 0, 0])"},
    {"deposit of a boolean", deposit, R"("credits": [true, 0, 0, 0, 0, 0])"},
    {"deposit of text", deposit, R"("credits": ["5", 0, 0, 0, 0, 0])"},
    {"money of 2^31 cents", deposit, R"("money-cents": [2147483648, 0, 0, 0, 0, 0])"},
    {"negative money", deposit, R"("money-cents": [-100, 0, 0, 0, 0, 0])"},
    {"source a boolean", deposit, R"("credits": [5, 0, 0, 0, 0, 0], "source": true)"},
    {"description a number", deposit, R"("credits": [5, 0, 0, 0, 0, 0], "description": 12)"},
    {"handpay behaviour a number", deposit, R"("credits": [5, 0, 0, 0, 0, 0], "handpay-behavior": 1)"},
    {"game a fraction", deposit, R"("credits": [5, 0, 0, 0, 0, 0], "game": 1.5)"},
    {"game -0.0", deposit, R"("credits": [5, 0, 0, 0, 0, 0], "game": -0.0)"},
    {"owner a boolean", deposit, R"("credits": [5, 0, 0, 0, 0, 0], "owner": false)"},
    {"win of 2^31", action, R"({"type": "Win", "amount": [2147483648, 0, 0, 0, 0, 0], "gameround": 0})"},
    {"bet of -2^31", action, R"({"type": "Bet", "amount": [-2147483648, 0, 0, 0, 0, 0], "gameround": 0})"},
    {"win of 2^63", action, R"({"type": "Win", "amount": [9223372036854775808, 0, 0, 0, 0, 0], "gameround": 0})"},
    {"win of a fraction", action, R"({"type": "Win", "amount": [5.5, 0, 0, 0, 0, 0], "gameround": 0})"},
    {"win of -0.0", action, R"({"type": "Win", "amount": [-0.0, 1, 0, 0, 0, 0], "gameround": 0})"},
    {"win of text", action, R"({"type": "Win", "amount": ["5", 0, 0, 0, 0, 0], "gameround": 0})"},
  };
  for (const auto& c : cases) {
    HttpAnswer answer;
    if (&c.where == &action) {
      answer = http->Action(session, "Transaction", c.body);
    } else {
      // "source", "time" given last, so a case may override them.
      std::string members = c.body;
      answer = http->Send("/" + c.where, R"({"username": ")" + player->username +
                                           R"(", "handpay-behavior": "AdjustHandpayAndDoTransfer", "time": 1, )" +
                                           (members.find("\"source\"") == std::string::npos ? R"("source": "CASHIER", )"
                                                                                            : "") +
                                           members + "}");
    }
    EXPECT_EQ(answer.status, 400) << c.name << ": " << answer.reason;
    EXPECT_EQ(answer.reason.rfind("Context is invalid: ", 0), 0u) << c.name << ": " << answer.reason;
    EXPECT_EQ(Balance(), Slot(0, 100)) << c.name;
  }
  EXPECT_EQ(Counter(player->username, 12), 100);

  // What the interface accepts stays accepted: a win far above the balance, the largest
  // amount of a request, a whole number written as a real.
  Book(session, "Win", 1000000);
  const HttpAnswer largest = Pay("deposit", player->username, R"("credits": [2147483647, 0, 0, 0, 0, 0])");
  ASSERT_EQ(largest.status, 200) << largest.reason;
  expected.paidIn += Slot(0, 2147483647);
  const HttpAnswer real = Pay("deposit", player->username, R"("credits": [5.0, 0, 0, 0, 0, 0])");
  ASSERT_EQ(real.status, 200) << real.reason;
  expected.paidIn += Slot(0, 5);
  ExpectBooksAddUp();
}

TEST_F(NanoHttpMoneyTest, ARegistrationNeverOverwritesAnAccountTheDatabaseHolds)
{
  // Accounts that are in the database but not in memory (a load that failed half way): their
  // names and numbers are not given out again, and their money stays.
  const std::string numbered = Register("Persistent");
  Deposit(50, numbered);
  const std::string kiosk = Register("Kiosk", "kiosk9");
  Deposit(20, kiosk);
  std::map<std::string, std::shared_ptr<NanoPlayer>> hidden;
  for (const std::string& name : {numbered, kiosk}) {
    ScopedLock lock(wallet->players);
    hidden[name] = wallet->players->at(name);
    wallet->players->erase(name);
  }

  const std::string next = Register("Temp");
  EXPECT_NE(next, numbered);
  Json::Value again;
  again["type"] = "Kiosk";
  again["username"] = kiosk;
  again["pass"] = "other";
  const HttpAnswer refused = http->SendJson("/register", again);
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.reason, "Error creating player");

  for (const auto& [name, credits] : {std::pair<std::string, long>{numbered, 50}, {kiosk, 20}}) {
    EXPECT_EQ(Counter(name, 12), credits) << name;
    EXPECT_EQ(Count("SELECT COUNT(*) FROM INSTANCES WHERE INSTANCE_ID='" + name + "'"), 1) << name;
    EXPECT_EQ(Count("SELECT COUNT(*) FROM CREDIT_TRANSFERS WHERE TO_IP='" + name + "'"), 1) << name;
  }
  {
    ScopedLock lock(wallet->players);
    for (const auto& [name, each] : hidden) wallet->players->emplace(name, each);
  }
  ExpectBooksAddUp();
}

TEST_F(NanoHttpMoneyTest, ADeletionRightAfterAPayoutCarriesExactlyTheRemainingBalance)
{
  Deposit(65);
  Withdraw(65);
  Json::Value body;
  body["username"] = player->username;
  body["source"] = "operator";
  const HttpAnswer deleted = http->SendJson("/delete-player", body);
  ASSERT_EQ(deleted.status, 200) << deleted.reason;
  EXPECT_EQ(Counter(DEAD_PLAYER_CLIENT_IP, 12), 0);
  EXPECT_EQ(Counter(DEAD_PLAYER_CLIENT_IP, 105), 65);  // the meters go over with it
  EXPECT_EQ(Counter(DEAD_PLAYER_CLIENT_IP, 106), 65);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM DIGITAL_COUNTERS WHERE CLIENT_IP='" + player->username + "'"), 0);
  EXPECT_EQ(http->SendJson("/info", body).status, 404);
  expected.deleted = {player->username};
  ExpectBooksAddUp();
}

TEST_F(NanoHttpMoneyTest, ADeletionWhoseDatabaseWorkFailsRemovesNothingAndAnswers500)
{
  // While a flag row names a table, deleting the player's rows from it fails.
  database.RunIsql(R"(
CREATE TABLE TEST_FAILURES (NAME VARCHAR(31) NOT NULL PRIMARY KEY);
CREATE EXCEPTION TEST_FAIL 'scripted failure';
SET TERM ^ ;
CREATE TRIGGER TEST_KEEP_COUNTERS FOR DIGITAL_COUNTERS BEFORE DELETE AS
BEGIN
  IF (EXISTS (SELECT 1 FROM TEST_FAILURES WHERE NAME = 'DIGITAL_COUNTERS')) THEN EXCEPTION TEST_FAIL;
END^
CREATE TRIGGER TEST_KEEP_TRANSFERS FOR CREDIT_TRANSFERS BEFORE DELETE AS
BEGIN
  IF (EXISTS (SELECT 1 FROM TEST_FAILURES WHERE NAME = 'CREDIT_TRANSFERS')) THEN EXCEPTION TEST_FAIL;
END^
CREATE TRIGGER TEST_KEEP_REGISTRY FOR INSTANCES BEFORE DELETE AS
BEGIN
  IF (EXISTS (SELECT 1 FROM TEST_FAILURES WHERE NAME = 'INSTANCES')) THEN EXCEPTION TEST_FAIL;
END^
SET TERM ; ^
)");
  const auto setFailing = [this](const std::string& table) {
    soci::session flags(soci::firebird, database.ConnectString());
    flags << "DELETE FROM TEST_FAILURES";
    if (!table.empty()) flags << "INSERT INTO TEST_FAILURES (NAME) VALUES ('" + table + "')";
    flags.commit();
  };
  for (const std::string table : {"DIGITAL_COUNTERS", "CREDIT_TRANSFERS", "INSTANCES"}) {
    SCOPED_TRACE(table);
    const std::shared_ptr<NanoPlayer> leaving = wallet_testing::NewPlayer(*wallet, ENanoPlayerType::Persistent);
    const std::string name = leaving->username;
    Deposit(30, name);
    Withdraw(30, name);
    const std::string in = http->Login(name);
    wallet->DrainJobs();
    const std::string rows = "SELECT COUNT(*) FROM DIGITAL_COUNTERS WHERE CLIENT_IP='" + name + "'";
    const long long counterRows = Count(rows);
    const long long deadMeter = Counter(DEAD_PLAYER_CLIENT_IP, 105);
    ASSERT_GT(counterRows, 0);

    setFailing(table);
    Json::Value body;
    body["username"] = name;
    body["source"] = "operator";
    const HttpAnswer refused = http->SendJson("/delete-player", body);
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(refused.reason, "Could not delete player!");
    // Nothing went: the player, its session, its folder, its rows, and the dead players'
    // account as it was.
    EXPECT_EQ(http->SendJson("/info", body).status, 200);
    EXPECT_EQ(http->Action(in, "Balance").status, 200);
    EXPECT_TRUE(std::filesystem::exists(leaving->Directory()));
    EXPECT_EQ(Count(rows), counterRows);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM INSTANCES WHERE INSTANCE_ID='" + name + "'"), 1);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM CREDIT_TRANSFERS WHERE TO_IP='" + name + "' OR FROM_IP='" + name + "'"), 2);
    EXPECT_EQ(Counter(DEAD_PLAYER_CLIENT_IP, 105), deadMeter);
    ExpectBooksAddUp();

    setFailing("");
    ASSERT_EQ(http->SendJson("/delete-player", body).status, 200);
    EXPECT_EQ(http->SendJson("/info", body).status, 404);
    EXPECT_EQ(Count(rows), 0);
    EXPECT_EQ(Counter(DEAD_PLAYER_CLIENT_IP, 105), deadMeter + 30);
    expected.deleted.insert(name);
    ExpectBooksAddUp();
  }
}

TEST_F(NanoHttpMoneyTest, PlayersPayingInOutAndLeavingTogetherLeaveNothingBehind)
{
  // Many clients at once: each pays in, plays, is paid out and is deleted, while the others do
  // the same on other server threads.
  http.reset();
  http = std::make_unique<wallet_testing::HttpHarness>(*wallet, /*threads=*/4);
  constexpr int Clients = 6;
  constexpr int Rounds = 3;
  std::mutex namesMutex;
  std::vector<std::future<void>> clients;
  for (int c = 0; c < Clients; ++c)
    clients.push_back(std::async(std::launch::async, [&, c] {
      for (int r = 0; r < Rounds; ++r) {
        const std::string name = Register("Persistent");
        {
          std::lock_guard<std::mutex> lock(namesMutex);
          expected.deleted.insert(name);
          expected.paidIn += Slot(0, 40 + c);
          expected.paidOut += Slot(0, 40 + c);
        }
        ASSERT_EQ(Pay("deposit", name, R"("credits": [)" + std::to_string(40 + c) + ", 0, 0, 0, 0, 0]").status,
                  200);
        ASSERT_EQ(
          Pay("withdraw", name, R"("handpay-behavior": "AdjustHandpayAndDoTransfer", "credits": [0, 0, 0, 0, 0, 0])")
            .status,
          200);
        Json::Value body;
        body["username"] = name;
        body["source"] = "test";
        ASSERT_EQ(http->SendJson("/delete-player", body).status, 200);
      }
    }));
  for (auto& client : clients) ASSERT_EQ(client.wait_for(WaitMax), std::future_status::ready);
  for (auto& client : clients) client.get();
  EXPECT_EQ(Counter(DEAD_PLAYER_CLIENT_IP, 12), 0);
  ExpectBooksAddUp();
}

TEST_F(NanoHttpMoneyTest, AHeldRowLockMakesTheDeletionWaitAndRunAgain)
{
  ASSERT_EQ(wallet->Check().IncCounter(DEAD_PLAYER_CLIENT_IP, 105, 1), 0);
  wallet->Check().session.commit();
  watch = std::make_unique<MoneyWatch>(*wallet, database);
  Deposit(30);
  Withdraw(30);
  wallet->DrainJobs();

  // A second connection changes the dead players' counter and holds the row.
  soci::session holder(soci::firebird, database.ConnectString());
  holder << "UPDATE DIGITAL_COUNTERS SET COUNTER_VALUE = COUNTER_VALUE + 1000 WHERE CLIENT_IP='DEAD_PLAYERS' AND "
            "COUNTER_INDEX=105";
  const int runs = wallet->JobRuns(EWalletDB::Players);
  Json::Value body;
  body["username"] = player->username;
  body["source"] = "operator";
  auto deletion = std::async(std::launch::async, [&] { return http->SendJson("/delete-player", body); });
  // The carry has begun its transaction; whatever it read, the held row was not in it.
  const auto deadline = std::chrono::steady_clock::now() + WaitMax;
  while (wallet->JobRuns(EWalletDB::Players) == runs && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  ASSERT_GT(wallet->JobRuns(EWalletDB::Players), runs);
  holder.commit();
  holder.close();
  ASSERT_EQ(deletion.wait_for(WaitMax), std::future_status::ready);
  const HttpAnswer answer = deletion.get();
  ASSERT_EQ(answer.status, 200) << answer.reason;
  // Run again on a fresh snapshot: both changes are there, neither lost.
  EXPECT_GE(wallet->JobRuns(EWalletDB::Players), runs + 2);
  EXPECT_EQ(Counter(DEAD_PLAYER_CLIENT_IP, 105), 1 + 1000 + 30);
  expected.deleted = {player->username};
  // The other connection's change is not a request's: leave the meters out of the account.
  const std::vector<std::string> findings = watch->Findings(expected);
  EXPECT_THAT(findings, IsEmpty());
}

TEST_F(NanoHttpMoneyTest, TheTwoLockOrdersRunTogetherWithoutDeadlock)
{
  // Map then player: the walkers ("list", counters of all players). Player then map, before
  // the order was one: transfer tokens (a web player made and deleted), registrations and
  // deletions. All at once on several server threads; every request gets its answer.
  http.reset();
  http = std::make_unique<wallet_testing::HttpHarness>(*wallet, /*threads=*/4);
  // Temporary players make no tokens: a kiosk does.
  const auto owner = wallet_testing::NewPlayer(*wallet, ENanoPlayerType::Kiosk, "owner");
  const std::string ownerSession = http->Login(owner->username);
  Deposit(100, owner->username);
  constexpr int Passes = 6;
  std::mutex namesMutex;
  std::vector<std::future<void>> workers;
  for (int w = 0; w < 2; ++w)
    workers.push_back(std::async(std::launch::async, [&] {
      for (int i = 0; i < Passes * 3; ++i) {
        EXPECT_EQ(http->Send("/list?extended=1").status, 200);
        EXPECT_EQ(http->Send("/counters", R"({"username": "", "counterID": [105]})").status, 200);
      }
    }));
  workers.push_back(std::async(std::launch::async, [&] {
    for (int i = 0; i < Passes; ++i) {
      const HttpAnswer token = http->Action(ownerSession, "TransferToken");
      ASSERT_EQ(token.status, 200) << token.reason;
      {
        std::lock_guard<std::mutex> lock(namesMutex);
        expected.deleted.insert(token.Json()["player"].asString());
      }
      const HttpAnswer redeemed =
        http->Action(ownerSession, "RedeemTransferToken", std::to_string(token.Json()["token"].asUInt64()));
      ASSERT_EQ(redeemed.status, 200) << redeemed.reason;
    }
  }));
  workers.push_back(std::async(std::launch::async, [&] {
    for (int i = 0; i < Passes; ++i) {
      const std::string name = Register("Temp");
      {
        std::lock_guard<std::mutex> lock(namesMutex);
        expected.deleted.insert(name);
      }
      Json::Value body;
      body["username"] = name;
      body["source"] = "test";
      EXPECT_EQ(http->SendJson("/delete-player", body).status, 200);
    }
  }));
  for (auto& worker : workers) ASSERT_EQ(worker.wait_for(WaitMax), std::future_status::ready);
  for (auto& worker : workers) worker.get();
  EXPECT_EQ(Balance(owner), Slot(0, 100));
  ExpectBooksAddUp();
}
}  // namespace
