#pragma once

// Test support: the ekvarnano program itself, started as a subprocess on a configuration in a
// directory (with its storage and logs) for a fresh game database, served and stopped like a
// new user would, and started again on the same directory when asked; and the test's own view
// of its books from outside the process.

#include "framework/tests/ChildProgram.h"
#include "gamedb/tests/FreshDatabase.h"
#include "wallet/accounts/tests/MoneyBooks.h"
#include "wallet/accounts/tests/WalletFixture.h"
#include "wallet/http/tests/HttpFixture.h"
#include "wallet/http/tests/SignedClient.h"

#include <json/value.h>
#include <soci/soci.h>

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace wallet_testing
{
using Clock = std::chrono::steady_clock;
// Generous: CI machines are busy, and the program runs under the sanitizers.
constexpr auto ProgramDeadline = std::chrono::seconds(60);
extern const std::string ProgramPath;

// Checks the condition until it holds or the deadline passes.
bool Eventually(const std::function<bool()>& condition, Clock::duration deadline = ProgramDeadline);

using fwtest::CountOf;

struct ProgramOptions
{
  // Empty: the program built beside the tests.
  std::filesystem::path program;
  // The console goes to console.log in the directory instead of a pipe the test reads, so
  // nothing the program writes ever waits for a reader and the console outlives a kill.
  bool consoleToFile = false;
  // How long a read of the console pipe or a stop may wait.
  std::chrono::milliseconds deadline = fwtest::ChildProgram::DEADLINE_DEFAULT;
  // Further changes to the environment the program starts with.
  fwtest::ChildProgram::EnvChanges environment;
};

// Under AddressSanitizer freed memory waits in a quarantine of 256 MB before it is used again
// or given back: a test whose attack frees more than its slack would never see the program's
// memory come back. A small quarantine still catches a use of what was freed last; the rest of
// the sanitizer's options are kept.
ProgramOptions SmallQuarantine();

// The program on a directory (configuration, storage and logs) and a database. One object
// may start it again after a stop, on the same port; the same directory and database may
// also be started again by a new object.
class ProgramRun
{
 public:
  // Started at once; `extra` is merged over the configuration for the database.
  ProgramRun(const gamedb::testing::FreshDatabase& database, const TempDir& dir, const Json::Value& extra = {},
             ProgramOptions options = {});
  // Not started yet. The configuration is written as given, except that port 0 becomes a
  // free port; the port and the salt are taken from it.
  ProgramRun(const std::filesystem::path& dir, Json::Value config, ProgramOptions options = {});
  // A program still running is killed.
  ~ProgramRun();
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;

  // Starts the program (again after a stop).
  void Start();
  // Until a signed request to the target is answered 200; the seconds since the start.
  // Throws std::runtime_error when the program ends or the deadline passes first.
  double WaitServing(const std::string& target, Clock::duration deadline);
  // Waits until it serves: its port answers a handshake and its banner reached the log file.
  void WaitOnline();

  // Reads the program's console from a thread of its own until it ends. The console is a
  // pipe: a program that logs a lot (every request, at Debug) drops console lines once it
  // is full and nobody reads. From then on the program's Output() is read only after Stop.
  void DrainOutput();

  // What this run wrote to the dated log files (a start on the same day appends to the file
  // of an earlier one).
  std::string Log() const;
  std::string AllLogs() const;
  // The program's log files, and its console when that goes to a file.
  std::vector<std::filesystem::path> LogFiles() const;
  // Its console: what the pipe brought, or the file's text.
  std::string Output() const;

  // Sends the signal and waits for the end; the exit code, minus the signal that ended it,
  // or -1000 when it did not end (or never ran).
  int Stop(int signal);
  void Kill() { Stop(SIGKILL); }

  pid_t Pid() const { return program ? program->Pid() : -1; }
  // Resident memory in kB, and threads, of the running program; 0 when they cannot be read.
  long RssKb() const;
  long Threads() const;
  // Processor time the program has used so far (user and system), in seconds.
  double CpuSeconds() const;

  std::filesystem::path Storage() const { return dir / "storage"; }
  std::filesystem::path StoreFolder() const { return Storage() / "Transactions"; }

  // A signed request; with a time-out (0: none) an answer not complete by then has status 0.
  HttpAnswer Send(const std::string& target, const std::string& body = std::string(),
                  std::chrono::milliseconds timeout = std::chrono::milliseconds::zero()) const;
  // A signed request from that source address (any 127.x.y.z).
  HttpAnswer SendFrom(const std::string& source, const std::string& target,
                      const std::string& body = std::string()) const;

  const std::filesystem::path dir;
  std::filesystem::path configFile;
  int port = 0;
  std::string salt;
  std::filesystem::path logDir;
  std::size_t logStart = 0;
  std::unique_ptr<fwtest::ChildProgram> program;

 private:
  void StopDraining();
  // A number field of the program's /proc status ("VmRSS:", "Threads:"); 0 when unread.
  long StatusValue(const std::string& field) const;

  const ProgramOptions options;
  std::atomic<bool> drainStopping{false};
  std::thread drain;
};

// A connection of the test to the database, for reading back what the program committed.
class Books
{
 public:
  explicit Books(const gamedb::testing::FreshDatabase& database);

  // A counter of the client; 0 when it has none.
  long long Counter(const std::string& client, int index);
  long long Count(const std::string& statement);

  soci::session sql;
};

// The money books of the running program, read from outside: its players' balances through
// its signed "list", the game database, and its transaction store opened read-only.
money_testing::Books ReadMoneyBooks(const ProgramRun& run, const gamedb::testing::FreshDatabase& database);
}  // namespace wallet_testing
