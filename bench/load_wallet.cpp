// Load driver for the wallet's bet path. Starts the real ekvarnano program on a fresh game
// database, registers and funds players over its signed HTTP interface, logs each in, and
// has clients play rounds (GameStart, a Bet, a Win every third round, GameEnd), each client
// on its own connection and its own share of the players. In the same run it times the raw
// bet: the same SQL (DEC_DIGITAL_CNT + GEN_ID + INSERT + commit) prepared once on one SOCI
// connection, right before each load and again right after it has drained, as a shared
// disk's speed drifts within minutes; the raw figures are of both timings together. A load
// counts as finished only when the wallet's database work has drained: the meters 300, 53
// and 54 of the players add up to what was played and every player's stored last activity
// is no older than its last request.
//
// Modes (one per run; figures only mean something on a quiet machine: run each twice):
//   load_wallet [--clients 1,4,16,50] [--seconds 30] [--gap-clients 16] [--gap-seconds 60]
//               [--raw-seconds 10] [--players 1000] [--threads 2] [--stored 0]
//       sustained bets/s per client count against raw, Bet/GameStart/GameEnd p50, drain time,
//       and the snapshot gap (MON$NEXT_TRANSACTION - MON$OLDEST_SNAPSHOT) sampled during the
//       load of --gap-clients clients, which runs --gap-seconds. With --stored the program's
//       store holds that many transactions before it starts (as a site's after weeks of
//       play); compare with the same run without it.
//   load_wallet --rss [--clients 16] [--rounds 200000] [--players 1000]
//       RSS of the program after each tenth of the rounds and after all of them; the ratio is
//       the last to the first tenth. Also its threads idle (players set up) and the most seen
//       while the players play.
//   load_wallet --startup [--players 10000] [--transactions 1000000] [--archive-rounds 0]
//       start-up time with that many players and stored transactions (written straight into
//       the stopped program's store), two starts, and the program's RSS after each.
// Transactions written beforehand go through the program's own store options, and the
// store's compactions have ended before the program starts, so that its tables are laid out
// as the program's own are.
// Needs the Firebird server at EKVAR_FB_HOST (default 127.0.0.1) with FB_PASSWORD, and the
// program built beside the driver (build/wallet/ekvarnano; EKVAR_LOAD_PROGRAM names another
// build of it, e.g. a baseline to compare with under the same machine load).
// What a round trip to the database costs only shows with the server some way off: put
// bench/delay_relay in front of it (`build/bench/delay_relay --delay-ms 2` prints its port)
// and run with EKVAR_FB_HOST=127.0.0.1/<port>.
#include "load_support.h"

#include "gamedb/tests/FreshDatabase.h"
#include "wallet/accounts/ledger/Ledger.h"
#include "wallet/accounts/ledger/TransactionJournal.h"
#include "wallet/accounts/rounds/Session.h"
#include "wallet/records/CreditJson.h"
#include "wallet/records/NanoTransaction.h"

#include <rocksdb/db.h>
#include <rocksdb/write_batch.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{
using load::Clock;
using load::Credits;
using load::Fixed;
using load::LoadAverage;
using load::ParseJson;
using wallet_testing::HttpAnswer;
using wallet_testing::ProgramRun;
using wallet_testing::SignedClient;

constexpr long long FundsPerPlayer = 1'000'000'000;
constexpr int BetCredits = 1;
constexpr int WinCredits = 2;
// Every this many rounds of a client has a Win.
constexpr int WinEveryRounds = 3;
// How long the driver waits for the database work to drain before it gives up on a run.
constexpr auto DrainDeadline = std::chrono::seconds(600);
constexpr auto DrainPoll = std::chrono::milliseconds(20);
constexpr auto GapSamplePeriod = std::chrono::milliseconds(250);
// Threads that register and log the players in.
constexpr unsigned SetupClients = 16;

