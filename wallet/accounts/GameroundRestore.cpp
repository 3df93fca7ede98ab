/*
 * Brings gamerounds back into memory from their files when the wallet starts, and archives the
 * rounds an earlier player of a name left open. Open sessions come first: start records in the
 * store that have no file yet are turned into session files, then a session file is revived as a
 * live session, archived, removed or left where it is. The archive is read last, after the queued
 * file writes are done, so rounds archived on the way are found there too. Both passes raise the
 * gameround counter past the numbers they load, so new rounds get fresh ones.
 */
#include "wallet/accounts/TNanoWallet.h"

#include "wallet/accounts/base/DurableFiles.h"
#include "wallet/accounts/players/NanoPlayer.h"
#include "wallet/accounts/rounds/RoundFiles.h"
#include "wallet/records/WalletConstants.h"

#include <json/reader.h>
#include <rocksdb/db.h>
#include <rocksdb/iterator.h>
#include <rocksdb/write_batch.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <vector>

namespace
{
// A duration of 24 hours. Dividing another duration by it gives a plain count, not a duration,
// which is why AgeInWholeDays can cast the result to long.
constexpr auto SecondsPerDay = std::chrono::hours(24);

// Accepts regular files named by digits alone, such as 12345 plus the gameround extension. Twenty
// characters is the length of the largest 64-bit number, 18446744073709551615, so a longer name
// cannot be a gameround number. A file whose type cannot be read counts as no round file.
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

// Rounds down twice, to hours and then to days: a file written 49 hours ago is 2 days old. When
// the write time cannot be read the age is 0, so RestoreArchive keeps the file instead of removing
// it.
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

// Covers a stop between a round's start record reaching the store and its session file reaching
// the disk. Running it twice does no harm: once a file exists the record is just dropped, so a
// stop before the final batch write only repeats the look.
void TNanoWallet::WriteUnwrittenRoundStarts()
{
  rocksdb::DB* const store = ledger.Store();
  if (!store) return;
  rocksdb::WriteBatch done;
  std::unique_ptr<rocksdb::Iterator> it(store->NewIterator(rocksdb::ReadOptions()));
  // Keys are kept in sorted order, so the walk starts at the first key with the prefix and ends at
  // the first one without it.
  for (it->Seek(journal::RoundStartPrefix); it->Valid() && it->key().starts_with(journal::RoundStartPrefix);
       it->Next()) {
    const std::string key = it->key().ToString();
    uint64_t gid = 0;
    if (!journal::ParseRoundStartKey(key, gid)) {
      done.Delete(key);
      continue;
    }
    const std::filesystem::path sessionFile = round_files::SessionFile(gameroundsDir, gid);
    std::error_code sessionError;
    std::error_code archiveError;
    // A file on the disk says more than the start: later writes of the round, or its end.
    if (!std::filesystem::exists(sessionFile, sessionError) &&
        !std::filesystem::exists(round_files::ArchiveFile(gameroundsDir, gid), archiveError)) {
      // With an error code, exists answers false both for an absent file and for one it could not
      // look at. Two answers without an error are needed before the start record may be written
      // out, or it could replace newer content.
      if (sessionError || archiveError) {
        logs::Logger::Log(LogNano, logs::EVerbosity::Critical,
                          "Gameround %lu: its files could not be looked at - its start record is kept!",
                          static_cast<unsigned long>(gid));
        continue;
      }
      std::string writeError;
      // The record's value is written unchanged, so it must already have the session file's JSON
      // form: RestoreOpenSessions reads the result like any other session file.
      if (!durable::WriteFile(sessionFile, it->value().ToString(), writeError)) {
        logs::Logger::Log(LogNano, logs::EVerbosity::Critical,
                          "Gameround %lu could not be saved - file %s could not be opened for writing! Its start "
                          "record is kept: %s",
                          static_cast<unsigned long>(gid), sessionFile.c_str(), writeError.c_str());
        continue;
      }
      logs::Logger::Log(LogNano, logs::EVerbosity::Warning,
                        "Gameround %lu: its session file was not written before the stop, written from its start "
                        "record",
                        static_cast<unsigned long>(gid));
    }
    done.Delete(key);
  }
  // The records go in one synced write, after the files they stand for are in place. A record that
  // outlived both files of its round would make the next start write that round anew.
  rocksdb::WriteOptions sync;
  sync.sync = true;
  if (done.Count() != 0 && !store->Write(sync, &done).ok())
    logs::Logger::Log(LogNano, logs::EVerbosity::Error,
                      "The start records of the gamerounds could not be removed from the store; the next start looks "
                      "at them again");
}

// A session is re-created only when its round is in progress, not archived, not ended, and its
// player still exists. The checks run in that order, and each failed one leaves the loop pass.
void TNanoWallet::RestoreOpenSessions()
{
  WriteUnwrittenRoundStarts();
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
      const TransactionMap listed =
        json["gameround"].isObject() ? ReadStoredTransactions(json["gameround"]["transactions"]) : TransactionMap();
      session = Session::FromJSON(json, listed);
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
    std::error_code archived;
    if (std::filesystem::exists(gameroundsDir / "Archive" / entry.path().filename(), archived)) {
      // Archived whole, and the session file's removal was cut short: nothing is lost.
      std::string removeError;
      logs::Logger::Log(LogNano, logs::EVerbosity::Warning,
                        "Session file %s holds game round %lu, which is archived already: removing it!", file.c_str(),
                        static_cast<unsigned long>(round->gid));
      if (!durable::RemoveFile(entry.path(), removeError))
        logs::Logger::Log(LogNano, logs::EVerbosity::Critical, "Session file %s could not be removed: %s", file.c_str(),
                          removeError.c_str());
      continue;
    }
    if (round->ended != 0) {
      // The round had ended and its archiving was cut short. Restored, it would be voided
      // and its money reversed after its end was answered.
      logs::Logger::Log(LogNano, logs::EVerbosity::Critical,
                        "Session file %s holds game round %lu, which had ended: archiving it instead of restoring it!",
                        file.c_str(), static_cast<unsigned long>(round->gid));
      SaveSession(*session, /*archive=*/true);
      continue;
    }
    // Transactions are keyed by trid, so attaching one that is already there replaces the entry
    // and does not double it: with 11 and 12 in the file and 13 booked late, the round ends up
    // with 11, 12 and 13.
    const std::vector<std::shared_ptr<NanoTransaction>> late = LateTransactionsOf(*round);
    for (const auto& each : late) {
      round->transactions[each->trid] = each;
      logs::Logger::Log(LogNano, logs::EVerbosity::Critical,
                        "Game round %lu: transaction %lu, booked after its session file was last written, is "
                        "attached to it",
                        static_cast<unsigned long>(round->gid), static_cast<unsigned long>(each->trid));
    }
    // Done after the late transactions are attached, so that they are looked at too.
    MarkReversedInRound(round->transactions);
    const std::shared_ptr<NanoPlayer> player = Player(round->player);
    if (!player) {
      logs::Logger::Log(LogNano, logs::EVerbosity::Warning,
                        "Session file %s has a non existing player(%s) attributed to the gameround in progress - "
                        "archiving it!",
                        file.c_str(), round->player.c_str());
      SaveSession(*session, /*archive=*/true);
      continue;
    }
    player->AdoptSession(*session);
    if (!CreateSession(*player, session)) continue;
    // The repair is written down before the start goes on: the next start finds the round whole.
    if (!late.empty()) SaveSession(*session, /*archive=*/false, /*wait=*/true);
    logs::Logger::Log(LogNano, logs::EVerbosity::Normal, "Re-created session of player %s", player->username.c_str());
    roundStore.PutActiveRound(round);
    for (const auto& [trid, transaction] : round->transactions)
      if (transaction) RememberTransaction(transaction);
    gameroundIds.RaiseNext(round->gid);
    // Held for the event and the activity note, up to the end of this loop pass. StreamsOnly sends
    // the event to the player's streams and not to its sessions.
    ScopedLock lock(*player);
    player->TriggerEvent(session->id, "session-new", Json::Value(session->id), StreamsOnly);
    player->SetActive(/*writeToDatabase=*/true);
  }
  // The archive files written above are read next, by the archive's restore.
  fileWrites.WaitForAll();
}

