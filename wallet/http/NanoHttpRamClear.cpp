/*
 * Clears the database, the players in memory and the storage directory, in that order. A failed
 * database job ends the request with nothing changed; a later failure in the storage is answered
 * 500 as well, but the database is cleared by then. Database and store work runs as jobs the
 * request waits for, while players are locked on the request's own thread.
 */
#include "wallet/http/TNanoHttp.h"

#include "framework/Timing.h"
#include "gamedb/TGameDBSrv.h"
#include "wallet/records/WalletConstants.h"

#include <rocksdb/db.h>
#include <rocksdb/iterator.h>
#include <rocksdb/write_batch.h>
#include <soci/soci.h>

namespace
{
constexpr uint16_t StreamCloseCode = 1001;
constexpr int JackpotLevelCount = 4;

void ClearDatabase(soci::session& sql, ERamClearMode mode, const std::vector<std::string>& names)
{
  sql << "DELETE FROM DIGITAL_COUNTERS";
  if (mode == +ERamClearMode::ClearCounters) return;
  sql << "DELETE FROM CREDIT_TRANSFERS";
  sql << "DELETE FROM MONETARY";
  sql << "DELETE FROM LOG";
  sql << "SET GENERATOR GEN_CREDIT_TRANSFERS TO 10";
  sql << "SET GENERATOR GEN_GAME_ID TO 10";
  sql << "SET GENERATOR GEN_MONETARY TO 10";
  sql << "execute procedure FIX_GENERATORS";
  {
    // J_RESET reports a result: soci runs such a procedure only as a select.
    std::string level;
    int result = 0;
    // The level is bound by reference, so assigning it before each execute changes the argument:
    // the loop runs the procedure for LEVEL1, LEVEL2, LEVEL3 and LEVEL4.
    soci::statement reset =
      (sql.prepare << "select RES_RESULT from J_RESET(?)", soci::use(level), soci::into(result));
    for (int id = 1; id <= JackpotLevelCount; ++id) {
      level = "LEVEL" + std::to_string(id);
      reset.execute(true);
    }
  }
  if (mode == +ERamClearMode::Full) {
    std::string name;
    const std::string type = PLAYER_ID;
    // The three statements are prepared once and share the bound name; assigning it in the loop
    // picks the player whose rows go. With no names, none of them runs.
    soci::statement settings = (sql.prepare << "DELETE FROM CONFIGURATION WHERE CLIENT_IP=?", soci::use(name));
    soci::statement commands = (sql.prepare << "DELETE FROM COMMAND_QUEUE WHERE CMD_FOR=?", soci::use(name));
    soci::statement instances =
      (sql.prepare << "DELETE FROM INSTANCES WHERE INSTANCE_ID=? AND INSTANCE_TYPE=?", soci::use(name), soci::use(type));
    for (const std::string& each : names) {
      name = each;
      settings.execute(true);
      commands.execute(true);
      instances.execute(true);
    }
    return;
  }
  sql << "DELETE FROM CONFIGURATION";
  sql << "DELETE FROM COMMAND_QUEUE";
  sql << "DELETE FROM INSTANCES";
}
}  // namespace

void TNanoHttp::RamClear(const HttpConnectionPtr& connection, const nano_request_ram_clear& request)
{
  // A mode that names no enum value throws here, before anything is touched.
  const ERamClearMode mode = ERamClearMode::_from_string_nocase(request.GetConfig("mode").asString());
  std::map<std::string, std::shared_ptr<NanoPlayer>> players;
  {
    // The map is held only for the copy. Players are locked later from the copy, since no player
    // may be locked while the map is held; the shared pointers keep them alive meanwhile.
    SharedScopedLock<> lock(wallet.players);
    players = *wallet.players;
  }
  std::vector<std::string> names;
  for (const auto& [name, player] : players)
    if (player) names.push_back(name);

  // Only the database work runs on the DB thread: the players are locked here, never by a job
  // (a player's holder may be waiting for a job of the same module).
  const bool cleared = wallet.RunDBJobSync(
    EWalletDB::Players, [mode, &names](TGameDBSrv&, soci::session& sql) { ClearDatabase(sql, mode, names); },
    /*readOnly=*/false);
  if (!cleared) {
    // Nothing was deleted: memory and files stay as they are, matching the database.
    wallet.ServerLog(logs::EVerbosity::Error, "RAM clear failed in the database; nothing cleared!");
    send_with_status(connection, 500, "RAM clear failed!");
    return;
  }

  // Memory follows only once the database work has succeeded, so a failed clear leaves the two in
  // agreement.
  if (mode == +ERamClearMode::ClearCounters) {
    for (const auto& [name, player] : players) {
      if (!player) continue;
      ScopedLock lock(*player);
      player->lastReset = static_cast<int64_t>(ytime::GetSystemTimeMsec());
      player->ClearCachedData();
    }
  } else if (mode == +ERamClearMode::Full) {
    for (const auto& [name, player] : players) {
      if (!player) continue;
      {
        ScopedLock lock(*player);
        player->DeletePlayer(false);
        RetirePlayer(player);
      }
      // Called after the block above has let go of the player's lock, so the deferred work does
      // not run under it.
      RunAfterUnlock();
    }
  }

  // The streams close before the storage is touched, so they are gone even when the storage then
  // fails.
  host.CloseRegisteredStreams(StreamCloseCode, "Ram clear");
  if (!RecreateStorage()) {
    send_with_status(connection, 500, "RAM clear failed!");
    return;
  }
  send_with_status(connection, 200, "");
}

