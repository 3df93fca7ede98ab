#include "wallet/accounts/TNanoWallet.h"

#include "wallet/accounts/NanoPlayer.h"
#include "wallet/records/WalletConstants.h"

#include <json/reader.h>

#include <chrono>
#include <fstream>

namespace
{
constexpr auto SecondsPerDay = std::chrono::hours(24);

bool IsRoundFile(const std::filesystem::directory_entry& entry)
{
  std::error_code error;
  if (!entry.is_regular_file(error) || entry.path().extension() != GAMEROUND_FILE_EXTENSION) return false;
  const std::string stem = entry.path().stem().string();
  if (stem.empty() || stem.size() > 20) return false;
  for (char c : stem)
    if (c < '0' || c > '9') return false;
  return true;
}

// 0 parsed; 1 could not open; 2 not JSON (errors filled).
int ReadJsonFile(const std::filesystem::path& path, Json::Value& json, std::string& errors)
{
  std::ifstream in(path, std::ios::binary);
  if (!in) return 1;
  Json::CharReaderBuilder builder;
  return Json::parseFromStream(builder, in, &json, &errors) ? 0 : 2;
}

long AgeInWholeDays(const std::filesystem::path& path)
{
  std::error_code error;
  const auto written = std::filesystem::last_write_time(path, error);
  if (error) return 0;
  const auto age = std::filesystem::file_time_type::clock::now() - written;
  return static_cast<long>(std::chrono::duration_cast<std::chrono::hours>(age) / SecondsPerDay);
}
}  // namespace

void TNanoWallet::RestoreGamerounds(uint32_t archiveLifetimeDays)
{
  RestoreOpenSessions();
  RestoreArchive(archiveLifetimeDays);
}

void TNanoWallet::RestoreOpenSessions()
{
  const TransactionMap known = transactions.getCopy();
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(gameroundsDir, error)) {
    if (!IsRoundFile(entry)) continue;
    const std::string file = entry.path().string();
    Json::Value json;
    std::string errors;
    const int read = ReadJsonFile(entry.path(), json, errors);
    if (read == 1) {
      logs::Logger::Log(LogNano, logs::EVerbosity::Warning, "Can't open active session file %s!", file.c_str());
      continue;
    }
    if (read == 2) {
      logs::Logger::Log(LogNano, logs::EVerbosity::Warning, "Session file %s could not be parsed to JSON: %s",
                        file.c_str(), errors.c_str());
      continue;
    }
    std::shared_ptr<Session> session;
    try {
      session = Session::FromJSON(json, known);
    } catch (const std::exception&) {
      logs::Logger::Log(LogNano, logs::EVerbosity::Warning, "Session file %s could not be parsed from JSON!",
                        file.c_str());
      continue;
    }
    if (!session->data.HasActiveGameround()) {
      logs::Logger::Log(LogNano, logs::EVerbosity::Info, "Session file %s has no gameround in progress, archiving it!",
                        file.c_str());
      SaveSession(*session, /*archive=*/true);
      continue;
    }
    const std::shared_ptr<Gameround> round = session->data.gameround;
    std::shared_ptr<NanoPlayer> player;
    {
      SharedScopedLock lock(players);
      const auto found = players->find(round->player);
      if (found != players->end()) player = found->second;
    }
    if (!player) {
      logs::Logger::Log(LogNano, logs::EVerbosity::Warning,
                        "Session file %s has a non existing player(%s) attributed to the gameround in progress - "
                        "archiving it!",
                        file.c_str(), round->player.c_str());
      SaveSession(*session, /*archive=*/true);
      continue;
    }
    session->player = player;
    if (!CreateSession(*player, session)) continue;
    logs::Logger::Log(LogNano, logs::EVerbosity::Normal, "Re-created session of player %s", player->username.c_str());
    {
      ScopedLock lock(activeGamerounds);
      (*activeGamerounds)[round->gid] = round;
    }
    RaiseNextGameroundId(round->gid);
    ScopedLock lock(*player);
    player->TriggerEvent(session->id, "session-new", Json::Value(session->id), StreamsOnly);
    player->SetActive(/*writeToDatabase=*/true);
  }
}

void TNanoWallet::RestoreArchive(uint32_t archiveLifetimeDays)
{
  const TransactionMap known = transactions.getCopy();
  {
    SharedScopedLock lock(activeGamerounds);
    if (!activeGamerounds->empty())
      logs::Logger::Log(LogNano, logs::EVerbosity::Important, "Loaded %lu in progress gamerounds",
                        static_cast<unsigned long>(activeGamerounds->size()));
  }
  unsigned removedOld = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(gameroundsDir / "Archive", error)) {
    if (!IsRoundFile(entry)) continue;
    const std::string file = entry.path().string();
    std::error_code removeError;
    if (AgeInWholeDays(entry.path()) > static_cast<long>(archiveLifetimeDays)) {
      if (std::filesystem::remove(entry.path(), removeError)) ++removedOld;
      continue;
    }
    Json::Value json;
    std::string errors;
    const int read = ReadJsonFile(entry.path(), json, errors);
    if (read == 1) {
      logs::Logger::Log(LogNano, logs::EVerbosity::Warning, "Can't open active archive gameround file %s!",
                        file.c_str());
      continue;
    }
    if (read == 2) {
      logs::Logger::Log(LogNano, logs::EVerbosity::Warning, "Archived gameround file %s could not be parsed to JSON: %s",
                        file.c_str(), errors.c_str());
      continue;
    }
    std::shared_ptr<Gameround> round;
    try {
      round = Gameround::FromJSON(json, known);
    } catch (const std::exception&) {
      logs::Logger::Log(LogNano, logs::EVerbosity::Warning,
                        "Archived gameround file %s could not be parsed from JSON - will delete it!", file.c_str());
      std::filesystem::remove(entry.path(), removeError);
      continue;
    }
    if (round->player.empty()) {
      logs::Logger::Log(LogNano, logs::EVerbosity::Info,
                        "Archived gameround file %s has no player attributed to the gameround in progress!",
                        file.c_str());
      continue;
    }
    RaiseNextGameroundId(round->gid);
    ScopedLock lock(archivedGamerounds);
    if (!archivedGamerounds->emplace(round->gid, round).second)
      logs::Logger::Log(LogNano, logs::EVerbosity::Warning,
                        "Archived gameround ID %lu could not be loaded - another game with this ID exists!",
                        static_cast<unsigned long>(round->gid));
  }
  logs::Logger::Log(LogNano, logs::EVerbosity::Info,
                    "Loaded %lu archived gamerounds (and %u were deleted because they were older than %u days)",
                    static_cast<unsigned long>(archivedGamerounds.getCopy().size()), removedOld, archiveLifetimeDays);
}

void TNanoWallet::RaiseNextGameroundId(uint64_t usedGid)
{
  // A restored round's number is never given out again.
  uint64_t next = nextGameroundId.load();
  while (usedGid >= next && !nextGameroundId.compare_exchange_weak(next, usedGid + 1)) {
  }
}
