#include "wallet/server/tests/ProgramRun.h"

#include "foundation/tests/FreePort.h"
#include "gamedb/tests/SqlRows.h"
#include "wallet/records/WalletConstants.h"
#include "wallet/server/tests/ProgramClient.h"
#include "wallet/server/tests/ProgramConfig.h"

#include <gtest/gtest.h>
#include <soci/firebird/soci-firebird.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

namespace wallet_testing
{
const std::string ProgramPath = std::string(EKVAR_BINARY_DIR) + "/wallet/ekvarnano";

bool Eventually(const std::function<bool()>& condition, Clock::duration deadline)
{
  const auto until = Clock::now() + deadline;
  while (!condition()) {
    if (Clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

ProgramRun::ProgramRun(const gamedb::testing::FreshDatabase& database, const TempDir& dir, const Json::Value& extra)
    : logDir(dir.Path() / "logs")
{
  std::filesystem::create_directories(logDir);
  logStart = AllLogs().size();
  Json::Value config = ConfigFor(database, dir.Path() / "storage");
  port = nettest::FreeLoopbackPort();
  config["port-wss"] = port;
  if (!extra.isNull()) MergeInto(config, extra);
  salt = config.isMember("signature-salt") ? config["signature-salt"].asString() : SALT_KEY;
  const auto file = WriteJsonFile(dir.Path() / "ekvarnano.conf", config);
  program = std::make_unique<fwtest::ChildProgram>(
    ProgramPath, std::vector<std::string>{file.string()},
    fwtest::ChildProgram::EnvChanges{{"OLD_GAMES_DIR", logDir.string()},
                                     {"CONFIGURATION", std::nullopt},
                                     {"CONFIGURATION_USER", std::nullopt}});
}

ProgramRun::~ProgramRun()
{
  if (drain.joinable()) {
    program->Signal(SIGKILL);
    StopDraining();
  }
}

void ProgramRun::DrainOutput()
{
  drain = std::thread([this] {
    // Never in the output: each wait ends at the end of the output or at the deadline.
    const std::string never = "\x01";
    for (;;) {
      const auto start = Clock::now();
      program->WaitForText(never);
      if (drainStopping.load() || Clock::now() - start < fwtest::ChildProgram::DEADLINE_DEFAULT) return;
    }
  });
}

void ProgramRun::StopDraining()
{
  drainStopping = true;
  drain.join();
}

void ProgramRun::WaitOnline()
{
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

std::string ProgramRun::Log() const { return AllLogs().substr(logStart); }

std::string ProgramRun::AllLogs() const
{
  std::string text;
  for (const auto& entry : std::filesystem::directory_iterator(logDir))
    if (entry.path().filename().string().rfind("DEVO_", 0) == 0) {
      std::ifstream in(entry.path());
      text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  return text;
}

int ProgramRun::Stop(int signal)
{
  program->Signal(signal);
  if (drain.joinable()) StopDraining();
  if (!program->Finish()) return -1000;
  return program->KilledBy() != 0 ? -program->KilledBy() : program->ExitCode();
}

HttpAnswer ProgramRun::Send(const std::string& target, const std::string& body,
                            std::chrono::milliseconds timeout) const
{
  return SendSigned(uint16_t(port), salt, target, body, "POST", timeout);
}

HttpAnswer ProgramRun::SendFrom(const std::string& source, const std::string& target, const std::string& body) const
{
  return SendSigned(uint16_t(port), salt, target, body, "POST", std::chrono::milliseconds::zero(), source);
}

Books::Books(const gamedb::testing::FreshDatabase& database) : sql(soci::firebird, database.ConnectString()) {}

long long Books::Counter(const std::string& client, int index)
{
  // A fresh snapshot: what the program committed since the last read is seen.
  sql.commit();
  const gamedb::testing::SqlRows rows = gamedb::testing::Query(
    sql, "select COUNTER_VALUE from DIGITAL_COUNTERS where CLIENT_IP=? and COUNTER_INDEX=?", {client, index});
  sql.commit();
  return rows.rows.empty() || !rows.rows[0][0] ? 0 : std::stoll(*rows.rows[0][0]);
}

long long Books::Count(const std::string& statement)
{
  sql.commit();
  const gamedb::testing::SqlRows rows = gamedb::testing::Query(sql, statement);
  sql.commit();
  return std::stoll(*rows.rows[0][0]);
}

money_testing::Books ReadMoneyBooks(const ProgramRun& run, const gamedb::testing::FreshDatabase& database,
                                    const TempDir& dir)
{
  money_testing::Books books;
  books.memory = money_testing::MemoryBalancesFromList(money_testing::FetchList(uint16_t(run.port), run.salt));
  money_testing::ReadDatabase(database.ConnectString(), books);
  money_testing::ReadStore(dir.Path() / "storage" / "Transactions", books);
  return books;
}
}  // namespace wallet_testing
