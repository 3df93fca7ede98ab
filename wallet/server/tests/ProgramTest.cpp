// The ekvarnano program itself, started as a subprocess on a configuration for a fresh game
// database: it comes online, serves its signed HTTP interface and its streams, keeps its books
// in the database and its storage across a restart, feeds a configured jackpot, and ends on a
// quit signal with the signal's number.
#include "foundation/Cryptography.h"
#include "gamedb/tests/GameDBSrvFixture.h"
#include "gamedb/tests/SqlRows.h"
#include "gamedb/tests/TcpRelay.h"
#include "wallet/records/WalletConstants.h"
#include "wallet/records/tests/JsonText.h"
#include "wallet/server/tests/ProgramRun.h"
#include "wallet/server/tests/ServerFixture.h"
#include "wallet/server/tests/StreamClient.h"

#include <gtest/gtest.h>
#include <soci/firebird/soci-firebird.h>
#include <soci/soci.h>

#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <iterator>
#include <vector>

namespace wallet_testing
{
namespace
{
// The closing lines of a quit signal's road, in the log file.
const char* const ExitRequestedLine = "App state changed to 7";
const char* const ModulesClosedLine = "App state changed to 8";
const char* const ExitedLine = "App state changed to 9";

credit::CreditArray Slot0(long credits) { return credit::CreditArray(credit::CreditType(0), credits); }

// The credits of credit type 0 are kept in counter 12.
constexpr int CreditType0Counter = 12;

TEST(Program, StartsOnAConfigurationAndServes)
{
  gamedb::testing::FreshDatabase database;
  TempDir dir;
  ProgramRun run(database, dir);
  run.WaitOnline();
  // Nothing in the configuration replaces the salt that ships with the program.
  EXPECT_NE(run.Log().find("The built-in signature salt is in use!"), std::string::npos);
}

// Money through the signed interface of the running program: every step's balance as "info"
// reads it agrees with the database, and a second start on the same storage and database
// shows the same balances and transactions.
TEST(Program, ServesItsSignedInterfaceAndKeepsItsBooksAcrossARestart)
{
  gamedb::testing::FreshDatabase database;
  TempDir dir;
  Books books(database);
  Json::Value extra;
  extra["signature-salt"] = "program-test-salt";
  auto run = std::make_unique<ProgramRun>(database, dir, extra);
  run->WaitOnline();
  EXPECT_EQ(run->Log().find("The built-in signature salt is in use!"), std::string::npos);
  const money_testing::Books opened = ReadMoneyBooks(*run, database);

  const HttpAnswer config = run->Send("/config");
  ASSERT_EQ(config.status, 200) << config.reason;
  EXPECT_TRUE(config.Signed());
  EXPECT_DOUBLE_EQ(config.Json()["denomination"].asDouble(), 1.0);
  const HttpAnswer unsignedRequest = SendHttp(uint16_t(run->port), "POST", "/config", {}, "");
  EXPECT_EQ(unsignedRequest.status, 401);
  EXPECT_EQ(unsignedRequest.reason, "No signature!");
  // The configured salt is the one in effect.
  EXPECT_EQ(SignedClient(uint16_t(run->port), SALT_KEY).Send("/config").reason, "Bad signature!");

  const HttpAnswer created = run->Send("/register", R"({"type": "Persistent", "pass": "", "nickname": "Ana"})");
  ASSERT_EQ(created.status, 200) << created.reason;
  ASSERT_TRUE(created.Signed());
  const std::string player = created.Json()["username"].asString();
  EXPECT_EQ(created.Json()["type"], "Persistent");
  const auto info = [&] { return run->Send("/info", R"({"username": ")" + player + "\"}"); };
  // The balance of credit type 0 as "info" answers it and as the database holds it.
  const auto expectBalance = [&](long long credits, const char* step) {
    const HttpAnswer answer = info();
    ASSERT_EQ(answer.status, 200) << step << ": " << answer.reason;
    EXPECT_TRUE(answer.Signed()) << step;
    EXPECT_EQ(answer.Json()["balance"], ParseJson("[" + std::to_string(credits) + ", 0, 0, 0, 0, 0]")) << step;
    EXPECT_EQ(books.Counter(player, CreditType0Counter), credits) << step;
  };
  expectBalance(0, "registered");

