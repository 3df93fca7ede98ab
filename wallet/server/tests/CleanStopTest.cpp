// A clean stop (SIGTERM) of the real program: the files then say what the last answered
// requests left, and a start finds the round in progress with every transaction in it.
#include "foundation/Cryptography.h"
#include "wallet/accounts/tests/MoneyBooks.h"
#include "wallet/records/CreditJson.h"
#include "wallet/records/WalletConstants.h"
#include "wallet/records/tests/JsonText.h"
#include "wallet/server/tests/CrashRun.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>

namespace
{
using wallet_testing::HttpAnswer;
using wallet_testing::ParseJson;

std::string ReadFile(const std::filesystem::path& path)
{
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(CleanStop, TermLeavesTheFilesAsTheLastAnsweredRequestsLeftThem)
{
  gamedb::testing::FreshDatabase database;
  wallet_testing::TempDir dir;
  const std::unique_ptr<wallet_testing::ProgramRun> running = crash_testing::CrashProgram({}, dir.Path(), database);
  wallet_testing::ProgramRun& program = *running;
  crash_testing::StartServing(program);
  const HttpAnswer created = program.Send("/register", R"({"type": "Persistent", "pass": ""})");
  ASSERT_EQ(created.status, 200) << created.reason;
  const std::string player = created.Json()["username"].asString();
  ASSERT_EQ(program
              .Send("/deposit", R"({"username": ")" + player +
                                  R"(", "source": "CASHIER", "time": 1, "credits": [100, 0, 0, 0, 0, 0]})")
              .status,
            200);
  const HttpAnswer login = program.Send("/session", R"({"username": ")" + player + R"(", "pass": ""})");
  ASSERT_EQ(login.status, 200);
  const std::string session = login.body;
  const auto action = [&](const std::string& name, const std::string& body = std::string()) {
    return program.Send("/action/" + session + "/" + name, body);
  };
  const auto bet = [&](long credits) {
    const HttpAnswer answer = action("Transaction", R"({"type": "Bet", "amount": [)" + std::to_string(credits) +
                                                      R"(, 0, 0, 0, 0, 0], "gameround": 0})");
    EXPECT_EQ(answer.status, 200) << answer.reason;
    return answer.Json()["transaction"]["trid"].asUInt64();
  };

  // A finished round, and one in progress whose last writes were queued just now.
  const HttpAnswer first = action("GameStart");
  ASSERT_EQ(first.status, 200);
  bet(10);
  const std::string end = R"({"void": false, "totalWin": [0, 0, 0, 0, 0, 0]})";
  ASSERT_EQ(action("GameEnd", end).status, 200);
  const HttpAnswer second = action("GameStart");
  ASSERT_EQ(second.status, 200);
  const uint64_t trids[] = {bet(7), bet(3), bet(1)};

  // A clean stop ends with the signal's number as its exit code.
  ASSERT_EQ(program.Stop(SIGTERM), SIGTERM) << program.Output();

  const std::filesystem::path rounds = program.Storage() / "Gamerounds";
  const std::string firstName = first.body + GAMEROUND_FILE_EXTENSION;
  const std::string secondName = second.body + GAMEROUND_FILE_EXTENSION;
  EXPECT_FALSE(std::filesystem::exists(rounds / firstName));
  EXPECT_NE(ParseJson(ReadFile(rounds / "Archive" / firstName))["ended"].asUInt64(), 0u);
  const Json::Value open = ParseJson(ReadFile(rounds / secondName));
  const std::string listed =
    "[" + std::to_string(trids[0]) + "," + std::to_string(trids[1]) + "," + std::to_string(trids[2]) + "]\n";
  EXPECT_EQ(writeJSON(open["gameround"]["transactions"]), listed);
  EXPECT_EQ(open["gameround"]["total-change"], ParseJson("[-11, 0, 0, 0, 0, 0]"));
  const Json::Value history = ParseJson(ReadFile(program.Storage() / crypto::HashMD5(player, "") / "gamerounds.hist"));
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0], ParseJson(end));

  // The meters of the answered requests reached the database before the program ended:
  // deposits, bets and the one ended round.
  money_testing::Books stopped;
  money_testing::ReadDatabase(database.ConnectString(), stopped);
  const auto meter = [&stopped, &player](int id) {
    const std::map<int, int64_t>& counters = stopped.counters[player];
    const auto found = counters.find(id);
    return found == counters.end() ? int64_t{0} : found->second;
  };
  EXPECT_EQ(meter(51), 100);
  EXPECT_EQ(meter(53), 21);
  EXPECT_EQ(meter(300), 1);

  // The next start has the round in progress with its session, and books that add up.
  crash_testing::StartServing(program);
  const HttpAnswer active = program.Send("/gamerounds?active-only=1");
  ASSERT_EQ(active.status, 200);
  ASSERT_EQ(active.Json().size(), 1u);
  EXPECT_EQ(active.Json()[0]["gid"].asString(), second.body);
  EXPECT_EQ(writeJSON(active.Json()[0]["transactions"]), listed);
  EXPECT_EQ(action("Balance").status, 200);
  const money_testing::Books books = wallet_testing::ReadMoneyBooks(program, database);
  EXPECT_EQ(money_testing::CheckBooks(books), std::vector<std::string>{});
  EXPECT_EQ(books.memory->at(player), credit::CreditArray(credit::CreditType(0), 79));
}
}  // namespace