struct FOptions
{
  std::vector<unsigned> clients{1, 4, 16, 50};
  unsigned seconds = 30;
  unsigned gapClients = 16;
  unsigned gapSeconds = 60;
  unsigned rawSeconds = 10;
  unsigned players = 1000;
  unsigned threads = 2;
  bool rss = false;
  unsigned long rounds = 200000;
  bool startup = false;
  unsigned long transactions = 1000000;
  unsigned long archiveRounds = 0;
  unsigned long stored = 0;
};

std::vector<unsigned> ParseList(const std::string& text)
{
  std::vector<unsigned> values;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) values.push_back(static_cast<unsigned>(std::stoul(item)));
  return values;
}

FOptions ParseOptions(int argc, char** argv)
{
  FOptions options;
  bool playersGiven = false;
  bool clientsGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(name + " needs a value");
      return argv[++i];
    };
    if (name == "--clients") {
      options.clients = ParseList(value());
      clientsGiven = true;
    } else if (name == "--seconds") {
      options.seconds = std::stoul(value());
    } else if (name == "--gap-clients") {
      options.gapClients = std::stoul(value());
    } else if (name == "--gap-seconds") {
      options.gapSeconds = std::stoul(value());
    } else if (name == "--raw-seconds") {
      options.rawSeconds = std::stoul(value());
    } else if (name == "--players") {
      options.players = std::stoul(value());
      playersGiven = true;
    } else if (name == "--threads") {
      options.threads = std::stoul(value());
    } else if (name == "--rss") {
      options.rss = true;
    } else if (name == "--rounds") {
      options.rounds = std::stoul(value());
    } else if (name == "--startup") {
      options.startup = true;
    } else if (name == "--transactions") {
      options.transactions = std::stoul(value());
    } else if (name == "--archive-rounds") {
      options.archiveRounds = std::stoul(value());
    } else if (name == "--stored") {
      options.stored = std::stoul(value());
    } else {
      throw std::invalid_argument("unknown option " + name);
    }
  }
  if (options.startup && !playersGiven) options.players = 10000;
  if (options.rss && !clientsGiven) options.clients = {16};
  return options;
}

// A player of the driver: its name and the session it plays in.
struct FPlayer
{
  std::string username;
  std::string session;
};

// Registers, funds and logs in `count` players, several at a time.
std::vector<FPlayer> SetUpPlayers(const ProgramRun& program, unsigned count)
{
  std::vector<FPlayer> players(count);
  std::atomic<unsigned> next{0};
  std::mutex failureMutex;
  std::string failure;
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < SetupClients; ++t)
    threads.emplace_back([&] {
      SignedClient client(static_cast<uint16_t>(program.port), program.salt);
      try {
        for (unsigned i = next++; i < count; i = next++) {
          const HttpAnswer created = client.Send(
            "/register", R"({"type": "Persistent", "pass": "", "nickname": "L)" + std::to_string(i) + R"("})");
          if (created.status != 200) throw std::runtime_error("register: " + created.reason);
          FPlayer& player = players[i];
          player.username = ParseJson(created.body)["username"].asString();
          const HttpAnswer funded = client.Send("/deposit", R"({"username": ")" + player.username +
                                                              R"(", "source": "CASHIER", "time": 1, "credits": )" +
                                                              Credits(FundsPerPlayer) + "}");
          if (funded.status != 200) throw std::runtime_error("deposit: " + funded.reason);
          const HttpAnswer login = client.Send("/session", R"({"username": ")" + player.username + R"(", "pass": ""})");
          if (login.status != 200) throw std::runtime_error("session: " + login.reason);
          player.session = login.body;
        }
      } catch (const std::exception& error) {
        std::lock_guard<std::mutex> lock(failureMutex);
        failure = error.what();
        next = count;
      }
    });
  for (std::thread& thread : threads) thread.join();
  if (!failure.empty()) throw std::runtime_error("setting the players up failed: " + failure);
  return players;
}

