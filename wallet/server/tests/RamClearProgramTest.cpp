// A RAM clear of the running ekvarnano program while sixteen signed clients play rounds, pay in
// and register: afterwards the money checker finds memory = balance counters = stored
// transactions for every account, the meters the clear took stay cleared, and the
// transaction and round numbers go on above every number handed out before it, also across a
// restart.
#include "wallet/records/WalletConstants.h"
#include "wallet/records/tests/JsonText.h"
#include "wallet/server/tests/ProgramRun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wallet_testing
{
namespace
{
constexpr int LoadClients = 16;
// Players whose meters only requests answered before the clear changed.
constexpr int MeterClients = 2;
// Rounds each load client has finished before the clear is asked for, and after its answer,
// before the test goes on: the clear falls into the load, and the load goes on after it.
constexpr int RoundsBeforeClear = 2;
constexpr int RoundsAfterClear = 1;
constexpr long long InitialCredits = 1000;

// Where a request stands as to the clear: answered before the clear was asked for, sent after
// its answer, or neither (it may have waited for the clear or run before it).
enum class EPhase
{
  Before,
  During,
  After,
};

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// One client with a kiosk player of its own, registered again when a clear took it: rounds of
// a bet and a win, and a pay-in after each. Remembers the numbers it was handed, each with
// where its request stood as to the clear.
class FClient
{
 public:
  FClient(const ProgramRun& program, std::string prefix, bool deletingClear) :
      run(program),
      label(std::move(prefix)),
      playersGo(deletingClear)
  {
  }

  void Play(const std::atomic<EPhase>& phase, const std::atomic<bool>& stop)
  {
    now = &phase;
    while (!stop.load()) {
      const EPhase sent = phase.load();
      if (!PlayOnce(sent)) {
        // A clear that deletes the players takes this one too (a request that waited for it
        // included); nothing else may fail.
        if (phase.load() == EPhase::Before || !playersGo) Problem("a request failed outside a clear");
        player.clear();
        session.clear();
        continue;
      }
      ++rounds[static_cast<int>(sent)];
    }
  }

  // The rounds finished from requests sent in the phase.
  int Rounds(EPhase sent) const { return rounds[static_cast<int>(sent)].load(); }
  const std::string& Player() const { return player; }

  std::mutex mutex;  // guards the fields below; taken alone
  std::vector<std::pair<EPhase, uint64_t>> trids;
  std::vector<std::pair<EPhase, uint64_t>> gids;
  std::vector<std::string> problems;

 private:
  void Problem(const std::string& what)
  {
    std::lock_guard<std::mutex> lock(mutex);
    problems.push_back(label + ": " + what);
  }
  void Handed(std::vector<std::pair<EPhase, uint64_t>>& numbers, EPhase sent, uint64_t number)
  {
    const EPhase stood = now->load() == EPhase::Before ? EPhase::Before
                         : sent == EPhase::After       ? EPhase::After
                                                       : EPhase::During;
    std::lock_guard<std::mutex> lock(mutex);
    numbers.emplace_back(stood, number);
  }
  bool Booked(const HttpAnswer& answer, EPhase sent)
  {
    if (answer.status != 200) return false;
    Handed(trids, sent, answer.Json()["transaction"]["trid"].asUInt64());
    return true;
  }

  // One round and a pay-in; false when a request was not answered 200.
  bool PlayOnce(EPhase sent)
  {
    if (player.empty()) {
      const std::string name = label + std::to_string(++registrations);
      if (run.Send("/register", R"({"type": "Kiosk", "pass": "", "username": )" + Quoted(name) + "}").status != 200)
        return false;
      player = name;
      if (!PayIn(InitialCredits, sent)) return false;
    }
    if (session.empty()) {
      const HttpAnswer login = run.Send("/session", R"({"username": )" + Quoted(player) + R"(, "pass": ""})");
      if (login.status != 200) return false;
      session = login.body;
    }
    const auto action = [&](const std::string& name, const std::string& body) {
      return run.Send("/action/" + session + "/" + name, body);
    };
    const HttpAnswer started = action("GameStart", "");
    if (started.status != 200) return false;
    Handed(gids, sent, std::stoull(started.body));
    if (!Booked(action("Transaction", R"({"type": "Bet", "amount": [2, 0, 0, 0, 0, 0], "gameround": 0})"), sent) ||
        !Booked(action("Transaction", R"({"type": "Win", "amount": [1, 0, 0, 0, 0, 0], "gameround": 0})"), sent))
      return false;
    if (action("GameEnd", R"({"void": false, "totalWin": [1, 0, 0, 0, 0, 0]})").status != 200) return false;
    return PayIn(1, sent);
  }

  bool PayIn(long long credits, EPhase sent)
  {
    return Booked(
      run.Send("/deposit", R"({"username": )" + Quoted(player) + R"(, "source": "CASHIER", "time": 1, "credits": [)" +
                             std::to_string(credits) + ", 0, 0, 0, 0, 0]}"),
      sent);
  }

  const ProgramRun& run;
  const std::string label;
  const bool playersGo;
  const std::atomic<EPhase>* now = nullptr;
  std::string player;
  std::string session;
  int registrations = 0;
  std::atomic<int> rounds[3] = {0, 0, 0};
};

// Clients playing on threads of their own until Join (or the end of the scope).
class FPlaying
{
 public:
  FPlaying(std::vector<std::unique_ptr<FClient>>& clients, const std::atomic<EPhase>& phase)
  {
    for (auto& client : clients) threads.emplace_back([&client, &phase, this] { client->Play(phase, stop); });
  }
  ~FPlaying() { Join(); }
  FPlaying(const FPlaying&) = delete;
  FPlaying& operator=(const FPlaying&) = delete;
  void Join()
  {
    stop = true;
    for (std::thread& thread : threads) thread.join();
    threads.clear();
  }

 private:
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
};

class RamClearProgram : public ::testing::TestWithParam<const char*>
{
 protected:
  bool DeletesPlayers() const { return std::string(GetParam()) != "ClearCounters"; }
  static bool AllPlayed(const std::vector<std::unique_ptr<FClient>>& clients, EPhase sent, int rounds)
  {
    return std::all_of(clients.begin(), clients.end(),
                       [&](const auto& client) { return client->Rounds(sent) >= rounds; });
  }
  // Counter rows of the account other than its balance counters.
  static long long Meters(Books& books, const std::string& account)
  {
    return books.Count("SELECT COUNT(*) FROM DIGITAL_COUNTERS WHERE CLIENT_IP='" + account +
                       "' AND COUNTER_INDEX NOT IN (10, 11, 12, 13, 14, 15)");
  }

  std::atomic<EPhase> phase{EPhase::Before};
};

TEST_P(RamClearProgram, UnderLoadTheBooksAgreeMetersStayClearedAndNumbersGoOn)
{
  gamedb::testing::FreshDatabase database;
  TempDir dir;
  Books books(database);
  auto run = std::make_unique<ProgramRun>(database, dir);
  run->WaitOnline();
  run->DrainOutput();

  std::vector<std::unique_ptr<FClient>> load;
  for (int i = 0; i < LoadClients; ++i)
    load.push_back(std::make_unique<FClient>(*run, "load" + std::to_string(i) + "n", DeletesPlayers()));
  std::vector<std::unique_ptr<FClient>> meters;
  for (int i = 0; i < MeterClients; ++i)
    meters.push_back(std::make_unique<FClient>(*run, "meter" + std::to_string(i) + "n", DeletesPlayers()));
  FPlaying loadPlaying(load, phase);
  FPlaying metersPlaying(meters, phase);
  ASSERT_TRUE(Eventually([&] {
    return AllPlayed(load, EPhase::Before, RoundsBeforeClear) && AllPlayed(meters, EPhase::Before, RoundsBeforeClear);
  }));
  // The meter players' last changes may still wait to be written when the clear comes.
  metersPlaying.Join();
  phase = EPhase::During;
  const HttpAnswer cleared = run->Send("/ram-clear", R"({"mode": )" + Quoted(GetParam()) + "}");
  phase = EPhase::After;
  ASSERT_EQ(cleared.status, 200) << cleared.reason;
  ASSERT_TRUE(Eventually([&] { return AllPlayed(load, EPhase::After, RoundsAfterClear); }));
  loadPlaying.Join();

  // Every account: memory, balance counters and stored transactions agree. A listing shows
  // each player as its last holder left it, and an answer leaves before its handler lets the
  // player go: the books are read until memory has caught up with the last answers.
  std::vector<std::string> findings;
  Eventually([&] {
    findings = money_testing::CheckBooks(ReadMoneyBooks(*run, database));
    return findings.empty();
  });
  EXPECT_EQ(findings, std::vector<std::string>{});
  // The numbers handed out after the clear are above every one handed out before it.
  std::vector<uint64_t> allTrids;
  for (const auto numbers : {&FClient::trids, &FClient::gids}) {
    uint64_t highestBefore = 0;
    uint64_t lowestAfter = UINT64_MAX;
    for (const auto& client : load) {
      std::lock_guard<std::mutex> lock(client->mutex);
      for (const auto& [stood, number] : (*client).*numbers) {
        if (stood == EPhase::Before) highestBefore = std::max(highestBefore, number);
        if (stood == EPhase::After) lowestAfter = std::min(lowestAfter, number);
        if (numbers == &FClient::trids) allTrids.push_back(number);
      }
    }
    EXPECT_GT(lowestAfter, highestBefore) << (numbers == &FClient::trids ? "transactions" : "rounds");
  }
  for (const auto& client : load) {
    std::lock_guard<std::mutex> lock(client->mutex);
    EXPECT_EQ(client->problems, std::vector<std::string>{});
  }

  // A clean stop writes whatever the player writes still held: nothing of the meter players'
  // from before the clear comes back.
  ASSERT_EQ(run->Stop(SIGTERM), SIGTERM);
  for (const auto& client : meters) {
    if (!DeletesPlayers()) {
      EXPECT_EQ(Meters(books, client->Player()), 0) << client->Player();
      continue;
    }
    EXPECT_EQ(books.Count("SELECT COUNT(*) FROM DIGITAL_COUNTERS WHERE CLIENT_IP='" + client->Player() + "'"), 0)
      << client->Player();
  }

  // After a restart: the same books, and the numbers still go on.
  run = std::make_unique<ProgramRun>(database, dir);
  run->WaitOnline();
  EXPECT_EQ(money_testing::CheckBooks(ReadMoneyBooks(*run, database)), std::vector<std::string>{});
  const std::string payee = "afterrestart";
  ASSERT_EQ(run->Send("/register", R"({"type": "Kiosk", "pass": "", "username": )" + Quoted(payee) + "}").status, 200);
  const HttpAnswer paid =
    run->Send("/deposit", R"({"username": )" + Quoted(payee) +
                            R"(, "source": "CASHIER", "time": 1, "credits": [5, 0, 0, 0, 0, 0]})");
  ASSERT_EQ(paid.status, 200) << paid.reason;
  EXPECT_GT(paid.Json()["transaction"]["trid"].asUInt64(), *std::max_element(allTrids.begin(), allTrids.end()));
  // A deleted kiosk player's name is free again: none of its rows came back.
  if (DeletesPlayers()) {
    for (const auto& client : meters) {
      const HttpAnswer again =
        run->Send("/register", R"({"type": "Kiosk", "pass": "", "username": )" + Quoted(client->Player()) + "}");
      EXPECT_EQ(again.status, 200) << client->Player() << ": " << again.reason;
    }
  }
  EXPECT_EQ(run->Stop(SIGTERM), SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(Modes, RamClearProgram, ::testing::Values("ClearCounters", "Full", "FactoryReset"));
}  // namespace
}  // namespace wallet_testing
