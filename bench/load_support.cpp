/*
 * Gives a load run its tools: small formatting and timing helpers, the start of the server
 * program, a direct SQL bet loop to compare with, and queries that read back what the server
 * stored. MakeProgram prepares a run and StartProgram launches it, putting its pid into a registry
 * shared with the clean-up thread. CleanUpWhenCutShort has to come first, since it sets up the
 * pipe through which a signal handler wakes that thread. RawBets and FDatabaseWatch each open a
 * database connection of their own, so neither shares a transaction with the other.
 */
#include "load_support.h"

#include "gamedb/FirebirdSession.h"
#include "gamedb/tests/FreshDatabase.h"
#include "wallet/server/tests/ProgramConfig.h"

#include <json/reader.h>
#include <json/writer.h>
#include <soci/soci.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ibase.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>

namespace load
{
namespace
{
// How long the program may take to come online or to stop.
constexpr auto ProgramDeadline = std::chrono::seconds(120);
// The program's output is read until it ends; the reader's deadline only bounds a hang.
constexpr auto OutputDeadline = std::chrono::hours(24);
}  // namespace

int64_t NowEpochMs()
{
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
    .count();
}

double FLatencies::PercentileMs(double percent) const
{
  if (samples.empty()) return 0;
  // A copy, because nth_element reorders its input and this method is const.
  std::vector<int64_t> sorted = samples;
  // The rank is cut down to an index and capped at the last one: of 4 samples, 50 percent gives
  // index 2 (the third smallest), and 100 percent gives 4, capped to 3.
  const std::size_t at =
    std::min(sorted.size() - 1, static_cast<std::size_t>(percent / 100.0 * static_cast<double>(sorted.size())));
  // Puts only the wanted element in its sorted place, which is cheaper than sorting a long run's
  // samples in full.
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(at), sorted.end());
  return static_cast<double>(sorted[at]) / 1000.0;
}

std::string Credits(long long first) { return "[" + std::to_string(first) + ",0,0,0,0,0]"; }

Json::Value ParseJson(const std::string& text)
{
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(text);
  if (!Json::parseFromStream(builder, in, &value, &errors)) throw std::runtime_error("not JSON: " + text);
  return value;
}