// What the clients of one load did.
struct FLoadResult
{
  unsigned clients = 0;
  double seconds = 0;  // from the first request to the last answer
  unsigned long rounds = 0;
  unsigned long bets = 0;
  unsigned long wins = 0;
  unsigned long errors = 0;
  unsigned long connects = 0;
  std::string firstError;
  load::FLatencies gameStart, bet, win, gameEnd;
  // Per player: when its last request was sent (ms since the epoch).
  std::map<std::string, int64_t> lastRequest;
  Clock::time_point ended;
};

// Plays rounds with `clients` clients until the time is up or `roundsMax` rounds (0: no
// limit) were played in all; `onRound` is called with the rounds played so far.
FLoadResult Play(const ProgramRun& program, const std::vector<FPlayer>& players, unsigned clients,
                 std::chrono::seconds duration, unsigned long roundsMax,
                 const std::function<void(unsigned long)>& onRound = {})
{
  FLoadResult total;
  total.clients = clients;
  std::mutex mutex;  // guards total
  std::atomic<unsigned long> roundsPlayed{0};
  std::atomic<bool> stop{false};
  const Clock::time_point start = Clock::now();
  const Clock::time_point until = start + duration;
  std::vector<std::thread> threads;
  for (unsigned c = 0; c < clients; ++c)
    threads.emplace_back([&, c] {
      FLoadResult mine;
      SignedClient client(static_cast<uint16_t>(program.port), program.salt);
      std::vector<const FPlayer*> share;
      for (std::size_t i = c; i < players.size(); i += clients) share.push_back(&players[i]);
      std::size_t turn = 0;
      unsigned long myRounds = 0;
      const auto timed = [&](load::FLatencies& latencies, const FPlayer& player, const std::string& action,
                             const std::string& body) {
        mine.lastRequest[player.username] = load::NowEpochMs();
        const Clock::time_point sent = Clock::now();
        HttpAnswer answer = client.Send("/action/" + player.session + "/" + action, body);
        latencies.Add(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent).count());
        if (answer.status != 200) {
          if (mine.errors++ == 0) mine.firstError = action + ": " + std::to_string(answer.status) + " " + answer.reason;
        }
        return answer;
      };
      try {
        while (!stop && Clock::now() < until) {
          const FPlayer& player = *share[turn++ % share.size()];
          const HttpAnswer started = timed(mine.gameStart, player, "GameStart", "");
          if (started.status != 200) continue;
          const std::string gid = started.body;
          const std::string round = R"(, "gameround": )" + gid + "}";
          if (timed(mine.bet, player, "Transaction", R"({"type": "Bet", "amount": )" + Credits(BetCredits) + round)
                .status == 200)
            ++mine.bets;
          long long won = 0;
          if (++myRounds % WinEveryRounds == 0 &&
              timed(mine.win, player, "Transaction", R"({"type": "Win", "amount": )" + Credits(WinCredits) + round)
                  .status == 200) {
            ++mine.wins;
            won = WinCredits;
          }
          if (timed(mine.gameEnd, player, "GameEnd", R"({"void": false, "totalWin": )" + Credits(won) + "}").status ==
              200)
            ++mine.rounds;
          const unsigned long all = ++roundsPlayed;
          if (roundsMax != 0 && all >= roundsMax) stop = true;
          if (onRound) onRound(all);
        }
      } catch (const std::exception& error) {
        if (mine.errors++ == 0) mine.firstError = error.what();
      }
      mine.connects = client.Connects();
      std::lock_guard<std::mutex> lock(mutex);
      total.rounds += mine.rounds;
      total.bets += mine.bets;
      total.wins += mine.wins;
      if (total.errors == 0 && mine.errors != 0) total.firstError = mine.firstError;
      total.errors += mine.errors;
      total.connects += mine.connects;
      total.gameStart.Merge(mine.gameStart);
      total.bet.Merge(mine.bet);
      total.win.Merge(mine.win);
      total.gameEnd.Merge(mine.gameEnd);
      for (const auto& [name, time] : mine.lastRequest) total.lastRequest[name] = time;
    });
  for (std::thread& thread : threads) thread.join();
  total.ended = Clock::now();
  total.seconds = std::chrono::duration<double>(total.ended - start).count();
  return total;
}