  const HttpAnswer login = run->Send("/session", R"({"username": ")" + player + R"(", "pass": ""})");
  ASSERT_EQ(login.status, 200) << login.reason;
  EXPECT_TRUE(login.Signed());
  const std::string session = login.body;
  const auto action = [&](const std::string& name, const std::string& body = std::string()) {
    return run->Send("/action/" + session + "/" + name, body);
  };

  const HttpAnswer paidIn =
    run->Send("/deposit",
              R"({"username": ")" + player + R"(", "source": "CASHIER", "time": 1, "credits": [100, 0, 0, 0, 0, 0]})");
  ASSERT_EQ(paidIn.status, 200) << paidIn.reason;
  EXPECT_EQ(paidIn.Json()["balance"], ParseJson("[100, 0, 0, 0, 0, 0]"));
  expectBalance(100, "paid in");

  const HttpAnswer started = action("GameStart");
  ASSERT_EQ(started.status, 200) << started.reason;
  EXPECT_TRUE(started.Signed());
  const uint64_t gid = std::stoull(started.body);
  const HttpAnswer bet = action("Transaction", R"({"type": "Bet", "amount": [30, 0, 0, 0, 0, 0], "gameround": 0})");
  ASSERT_EQ(bet.status, 200) << bet.reason;
  EXPECT_EQ(bet.Json()["transaction"]["gid"].asUInt64(), gid);
  expectBalance(70, "bet");
  const HttpAnswer win = action("Transaction", R"({"type": "Win", "amount": [50, 0, 0, 0, 0, 0], "gameround": 0})");
  ASSERT_EQ(win.status, 200) << win.reason;
  expectBalance(120, "won");
  const HttpAnswer ended = action("GameEnd", R"({"void": false, "totalWin": [50, 0, 0, 0, 0, 0]})");
  ASSERT_EQ(ended.status, 200) << ended.reason;
  expectBalance(120, "round ended");

  const HttpAnswer paidOut =
    run->Send("/withdraw", R"({"username": ")" + player +
                             R"(", "source": "CASHIER", "time": 2, "credits": [20, 0, 0, 0, 0, 0], )"
                             R"("handpay-behavior": "AdjustHandpayAndDoTransfer"})");
  ASSERT_EQ(paidOut.status, 200) << paidOut.reason;
  expectBalance(100, "paid out");
  // Pay-in, bet, win and pay-out: one row each.
  EXPECT_EQ(books.Count("select count(*) from CREDIT_TRANSFERS"), 4);
  // Each transfer's pending row goes once the store has its record on disk, without a stop.
  EXPECT_TRUE(Eventually([&] { return books.Count("select count(*) from NANO_PENDING_TRANSFERS") == 0; }));

  const HttpAnswer transactions = run->Send("/transactions");
  ASSERT_EQ(transactions.status, 200) << transactions.reason;
  ASSERT_EQ(transactions.Json().size(), 4u) << transactions.body;
  const Json::Value before = info().Json();
  const HttpAnswer rounds = run->Send("/gamerounds");
  ASSERT_EQ(rounds.status, 200);
  // The whole books add up: memory, counters, transfer rows and the store.
  money_testing::Expected expected;
  expected.paidIn = Slot0(100);
  expected.paidOut = Slot0(20);
  expected.gameResult = Slot0(50 - 30);
  const money_testing::Books played = ReadMoneyBooks(*run, database);
  EXPECT_EQ(money_testing::CheckChange(opened, played, expected), std::vector<std::string>{});

  ASSERT_EQ(run->Stop(SIGTERM), SIGTERM) << run->program->Output();
  run = std::make_unique<ProgramRun>(database, dir, extra);
  run->WaitOnline();
  EXPECT_EQ(info().Json(), before);
  const money_testing::Books restarted = ReadMoneyBooks(*run, database);
  EXPECT_EQ(money_testing::CheckChange(opened, restarted, expected), std::vector<std::string>{});
  EXPECT_EQ(restarted.memory, played.memory);
  EXPECT_EQ(restarted.stored.size(), played.stored.size());
  expectBalance(100, "restarted");
  EXPECT_EQ(run->Send("/transactions").Json(), transactions.Json());
  EXPECT_EQ(run->Send("/gamerounds").Json(), rounds.Json());
  // Transaction numbers go on after the stored ones.
  const HttpAnswer again = run->Send(
    "/deposit", R"({"username": ")" + player + R"(", "source": "CASHIER", "time": 3, "credits": [1, 0, 0, 0, 0, 0]})");
  ASSERT_EQ(again.status, 200) << again.reason;
  EXPECT_FALSE(transactions.Json().isMember(again.Json()["transaction"]["trid"].asString())) << again.body;
  expectBalance(101, "paid in after the restart");
  EXPECT_EQ(run->Stop(SIGINT), SIGINT) << run->program->Output();
  // The stop's last pass took the pending row of the last transfer.
  EXPECT_EQ(books.Count("select count(*) from NANO_PENDING_TRANSFERS"), 0);
}