void TNanoWallet::RestoreArchive(uint32_t archiveLifetimeDays)
{
  const std::size_t inProgress = roundStore.ActiveRoundCount();
  if (inProgress != 0)
    logs::Logger::Log(LogNano, logs::EVerbosity::Important, "Loaded %lu in progress gamerounds",
                      static_cast<unsigned long>(inProgress));
  // Only the names are looked at first: memory keeps the highest numbers (the ones a listing
  // shows); the others are read from their files when asked for.
  unsigned removedOld = 0;
  // The highest numbers only: an archive holds a file per round for the lifetime's days.
  std::map<uint64_t, std::filesystem::path> young;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(gameroundsDir / "Archive", error)) {
    if (!IsRoundFile(entry)) continue;
    std::error_code removeError;
    // With a lifetime of 30 days, a file aged 30 days and 23 hours counts as 30 and stays; at 31
    // full days it is removed.
    if (AgeInWholeDays(entry.path()) > static_cast<long>(archiveLifetimeDays)) {
      if (std::filesystem::remove(entry.path(), removeError)) ++removedOld;
      continue;
    }
    const uint64_t gid = std::strtoull(entry.path().stem().string().c_str(), nullptr, 10);
    // The map sorts by number, so dropping its first entry drops the lowest. With a window of 100,
    // the 201st name pushes out the smallest and 200 candidates stay.
    young.emplace(gid, entry.path());
    // Files that turn out unreadable leave room for the next ones, up to twice the window.
    if (young.size() > 2 * settings.archivedGameroundsInMemoryMax) young.erase(young.begin());
    // A number on the disk is never handed out again, whatever its file holds.
    gameroundIds.RaiseNext(gid);
  }
  // Counts the rounds still wanted, not the files opened: it goes down only after a successful
  // insert. With a window of 100 and 3 unreadable files at the top, the 103 highest files are
  // opened, if there are that many.
  std::size_t toRead = settings.archivedGameroundsInMemoryMax;
  for (auto it = young.rbegin(); it != young.rend() && toRead != 0; ++it) {
    const std::filesystem::path& path = it->second;
    const std::string file = path.string();
    std::error_code removeError;
    Json::Value json;
    std::string errors;
    const int read = ReadJsonFile(path, json, errors);
    if (read == 1) {
      logs::Logger::Log(LogNano, logs::EVerbosity::Warning, "Can't open active archive gameround file %s!",
                        file.c_str());
      continue;
    }
    if (read == 2) {
      logs::Logger::Log(LogNano, logs::EVerbosity::Warning,
                        "Archived gameround file %s could not be parsed to JSON: %s", file.c_str(), errors.c_str());
      continue;
    }
    std::shared_ptr<Gameround> round;
    try {
      round = Gameround::FromJSON(json, ReadStoredTransactions(json["transactions"]));
    } catch (const std::exception&) {
      logs::Logger::Log(LogNano, logs::EVerbosity::Warning,
                        "Archived gameround file %s could not be parsed from JSON - will delete it!", file.c_str());
      std::filesystem::remove(path, removeError);
      continue;
    }
    if (round->player.empty()) {
      logs::Logger::Log(LogNano, logs::EVerbosity::Info,
                        "Archived gameround file %s has no player attributed to the gameround in progress!",
                        file.c_str());
      continue;
    }
    MarkReversedInRound(round->transactions);
    if (!roundStore.InsertArchivedRoundIfAbsent(round)) {
      logs::Logger::Log(LogNano, logs::EVerbosity::Warning,
                        "Archived gameround ID %lu could not be loaded - another game with this ID exists!",
                        static_cast<unsigned long>(round->gid));
      continue;
    }
    --toRead;
  }
  logs::Logger::Log(LogNano, logs::EVerbosity::Info,
                    "Loaded %lu archived gamerounds (and %u were deleted because they were older than %u days)",
                    static_cast<unsigned long>(roundStore.ArchivedRoundCount()), removedOld, archiveLifetimeDays);
}

// Without this, active rounds of the earlier player would still be found under the name once a new
// player has it. Each round gets a session object made just to carry it into ArchiveRound.
void TNanoWallet::RetireRoundsOf(const std::string& name)
{
  const std::vector<std::shared_ptr<Gameround>> stale = roundStore.ActiveRoundsOf(name);
  for (const auto& round : stale) {
    // Its session ended with the earlier player; archived as it stands, as a start archives
    // the round of a player that is gone.
    auto session = std::make_shared<Session>(round->session, /*timeout=*/true);
    {
      ScopedLock lock(session->data);
      session->data.gameround = round;
    }
    ArchiveRound(*session);
    logs::Logger::Log(LogNano, logs::EVerbosity::Warning,
                      "Game round %lu of an earlier player %s is archived: the name is given to a new player",
                      static_cast<unsigned long>(round->gid), name.c_str());
  }
}
