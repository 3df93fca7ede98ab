/*
 * Connects a TGameDBSrv to a fresh database with hex credential texts, and gives tests two
 * separate views of the log. One reads the logger's history back in writing order, the other puts
 * a capture object in the application log manager's place while it lives. Captured lines are
 * guarded by a mutex.
 */
#include "gamedb/tests/GameDBSrvFixture.h"

#include "foundation/THash.h"
#include "ground/Logger.h"

#include <stdexcept>

namespace gamedb::testing
{
std::string CredentialText(const std::string& plain) { return HashKey(CredentialConfigValue(plain), /*asHex=*/true); }

std::vector<std::string> LoggedLines()
{
  std::vector<logs::LogEntry> entries;
  logs::Logger::GetHistory(entries, /*count=*/0);
  std::vector<std::string> lines;
  // GetHistory gives the newest first.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) lines.push_back(it->Message);
  return lines;
}

std::vector<std::string> LinesHolding(const std::string& text)
{
  std::vector<std::string> found;
  if (text.empty()) return found;
  for (const std::string& line : LoggedLines()) {
    if (line.find(text) != std::string::npos) found.push_back(line);
  }
  return found;
}

CapturedAppLog::CapturedAppLog() { duziv_sdl2::logman::pDefInst.store(this); }

CapturedAppLog::~CapturedAppLog()
{
  TLogManager* self = this;
  // Clears the pointer only while it still names this object, so a capture installed later stays
  // in place when this one goes.
  duziv_sdl2::logman::pDefInst.compare_exchange_strong(self, nullptr);
}

void CapturedAppLog::_WriteLog(char /*color*/, unsigned type, unsigned long /*value*/, const std::string& text,
                               const logs::LogCategory* /*category*/)
{
  std::lock_guard<std::mutex> lock(mutex);
  lines.emplace_back(type, text);
}

std::vector<std::pair<unsigned, std::string>> CapturedAppLog::Lines() const
{
  std::lock_guard<std::mutex> lock(mutex);
  return lines;
}

std::vector<std::string> CapturedAppLog::Texts(unsigned type) const
{
  std::vector<std::string> texts;
  // Lines() takes the lock and returns a copy. Holding the lock here too would deadlock, as
  // std::mutex is not recursive.
  for (const auto& [lineType, text] : Lines()) {
    if (lineType == type) texts.push_back(text);
  }
  return texts;
}

SrvOnFreshDatabase::SrvOnFreshDatabase(EDatabaseKind kind) : db(kind)
{
  // The alias must be set before Load connects.
  srv.alias = db.Path();
  if (srv.Load(db.Server().host, CredentialText(db.Server().user), CredentialText(db.Server().password)) != 0)
    throw std::runtime_error("cannot connect to the test database " + db.Path());
}
}  // namespace gamedb::testing