// A transfer token is on the disk before its answer: killed right after it, the program
// starts again with the token, which brings the credits back.
TEST(Program, ATransferTokenKilledRightAfterItsAnswerIsRedeemableAfterARestart)
{
  gamedb::testing::FreshDatabase database;
  TempDir dir;
  Books books(database);
  auto run = std::make_unique<ProgramRun>(database, dir);
  run->WaitOnline();
  const std::string player = "tokenowner";
  ASSERT_EQ(run->Send("/register", R"({"type": "Kiosk", "pass": "", "username": ")" + player + "\"}").status, 200);
  ASSERT_EQ(run
              ->Send("/deposit", R"({"username": ")" + player +
                                   R"(", "source": "CASHIER", "time": 1, "credits": [40, 0, 0, 0, 0, 0]})")
              .status,
            200);
  const auto login = [&] { return run->Send("/session", R"({"username": ")" + player + R"(", "pass": ""})").body; };
  const HttpAnswer made = run->Send("/action/" + login() + "/TransferToken");
  ASSERT_EQ(made.status, 200) << made.reason;
  ASSERT_EQ(run->Stop(SIGKILL), -SIGKILL);
  EXPECT_EQ(books.Counter(player, CreditType0Counter), 0);
  EXPECT_EQ(books.Counter(made.Json()["player"].asString(), CreditType0Counter), 40);

  run = std::make_unique<ProgramRun>(database, dir);
  run->WaitOnline();
  const HttpAnswer back =
    run->Send("/action/" + login() + "/RedeemTransferToken", std::to_string(made.Json()["token"].asUInt64()));
  ASSERT_EQ(back.status, 200) << back.reason;
  EXPECT_EQ(back.Json(), ParseJson("[40, 0, 0, 0, 0, 0]"));
  EXPECT_EQ(books.Counter(player, CreditType0Counter), 40);
  EXPECT_EQ(run->Stop(SIGTERM), SIGTERM);
}

