// No request may create or lose money: requests that would move money wrongly are refused
// over the served interface, and the money checker finds nothing after each scenario.
#include "wallet/http/tests/HttpFixture.h"
#include "wallet/http/tests/HttpMoney.h"

#include "gamedb/tests/ScriptedFailures.h"
#include "ground/Timing.h"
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
// Deleting counter rows, when armed.
const gamedb::testing::ScriptedFailure CounterDeletes{"DIGITAL_COUNTERS", "DIGITAL_COUNTERS", "DELETE"};

std::string ReadText(const std::filesystem::path& path)
{
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// 2^64 + n in decimal: a number that wraps onto n when it is cut to 64 bits.
std::string TwoTo64Plus(uint64_t n)
{
  unsigned __int128 value = (static_cast<unsigned __int128>(1) << 64) + n;
  std::string digits;
  for (; value != 0; value /= 10) digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
  return digits;
}

class NanoHttpMoneyTest : public wallet_testing::HttpTest
{
 protected:
  std::shared_ptr<NanoPlayer> player = wallet_testing::NewPlayer(*wallet, ENanoPlayerType::Persistent);
  std::string session;
  std::unique_ptr<MoneyWatch> watch;
  Expected expected;

  // Arms the named scripted failure alone, none when the name is empty (installed before by
  // gamedb::testing::InstallScriptedFailures).
  void ArmFailure(const std::string& name)
  {
    soci::session flags(soci::firebird, database.ConnectString());
    gamedb::testing::ArmScriptedFailure(flags, name);
    flags.commit();
  }

  void SetUp() override
  {
    session = http->Login(player->username);
    watch = std::make_unique<MoneyWatch>(*wallet, database);
  }
  void ExpectBooksAddUp() { EXPECT_THAT(watch->Findings(expected), IsEmpty()); }

  HttpAnswer Pay(const std::string& resource, const std::string& username, const std::string& members)
  {
    return http->Send("/" + resource,
                      R"({"username": ")" + username + R"(", "source": "CASHIER", "time": 1, )" + members + "}");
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
    const HttpAnswer answer = Pay("withdraw", username.empty() ? player->username : username,
                                  R"("handpay-behavior": "AdjustHandpayAndDoTransfer", "credits": [)" +
                                    std::to_string(credits) + ", 0, 0, 0, 0, 0]");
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
  std::size_t Transactions() { return wallet->ledger.Count(); }
  uint64_t Start(const std::string& in)
  {
    const HttpAnswer answer = http->Action(in, "GameStart");
    EXPECT_EQ(answer.status, 200) << answer.reason;
    return answer.status == 200 ? std::stoull(answer.body) : 0;
  }
  // A game transaction; its trid, 0 when refused.
  uint64_t Book(const std::string& in, const std::string& type, long credits)
  {
    const HttpAnswer answer = http->Action(
      in, "Transaction",
      R"({"type": ")" + type + R"(", "amount": [)" + std::to_string(credits) + R"(, 0, 0, 0, 0, 0], "gameround": 0})");
    EXPECT_EQ(answer.status, 200) << type << ": " << answer.reason;
    if (answer.status != 200) return 0;
    expected.gameResult += Slot(0, type == "Bet" ? -credits : credits);
    return answer.Json()["transaction"]["trid"].asUInt64();
  }
  HttpAnswer Rollback(const std::string& in, uint64_t trid, uint64_t gid)
  {
    return http->Action(in, "Rollback",
                        R"({"trid": )" + std::to_string(trid) + R"(, "gid": )" + std::to_string(gid) + "}");
  }
  bool RolledBack(uint64_t trid) { return wallet->ledger.Snapshot().at(trid)->rolledBack.getCopy(); }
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
  // A listing shows each player as its last holder left it, and an answer leaves before its
  // handler lets the player go: reading memory first waits for that.
  const money_testing::Balances inMemory = money_testing::MemoryBalances(*wallet);
  const money_testing::Balances listed = wallet_testing::ListedBalances(http->Port(), http->Http().Salt());
  EXPECT_EQ(listed, inMemory);
  EXPECT_EQ(listed.at(player->username), Slot(0, 70));
  // From outside: the list, the database over a connection of its own, the store's folder.
  money_testing::Books books;
  books.memory = listed;
  money_testing::ReadDatabase(database.ConnectString(), books);
  money_testing::ReadStore(wallet->StorageDir() / "Transactions", books);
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
    R"({"value": 1000, "counterID": 0, "gameID": 1, "incremental": true})",
    R"({"value": 1000, "counterID": 0, "gameID": 1})",
    R"({"value": 1000, "counterID": 0, "incremental": true})",
    R"({"value": 1000, "counterID": 0})",
    R"({"value": 1000, "counterID": -1, "gameID": 999, "incremental": true})",
    R"({"value": 1000, "counterID": -23988, "gameID": 2, "incremental": false})",
    R"({"value": 1000, "counterID": 12, "incremental": true})",
    R"({"value": 1000, "counterID": 12, "gameID": 1})",
    R"({"value": 1000, "counterID": [10, 11, 12, 13, 14, 15, 19], "gameID": null})",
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
  const HttpAnswer mixed = http->Action(session, "UpdateCounters",
                                        R"({"value": 7, "counterID": [42, -11988], "gameID": 1, "incremental": true})");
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

  // The round named must be the sending session's active round; the bet must belong to it.
  const char* inactive = "The game you are trying to rollback does not exist or is inactive";
  const struct
  {
    const char* name;
    const std::string& from;
    uint64_t gid;
    int status;
    const char* reason;
  } refused[] = {
    {"the other round's session with its round", other, second, 500, "Could not roll back the transaction!"},
    {"the other round's session naming the bet's round", other, first, 406, inactive},
    {"the bet's session naming the other round", session, second, 406, inactive},
    {"the bet's session naming a round that never was", session, second + 1000, 406, inactive},
    {"the bet's session naming round 0", session, 0, 406, inactive},
  };
  for (const auto& c : refused) {
    const HttpAnswer wrongRound = Rollback(c.from, bet, c.gid);
    EXPECT_EQ(wrongRound.status, c.status) << c.name;
    EXPECT_EQ(wrongRound.reason, c.reason) << c.name;
    EXPECT_EQ(Transactions(), stored) << c.name;
    EXPECT_FALSE(RolledBack(bet)) << c.name;
    EXPECT_EQ(Balance(), Slot(0, 90)) << c.name;
  }
  EXPECT_THAT(watch->Findings(expected), IsEmpty());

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
  for (const auto& [trid, transaction] : wallet->ledger.Snapshot()) {
    if (transaction->type == +ENanoTransactionType::Rollback) reversal = trid;
    if (transaction->type == +ENanoTransactionType::Deposit) deposit = trid;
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
  } cases[] = {{"the player's own deposit", deposit}, {"a reversal", reversal}, {"another player's bet", strangersBet}};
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
  EXPECT_NE(wallet->roundStore.FindArchivedRound(gid), nullptr);
  // The archive file says so too.
  wallet->FlushFiles(session);
  const Json::Value archived =
    wallet_testing::ParseJson(ReadText(wallet->GameroundsDir() / "Archive" / (std::to_string(gid) + ".ground")));
  EXPECT_EQ(archived["void"], true);
  EXPECT_EQ(archived["ended"], round["ended"]);
  ExpectBooksAddUp();
}

TEST_F(NanoHttpMoneyTest, AVoidedRoundLeavesTheBalanceWhereItStarted)
{
  // Rounds of bets, wins and rollbacks in several orders; each void takes back what is still
  // standing, nothing twice, and the archive says the round was void.
  struct FStep
  {
    const char* type;  // "Bet", "Win", or "Rollback" of the step numbered in credits
    long credits;
  };
  const struct
  {
    const char* name;
    std::vector<FStep> steps;
  } cases[] = {
    {"nothing booked", {}},
    {"a bet", {{"Bet", 30}}},
    {"a bet rolled back", {{"Bet", 30}, {"Rollback", 0}}},
    {"a bet and a win", {{"Bet", 25}, {"Win", 60}}},
    {"two bets, the first rolled back, a win", {{"Bet", 10}, {"Bet", 20}, {"Rollback", 0}, {"Win", 5}}},
    {"a win rolled back", {{"Bet", 10}, {"Win", 40}, {"Rollback", 1}}},
    {"both rolled back", {{"Bet", 10}, {"Win", 40}, {"Rollback", 1}, {"Rollback", 0}}},
  };
  Deposit(100);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t gid = Start(session);
    std::vector<std::pair<uint64_t, long>> booked;  // trid, signed change
    long standing = 0;
    for (const FStep& step : c.steps) {
      if (std::string(step.type) == "Rollback") {
        const auto [trid, change] = booked.at(static_cast<std::size_t>(step.credits));
        ASSERT_EQ(Rollback(session, trid, gid).status, 200);
        expected.gameResult += Slot(0, -change);
        standing -= change;
        continue;
      }
      const uint64_t trid = Book(session, step.type, step.credits);
      ASSERT_NE(trid, 0u);
      const long change = std::string(step.type) == "Bet" ? -step.credits : step.credits;
      booked.emplace_back(trid, change);
      standing += change;
    }
    const HttpAnswer voided = http->Action(session, "VoidGame");
    ASSERT_EQ(voided.status, 200) << voided.reason;
    expected.gameResult += Slot(0, -standing);
    EXPECT_EQ(Balance(), Slot(0, 100));
    EXPECT_EQ(Counter(player->username, 12), 100);
    const Json::Value round = Round(gid);
    EXPECT_EQ(round["void"], true);
    EXPECT_EQ(round["total-change"], wallet_testing::ParseJson("[0, 0, 0, 0, 0, 0]"));
    wallet->FlushFiles(session);
    const Json::Value archived =
      wallet_testing::ParseJson(ReadText(wallet->GameroundsDir() / "Archive" / (std::to_string(gid) + ".ground")));
    EXPECT_EQ(archived["void"], true);
    EXPECT_NE(archived["ended"].asUInt64(), 0u);
    EXPECT_THAT(watch->Findings(expected), IsEmpty());
  }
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

TEST_F(NanoHttpMoneyTest, AVoidTheBalanceCannotCoverMovesNothing)
{
  // Each round leaves the player with nothing (its winnings paid out); the void reverses its
  // transactions in their order, each from the balance the one before left.
  struct FStep
  {
    const char* type;  // "Bet" or "Win"
    long credits;
  };
  const struct
  {
    const char* name;
    long deposit;
    std::vector<FStep> steps;
    bool covered;
  } cases[] = {
    {"a win after the bet: the bet's money comes back first, too little", 10, {{"Bet", 5}, {"Win", 100}}, false},
    {"a win before a bet of as much: the win is taken back first", 10, {{"Win", 10}, {"Bet", 10}}, false},
    {"a bet before a win of as much: the bet pays for the win's reversal", 10, {{"Bet", 10}, {"Win", 10}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Deposit(c.deposit);
    const uint64_t gid = Start(session);
    long standing = 0;
    for (const FStep& step : c.steps) {
      ASSERT_NE(Book(session, step.type, step.credits), 0u);
      standing += std::string(step.type) == "Bet" ? -step.credits : step.credits;
    }
    Withdraw(c.deposit + standing);
    ASSERT_EQ(Balance(), Slot(0, 0));
    const std::size_t stored = Transactions();
    const long long rows = Count("SELECT COUNT(*) FROM CREDIT_TRANSFERS");

    const HttpAnswer action = http->Action(session, "VoidGame");
    if (c.covered) {
      ASSERT_EQ(action.status, 200) << action.reason;
      expected.gameResult += Slot(0, -standing);
      EXPECT_EQ(Balance(), Slot(0, 0));
      EXPECT_EQ(Round(gid)["void"], true);
      ExpectBooksAddUp();
      continue;
    }
    EXPECT_EQ(action.status, 500);
    EXPECT_EQ(action.reason, "Could not void the gameround!");
    // Nothing reversed: no money, row or record moved, the round as it was.
    EXPECT_EQ(Balance(), Slot(0, 0));
    EXPECT_EQ(Counter(player->username, 12), 0);
    EXPECT_EQ(Transactions(), stored);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM CREDIT_TRANSFERS"), rows);
    EXPECT_EQ(Round(gid)["transactions"].size(), c.steps.size());
    EXPECT_EQ(Round(gid)["void"], false);
    EXPECT_EQ(Round(gid)["ended"].asUInt64(), 0u);
    EXPECT_EQ(http->Action(session, "GameStart").status, 405);  // still in the round
    EXPECT_NE(wallet->roundStore.FindActiveRound(gid), nullptr);
    EXPECT_EQ(wallet->roundStore.FindArchivedRound(gid), nullptr);
    wallet->FlushFiles(session);
    EXPECT_FALSE(std::filesystem::exists(wallet->GameroundsDir() / "Archive" / (std::to_string(gid) + ".ground")));
    Json::Value resource;
    resource["username"] = player->username;
    resource["gameroundID"] = Json::UInt64(gid);
    const HttpAnswer operatorVoid = http->SendJson("/void", resource);
    EXPECT_EQ(operatorVoid.status, 500);
    EXPECT_EQ(operatorVoid.reason, "Could not void the gameround!");
    EXPECT_EQ(Transactions(), stored);
    ExpectBooksAddUp();

    // With the money back the void completes, each transaction reversed once.
    Deposit(100);
    ASSERT_EQ(http->SendJson("/void", resource).status, 200);
    expected.gameResult += Slot(0, -standing);
    EXPECT_EQ(Balance(), Slot(0, 100 - standing));
    EXPECT_EQ(Round(gid)["void"], true);
    EXPECT_EQ(Round(gid)["transactions"].size(), 2 * c.steps.size());
    ExpectBooksAddUp();
    Withdraw(100 - standing);
  }
}

TEST_F(NanoHttpMoneyTest, ReservedKioskNamesAreRefused)
{
  const std::string refused[] = {"GLOBAL",   "DEAD_PLAYERS", "MONEY_IN",  "MONEY_OUT", "MACHINE_1",
                                 "PLAYER_1", "PLAYER_77",    "PLAYER_01", "12345",     "0"};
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
  const uint64_t gid = Start(session);
  const uint64_t bet = Book(session, "Bet", 10);
  const std::string trid = std::to_string(bet);
  // Resources "deposit" and "withdraw" get the members after username, handpay behaviour and
  // time (and a source unless the case names one); an action gets its context.
  const struct
  {
    const char* name;
    std::string where;
    std::string body;
  } cases[] = {
    {"withdraw of 2^63", "withdraw", R"("credits": [9223372036854775808, 0, 0, 0, 0, 0])"},
    {"withdraw of 2^63 as a real", "withdraw", R"("credits": [9.3e18, 0, 0, 0, 0, 0])"},
    {"withdraw of 2^64", "withdraw", R"("credits": [18446744073709551616, 0, 0, 0, 0, 0])"},
    {"withdraw of 2^31", "withdraw", R"("credits": [2147483648, 0, 0, 0, 0, 0])"},
    {"withdraw of -2^31", "withdraw", R"("credits": [-2147483648, 0, 0, 0, 0, 0])"},
    {"withdraw of -1", "withdraw", R"("credits": [-1, 0, 0, 0, 0, 0])"},
    {"withdraw of -0.0", "withdraw", R"("credits": [-0.0, 5, 0, 0, 0, 0])"},
    {"withdraw of a fraction", "withdraw", R"("credits": [0.5, 0, 0, 0, 0, 0])"},
    {"withdraw of a boolean", "withdraw", R"("credits": [true, 0, 0, 0, 0, 0])"},
    {"withdraw of null", "withdraw", R"("credits": [null, 0, 0, 0, 0, 0])"},
    {"deposit of 2^31", "deposit", R"("credits": [2147483648, 0, 0, 0, 0, 0])"},
    {"deposit of -2^31", "deposit", R"("credits": [-2147483648, 0, 0, 0, 0, 0])"},
    {"deposit of 2^63", "deposit", R"("credits": [0, 0, 9223372036854775808, 0, 0, 0])"},
    {"deposit of -0.0", "deposit", R"("credits": [-0.0, 5, 0, 0, 0, 0])"},
    {"deposit of a fraction", "deposit", R"("credits": [1.5, 0, 0, 0, 0, 0])"},
    {"deposit of a boolean", "deposit", R"("credits": [true, 0, 0, 0, 0, 0])"},
    {"deposit of text", "deposit", R"("credits": ["5", 0, 0, 0, 0, 0])"},
    {"deposit of seven credits", "deposit", R"("credits": [5, 0, 0, 0, 0, 0, 0])"},
    {"money of 2^31 cents", "deposit", R"("money-cents": [2147483648, 0, 0, 0, 0, 0])"},
    {"money of a fraction of a cent", "deposit", R"("money-cents": [100.5, 0, 0, 0, 0, 0])"},
    {"negative money", "deposit", R"("money-cents": [-100, 0, 0, 0, 0, 0])"},
    {"source a boolean", "deposit", R"("credits": [5, 0, 0, 0, 0, 0], "source": true)"},
    {"description a number", "deposit", R"("credits": [5, 0, 0, 0, 0, 0], "description": 12)"},
    {"handpay behaviour a number", "deposit", R"("credits": [5, 0, 0, 0, 0, 0], "handpay-behavior": 1)"},
    {"game a fraction", "deposit", R"("credits": [5, 0, 0, 0, 0, 0], "game": 1.5)"},
    {"game -0.0", "deposit", R"("credits": [5, 0, 0, 0, 0, 0], "game": -0.0)"},
    {"owner a boolean", "deposit", R"("credits": [5, 0, 0, 0, 0, 0], "owner": false)"},
    {"win of 2^31", "Transaction", R"({"type": "Win", "amount": [2147483648, 0, 0, 0, 0, 0], "gameround": 0})"},
    {"bet of -2^31", "Transaction", R"({"type": "Bet", "amount": [-2147483648, 0, 0, 0, 0, 0], "gameround": 0})"},
    {"win of 2^63", "Transaction",
     R"({"type": "Win", "amount": [9223372036854775808, 0, 0, 0, 0, 0], "gameround": 0})"},
    {"win of a fraction", "Transaction", R"({"type": "Win", "amount": [5.5, 0, 0, 0, 0, 0], "gameround": 0})"},
    {"win of -0.0", "Transaction", R"({"type": "Win", "amount": [-0.0, 1, 0, 0, 0, 0], "gameround": 0})"},
    {"win of text", "Transaction", R"({"type": "Win", "amount": ["5", 0, 0, 0, 0, 0], "gameround": 0})"},
    {"win of a boolean", "Transaction", R"({"type": "Win", "amount": [false, 0, 0, 0, 0, 0], "gameround": 0})"},
    {"type a boolean", "Transaction", R"({"type": true, "amount": [5, 0, 0, 0, 0, 0], "gameround": 0})"},
    {"round -1", "Transaction", R"({"type": "Win", "amount": [5, 0, 0, 0, 0, 0], "gameround": -1})"},
    {"round a fraction", "Transaction", R"({"type": "Win", "amount": [5, 0, 0, 0, 0, 0], "gameround": 0.5})"},
    {"round 2^64", "Transaction",
     R"({"type": "Win", "amount": [5, 0, 0, 0, 0, 0], "gameround": 18446744073709551616})"},
    {"round a boolean", "Transaction", R"({"type": "Win", "amount": [5, 0, 0, 0, 0, 0], "gameround": false})"},
    {"rollback of a fraction", "Rollback", R"({"trid": )" + trid + R"(.5, "gid": )" + std::to_string(gid) + "}"},
    {"rollback of text", "Rollback", R"({"trid": ")" + trid + R"(", "gid": )" + std::to_string(gid) + "}"},
    {"rollback of 2^64 more", "Rollback",
     R"({"trid": )" + TwoTo64Plus(bet) + R"(, "gid": )" + std::to_string(gid) + "}"},
    {"rollback of -1", "Rollback", R"({"trid": -1, "gid": )" + std::to_string(gid) + "}"},
    {"rollback in round -1", "Rollback", R"({"trid": )" + trid + R"(, "gid": -1})"},
    {"rollback in a round a fraction", "Rollback", R"({"trid": )" + trid + R"(, "gid": 0.5})"},
    {"rollback in a round a boolean", "Rollback", R"({"trid": )" + trid + R"(, "gid": true})"},
    {"counter value 2^63", "UpdateCounters", R"({"value": 9223372036854775808, "counterID": 42})"},
    {"counter value a fraction", "UpdateCounters", R"({"value": 1.5, "counterID": 42})"},
    {"counter value a boolean", "UpdateCounters", R"({"value": true, "counterID": 42})"},
    {"counter ID 2^31", "UpdateCounters", R"({"value": 5, "counterID": 2147483648})"},
    {"counter ID 2^32 + 12", "UpdateCounters", R"({"value": 5, "counterID": 4294967308})"},
    {"counter ID a fraction", "UpdateCounters", R"({"value": 5, "counterID": 12.5})"},
    {"counter ID a boolean", "UpdateCounters", R"({"value": 5, "counterID": true})"},
  };
  for (const auto& c : cases) {
    HttpAnswer answer;
    if (c.where != "deposit" && c.where != "withdraw") {
      answer = http->Action(session, c.where, c.body);
    } else {
      const bool source = c.body.find("\"source\"") != std::string::npos;
      answer = http->Send("/" + c.where, R"({"username": ")" + player->username +
                                           R"(", "handpay-behavior": "AdjustHandpayAndDoTransfer", "time": 1, )" +
                                           (source ? "" : R"("source": "CASHIER", )") + c.body + "}");
    }
    EXPECT_EQ(answer.status, 400) << c.name << ": " << answer.reason;
    EXPECT_EQ(answer.reason.rfind("Context is invalid: ", 0), 0u) << c.name << ": " << answer.reason;
    EXPECT_EQ(Balance(), Slot(0, 90)) << c.name;
    EXPECT_FALSE(RolledBack(bet)) << c.name;
  }
  EXPECT_EQ(Counter(player->username, 12), 90);
  EXPECT_EQ(Counter(player->username, 42), 0);
  ExpectBooksAddUp();

  // What the interface accepts stays accepted: the bet's own rollback, a win far above the
  // balance, the largest amount of a request, a whole number written as a real.
  ASSERT_EQ(Rollback(session, bet, gid).status, 200);
  expected.gameResult += Slot(0, 10);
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
  Json::Value kioskBody;
  kioskBody["type"] = "Kiosk";
  kioskBody["username"] = "kiosk9";
  kioskBody["pass"] = "secret";
  ASSERT_EQ(http->SendJson("/register", kioskBody).status, 200);
  const std::string kiosk = "kiosk9";
  Deposit(20, kiosk);
  const auto password = [&] {
    wallet->Check().session.commit();
    std::string hash;
    wallet->Check().session << "SELECT INSTANCE_SCP_FOLDER FROM INSTANCES WHERE INSTANCE_ID='" + kiosk + "'",
      soci::into(hash);
    return hash;
  };
  const std::string kioskPassword = password();
  ASSERT_FALSE(kioskPassword.empty());
  std::map<std::string, std::shared_ptr<NanoPlayer>> hidden;
  for (const std::string& name : {numbered, kiosk}) {
    hidden[name] = wallet->playerRegistry.Erase(name);
    ASSERT_TRUE(hidden[name]) << name;
  }

  EXPECT_NE(Register("Temp"), numbered);
  EXPECT_NE(Register("Persistent"), numbered);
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
  EXPECT_EQ(password(), kioskPassword);
  for (const auto& [name, each] : hidden) wallet->playerRegistry.Insert(each);
  // Back in memory, the kiosk still logs in with its own password.
  EXPECT_NO_THROW(http->Login(kiosk, "secret"));
  ExpectBooksAddUp();
}

TEST_F(NanoHttpMoneyTest, ADeletionRightAfterAPayoutCarriesExactlyTheRemainingBalance)
{
  // Each deletion follows its payouts at once. A player paid out to zero is deleted and
  // DEAD_PLAYERS gets no credit of what was paid out, only the meters of what went in and
  // out; a player with credits left is not deleted, and nothing moves.
  const struct
  {
    long paidIn;
    std::vector<long> payouts;  // 0: the whole balance
    bool deleted;
  } cases[] = {
    {65, {65}, true},  {65, {20, 45}, true}, {65, {0}, true},   {65, {20, 0}, true},
    {65, {20}, false}, {1, {}, false},       {45, {44}, false}, {1, {1}, true},
  };
  long long metersIn = 0;
  long long metersOut = 0;
  for (const auto& c : cases) {
    const std::string name = Register("Persistent");
    std::string which = std::to_string(c.paidIn) + " in, out";
    Deposit(c.paidIn, name);
    long left = c.paidIn;
    for (long payout : c.payouts) {
      const HttpAnswer answer = Pay("withdraw", name,
                                    R"("handpay-behavior": "AdjustHandpayAndDoTransfer", "credits": [)" +
                                      std::to_string(payout) + ", 0, 0, 0, 0, 0]");
      ASSERT_EQ(answer.status, 200) << which << ": " << answer.reason;
      const long paid = payout == 0 ? left : payout;
      expected.paidOut += Slot(0, paid);
      left -= paid;
      which += " " + std::to_string(paid);
    }
    Json::Value body;
    body["username"] = name;
    body["source"] = "operator";
    const HttpAnswer deletion = http->SendJson("/delete-player", body);
    if (c.deleted) {
      ASSERT_EQ(deletion.status, 200) << which << ": " << deletion.reason;
      metersIn += c.paidIn;
      metersOut += c.paidIn - left;
      expected.deleted.insert(name);
      EXPECT_EQ(Count("SELECT COUNT(*) FROM DIGITAL_COUNTERS WHERE CLIENT_IP='" + name + "'"), 0) << which;
      EXPECT_EQ(http->SendJson("/info", body).status, 404) << which;
    } else {
      EXPECT_EQ(deletion.status, 406) << which;
      EXPECT_EQ(deletion.reason, "Cannot delete a player that has a non-zero balance!") << which;
      EXPECT_EQ(Counter(name, 12), left) << which;
      EXPECT_EQ(http->SendJson("/info", body).status, 200) << which;
    }
    EXPECT_EQ(Counter(DEAD_PLAYER_CLIENT_IP, 12), 0) << which;
    EXPECT_EQ(Counter(DEAD_PLAYER_CLIENT_IP, 105), metersIn) << which;
    EXPECT_EQ(Counter(DEAD_PLAYER_CLIENT_IP, 106), metersOut) << which;
    EXPECT_THAT(watch->Findings(expected), IsEmpty()) << which;
  }
}

TEST_F(NanoHttpMoneyTest, ADeletionWhoseDatabaseJobFailsRemovesNothing)
{
  // The player's rows cannot be deleted: the deletion's job must not commit its carry to the
  // dead players' account while the rows stay, and the player stays where it is.
  Deposit(30);
  Withdraw(30);
  wallet->DrainJobs();
  gamedb::testing::InstallScriptedFailures(database, {CounterDeletes});
  ArmFailure(CounterDeletes.name);
  const long long rows = Count("SELECT COUNT(*) FROM DIGITAL_COUNTERS WHERE CLIENT_IP='" + player->username + "'");
  Json::Value body;
  body["username"] = player->username;
  body["source"] = "operator";
  const HttpAnswer refused = http->SendJson("/delete-player", body);
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.reason, "Could not delete player!");
  EXPECT_EQ(http->SendJson("/info", body).status, 200);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM DIGITAL_COUNTERS WHERE CLIENT_IP='" + player->username + "'"), rows);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM INSTANCES WHERE INSTANCE_ID='" + player->username + "'"), 1);
  // Nothing reached the dead players' account: the checker allows it no change.
  EXPECT_THAT(watch->Findings(expected), IsEmpty());

  ArmFailure("");
  const HttpAnswer deleted = http->SendJson("/delete-player", body);
  ASSERT_EQ(deleted.status, 200) << deleted.reason;
  EXPECT_EQ(Counter(DEAD_PLAYER_CLIENT_IP, 105), 30);
  EXPECT_EQ(Counter(DEAD_PLAYER_CLIENT_IP, 106), 30);
  expected.deleted = {player->username};
  ExpectBooksAddUp();
}

