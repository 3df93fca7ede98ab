#include "load_support.h"

#include "foundation/THash.h"
#include "foundation/tests/FreePort.h"
#include "framework/tests/ChildProgram.h"
#include "gamedb/FirebirdSession.h"
#include "gamedb/tests/FreshDatabase.h"
#include "wallet/http/HttpSignature.h"

#include <json/reader.h>
#include <json/writer.h>
#include <soci/soci.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ibase.h>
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
// An "Expires" this far ahead.
constexpr int64_t ExpiresAheadMs = 60000;

// The value of a header (name in any case) in a response head; empty when missing.
std::string HeaderValue(const std::string& head, const std::string& name)
{
  std::istringstream lines(head);
  std::string line;
  std::getline(lines, line);  // status line
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    if (key != name) continue;
    std::size_t start = colon + 1;
    while (start < line.size() && line[start] == ' ') ++start;
    return line.substr(start);
  }
  return {};
}
}  // namespace

int64_t NowEpochMs()
{
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
    .count();
}

double FLatencies::PercentileMs(double percent) const
{
  if (samples.empty()) return 0;
  std::vector<int64_t> sorted = samples;
  const std::size_t at =
    std::min(sorted.size() - 1, static_cast<std::size_t>(percent / 100.0 * static_cast<double>(sorted.size())));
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
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// ---- A run cut short -----------------------------------------------------------------

namespace
{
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

int cutShortPipe[2] = {-1, -1};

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
  std::istringstream rest(line.substr(close + 1));
  std::string state;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent == ::getpid();
}
}  // namespace