// With a jackpot configured (one level set up in its database), a round that ends reaches the
// jackpot database.
TEST(Program, ARoundFeedsTheConfiguredJackpot)
{
  gamedb::testing::FreshDatabase database;
  gamedb::testing::FreshDatabase jackpotDb(gamedb::testing::EDatabaseKind::Jackpot);
  {
    soci::session sql(soci::firebird, jackpotDb.ConnectString());
    // LEVEL1: Random, 1 % to the pot and 1 % to the reload pot, pots from 10 to 1000.
    const std::map<std::string, std::string> level = {{"_MODE", "0"},
                                                      {"_INCREMENT_PERCENT_CENTS", "100"},
                                                      {"_RELOAD_POT_PERCENT_CENTS", "100"},
                                                      {"_MIN_POT", "10"},
                                                      {"_MAX_POT", "1000"},
                                                      {"_MIN_BET_CENTS", "1"}};
    for (const auto& [suffix, value] : level)
      gamedb::testing::Query(
        sql, "SELECT RES_STR_VALUE FROM SET_PARAM(?,?,?,?,?,?,NULL,?)",
        {std::string("GLOBAL"), std::string("DEVO"), "J_LEVEL1" + suffix, nullptr, nullptr, 11LL, value});
    sql.commit();
  }
  TempDir dir;
  Json::Value extra;
  extra["jackpot"]["available"] = 1;
  extra["jackpot"]["address"] = jackpotDb.Server().host;
  extra["jackpot"]["db-name"] = jackpotDb.Path();
  extra["jackpot"]["db-user"] = gamedb::testing::CredentialText(jackpotDb.Server().user);
  extra["jackpot"]["db-pass"] = gamedb::testing::CredentialText(jackpotDb.Server().password);
  ProgramRun run(database, dir, extra);
  run.WaitOnline();

  const HttpAnswer levels = run.Send("/jackpot");
  ASSERT_EQ(levels.status, 200) << levels.reason;
  ASSERT_EQ(levels.Json().size(), 1u) << levels.body;
  EXPECT_EQ(levels.Json()[0]["status"], "Counting") << levels.body;
  EXPECT_EQ(run.Send("/get-target-jackpot").body, jackpotDb.Server().host);

  const std::string player =
    run.Send("/register", R"({"type": "Persistent", "pass": "", "nickname": "Ana"})").Json()["username"].asString();
  ASSERT_FALSE(player.empty());
  ASSERT_EQ(run
              .Send("/deposit", R"({"username": ")" + player +
                                  R"(", "source": "CASHIER", "time": 1, "credits": [100, 0, 0, 0, 0, 0]})")
              .status,
            200);
  const std::string session = run.Send("/session", R"({"username": ")" + player + R"(", "pass": ""})").body;
  const auto action = [&](const std::string& name, const std::string& body = std::string()) {
    return run.Send("/action/" + session + "/" + name, body);
  };
  ASSERT_EQ(action("GameStart").status, 200);
  ASSERT_EQ(action("Transaction", R"({"type": "Bet", "amount": [30, 0, 0, 0, 0, 0], "gameround": 0})").status, 200);
  ASSERT_EQ(action("GameEnd", R"({"void": false, "totalWin": [0, 0, 0, 0, 0, 0]})").status, 200);

  // 30 credits at one money unit a credit: 3000 cents recorded for the player on LEVEL1.
  soci::session jackpotSql(soci::firebird, jackpotDb.ConnectString());
  const auto betCents = [&] {
    jackpotSql.commit();
    const auto rows = gamedb::testing::Query(
      jackpotSql, "select cast(BET_MONEY * 100 as bigint) from JACKPOT_CLIENTS where JACKPOT_ID=? and CLIENT_IP=?",
      {std::string("LEVEL1"), player});
    jackpotSql.commit();
    return rows.rows.empty() || !rows.rows[0][0] ? -1LL : std::stoll(*rows.rows[0][0]);
  };
  EXPECT_TRUE(Eventually([&] { return betCents() == 3000; })) << betCents();
  const auto pot =
    gamedb::testing::Query(jackpotSql, "select DESCRIPTION from JACKPOT_PHASE_DATA where JACKPOT_ID='LEVEL1'");
  jackpotSql.commit();
  EXPECT_EQ(pot.Text(0, "DESCRIPTION"), "Last bet by " + player);
  jackpotSql.close();
  EXPECT_EQ(run.Stop(SIGTERM), SIGTERM) << run.program->Output();
}

// A quit signal while the start waits on a database that takes connections and never
// answers ends the program with the signal's number within the bound, whether it comes while
// a connection attempt waits or after one was given up: the database module's start does
// not go on through its attempts.
TEST(Program, AQuitSignalEndsAStartOnADatabaseThatNeverAnswers)
{
  // The bound a quit signal's stop keeps to at any step of the start.
  constexpr auto QuitBound = std::chrono::seconds(2);
  struct Case
  {
    const char* name;
    // The log line after which the signal is sent.
    const char* after;
  };
  const Case cases[] = {
    {"while the first connection attempt waits", "Module DBManager2 added."},
    {"after the first attempt was given up", "Cannot load DB manager in try 0/10!"},
  };
  gamedb::testing::FreshDatabase database;
  gamedb::testing::SilentListener silent;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Json::Value extra;
    extra["db"]["address"] = silent.ServerAddress();
    ProgramRun run(database, dir, extra);
    ASSERT_TRUE(Eventually([&] { return run.Log().find(c.after) != std::string::npos; })) << run.Log();
    const Clock::time_point signalled = Clock::now();
    EXPECT_EQ(run.Stop(SIGTERM), SIGTERM) << run.program->Output();
    const Clock::duration stopping = Clock::now() - signalled;
    EXPECT_LT(stopping, QuitBound) << std::chrono::duration<double>(stopping).count() << " s";
    EXPECT_EQ(run.Log().find("IS ONLINE"), std::string::npos) << run.Log();
  }
}

