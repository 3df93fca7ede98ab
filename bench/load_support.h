#pragma once

// The parts of the wallet's load driver (load_wallet.cpp): a signed HTTP client, the running
// ekvarnano program, the raw bet on one prepared connection, and the watches on the game
// database (meters, last activity, snapshots).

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
namespace fwtest
{
class ChildProgram;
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

struct FAnswer
{
  int status = 0;  // 0: no answer
  std::string reason;
  std::string body;
};

// One client connection to the wallet's port: each request signed over its body with a fresh
// "Expires". It asks for keep-alive and keeps the connection when the server does; the
// wallet's server closes every HTTP connection after its answer, so each request then opens
// a new one (counted). A source address (any 127.x.y.z) makes its connections come from there;
// empty leaves the choice to the system.
class FSignedClient
{
 public:
  FSignedClient(uint16_t port, std::string salt, std::string source = std::string());
  ~FSignedClient();
  FSignedClient(const FSignedClient&) = delete;
  FSignedClient& operator=(const FSignedClient&) = delete;

  // Throws std::runtime_error when the server cannot be reached or the answer is broken.
  FAnswer Send(const std::string& target, const std::string& body);
  unsigned long Connects() const { return connects; }

 private:
  void Connect();
  void Close();

  const uint16_t port;
  const std::string salt;
  const std::string source;
  int socket = -1;
  unsigned long connects = 0;
  std::string pending;  // bytes read beyond the last answer
};

// The ekvarnano program on a configuration for a database, with its storage and logs in a
// directory; its output is read (and kept) by a thread of its own so that it never blocks.
class FProgram
{
 public:
  struct FSettings
  {
    std::filesystem::path directory;
    unsigned serverThreads = 2;
    std::string salt = "load-driver-salt";
  };
  FProgram(const gamedb::testing::FreshDatabase& database, const FSettings& settings);
  // Stops it (SIGTERM) when still running.
  ~FProgram();
  FProgram(const FProgram&) = delete;
  FProgram& operator=(const FProgram&) = delete;

  // Starts it and waits until its port answers; the seconds that took. Throws when it does
  // not come online.
  double Start();
  // SIGTERM and the exit code (-1000 when it did not end).
  int Stop();
  uint16_t Port() const { return port; }
  const std::string& Salt() const { return settings.salt; }
  std::filesystem::path Storage() const { return settings.directory / "storage"; }
  // Resident memory of the running program in kB; 0 when it cannot be read.
  long RssKb() const;
  // Threads of the running program; 0 when they cannot be read.
  long Threads() const;

  // Processor time the program has used so far (user and system), in seconds.
  double CpuSeconds() const;
  std::string Output() const;

 private:
  // A number field of the program's /proc status ("VmRSS:", "Threads:"); 0 when unread.
  long StatusValue(const std::string& field) const;
  const FSettings settings;
  std::filesystem::path configFile;
  uint16_t port = 0;
  std::unique_ptr<fwtest::ChildProgram> program;
  std::thread reader;
};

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
