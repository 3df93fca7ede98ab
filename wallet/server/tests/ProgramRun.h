#pragma once

// Test support: the ekvarnano program itself, started as a subprocess on a configuration for
// a fresh game database (and a directory for its storage and logs), served and stopped like
// a new user would; and the test's own view of its books from outside the process.

#include "framework/tests/ChildProgram.h"
#include "gamedb/tests/FreshDatabase.h"
#include "wallet/accounts/tests/MoneyBooks.h"
#include "wallet/accounts/tests/WalletFixture.h"
#include "wallet/http/tests/HttpFixture.h"

#include <json/value.h>
#include <soci/soci.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace wallet_testing
{
using Clock = std::chrono::steady_clock;
// Generous: CI machines are busy, and the program runs under the sanitizers.
constexpr auto ProgramDeadline = std::chrono::seconds(60);
extern const std::string ProgramPath;

// Checks the condition until it holds or the deadline passes.
bool Eventually(const std::function<bool()>& condition, Clock::duration deadline = ProgramDeadline);

// One start of the program on a directory (configuration, storage and logs) and a database;
// the same directory and database may be started again.
class ProgramRun
{
 public:
  // `extra` is merged over the configuration for the database.
  ProgramRun(const gamedb::testing::FreshDatabase& database, const TempDir& dir, const Json::Value& extra = {});
  // A program still running is killed.
  ~ProgramRun();
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;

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

  // Sends the signal and waits for the end; the exit status (-1000 when it did not end).
  int Stop(int signal);

  // A signed request; with a time-out (0: none) an answer not complete by then has status 0.
  HttpAnswer Send(const std::string& target, const std::string& body = std::string(),
                  std::chrono::milliseconds timeout = std::chrono::milliseconds::zero()) const;
  // A signed request from that source address (any 127.x.y.z).
  HttpAnswer SendFrom(const std::string& source, const std::string& target,
                      const std::string& body = std::string()) const;

  int port = 0;
  std::string salt;
  std::filesystem::path logDir;
  std::size_t logStart = 0;
  std::unique_ptr<fwtest::ChildProgram> program;

 private:
  void StopDraining();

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
money_testing::Books ReadMoneyBooks(const ProgramRun& run, const gamedb::testing::FreshDatabase& database,
                                    const TempDir& dir);
}  // namespace wallet_testing