// A quit signal while streams are open and the database modules are connected: the streams
// get a close frame ("going away"), the log ends with the closing lines, and the exit status
// is the signal's number.
TEST(Program, EndsOnTermWithTheSignalNumber)
{
  gamedb::testing::FreshDatabase database;
  TempDir dir;
  ProgramRun run(database, dir);
  run.WaitOnline();
  const std::string player =
    run.Send("/register", R"({"type": "Persistent", "pass": "", "nickname": "Ana"})").Json()["username"].asString();
  ASSERT_FALSE(player.empty());
  const std::string session = run.Send("/session", R"({"username": ")" + player + R"(", "pass": ""})").body;
  ASSERT_FALSE(session.empty());
  std::vector<std::unique_ptr<StreamClient>> streams;
  for (const std::string& target : {std::string("/all"), "/player/" + player, "/session/" + session + "?game=1"}) {
    streams.push_back(std::make_unique<StreamClient>(uint16_t(run.port), target));
    ASSERT_TRUE(streams.back()->WaitOpen()) << target;
  }

  EXPECT_EQ(run.Stop(SIGTERM), SIGTERM) << run.program->Output();
  for (const auto& stream : streams) {
    ASSERT_TRUE(stream->WaitEnded());
    EXPECT_EQ(stream->CloseCode(), 1001);
  }
  const std::string log = run.Log();
  EXPECT_NE(log.find("================== RECEIVED SIGNAL 15, exiting... =================="), std::string::npos) << log;
  const std::size_t requested = log.find(ExitRequestedLine);
  ASSERT_NE(requested, std::string::npos) << log;
  // The server stops before the modules close (the framework's state 8 follows their close).
  const std::size_t stopped = log.find("Server stopped on port " + std::to_string(run.port) + ".");
  const std::size_t closed = log.find(ModulesClosedLine);
  ASSERT_NE(stopped, std::string::npos) << log;
  ASSERT_NE(closed, std::string::npos) << log;
  EXPECT_LT(requested, stopped);
  EXPECT_LT(stopped, closed);
  // The closing lines come last: the log was not cut.
  const std::size_t exited = log.rfind(ExitedLine);
  ASSERT_NE(exited, std::string::npos) << log;
  EXPECT_LT(closed, exited);
  EXPECT_EQ(log.find('\n', exited), log.size() - 1) << log.substr(exited);
  EXPECT_EQ(run.program->Output().find("terminate called"), std::string::npos) << run.program->Output();
}

TEST(Program, EndsOnIntWithTheSignalNumber)
{
  gamedb::testing::FreshDatabase database;
  TempDir dir;
  ProgramRun run(database, dir);
  run.WaitOnline();
  StreamClient stream(uint16_t(run.port), "/all");
  ASSERT_TRUE(stream.WaitOpen());
  EXPECT_EQ(run.Stop(SIGINT), SIGINT) << run.program->Output();
  ASSERT_TRUE(stream.WaitEnded());
  EXPECT_EQ(stream.CloseCode(), 1001);
  EXPECT_NE(run.Log().find("================== RECEIVED SIGNAL 2, exiting... =================="), std::string::npos);
}