// The meters the players' rounds move, summed over the players.
struct FMeters
{
  long long rounds = 0;  // 300
  long long bets = 0;    // 53
  long long wins = 0;    // 54
};

FMeters ReadMeters(load::FDatabaseWatch& watch)
{
  return {watch.CounterSum(300, "PLAYER_"), watch.CounterSum(53, "PLAYER_"), watch.CounterSum(54, "PLAYER_")};
}

// Seconds from the load's end until the database holds everything it did; -1 when it did
// not within the deadline. The two parts: meters, and last activity.
struct FDrain
{
  double meters = -1;
  double activity = -1;
  double Both() const { return meters < 0 || activity < 0 ? -1 : std::max(meters, activity); }
};

FDrain WaitForDrain(load::FDatabaseWatch& watch, const FMeters& before, const FLoadResult& load)
{
  FDrain drain;
  const FMeters wanted{before.rounds + static_cast<long long>(load.rounds),
                       before.bets + static_cast<long long>(load.bets) * BetCredits,
                       before.wins + static_cast<long long>(load.wins) * WinCredits};
  while (Clock::now() - load.ended < DrainDeadline && (drain.meters < 0 || drain.activity < 0)) {
    const double since = std::chrono::duration<double>(Clock::now() - load.ended).count();
    if (drain.meters < 0) {
      const FMeters now = ReadMeters(watch);
      if (now.rounds >= wanted.rounds && now.bets >= wanted.bets && now.wins >= wanted.wins) drain.meters = since;
    }
    if (drain.activity < 0) {
      const std::map<std::string, int64_t> stored = watch.LastActivity();
      bool all = true;
      for (const auto& [name, sent] : load.lastRequest) {
        const auto found = stored.find(name);
        if (found == stored.end() || found->second < sent) {
          all = false;
          break;
        }
      }
      if (all) drain.activity = since;
    }
    std::this_thread::sleep_for(DrainPoll);
  }
  return drain;
}

// The run's work folder (the program's configuration, storage and logs). It and the fresh
// database's folder are removed if the run is cut short.
std::filesystem::path WorkFolderFor(const gamedb::testing::FreshDatabase& database)
{
  const std::filesystem::path work =
    std::filesystem::temp_directory_path() / ("load_wallet_" + std::to_string(getpid()));
  load::RemoveWhenCutShort(std::filesystem::path(database.Path()).parent_path());
  load::RemoveWhenCutShort(work);
  return work;
}

// Writes transactions (and archive files of their rounds) straight into a stopped program's
// storage, after what it holds; the seconds that took.
double FillStore(const std::filesystem::path& storage, const std::vector<FPlayer>& players, unsigned long count,
                 unsigned long archiveRounds);
// Players that the transactions written beforehand name, none of them registered.
std::vector<FPlayer> FilledPlayers(unsigned count);