std::string Fixed(double value, int decimals)
{
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string LoadAverage()
{
  // If the file cannot be read the three strings stay empty and the result is just the two spaces.
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// ---- A run cut short -----------------------------------------------------------------

namespace
{
// Filled by the driver's threads and read by the clean-up thread. Nothing is taken out again, so a
// pid here may belong to a program that has long stopped; StillOurChild sorts those out.
struct FCutShortWork
{
  std::mutex mutex;  // guards the sets; taken alone
  std::set<std::filesystem::path> folders;
  std::set<pid_t> programs;
};

FCutShortWork& CutShortWork()
{
  static FCutShortWork work;
  return work;
}

// Read end, then write end; the handler writes one byte and the clean-up thread blocks on reading
// it.
int cutShortPipe[2] = {-1, -1};

// Only passes the signal number on, as write is async-signal-safe while the locks, allocation and
// file removal of the clean-up are not.
extern "C" void OnCutShort(int signal)
{
  const char number = static_cast<char>(signal);
  const ssize_t written = ::write(cutShortPipe[1], &number, 1);
  (void)written;
}

// A program the driver started and has not reaped yet (a reaped one's number may be reused).
bool StillOurChild(pid_t pid)
{
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // "pid (name) state ppid ...": the name may hold spaces and parentheses.
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return false;
  // From "812 (a b) S 700 ..." this leaves " S 700 ...", so the state reads as S and the parent as
  // 700. If the parse fails, parent is 0 and matches no process of ours.
  std::istringstream rest(line.substr(close + 1));
  std::string state;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent == ::getpid();
}
}  // namespace

void CleanUpWhenCutShort()
{
  // The pipe must exist before the handlers that write to it are installed. Close-on-exec keeps
  // its ends out of the programs the driver launches.
  if (::pipe2(cutShortPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
  struct sigaction action = {};
  action.sa_handler = OnCutShort;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
  std::thread([] {
    char number = 0;
    // Only an interrupted read is retried; a byte read ends the wait.
    while (::read(cutShortPipe[0], &number, 1) < 0 && errno == EINTR) {
    }
    FCutShortWork& work = CutShortWork();
    std::lock_guard<std::mutex> lock(work.mutex);
    // Programs go before folders, so that a live one cannot write files into a folder being
    // removed. The waitpid returns once the killed process is really gone.
    for (const pid_t pid : work.programs) {
      if (!StillOurChild(pid)) continue;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    // The server may still hold a database file open; it lets go when its attachments end,
    // which they do as this process and the killed program go.
    for (const std::filesystem::path& folder : work.folders) {
      // With an error code a failed removal does not throw, and the remaining folders still get
      // their turn.
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    }
    std::fprintf(stderr, "load_wallet: stopped by signal %d; its program killed and its folders removed\n", number);
    // Ends at once without running destructors or exit handlers, as the other threads are still at
    // work. SIGINT (2) gives 130, SIGTERM (15) gives 143.
    std::_Exit(128 + number);
  }).detach();
}

// The folder need not exist yet: removing a missing path is no error, so it can be registered
// before it is created.
void RemoveWhenCutShort(const std::filesystem::path& folder)
{
  FCutShortWork& work = CutShortWork();
  std::lock_guard<std::mutex> lock(work.mutex);
  work.folders.insert(folder);
}

void KillWhenCutShort(pid_t pid)
{
  FCutShortWork& work = CutShortWork();
  std::lock_guard<std::mutex> lock(work.mutex);
  work.programs.insert(pid);
}

// ---- Program -------------------------------------------------------------------------

std::unique_ptr<wallet_testing::ProgramRun> MakeProgram(const gamedb::testing::FreshDatabase& database,
                                                        const FProgramSettings& settings)
{
  const std::filesystem::path storage = settings.directory / "storage";
  std::filesystem::create_directories(storage);
  wallet_testing::ProgramSettings config;
  config.serverThreads = settings.serverThreads;
  config.keepPlayers = true;
  config.salt = settings.salt;
  config.extra["player"]["checkDeleteInterval"] = 3600;
  config.extra["archive-lifetime"] = 30;
  // A null value leaves the "limits" section out of the configuration altogether.
  if (!settings.limits.isNull()) config.extra["limits"] = settings.limits;
  wallet_testing::ProgramOptions options;
  const char* other = std::getenv("EKVAR_LOAD_PROGRAM");
  // An empty variable counts as unset and keeps the runner's default program.
  if (other != nullptr && *other != '\0') options.program = other;
  options.deadline = std::chrono::duration_cast<std::chrono::milliseconds>(OutputDeadline);
  return std::make_unique<wallet_testing::ProgramRun>(
    settings.directory, wallet_testing::ProgramConfig(database, storage, config), options);
}

double StartProgram(wallet_testing::ProgramRun& program)
{
  const Clock::time_point start = Clock::now();
  program.Start();
  if (!program.program->Started()) throw std::runtime_error("ekvarnano did not start");
  // Registered before the wait below, so that a signal during a slow start still kills the
  // program. Each start registers its new pid.
  KillWhenCutShort(program.Pid());
  program.DrainOutput();
  // Online once a signed request is answered (its console lines may come only at exit).
  program.WaitServing("/config", ProgramDeadline);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- Raw bet -------------------------------------------------------------------------

FRawResult RawBets(const gamedb::testing::FreshDatabase& database, const std::string& account,
                   std::chrono::seconds duration)
{
  soci::session sql(gamedb::FirebirdBackend(), database.ConnectString());
  // The wallet's transaction: read-write, snapshot, no wait.
  gamedb::FirebirdBackendOf(sql).set_transaction_flags({isc_tpb_write, isc_tpb_concurrency, isc_tpb_nowait});
  std::string from = account;
  std::string to = "MACHINE_RAW";
  int counter = 12;
  long long amount = 1;
  int result = -1;
  long long rowId = 0;
  long long game = 1;
  long long funds = 1'000'000'000'000LL;
  // Funds the account far beyond what a timed run can spend at 1 credit a bet, and commits before
  // the clock starts.
  sql << "execute procedure INC_DIGITAL_CNT(?, ?, ?)", soci::use(from), soci::use(counter), soci::use(funds);
  sql.commit();
  // SOCI binds these variables by reference, so each execute reads and writes their current
  // values. They must outlive the statements, and the generator has to run before the insert,
  // which takes its new rowId.
  soci::statement debit = (sql.prepare << "select RESULT from DEC_DIGITAL_CNT(?, ?, ?, 0)", soci::into(result),
                           soci::use(from), soci::use(counter), soci::use(amount));
  soci::statement generator =
    (sql.prepare << "SELECT GEN_ID( GEN_CREDIT_TRANSFERS, 1 ) FROM RDB$DATABASE", soci::into(rowId));
  std::string kind = "Bet";
  int cashable = 0;
  soci::statement insert = (sql.prepare << "insert into CREDIT_TRANSFERS(CT_ID, GAME_ID, CLIENT_IP, FROM_IP, TO_IP, "
                                           "CREDIT_VALUE, IS_CACHABLE, CREDIT_TYPE, TIME_STAMP) values(?, ?, ?, ?, ?, "
                                           "?, ?, ?, GETEXACTTIMESTAMPUTC())",
                            soci::use(rowId), soci::use(game), soci::use(kind), soci::use(from), soci::use(to),
                            soci::use(amount), soci::use(cashable), soci::use(counter));
  FRawResult raw;
  const Clock::time_point start = Clock::now();
  const Clock::time_point until = start + duration;
  // One bet's end is the next one's start, so the latencies leave no gaps. The time is checked
  // only between bets: the last may end past the limit, and raw.seconds counts that too.
  for (Clock::time_point now = start; now < until;) {
    debit.execute(true);
    // Starts at -1, so only a RESULT of 0 from the procedure lets the bet go on.
    if (result != 0) throw std::runtime_error("raw debit refused");
    generator.execute(true);
    insert.execute(true);
    sql.commit();
    const Clock::time_point after = Clock::now();
    raw.latencies.Add(std::chrono::duration_cast<std::chrono::microseconds>(after - now).count());
    ++raw.bets;
    now = after;
  }
  raw.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return raw;
}

// ---- Database watch ------------------------------------------------------------------

FDatabaseWatch::FDatabaseWatch(const gamedb::testing::FreshDatabase& database) :
    sql(std::make_unique<soci::session>(gamedb::FirebirdBackend(), database.ConnectString()))
{
  // Read committed, read-only: sees what the wallet committed without a snapshot of its own
  // that would hold the database's garbage collection back.
  gamedb::FirebirdBackendOf(*sql).set_transaction_flags(
    {isc_tpb_read, isc_tpb_read_committed, isc_tpb_rec_version, isc_tpb_nowait});
}

FDatabaseWatch::~FDatabaseWatch()
{
  // An exception must not leave a destructor, so a connection already lost is let go quietly.
  try {
    sql->commit();
    sql->close();
  } catch (const std::exception&) {
  }
}

long long FDatabaseWatch::CounterSum(int counterIndex, const std::string& clientPrefix)
{
  long long sum = 0;
  soci::indicator indicator = soci::i_ok;
  const std::string pattern = clientPrefix + "%";
  *sql << "select sum(COUNTER_VALUE) from DIGITAL_COUNTERS where COUNTER_INDEX=? and CLIENT_IP like ?",
    soci::use(counterIndex), soci::use(pattern), soci::into(sum, indicator);
  sql->commit();
  // SUM over no rows is NULL, which SOCI reports through the indicator; it counts as 0 here.
  return indicator == soci::i_null ? 0 : sum;
}

std::map<std::string, int64_t> FDatabaseWatch::LastActivity()
{
  std::map<std::string, int64_t> times;
  soci::rowset<soci::row> rows =
    (sql->prepare << "select INSTANCE_ID, DATEDIFF(millisecond, TIMESTAMP'1970-01-01 00:00', "
                     "INSTANCE_LAST_UPDATE_TIMESTAMP) from INSTANCES where INSTANCE_TYPE='PLAYER'");
  for (const soci::row& row : rows) {
    // NUMERIC(18,1) in Firebird 3.
    times[row.get<std::string>(0)] = static_cast<int64_t>(row.get<double>(1));
  }
  // Only after the loop, because the rowset fetches its rows within the transaction as it is
  // iterated.
  sql->commit();
  return times;
}

long long FDatabaseWatch::SnapshotGap()
{
  long long gap = 0;
  // The monitoring tables are a snapshot per transaction: a fresh one each time.
  sql->commit();
  *sql << "select MON$NEXT_TRANSACTION - MON$OLDEST_SNAPSHOT from MON$DATABASE", soci::into(gap);
  // Ends the transaction straight away, so the watch holds none open between samples.
  sql->commit();
  return gap;
}

}  // namespace load