// Started with the usual umask (others may read), the program still makes every file and folder
// for its own account only: the storage, where a token file is named by the token, a web
// player's password, and the log files.
TEST(Program, MakesItsFilesForItsOwnerOnly)
{
  gamedb::testing::FreshDatabase database;
  TempDir dir;
  const mode_t testUmask = umask(S_IWGRP | S_IWOTH);
  auto run = std::make_unique<ProgramRun>(database, dir);
  umask(testUmask);
  run->WaitOnline();
  const std::string player =
    run->Send("/register", R"({"type": "Persistent", "pass": "", "nickname": "Ana"})").Json()["username"].asString();
  ASSERT_FALSE(player.empty());
  ASSERT_EQ(run
              ->Send("/deposit", R"({"username": ")" + player +
                                   R"(", "source": "CASHIER", "time": 1, "credits": [100, 0, 0, 0, 0, 0]})")
              .status,
            200);
  const std::string session = run->Send("/session", R"({"username": ")" + player + R"(", "pass": ""})").body;
  const HttpAnswer token = run->Send("/action/" + session + "/TransferToken");
  ASSERT_EQ(token.status, 200) << token.reason;
  const std::string tokenName = std::to_string(token.Json()["token"].asUInt64());
  ASSERT_EQ(run->Stop(SIGTERM), SIGTERM) << run->program->Output();

  namespace fs = std::filesystem;
  constexpr fs::perms OthersAndGroup = fs::perms::group_all | fs::perms::others_all;
  std::vector<std::string> made;
  std::vector<std::string> open;
  const auto check = [&](const fs::path& path) {
    made.push_back(path.filename().string());
    if ((fs::symlink_status(path).permissions() & OthersAndGroup) != fs::perms::none) open.push_back(path.string());
  };
  check(dir.Path() / "storage");
  for (const auto& entry : fs::recursive_directory_iterator(dir.Path() / "storage")) check(entry.path());
  for (const auto& entry : fs::directory_iterator(dir.Path() / "logs")) check(entry.path());
  EXPECT_EQ(open, std::vector<std::string>{});
  const auto isTokenFile = [&](const std::string& name) { return name.rfind(tokenName + ".", 0) == 0; };
  EXPECT_NE(std::find_if(made.begin(), made.end(), isTokenFile), made.end())
    << "no file of token " << tokenName << " among the " << made.size() << " checked";
}

TEST(Program, AConfigurationThatCannotLoadEndsTheProgramWithFailure)
{
  TempDir dir;
  std::filesystem::create_directories(dir.Path() / "logs");
  fwtest::ChildProgram program(ProgramPath, {(dir.Path() / "missing.conf").string()},
                               {{"OLD_GAMES_DIR", (dir.Path() / "logs").string()},
                                {"CONFIGURATION", std::nullopt},
                                {"CONFIGURATION_USER", std::nullopt}});
  ASSERT_TRUE(program.Finish());
  EXPECT_EQ(program.ExitCode(), 256 - 2) << program.Output();
  EXPECT_NE(program.Output().find("COULD NOT LOAD"), std::string::npos) << program.Output();
}

// A registered player of the running program, logged in.
struct FProgramPlayer
{
  std::string username;
  std::string session;
};

FProgramPlayer RegisterAndLogIn(const ProgramRun& run)
{
  FProgramPlayer player;
  const HttpAnswer created = run.Send("/register", R"({"type": "Persistent", "pass": ""})");
  EXPECT_EQ(created.status, 200) << created.reason;
  player.username = created.Json()["username"].asString();
  const HttpAnswer login = run.Send("/session", R"({"username": ")" + player.username + R"(", "pass": ""})");
  EXPECT_EQ(login.status, 200) << login.reason;
  player.session = login.body;
  return player;
}

HttpAnswer PlayRound(const ProgramRun& run, const FProgramPlayer& player, const std::string& context)
{
  const HttpAnswer started = run.Send("/action/" + player.session + "/GameStart");
  EXPECT_EQ(started.status, 200) << started.reason;
  return run.Send("/action/" + player.session + "/GameEnd", context);
}