int RunTable(const FOptions& options)
{
  gamedb::testing::FreshDatabase database;
  const std::filesystem::path work = WorkFolderFor(database);
  const std::unique_ptr<ProgramRun> running = load::MakeProgram(database, {work, options.threads});
  ProgramRun& program = *running;
  if (options.stored != 0) {
    const double seconds = FillStore(program.Storage(), FilledPlayers(options.players), options.stored, 0);
    std::cout << options.stored << " transactions stored beforehand in " << Fixed(seconds) << " s\n";
  }
  std::cout << "load before start: " << LoadAverage() << "\n";
  std::cout << "ekvarnano online after " << Fixed(load::StartProgram(program)) << " s (" << options.threads
            << " server threads, " << options.stored << " transactions stored), RSS " << program.RssKb() << " kB\n";
  const std::vector<FPlayer> players = SetUpPlayers(program, options.players);
  std::cout << options.players << " players registered, funded and logged in\n" << std::flush;
  load::FDatabaseWatch watch(database);

  struct FRow
  {
    FLoadResult load;
    load::FRawResult raw;
    FDrain drain;
    std::string loadAverage;
  };
  std::vector<FRow> rows;
  std::vector<long long> gaps;
  for (const unsigned clients : options.clients) {
    FRow row;
    row.raw = load::RawBets(database, "RAW_" + std::to_string(clients), std::chrono::seconds(options.rawSeconds));
    const FMeters before = ReadMeters(watch);
    const bool sampleGap = clients == options.gapClients;
    std::atomic<bool> sampling{sampleGap};
    std::thread sampler;
    if (sampleGap)
      sampler = std::thread([&] {
        load::FDatabaseWatch gapWatch(database);
        while (sampling) {
          gaps.push_back(gapWatch.SnapshotGap());
          std::this_thread::sleep_for(GapSamplePeriod);
        }
      });
    const unsigned seconds = sampleGap ? options.gapSeconds : options.seconds;
    row.loadAverage = LoadAverage();
    row.load = Play(program, players, clients, std::chrono::seconds(seconds), 0);
    row.drain = WaitForDrain(watch, before, row.load);
    sampling = false;
    if (sampler.joinable()) sampler.join();
    const double rawBefore = row.raw.BetsPerSecond();
    const load::FRawResult after =
      load::RawBets(database, "RAW_" + std::to_string(clients), std::chrono::seconds(options.rawSeconds));
    row.raw.bets += after.bets;
    row.raw.seconds += after.seconds;
    row.raw.latencies.Merge(after.latencies);
    std::cout << clients << " clients: " << row.load.rounds << " rounds, " << row.load.errors << " errors"
              << (row.load.errors ? " (first: " + row.load.firstError + ")" : "") << ", drained after "
              << Fixed(row.drain.Both()) << " s (meters " << Fixed(row.drain.meters) << " s, activity "
              << Fixed(row.drain.activity) << " s), raw " << Fixed(rawBefore, 0) << " bets/s before and "
              << Fixed(after.BetsPerSecond(), 0) << " after, load " << row.loadAverage << "\n"
              << std::flush;
    rows.push_back(std::move(row));
  }

  std::cout
    << "\n| clients | bets | load s | drain s | answered bets/s | sustained bets/s | raw bets/s | sustained/raw "
       "| Bet p50 ms | raw p50 ms | GameStart p50 ms | GameEnd p50 ms | Bet p99 ms | errors | connects | load avg |\n"
       "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n";
  for (const FRow& row : rows) {
    const double drain = row.drain.Both();
    const double answered = row.load.bets / row.load.seconds;
    const double sustained = drain < 0 ? 0 : row.load.bets / (row.load.seconds + drain);
    std::cout << "| " << row.load.clients << " | " << row.load.bets << " | " << Fixed(row.load.seconds, 1) << " | "
              << (drain < 0 ? std::string("> 600") : Fixed(drain)) << " | " << Fixed(answered, 0) << " | "
              << Fixed(sustained, 0) << " | " << Fixed(row.raw.BetsPerSecond(), 0) << " | "
              << Fixed(sustained / row.raw.BetsPerSecond()) << "x | " << Fixed(row.load.bet.PercentileMs(50)) << " | "
              << Fixed(row.raw.latencies.PercentileMs(50)) << " | " << Fixed(row.load.gameStart.PercentileMs(50))
              << " | " << Fixed(row.load.gameEnd.PercentileMs(50)) << " | " << Fixed(row.load.bet.PercentileMs(99))
              << " | " << row.load.errors << " | " << row.load.connects << " | " << row.loadAverage << " |\n";
  }
  if (!gaps.empty()) {
    std::vector<long long> sorted = gaps;
    std::sort(sorted.begin(), sorted.end());
    std::cout << "\nsnapshot gap (next - oldest snapshot) during the " << options.gapClients << "-client load, "
              << sorted.size() << " samples: max " << sorted.back() << ", median " << sorted[sorted.size() / 2] << "\n";
  }
  std::cout << "RSS at the end: " << program.RssKb() << " kB\n";
  std::cout << "program stopped with " << program.Stop(SIGTERM) << "\n";
  std::filesystem::remove_all(work);
  return 0;
}