bool TNanoHttp::RecreateStorage()
{
  // Taken afresh rather than handed over by the caller, so the map as it stands after the clear in
  // memory decides which player folders are made again.
  std::map<std::string, std::shared_ptr<NanoPlayer>> players;
  {
    SharedScopedLock<> lock(wallet.players);
    players = *wallet.players;
  }
  std::vector<std::filesystem::path> playerFolders;
  for (const auto& [name, player] : players)
    if (player) playerFolders.push_back(player->Directory());

  // On the transfer module's thread, the only one that writes the transaction store: no
  // transfer runs while the store is emptied. The store stays open and is emptied in place
  // (its folder removed under it, later transfers would vanish with the deleted files).
  bool done = false;
  std::string failure;
  const bool ran = wallet.RunDBJobSync(
    EWalletDB::Transfers,
    [&](TGameDBSrv&, soci::session&) {
      // Becomes true only at the job's last line; every early return leaves it false, with the
      // reason in failure.
      done = false;
      const std::filesystem::path& root = wallet.storageDir;
      const std::filesystem::path storeFolder = root / "Transactions";
      std::error_code error;
      // Paths are gathered first and removed afterwards, because removing entries while the
      // iterator walks the directory leaves it unspecified what it still visits.
      std::vector<std::filesystem::path> entries;
      for (const auto& entry : std::filesystem::directory_iterator(root, error))
        if (entry.path() != storeFolder) entries.push_back(entry.path());
      for (const auto& entry : entries) {
        std::filesystem::remove_all(entry, error);
        // The first entry that cannot be removed ends the job, before the store is emptied;
        // entries already removed stay gone.
        if (error) {
          failure = entry.string() + ": " + error.message();
          return;
        }
      }
      if (rocksdb::DB* store = wallet.TransactionStore()) {
        // One batch deletes the keys atomically: after a failed write the store does not hold half
        // of its transactions. The batch keeps a copy of each key in memory until it is written.
        rocksdb::WriteBatch batch;
        std::unique_ptr<rocksdb::Iterator> it(store->NewIterator(rocksdb::ReadOptions()));
        for (it->SeekToFirst(); it->Valid(); it->Next()) batch.Delete(it->key());
        rocksdb::WriteOptions sync;
        // The write returns only once the log has been synced to disk, so a crash after the answer
        // does not bring the transactions back.
        sync.sync = true;
        const rocksdb::Status status = store->Write(sync, &batch);
        if (!status.ok()) {
          failure = "transaction store: " + status.ToString();
          return;
        }
      }
      // The removal above took folders that later writes need. Each step runs only while error is
      // clear, so the first failure is the one reported.
      std::filesystem::create_directories(wallet.gameroundsDir / "Archive", error);
      if (!error) std::filesystem::create_directories(root / "Tokens", error);
      for (const auto& folder : playerFolders)
        if (!error) std::filesystem::create_directories(folder, error);
      if (error) {
        failure = error.message();
        return;
      }
      done = true;
    },
    /*readOnly=*/true);
  if (ran && done) return true;
  wallet.ServerLog(logs::EVerbosity::Error, "RAM clear could not clear the storage directory: " + failure);
  return false;
}