std::string ReadText(const std::filesystem::path& path)
{
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A player's history file that cannot be read is no reason to stay down: the program starts,
// keeps the file aside whole and says so at Critical, and the player plays on.
TEST(Program, AnUnreadableHistoryFileDoesNotStopTheStart)
{
  gamedb::testing::FreshDatabase database;
  TempDir dir;
  std::vector<FProgramPlayer> players;
  {
    ProgramRun run(database, dir);
    run.WaitOnline();
    for (int i = 0; i < 4; ++i) players.push_back(RegisterAndLogIn(run));
    ASSERT_EQ(run.Stop(SIGTERM), SIGTERM) << run.program->Output();
  }
  const std::string deep = std::string(1500, '[') + std::string(1500, ']');
  const std::vector<std::string> texts = {"[" + deep + "\n]", "[{\"void\": false", "{\"not\": \"an array\"}",
                                          "[\"" + std::string(20u << 20, 'x') + "\"\n]"};
  const auto folder = [&](const FProgramPlayer& player) {
    return dir.Path() / "storage" / crypto::HashMD5(player.username, "");
  };
  for (std::size_t i = 0; i < texts.size(); ++i) std::ofstream(folder(players[i]) / HistoryFilename) << texts[i];

  ProgramRun run(database, dir);
  run.WaitOnline();
  const std::string log = run.Log();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    FProgramPlayer& player = players[i];
    EXPECT_NE(log.find("Player " + player.username + " history file could not be read"), std::string::npos)
      << player.username << "\n"
      << log;
    std::vector<std::filesystem::path> aside;
    for (const auto& entry : std::filesystem::directory_iterator(folder(player)))
      if (entry.path().filename().string().rfind("gamerounds.hist.unreadable-", 0) == 0) aside.push_back(entry.path());
    ASSERT_EQ(aside.size(), 1u) << player.username;
    EXPECT_TRUE(ReadText(aside[0]) == texts[i]) << player.username;
    // Sessions without a round do not outlive a stop.
    player.session = run.Send("/session", R"({"username": ")" + player.username + R"(", "pass": ""})").body;
    const HttpAnswer ended = PlayRound(run, player, R"({"void": false, "totalWin": [0, 0, 0, 0, 0, 0]})");
    EXPECT_EQ(ended.status, 200) << ended.reason;
  }
  EXPECT_EQ(run.Stop(SIGTERM), SIGTERM) << run.program->Output();
  for (const FProgramPlayer& player : players)
    EXPECT_EQ(ReadText(folder(player) / HistoryFilename), "[{\"totalWin\":[0,0,0,0,0,0],\"void\":false}\n]");
}

// The settings of what the histories and memory keep: a GameEnd context longer than the
// histories keep is refused and changes nothing; a session answers its newest contexts; and
// "transactions" answers the newest ones memory keeps, alike after a restart.
TEST(Program, TheHistoryAndMemorySettingsBoundWhatIsKept)
{
  gamedb::testing::FreshDatabase database;
  TempDir dir;
  const Json::Value extra =
    ParseJson(R"({"history": {"entry-bytes-max": 1024, "session-entries-max": 2}, "memory": {"transactions-max": 2}})");
  auto run = std::make_unique<ProgramRun>(database, dir, extra);
  run->WaitOnline();
  const FProgramPlayer player = RegisterAndLogIn(*run);
  ASSERT_EQ(run
              ->Send("/deposit", R"({"username": ")" + player.username +
                                   R"(", "source": "CASHIER", "time": 1, "credits": [10, 0, 0, 0, 0, 0]})")
              .status,
            200);
  const auto context = [](int round, std::size_t pad) {
    return R"({"void": false, "totalWin": [0, 0, 0, 0, 0, 0], "round": )" + std::to_string(round) + R"(, "pad": ")" +
           std::string(pad, 'x') + "\"}";
  };
  const HttpAnswer refused = PlayRound(*run, player, context(0, 1024));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.reason.rfind("Context is invalid: game end object too large", 0), 0u) << refused.reason;
  const std::string action = "/action/" + player.session + "/";
  EXPECT_NE(run->Send(action + "GameStatus", "0").Json()["gid"].asUInt64(), 0u);
  for (int round = 1; round <= 3; ++round) {
    ASSERT_EQ(
      run->Send(action + "Transaction", R"({"type": "Bet", "amount": [1, 0, 0, 0, 0, 0], "gameround": 0})").status,
      200);
    const HttpAnswer ended = run->Send(action + "GameEnd", context(round, 10));
    ASSERT_EQ(ended.status, 200) << ended.reason;
    if (round < 3) {
      ASSERT_EQ(run->Send(action + "GameStart").status, 200);
    }
  }
  const Json::Value history = run->Send(action + "History").Json();
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0]["round"], 2);
  EXPECT_EQ(history[1]["round"], 3);
  // The deposit and three bets: memory keeps the two newest bets.
  const Json::Value transactions = run->Send("/transactions").Json();
  ASSERT_EQ(transactions.size(), 2u);
  for (const std::string& trid : transactions.getMemberNames()) EXPECT_EQ(transactions[trid]["type"], "Bet") << trid;
  ASSERT_EQ(run->Stop(SIGTERM), SIGTERM) << run->program->Output();
  run = std::make_unique<ProgramRun>(database, dir, extra);
  run->WaitOnline();
  EXPECT_EQ(run->Send("/transactions").Json(), transactions);
  EXPECT_EQ(run->Stop(SIGTERM), SIGTERM) << run->program->Output();
}