int RunRss(const FOptions& options)
{
  gamedb::testing::FreshDatabase database;
  const std::filesystem::path work = WorkFolderFor(database);
  const std::unique_ptr<ProgramRun> running = load::MakeProgram(database, {work, options.threads});
  ProgramRun& program = *running;
  load::StartProgram(program);
  const std::vector<FPlayer> players = SetUpPlayers(program, options.players);
  const unsigned long first = options.rounds / 10;
  std::atomic<long> rssFirst{0};
  std::atomic<long> threadsMax{0};
  std::mutex mutex;
  // Idle: the players set up (each has played nothing yet) and nothing running.
  const long threadsIdle = program.Threads();
  std::cout << "load before: " << LoadAverage() << ", RSS after set-up " << program.RssKb() << " kB, " << threadsIdle
            << " threads idle\n"
            << std::flush;
  const FLoadResult load =
    Play(program, players, options.clients.front(), std::chrono::hours(24), options.rounds, [&](unsigned long rounds) {
      // The thread count now and then while every player plays.
      if (rounds % 1000 == 0) {
        const long threads = program.Threads();
        long seen = threadsMax.load();
        while (threads > seen && !threadsMax.compare_exchange_weak(seen, threads)) {
        }
      }
      // Every tenth, so that a run cut short still shows its growth.
      if (first == 0 || rounds % first != 0) return;
      const long rss = program.RssKb();
      if (rounds == first) rssFirst = rss;
      std::lock_guard<std::mutex> lock(mutex);
      std::cout << "RSS after " << rounds << " rounds: " << rss << " kB, " << program.Threads() << " threads (load "
                << LoadAverage() << ")\n"
                << std::flush;
    });
  const long rssLast = program.RssKb();
  std::cout << "RSS after " << load.rounds << " rounds: " << rssLast << " kB (load " << LoadAverage() << "), "
            << load.errors << " errors" << (load.errors ? " (first: " + load.firstError + ")" : "") << "\n";
  std::cout << "RSS ratio: " << Fixed(static_cast<double>(rssLast) / static_cast<double>(rssFirst)) << "x, "
            << Fixed(static_cast<double>(rssLast - rssFirst) * 1024.0 / static_cast<double>(load.rounds - first), 0)
            << " bytes per round\n";
  std::cout << "threads: " << threadsIdle << " idle, at most " << threadsMax.load() << " while " << players.size()
            << " players played\n";
  std::cout << "program stopped with " << program.Stop(SIGTERM) << "\n";
  std::filesystem::remove_all(work);
  return 0;
}