// A deletion whose commit's answer was lost may have been done: the database's registry is
// what tells. Here the registry row is gone (as that commit would have left it) while the job
// reports a failure: memory must not keep serving an account the database no longer has, and
// what its counters still hold goes to the dead players' account. While that cannot be done
// either, the deletion stays in doubt and the player is held.
TEST_F(NanoHttpMoneyTest, ADeletionThatTheDatabaseShowsDoneEndsThePlayerAlthoughItsJobFailed)
{
  Deposit(30);
  Withdraw(30);
  wallet->DrainJobs();
  gamedb::testing::InstallScriptedFailures(database, {CounterDeletes});
  ArmFailure(CounterDeletes.name);
  {
    soci::session ddl(soci::firebird, database.ConnectString());
    ddl << "DELETE FROM INSTANCES WHERE INSTANCE_ID='" + player->username + "'";
    ddl.commit();
  }
  Json::Value body;
  body["username"] = player->username;
  body["source"] = "operator";
  const HttpAnswer inDoubt = http->SendJson("/delete-player", body);
  EXPECT_EQ(inDoubt.status, 500) << inDoubt.reason;
  EXPECT_TRUE(player->DeletionInDoubt());
  const HttpAnswer held = Pay("deposit", player->username, R"("credits": [5, 0, 0, 0, 0, 0])");
  EXPECT_EQ(held.status, 503);
  EXPECT_EQ(held.reason, "Deletion of player " + player->username + " is being settled");

  ArmFailure("");
  const HttpAnswer deleted = http->SendJson("/delete-player", body);
  EXPECT_EQ(deleted.status, 200) << deleted.reason;
  EXPECT_EQ(http->SendJson("/info", body).status, 404);
  EXPECT_TRUE(player->Deleted());
  EXPECT_FALSE(player->DeletionInDoubt());
  EXPECT_FALSE(wallet->Player(player->username));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM DIGITAL_COUNTERS WHERE CLIENT_IP='" + player->username + "'"), 0);
  EXPECT_EQ(Counter(DEAD_PLAYER_CLIENT_IP, 105), 30);
  EXPECT_EQ(Counter(DEAD_PLAYER_CLIENT_IP, 106), 30);
  expected.deleted = {player->username};
  ExpectBooksAddUp();
}