// The names of the program's threads now.
std::vector<std::string> ThreadNames(pid_t pid)
{
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::string name = ReadText(task.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names.push_back(name);
  }
  return names;
}

std::string Joined(const std::vector<std::string>& names)
{
  std::string all;
  for (const std::string& name : names) all += (all.empty() ? "" : ", ") + name;
  return all;
}

// The threads of ours that a running wallet holds carry the names the map gives them, within
// Linux's 15 characters (a longer name is refused and the thread keeps its creator's).
TEST(Program, ItsThreadsCarryTheirNames)
{
  gamedb::testing::FreshDatabase database;
  TempDir dir;
  ProgramRun run(database, dir);
  run.WaitOnline();
  FProgramPlayer player = RegisterAndLogIn(run);
  ASSERT_EQ(PlayRound(run, player, R"({"void": false, "totalWin": [0, 0, 0, 0, 0, 0]})").status, 200);
  const std::vector<std::string> names = ThreadNames(run.program->Pid());
  for (const char* name : {"signal-watch", "log-save", "worker_1", "nanothread", "DB thread", "DB watch",
                           "player writes", "history", "pending rows", "async.Heap trim"})
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name << " in " << Joined(names);
  EXPECT_EQ(run.Stop(SIGTERM), SIGTERM) << run.program->Output();
}

// Every player's history is written by one thread: however many players end rounds at once,
// the program runs no more threads than when they were idle, but that one.
TEST(Program, ThreadsDoNotGrowWithThePlayersThatPlay)
{
  gamedb::testing::FreshDatabase database;
  TempDir dir;
  ProgramRun run(database, dir);
  run.WaitOnline();
  // The history writer runs before any round ends.
  const std::vector<std::string> online = ThreadNames(run.program->Pid());
  EXPECT_EQ(std::count(online.begin(), online.end(), "history"), 1);
  constexpr int Players = 60;
  std::vector<FProgramPlayer> players;
  for (int i = 0; i < Players; ++i) players.push_back(RegisterAndLogIn(run));
  // One round first: the threads that start with the first one (the player writes') run
  // from then on.
  ASSERT_EQ(PlayRound(run, players[0], R"({"void": false, "totalWin": [0, 0, 0, 0, 0, 0]})").status, 200);
  const std::size_t idle = ThreadNames(run.program->Pid()).size();
  std::size_t historyMost = 0;
  std::size_t most = 0;
  for (const FProgramPlayer& player : players) {
    if (&player == &players[0]) continue;
    ASSERT_EQ(PlayRound(run, player, R"({"void": false, "totalWin": [0, 0, 0, 0, 0, 0]})").status, 200);
    const std::vector<std::string> names = ThreadNames(run.program->Pid());
    historyMost = std::max<std::size_t>(historyMost, std::count(names.begin(), names.end(), "history"));
    most = std::max(most, names.size());
  }
  EXPECT_LE(historyMost, 1u);
  EXPECT_LE(most, idle);
  EXPECT_EQ(run.Stop(SIGTERM), SIGTERM) << run.program->Output();
  // Every one of them written by the stop at the latest.
  for (const FProgramPlayer& player : players)
    EXPECT_EQ(ReadText(dir.Path() / "storage" / crypto::HashMD5(player.username, "") / HistoryFilename),
              "[{\"totalWin\":[0,0,0,0,0,0],\"void\":false}\n]")
      << player.username;
}
}  // namespace
}  // namespace wallet_testing