// Writes transactions (and archive files of their rounds) straight into a stopped program's
// storage, after what it holds; the seconds that took.
double FillStore(const std::filesystem::path& storage, const std::vector<FPlayer>& players, unsigned long count,
                 unsigned long archiveRounds)
{
  const Clock::time_point filling = Clock::now();
  std::filesystem::create_directories(storage / "Gamerounds" / "Archive");
  TLedger ledger;
  std::string reason;
  if (!ledger.OpenStore(storage / "Transactions", &reason))
    throw std::runtime_error("cannot open the store: " + reason);
  rocksdb::DB* const store = ledger.Store();
  // Past every ID there is; the store's trid bound is raised past what is written below, as
  // the program expects of a tool that writes into its store.
  const unsigned long next = journal::FindHighestStoredId(*store).highest + 1;
  const uint64_t now = static_cast<uint64_t>(load::NowEpochMs());
  const unsigned long gidBase = 10'000'000;
  constexpr unsigned long PerRound = 3;
  // The log is left out and the tables flushed at the end: the fill is not what is measured.
  rocksdb::WriteOptions unlogged;
  unlogged.disableWAL = true;
  rocksdb::WriteBatch batch;
  std::shared_ptr<Gameround> round;
  for (unsigned long i = 0; i < count; ++i) {
    const unsigned long trid = next + i;
    const unsigned long gid = gidBase + i / PerRound;
    const FPlayer& player = players[(i / PerRound) % players.size()];
    const bool bet = i % PerRound != 1;
    const auto transaction = std::make_shared<NanoTransaction>(
      trid, bet ? ENanoTransactionType::Bet : ENanoTransactionType::Win, std::set<unsigned long>{trid},
      bet ? player.username : std::string("MACHINE"), bet ? std::string("MACHINE") : player.username,
      credit::CreditArray(credit::CreditType(0), 1), gid, now - (count - i), "");
    batch.Put(std::to_string(trid), writeJSON(transaction->ToJSON()));
    if (i / PerRound < archiveRounds) {
      if (!round || round->gid != gid) {
        round = std::make_shared<Gameround>(gid, player.username, player.session);
      }
      round->transactions[trid] = transaction;
      if (i % PerRound == PerRound - 1) {
        round->ended = now;
        std::ofstream out(storage / "Gamerounds" / "Archive" / (std::to_string(gid) + ".ground"),
                          std::ios::binary | std::ios::trunc);
        out << writeJSON(round->ToJSON());
        round.reset();
      }
    }
    if (batch.Count() >= 10000) {
      if (!store->Write(unlogged, &batch).ok()) throw std::runtime_error("cannot write to the store");
      batch.Clear();
    }
  }
  if (!store->Write(unlogged, &batch).ok()) throw std::runtime_error("cannot write to the store");
  if (!store->Flush(rocksdb::FlushOptions()).ok()) throw std::runtime_error("cannot flush the store");
  if (!journal::WriteTridBound(*store, next + count)) throw std::runtime_error("cannot write the trid bound");
  // The compactions the fill started end before the program opens the store.
  for (;;) {
    uint64_t pending = 0, running = 0;
    store->GetIntProperty("rocksdb.compaction-pending", &pending);
    store->GetIntProperty("rocksdb.num-running-compactions", &running);
    if (pending == 0 && running == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::chrono::duration<double>(Clock::now() - filling).count();
}

// Players that the transactions written beforehand name, none of them registered.
std::vector<FPlayer> FilledPlayers(unsigned count)
{
  std::vector<FPlayer> players(std::max(count, 1u));
  for (unsigned i = 0; i < players.size(); ++i) players[i].username = "FILLED_" + std::to_string(i + 1);
  return players;
}

int RunStartup(const FOptions& options)
{
  gamedb::testing::FreshDatabase database;
  const std::filesystem::path work = WorkFolderFor(database);
  const std::unique_ptr<ProgramRun> running = load::MakeProgram(database, {work, options.threads});
  ProgramRun& program = *running;
  load::StartProgram(program);
  const std::vector<FPlayer> players = SetUpPlayers(program, options.players);
  std::cout << options.players << " players made; stopped with " << program.Stop(SIGTERM) << "\n" << std::flush;
  const double filling = FillStore(program.Storage(), players, options.transactions, options.archiveRounds);
  std::cout << options.transactions << " transactions (" << options.archiveRounds << " archived rounds) written in "
            << Fixed(filling) << " s\n";
  for (int start = 1; start <= 2; ++start) {
    const std::string before = LoadAverage();
    const double seconds = load::StartProgram(program);
    std::cout << "start " << start << ": online after " << Fixed(seconds) << " s, RSS " << program.RssKb()
              << " kB (load " << before << ")\n"
              << std::flush;
    std::cout << "  stopped with " << program.Stop(SIGTERM) << "\n";
  }
  std::filesystem::remove_all(work);
  return 0;
}
}  // namespace

int main(int argc, char** argv)
{
  try {
    load::CleanUpWhenCutShort();
    const FOptions options = ParseOptions(argc, argv);
    if (options.startup) return RunStartup(options);
    if (options.rss) return RunRss(options);
    return RunTable(options);
  } catch (const std::exception& error) {
    std::cerr << "load_wallet: " << error.what() << "\n";
    return 1;
  }
}