TEST_F(NanoHttpMoneyTest, ADeletionWhoseDatabaseWorkFailsRemovesNothingAndAnswers500)
{
  // While the failure named for a table is armed, deleting the player's rows from it fails.
  gamedb::testing::InstallScriptedFailures(
    database,
    {CounterDeletes, {"CREDIT_TRANSFERS", "CREDIT_TRANSFERS", "DELETE"}, {"INSTANCES", "INSTANCES", "DELETE"}});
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

    ArmFailure(table);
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

    ArmFailure("");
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
        ASSERT_EQ(Pay("deposit", name, R"("credits": [)" + std::to_string(40 + c) + ", 0, 0, 0, 0, 0]").status, 200);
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

TEST_F(NanoHttpMoneyTest, AHeldRowLockMakesACounterJobWaitAndRunAgain)
{
  // A second connection changes a counter row the request's job writes and holds it. The job
  // may not commit past the conflict: it runs again (on a fresh snapshot) until the row is
  // free, and both changes are there in the end, neither lost.
  enum class ERequest
  {
    Deletion,
    Deposit,
    Withdraw,
    Increment,
    Decrement,
    Reset
  };
  const struct
  {
    const char* name;
    ERequest request;
    bool deadPlayers;  // the row held is the dead players', else the player's own
    int counter;
    long long held;  // the other connection's change of the row
    EWalletDB module;
    bool waited;       // the request waits for its job; else the job is queued
    long long change;  // the request's own change of the row
    bool resets;       // the row ends at the change, the other's change overwritten
  } cases[] = {
    {"deletion carrying the meters", ERequest::Deletion, true, 105, 1000, EWalletDB::Players, true, 45, false},
    {"deposit", ERequest::Deposit, false, 12, 0, EWalletDB::Transfers, true, 25, false},
    {"withdraw", ERequest::Withdraw, false, 12, 0, EWalletDB::Transfers, true, -20, false},
    {"counter increment", ERequest::Increment, false, 200, 1000, EWalletDB::Players, false, 5, false},
    {"counter decrement", ERequest::Decrement, false, 200, 1000, EWalletDB::Players, false, -3, false},
    {"counter reset", ERequest::Reset, false, 200, 1000, EWalletDB::Players, true, 7, true},
  };
  // The dead players' meter exists, so the other connection has a row to hold.
  ASSERT_EQ(wallet->Check().IncCounter(DEAD_PLAYER_CLIENT_IP, 105, 1), 0);
  wallet->Check().session.commit();
  watch = std::make_unique<MoneyWatch>(*wallet, database);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = Register("Persistent");
    const std::string in = http->Login(name);
    Deposit(45, name);
    if (c.request == ERequest::Deletion) Withdraw(45, name);  // only an empty account goes
    ASSERT_EQ(http->Action(in, "UpdateCounters", R"({"value": 1, "counterID": 200, "incremental": true})").status, 200);
    wallet->DrainJobs();
    const std::string account = c.deadPlayers ? DEAD_PLAYER_CLIENT_IP : name;
    const long long start = Counter(account, c.counter);

    soci::session holder(soci::firebird, database.ConnectString());
    holder << "UPDATE DIGITAL_COUNTERS SET COUNTER_VALUE = COUNTER_VALUE + " + std::to_string(c.held) +
                " WHERE CLIENT_IP='" + account + "' AND COUNTER_INDEX=" + std::to_string(c.counter);
    // The player writes' passes, which carry the queued changes, are jobs their thread waits for.
    const auto runs = [&] { return wallet->JobRuns(c.module); };
    const int runsBefore = runs();
    auto request = std::async(std::launch::async, [&]() -> HttpAnswer {
      switch (c.request) {
        case ERequest::Deletion: {
          Json::Value body;
          body["username"] = name;
          body["source"] = "operator";
          return http->SendJson("/delete-player", body);
        }
        case ERequest::Deposit:
          return Pay("deposit", name, R"("credits": [)" + std::to_string(c.change) + ", 0, 0, 0, 0, 0]");
        case ERequest::Withdraw:
          return Pay("withdraw", name,
                     R"("handpay-behavior": "AdjustHandpayAndDoTransfer", "credits": [)" + std::to_string(-c.change) +
                       ", 0, 0, 0, 0, 0]");
        case ERequest::Increment:
        case ERequest::Decrement:
          return http->Action(
            in, "UpdateCounters",
            R"({"value": )" + std::to_string(c.change) + R"(, "counterID": 200, "incremental": true})");
        case ERequest::Reset:
          return http->Action(in, "UpdateCounters",
                              R"({"value": )" + std::to_string(c.change) + R"(, "counterID": 200})");
      }
      return HttpAnswer();
    });
    // A run met the held row and did not commit: the job runs again while the row is held.
    const auto deadline = std::chrono::steady_clock::now() + WaitMax;
    while (runs() < runsBefore + 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_GE(runs(), runsBefore + 2);
    if (c.waited) {
      EXPECT_EQ(request.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    }
    holder.commit();
    holder.close();

    ASSERT_EQ(request.wait_for(WaitMax), std::future_status::ready);
    const HttpAnswer answer = request.get();
    ASSERT_EQ(answer.status, 200) << answer.reason;
    wallet->DrainJobs();
    EXPECT_EQ(Counter(account, c.counter), c.resets ? c.change : start + c.held + c.change);
    if (c.request == ERequest::Deletion) expected.deleted.insert(name);
    if (c.request == ERequest::Deposit) expected.paidIn += Slot(0, c.change);
    if (c.request == ERequest::Withdraw) expected.paidOut += Slot(0, -c.change);
    // The other connection's meter changes are not a request's: the checker sees balances.
    EXPECT_THAT(watch->Findings(expected), IsEmpty());
  }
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

// Transactions and rounds older than what memory keeps answer over the interface exactly as
// they did from memory, and a rollback of one is refused or made as it was.
TEST_F(NanoHttpMoneyTest, OldTransactionsAndRoundsAnswerAsFromMemory)
{
  Deposit(100);
  const uint64_t first = Start(session);
  const uint64_t reversed = Book(session, "Bet", 10);
  const uint64_t kept = Book(session, "Bet", 5);
  ASSERT_EQ(Rollback(session, reversed, first).status, 200);
  expected.gameResult += Slot(0, 10);
  ASSERT_EQ(http->Action(session, "GameEnd", R"({"void": false, "totalWin": [0, 0, 0, 0, 0, 0]})").status, 200);
  const auto answer = [&](const std::string& resource) {
    const HttpAnswer reply = http->Send(resource);
    return std::to_string(reply.status) + " " + reply.reason + " " + reply.body;
  };
  const std::string reversedBefore = answer("/transaction/" + std::to_string(reversed));
  const std::string keptBefore = answer("/transaction/" + std::to_string(kept));
  const std::string allBefore = writeJSON(http->Send("/transactions").Json());
  const std::string roundBefore = writeJSON(Round(first));

  // Memory keeps one transaction and one archived round: the ones above leave it.
  wallet->settings.transactionsInMemoryMax = 1;
  wallet->settings.archivedGameroundsInMemoryMax = 1;
  Start(session);
  ASSERT_NE(Book(session, "Bet", 1), 0u);
  ASSERT_EQ(http->Action(session, "GameEnd", R"({"void": false, "totalWin": [0, 0, 0, 0, 0, 0]})").status, 200);
  EXPECT_EQ(wallet->roundStore.FindArchivedRound(first), nullptr);
  const uint64_t second = Start(session);
  const uint64_t early = Book(session, "Bet", 3);
  ASSERT_NE(Book(session, "Bet", 2), 0u);
  EXPECT_EQ(Transactions(), 1u);
  EXPECT_EQ(wallet->ledger.Find(reversed), nullptr);
  EXPECT_EQ(wallet->ledger.Find(early), nullptr);

  EXPECT_EQ(answer("/transaction/" + std::to_string(reversed)), reversedBefore);
  EXPECT_EQ(answer("/transaction/" + std::to_string(kept)), keptBefore);
  // "transactions" answers with what memory keeps (the newest bet); each one it listed before
  // still answers on its own as it was.
  const Json::Value all = http->Send("/transactions").Json();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all.getMemberNames()[0], std::to_string(wallet->NextTransactionId() - 1));
  const Json::Value before = wallet_testing::ParseJson(allBefore);
  EXPECT_EQ(before.size(), 4u);  // the deposit, the two bets and the rollback
  for (const auto& name : before.getMemberNames())
    EXPECT_EQ(http->Send("/transaction/" + name).Json(), before[name]) << name;
  EXPECT_EQ(writeJSON(Round(first)), roundBefore);

  // Of the finished round: reversed already, or not in this round, as from memory.
  const HttpAnswer again = Rollback(session, reversed, second);
  EXPECT_EQ(again.status, 406);
  EXPECT_EQ(again.reason, "This transaction was already rolled back!");
  const HttpAnswer otherRound = Rollback(session, kept, second);
  EXPECT_EQ(otherRound.status, 500);
  EXPECT_EQ(otherRound.reason, "Could not roll back the transaction!");
  // Of the round in progress, out of the memory's window: reversed once.
  ASSERT_EQ(Rollback(session, early, second).status, 200);
  expected.gameResult += Slot(0, 3);
  const HttpAnswer twice = Rollback(session, early, second);
  EXPECT_EQ(twice.status, 406);
  EXPECT_EQ(twice.reason, "This transaction was already rolled back!");
  EXPECT_EQ(Balance(), Slot(0, 100 - 5 - 1 - 2));
  ExpectBooksAddUp();
}