void CleanUpWhenCutShort()
{
  if (::pipe2(cutShortPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
  struct sigaction action = {};
  action.sa_handler = OnCutShort;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
  std::thread([] {
    char number = 0;
    while (::read(cutShortPipe[0], &number, 1) < 0 && errno == EINTR) {
    }
    FCutShortWork& work = CutShortWork();
    std::lock_guard<std::mutex> lock(work.mutex);
    for (const pid_t pid : work.programs) {
      if (!StillOurChild(pid)) continue;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    // The server may still hold a database file open; it lets go when its attachments end,
    // which they do as this process and the killed program go.
    for (const std::filesystem::path& folder : work.folders) {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    }
    std::fprintf(stderr, "load_wallet: stopped by signal %d; its program killed and its folders removed\n", number);
    std::_Exit(128 + number);
  }).detach();
}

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

// ---- Signed client -------------------------------------------------------------------

FSignedClient::FSignedClient(uint16_t serverPort, std::string signatureSalt, std::string sourceAddress) :
    port(serverPort), salt(std::move(signatureSalt)), source(std::move(sourceAddress))
{
}

FSignedClient::~FSignedClient() { Close(); }

void FSignedClient::Close()
{
  if (socket >= 0) ::close(socket);
  socket = -1;
  pending.clear();
}

void FSignedClient::Connect()
{
  Close();
  socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  const int one = 1;
  ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (!source.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source.c_str(), &local.sin_addr) != 1 ||
        ::bind(socket, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      const int error = errno;
      Close();
      throw std::runtime_error("bind " + source + ": " + std::strerror(error));
    }
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    Close();
    throw std::runtime_error(std::string("connect: ") + std::strerror(error));
  }
  ++connects;
}

FAnswer FSignedClient::Send(const std::string& target, const std::string& body)
{
  const std::string expires = std::to_string(NowEpochMs() + ExpiresAheadMs);
  const std::string request = "POST " + target +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\nExpires: " + expires +
                              "\r\nAuthorization: " + nano_http::Signature(salt, expires, body) +
                              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  for (int attempt = 0;; ++attempt) {
    const bool reused = socket >= 0;
    if (!reused) Connect();
    bool broken = false;
    for (std::size_t sent = 0; sent < request.size() && !broken;) {
      const ssize_t wrote = ::send(socket, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (wrote <= 0)
        broken = true;
      else
        sent += static_cast<std::size_t>(wrote);
    }
    std::string raw = std::move(pending);
    pending.clear();
    std::size_t headEnd = std::string::npos;
    std::size_t length = 0;
    bool closed = false;
    bool complete = false;
    while (!broken && !complete) {
      headEnd = raw.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        const std::string value = HeaderValue(raw.substr(0, headEnd), "content-length");
        length = value.empty() ? 0 : std::stoul(value);
        if (raw.size() >= headEnd + 4 + length) {
          complete = true;
          break;
        }
      }
      char buffer[8192];
      const ssize_t got = ::recv(socket, buffer, sizeof buffer, 0);
      if (got <= 0) {
        closed = true;
        break;
      }
      raw.append(buffer, static_cast<std::size_t>(got));
    }
    if (!complete) {
      Close();
      // A kept connection that the server had closed meanwhile: once more on a new one.
      if (attempt == 0 && reused) continue;
      throw std::runtime_error("no answer for " + target);
    }
    FAnswer answer;
    const std::string head = raw.substr(0, headEnd);
    const std::size_t firstSpace = head.find(' ');
    const std::size_t secondSpace = head.find(' ', firstSpace + 1);
    const std::size_t lineEnd = head.find("\r\n");
    answer.status = std::stoi(head.substr(firstSpace + 1, secondSpace - firstSpace - 1));
    answer.reason = secondSpace == std::string::npos ? std::string() : head.substr(secondSpace + 1, lineEnd - secondSpace - 1);
    answer.body = raw.substr(headEnd + 4, length);
    pending = raw.substr(headEnd + 4 + length);
    std::string connection = HeaderValue(head, "connection");
    std::transform(connection.begin(), connection.end(), connection.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (closed || connection == "close") Close();
    return answer;
  }
}

// ---- Program -------------------------------------------------------------------------

FProgram::FProgram(const gamedb::testing::FreshDatabase& database, const FSettings& programSettings) :
    settings(programSettings)
{
  std::filesystem::create_directories(settings.directory / "logs");
  std::filesystem::create_directories(Storage());
  port = nettest::FreeLoopbackPort();
  Json::Value config(Json::objectValue);
  config["port-wss"] = port;
  config["threads"] = settings.serverThreads;
  config["db"]["address"] = database.Server().host;
  config["db"]["name"] = database.Path();
  config["db"]["username"] = CredentialConfigValue(database.Server().user);
  config["db"]["password"] = CredentialConfigValue(database.Server().password);
  config["jackpot"]["available"] = 0;
  // Sessions of the driver's players stay open for the whole run; nobody is removed.
  config["player"]["sessionTimeout"] = 0;
  config["player"]["deleteTimeout"] = 0;
  config["player"]["checkDeleteInterval"] = 3600;
  config["storage-dir"] = Storage().string();
  config["signature-salt"] = settings.salt;
  config["archive-lifetime"] = 30;
  configFile = settings.directory / "ekvarnano.conf";
  std::ofstream out(configFile, std::ios::binary | std::ios::trunc);
  Json::StyledStreamWriter writer;
  writer.write(out, config);
}

FProgram::~FProgram()
{
  if (program) Stop();
}

double FProgram::Start()
{
  if (program) throw std::logic_error("the program runs already");
  const Clock::time_point start = Clock::now();
  // EKVAR_LOAD_PROGRAM runs another build of the program (a baseline) under the same load.
  const char* other = std::getenv("EKVAR_LOAD_PROGRAM");
  const std::string binary = other != nullptr && *other != '\0' ? std::string(other)
                                                                 : std::string(EKVAR_BINARY_DIR) + "/wallet/ekvarnano";
  program = std::make_unique<fwtest::ChildProgram>(
    binary, std::vector<std::string>{configFile.string()},
    fwtest::ChildProgram::EnvChanges{{"OLD_GAMES_DIR", (settings.directory / "logs").string()},
                                     {"CONFIGURATION", std::nullopt},
                                     {"CONFIGURATION_USER", std::nullopt}},
    std::chrono::duration_cast<std::chrono::milliseconds>(OutputDeadline));
  if (!program->Started()) throw std::runtime_error("ekvarnano did not start");
  KillWhenCutShort(program->Pid());
  // Read everything it prints until it ends, so that a full pipe never stops it.
  fwtest::ChildProgram* child = program.get();
  reader = std::thread([child] { child->WaitForText(std::string("\x01 never printed \x01")); });
  // Online once a signed request is answered (its console lines may come only at exit).
  FSignedClient client(port, settings.salt);
  while (Clock::now() - start < ProgramDeadline) {
    try {
      if (client.Send("/config", "").status != 0) return std::chrono::duration<double>(Clock::now() - start).count();
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  throw std::runtime_error("ekvarnano did not come online");
}

int FProgram::Stop()
{
  if (!program) return -1000;
  program->Signal(SIGTERM);
  if (reader.joinable()) reader.join();
  const bool ended = program->Finish();
  const int code = !ended ? -1000 : program->KilledBy() != 0 ? -program->KilledBy() : program->ExitCode();
  program.reset();
  return code;
}

long FProgram::StatusValue(const std::string& field) const
{
  if (!program) return 0;
  std::ifstream status("/proc/" + std::to_string(program->Pid()) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  return 0;
}

long FProgram::RssKb() const { return StatusValue("VmRSS:"); }

long FProgram::Threads() const { return StatusValue("Threads:"); }

double FProgram::CpuSeconds() const
{
  if (!program) return 0;
  std::ifstream stat("/proc/" + std::to_string(program->Pid()) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  // "pid (name) state ppid ...": utime and stime are the 12th and 13th fields after the name.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  for (int i = 0; i < 11; ++i) rest >> field;
  unsigned long long user = 0, system = 0;
  rest >> user >> system;
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string FProgram::Output() const { return program ? program->Output() : std::string(); }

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
  sql << "execute procedure INC_DIGITAL_CNT(?, ?, ?)", soci::use(from), soci::use(counter), soci::use(funds);
  sql.commit();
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
  for (Clock::time_point now = start; now < until;) {
    debit.execute(true);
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
  sql->commit();
  return times;
}

long long FDatabaseWatch::SnapshotGap()
{
  long long gap = 0;
  // The monitoring tables are a snapshot per transaction: a fresh one each time.
  sql->commit();
  *sql << "select MON$NEXT_TRANSACTION - MON$OLDEST_SNAPSHOT from MON$DATABASE", soci::into(gap);
  sql->commit();
  return gap;
}

}  // namespace load
