/*
 * Starts the program as a child process, watches it from outside and stops it again. A start first
 * measures the existing log text, so that later log reads begin at this run, then launches the
 * child on the written configuration file. Requests are signed with the port and salt taken from
 * that same configuration. Readiness is learned by polling the port, never from the console. A
 * thread may drain the console meanwhile; it uses the child object, so it is joined before that
 * object is replaced or destroyed.
 */
#include "wallet/server/tests/ProgramRun.h"

#include "wallet/http/tests/HttpMoney.h"

#include "foundation/tests/FreePort.h"
#include "gamedb/tests/SqlRows.h"
#include "wallet/records/WalletConstants.h"
#include "wallet/server/tests/ProgramClient.h"
#include "wallet/server/tests/ProgramConfig.h"

#include <gtest/gtest.h>
#include <soci/firebird/soci-firebird.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace wallet_testing
{
namespace
{
// Polls of the port while the program starts.
constexpr auto ServingPollPause = std::chrono::milliseconds(5);

// The bytes as they are, control bytes included; a file that cannot be opened reads as empty text.
std::string ReadText(const std::filesystem::path& path)
{
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
}  // namespace

const std::string ProgramPath = std::string(EKVAR_BINARY_DIR) + "/wallet/ekvarnano";

ProgramOptions SmallQuarantine()
{
  const char* inherited = std::getenv("ASAN_OPTIONS");
  ProgramOptions options;
  // Later options win in ASAN_OPTIONS, so these go after the inherited ones: "detect_leaks=1"
  // becomes "detect_leaks=1:quarantine_size_mb=16:...". Only the child's environment is changed,
  // not that of the test process.
  options.environment["ASAN_OPTIONS"] = (inherited && *inherited ? std::string(inherited) + ":" : std::string()) +
                                        "quarantine_size_mb=16:thread_local_quarantine_size_kb=64";
  return options;
}

// The condition is tested before the clock, so it runs at least once even with a zero deadline.
bool Eventually(const std::function<bool()>& condition, Clock::duration deadline)
{
  const auto until = Clock::now() + deadline;
  while (!condition()) {
    if (Clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

ProgramRun::ProgramRun(const gamedb::testing::FreshDatabase& database, const TempDir& folder, const Json::Value& extra,
                       ProgramOptions programOptions) :
    ProgramRun(
      folder.Path(),
      [&] {
        // Runs before any member exists, hence the parameter `folder` and not `dir`. The port is
        // set before the merge, so `extra` may replace it; a 0 from there is turned into a free
        // port by the other constructor.
        Json::Value config = ConfigFor(database, folder.Path() / "storage");
        config["port-wss"] = nettest::FreeLoopbackPort();
        if (!extra.isNull()) MergeInto(config, extra);
        return config;
      }(),
      std::move(programOptions))
{
  Start();
}

ProgramRun::ProgramRun(const std::filesystem::path& folder, Json::Value config, ProgramOptions programOptions) :
    dir(folder),
    logDir(folder / "logs"),
    options(std::move(programOptions))
{
  std::filesystem::create_directories(logDir);
  // A missing port reads as 0 too, and so also gets a free one. This must come before the file is
  // written, or the program and the test would use different ports.
  if (config["port-wss"].asInt() == 0) config["port-wss"] = nettest::FreeLoopbackPort();
  port = config["port-wss"].asInt();
  salt = config.isMember("signature-salt") ? config["signature-salt"].asString() : SALT_KEY;
  configFile = WriteJsonFile(dir / "ekvarnano.conf", config);
}

ProgramRun::~ProgramRun()
{
  // Destroying a joinable std::thread ends the test process, so the thread must be joined here.
  // The kill comes first: it ends the output the thread waits on.
  if (drain.joinable()) {
    program->Signal(SIGKILL);
    StopDraining();
  }
}

void ProgramRun::Start()
{
  if (drain.joinable()) throw std::logic_error("the program runs already");
  // Taken before the launch, so that even the first line counts as this run's: with 900 bytes from
  // earlier runs, Log() begins at byte 900.
  logStart = AllLogs().size();
  program.reset();
  // A copy, so that options stay as given for the next start. The three entries set below replace
  // any the caller gave under the same names.
  fwtest::ChildProgram::EnvChanges environment = options.environment;
  environment["OLD_GAMES_DIR"] = logDir.string();
  environment["CONFIGURATION"] = std::nullopt;
  environment["CONFIGURATION_USER"] = std::nullopt;
  program = std::make_unique<fwtest::ChildProgram>(
    options.program.empty() ? ProgramPath : options.program.string(), std::vector<std::string>{configFile.string()},
    environment, options.deadline, options.consoleToFile ? (dir / "console.log").string() : std::string());
}

double ProgramRun::WaitServing(const std::string& target, Clock::duration deadline)
{
  // The time counts from this call, not from Start().
  const auto start = Clock::now();
  const std::string seeConsole = options.consoleToFile ? "; see " + (dir / "console.log").string() : std::string();
  if (!program->Started())
    throw std::runtime_error("ekvarnano could not be started: " +
                             (options.program.empty() ? ProgramPath : options.program.string()));
  for (;;) {
    try {
      if (Send(target).status == 200) return std::chrono::duration<double>(Clock::now() - start).count();
    } catch (const std::exception&) {
    }
    // Checked after each failed try, so a program that dies early is reported at once with its
    // exit code or signal, not at the deadline.
    if (!program->Running())
      throw std::runtime_error("ekvarnano ended while starting (exit code " + std::to_string(program->ExitCode()) +
                               ", signal " + std::to_string(program->KilledBy()) + ")" + seeConsole);
    if (Clock::now() - start > deadline) throw std::runtime_error("ekvarnano did not come online" + seeConsole);
    std::this_thread::sleep_for(ServingPollPause);
  }
}

void ProgramRun::DrainOutput()
{
  // Must not be called while an earlier drain is still joinable: assigning over a joinable
  // std::thread ends the process.
  drain = std::thread([this] {
    // Never in the output: each wait ends at the end of the output or at the deadline.
    const std::string never = "\x01";
    for (;;) {
      const auto start = Clock::now();
      program->WaitForText(never);
      // A wait shorter than the deadline means the output ended. With a deadline of 10 s, a return
      // after 3 s ends the thread, while one after 10 s only starts the next wait.
      if (drainStopping.load() || Clock::now() - start < options.deadline) return;
    }
  });
}

void ProgramRun::StopDraining()
{
  // The thread sees the flag only when its current wait returns, so the join can take up to one
  // deadline. The flag is cleared after the join, ready for the next drain.
  drainStopping = true;
  drain.join();
  drainStopping = false;
}

void ProgramRun::WaitOnline()
{
  // A failed ASSERT leaves only this function; the calling test goes on unless it checks for the
  // failure itself.
  ASSERT_TRUE(program->Started());
  // The console is a pipe, so its lines may come only at exit: the port tells when it serves.
  std::string head;
  for (const auto until = Clock::now() + ProgramDeadline; head.empty() && Clock::now() < until;) {
    try {
      head = HandshakeResponse(port, "/all");
    } catch (const std::exception&) {
      std::this_thread::yield();
    }
  }
  ASSERT_NE(head.find(" 101 "), std::string::npos) << head << program->Output();
  // The log writer flushes on its own schedule.
  ASSERT_TRUE(Eventually([&] { return Log().find("IS ONLINE") != std::string::npos; })) << Log();
  EXPECT_NE(Log().find("======= EKVAR DEVO SERVER v1.24.0 IS ONLINE ======="), std::string::npos) << Log();
  EXPECT_NE(Log().find("Server started on port " + std::to_string(port) + "."), std::string::npos);
}

// Relies on the log text only growing: were it shorter than logStart, substr would throw
// std::out_of_range.
std::string ProgramRun::Log() const { return AllLogs().substr(logStart); }

std::string ProgramRun::AllLogs() const
{
  std::string text;
  for (const auto& entry : std::filesystem::directory_iterator(logDir))
    if (entry.path().filename().string().rfind("DEVO_", 0) == 0) text += ReadText(entry.path());
  return text;
}

std::vector<std::filesystem::path> ProgramRun::LogFiles() const
{
  std::vector<std::filesystem::path> files;
  // With the error code, a missing log directory gives no entries instead of an exception.
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(logDir, error))
    if (entry.is_regular_file()) files.push_back(entry.path());
  if (std::filesystem::exists(dir / "console.log")) files.push_back(dir / "console.log");
  return files;
}

std::string ProgramRun::Output() const
{
  if (options.consoleToFile) return ReadText(dir / "console.log");
  return program ? program->Output() : std::string();
}

int ProgramRun::Stop(int signal)
{
  if (!program || !program->Started()) return -1000;
  // The signal goes before the join, since the drain thread otherwise waits for output that has
  // not ended.
  program->Signal(signal);
  if (drain.joinable()) StopDraining();
  if (!program->Finish()) return -1000;
  // Death by SIGKILL gives -9; a program that handles SIGTERM and exits with code 15 gives 15.
  return program->KilledBy() != 0 ? -program->KilledBy() : program->ExitCode();
}

long ProgramRun::StatusValue(const std::string& field) const
{
  if (!program || !program->Started()) return 0;
  std::ifstream status("/proc/" + std::to_string(program->Pid()) + "/status");
  std::string line;
  // From "VmRSS:   12345 kB" stol skips the blanks and stops at the unit, giving 12345.
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  return 0;
}

long ProgramRun::RssKb() const { return StatusValue("VmRSS:"); }

long ProgramRun::Threads() const { return StatusValue("Threads:"); }

double ProgramRun::CpuSeconds() const
{
  if (!program || !program->Started()) return 0;
  std::ifstream stat("/proc/" + std::to_string(program->Pid()) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  // "pid (name) state ppid ...": utime and stime are the 12th and 13th fields after the name.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  // Skips the state up to cmajflt, eleven fields, so that utime and stime come next. At 100 ticks
  // per second, 250 and 50 ticks make 3.0 seconds.
  for (int i = 0; i < 11; ++i) rest >> field;
  unsigned long long user = 0, system = 0;
  rest >> user >> system;
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

HttpAnswer ProgramRun::Send(const std::string& target, const std::string& body, std::chrono::milliseconds timeout) const
{
  return SignedClient(uint16_t(port), salt).Send(target, body, "POST", timeout);
}

HttpAnswer ProgramRun::SendFrom(const std::string& source, const std::string& target, const std::string& body) const
{
  return SignedClient(uint16_t(port), salt, source).Send(target, body);
}
Books::Books(const gamedb::testing::FreshDatabase& database) : sql(soci::firebird, database.ConnectString()) {}

long long Books::Counter(const std::string& client, int index)
{
  // A fresh snapshot: what the program committed since the last read is seen.
  sql.commit();
  const gamedb::testing::SqlRows rows = gamedb::testing::Query(
    sql, "select COUNTER_VALUE from DIGITAL_COUNTERS where CLIENT_IP=? and COUNTER_INDEX=?", {client, index});
  // Ends the read's own transaction, so none stays open while the program works on.
  sql.commit();
  return rows.rows.empty() || !rows.rows[0][0] ? 0 : std::stoll(*rows.rows[0][0]);
}

// The statement must yield a row whose first column is a number and not null; unlike in Counter,
// neither is checked.
long long Books::Count(const std::string& statement)
{
  sql.commit();
  const gamedb::testing::SqlRows rows = gamedb::testing::Query(sql, statement);
  sql.commit();
  return std::stoll(*rows.rows[0][0]);
}

// The three parts are read one after another from a program that must be serving, so they belong
// to one moment only while no money moves.
money_testing::Books ReadMoneyBooks(const ProgramRun& run, const gamedb::testing::FreshDatabase& database)
{
  money_testing::Books books;
  books.memory = ListedBalances(uint16_t(run.port), run.salt);
  money_testing::ReadDatabase(database.ConnectString(), books);
  money_testing::ReadStore(run.StoreFolder(), books);
  return books;
}
}  // namespace wallet_testing
