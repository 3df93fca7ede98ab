#pragma once

// The parts of the wallet's load driver (load_wallet.cpp): the ekvarnano program as it runs
// it (with the program tests' runner and signed client), the raw bet on one prepared
// connection, and the watches on the game database (meters, last activity, snapshots).

#include "wallet/http/tests/SignedClient.h"
#include "wallet/server/tests/ProgramRun.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <json/value.h>

#include <sys/types.h>

namespace gamedb::testing
{
class FreshDatabase;
}
namespace soci
{
class session;
}

namespace load
{
using Clock = std::chrono::steady_clock;

// Milliseconds since the epoch, as the wallet and the database's GETEXACTTIMESTAMPUTC count.
int64_t NowEpochMs();

// A credit array with `first` credits of credit type 0, as the requests carry it.
std::string Credits(long long first);
// An answer's JSON body; throws std::runtime_error when it is none.
Json::Value ParseJson(const std::string& text);
// A figure with that many decimals.
std::string Fixed(double value, int decimals = 2);
// The machine's load averages over 1, 5 and 15 minutes.
std::string LoadAverage();

// A run stopped by a signal (SIGINT, SIGTERM or SIGHUP: Ctrl-C, a time-out) leaves nothing
// behind: a thread of its own kills the programs the driver started and removes the folders
// it made (a fresh database is a large file on the server's disk), then ends the driver with
// 128 + the signal. Call once, first in main.
void CleanUpWhenCutShort();
// The folder is removed, or the program killed, if the run is cut short.
void RemoveWhenCutShort(const std::filesystem::path& folder);
void KillWhenCutShort(pid_t pid);

// Latencies in microseconds, with their percentiles.
class FLatencies
{
 public:
  void Add(int64_t micros) { samples.push_back(micros); }
  void Merge(const FLatencies& other) { samples.insert(samples.end(), other.samples.begin(), other.samples.end()); }
  std::size_t Count() const { return samples.size(); }
  // The percentile (0 to 100) in milliseconds; 0 without samples.
  double PercentileMs(double percent) const;

 private:
  std::vector<int64_t> samples;
};

// The settings of the program as the drivers run it (sessions and players kept for the whole
// run); its storage and logs go into the directory.
struct FProgramSettings
{
  std::filesystem::path directory;
  unsigned serverThreads = 2;
  std::string salt = "load-driver-salt";
  // Settings of "limits" other than the defaults (null: none).
  Json::Value limits = Json::nullValue;
};
// Not started yet. EKVAR_LOAD_PROGRAM runs another build of the program (a baseline) under
// the same load.
std::unique_ptr<wallet_testing::ProgramRun> MakeProgram(const gamedb::testing::FreshDatabase& database,
                                                        const FProgramSettings& settings);
// Starts it, reads its output from a thread of its own so that a full pipe never stops it,
// and waits until a signed request is answered; the seconds that took. Throws when it does
// not come online.
double StartProgram(wallet_testing::ProgramRun& program);

// The bet without the wallet: DEC_DIGITAL_CNT + GEN_ID + INSERT + commit, the statements
// prepared once on one SOCI connection.
struct FRawResult
{
  unsigned long bets = 0;
  double seconds = 0;
  double BetsPerSecond() const { return seconds > 0 ? bets / seconds : 0; }
  FLatencies latencies;
};
FRawResult RawBets(const gamedb::testing::FreshDatabase& database, const std::string& account,
                   std::chrono::seconds duration);

// A connection of the driver to the game database for what the wallet wrote.
class FDatabaseWatch
{
 public:
  explicit FDatabaseWatch(const gamedb::testing::FreshDatabase& database);
  ~FDatabaseWatch();

  // The sum of a counter over the clients whose key starts with the prefix.
  long long CounterSum(int counterIndex, const std::string& clientPrefix);
  // Last activity (ms since the epoch) of every registry row of type PLAYER.
  std::map<std::string, int64_t> LastActivity();
  // MON$NEXT_TRANSACTION - MON$OLDEST_SNAPSHOT now.
  long long SnapshotGap();

 private:
  std::unique_ptr<soci::session> sql;
};
}  // namespace load
