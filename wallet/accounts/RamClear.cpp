// The operator's RAM clear: what it clears in the database, in memory and in the storage tree,
// around the books part that ClearBooks (BooksClear.cpp) runs as one job.
//
// A clear and the transfers around it are settled in one order, whichever comes first: a
// transfer is settled on the books it was made on. So a clear that runs settles the transfers
// in doubt before it clears (afterwards their rows would be gone, and a
// committed one could not be told from one that never was); and a start settles a clear that a
// stop cut short before the pending transfers (a clear that committed took their rows and
// empties their records; one that did not leaves them to be settled as usual).
#include "wallet/accounts/ClearLeft.h"
#include "wallet/accounts/OffDBThreads.h"
#include "wallet/accounts/TNanoWallet.h"
#include "wallet/accounts/players/NanoPlayer.h"

#include "gamedb/TGameDBSrv.h"
#include "ground/Timing.h"
#include "ground/WaitDeadline.h"
#include "wallet/records/WalletConstants.h"

#include <soci/soci.h>

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

namespace
{
constexpr int JackpotLevelCount = 4;

// The money rows stay in every mode: a clear of the counters keeps the balance counters (a
// player's balance is money, not a meter), and the other modes delete the players with their
// money and the whole transaction store. Whatever stays in memory afterwards matches what the
// database and the store hold.
void ClearDatabase(TGameroundIds& gameroundIds, const std::string& machineName, TGameDBSrv& db, soci::session& sql,
                   ERamClearMode mode, const std::vector<std::string>& names)
{
  if (mode == +ERamClearMode::ClearCounters) {
    std::string balances;
    for (const int id : CREDIT_TYPE_COUNTER_IDS) balances += (balances.empty() ? "" : ", ") + std::to_string(id);
    sql << "DELETE FROM DIGITAL_COUNTERS WHERE COUNTER_INDEX NOT IN (" + balances + ")";
    return;
  }
  sql << "DELETE FROM DIGITAL_COUNTERS";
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
    soci::statement reset = (sql.prepare << "select RES_RESULT from J_RESET(?)", soci::use(level), soci::into(result));
    for (int id = 1; id <= JackpotLevelCount; ++id) {
      level = "LEVEL" + std::to_string(id);
      reset.execute(true);
    }
  }
  if (mode == +ERamClearMode::Full) {
    std::string name;
    const std::string type = PLAYER_ID;
    soci::statement settings = (sql.prepare << "DELETE FROM CONFIGURATION WHERE CLIENT_IP=?", soci::use(name));
    soci::statement commands = (sql.prepare << "DELETE FROM COMMAND_QUEUE WHERE CMD_FOR=?", soci::use(name));
    soci::statement instances = (sql.prepare << "DELETE FROM INSTANCES WHERE INSTANCE_ID=? AND INSTANCE_TYPE=?",
                                 soci::use(name), soci::use(type));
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
  // Round numbers never repeat, not even after a factory reset.
  gameroundIds.StoreReservation(db, machineName);
}
}  // namespace

TNanoWallet::ERamClear TNanoWallet::RamClear(ERamClearMode mode, const std::function<void(ERamClear)>& answer)
{
  AssertOffDBThreads();
  // The clear's waits have bounds of their own (its commit may take the server minutes): not
  // those of the request that asked for it.
  const TWaitDeadline lifted = TWaitDeadline::Lifted();
  // Answered once: as being settled when its commit's verdict outlasts its bound, however it
  // ends later.
  bool answeredAlready = false;
  const auto answered = [&answer, &answeredAlready](ERamClear outcome) {
    if (!std::exchange(answeredAlready, true)) answer(outcome);
    return outcome;
  };
  // One clear at a time: while an earlier one is being settled the gate stays closed for as long
  // as its commit may land, and this one would only wait out its bound.
  if (clearBeingSettled) return answered(ERamClear::InDoubt);
  // Alone: every request, meter write and payment that started before has ended, and none
  // starts until the clear has answered, so the players, the cache and the IDs it finds are
  // the ones it clears.
  // Not for as long as it takes: work under way that does not end within the clear's bound (a
  // request behind a commit the server takes long, a jackpot payment whose database does not
  // answer) goes on, and nothing is cleared.
  TClearGate::Closed alone =
    clearGate.Close(std::chrono::steady_clock::now() + std::chrono::milliseconds(settings.ramClearWaitMs));
  if (!alone) {
    if (clearBeingSettled) return answered(ERamClear::InDoubt);
    if (!clearGate.Sealed() && !doubts.Stopped())
      ServerLog(logs::EVerbosity::Error, "RAM clear failed: the work under way did not end within " +
                                           std::to_string(settings.ramClearWaitMs) + " ms; nothing cleared!");
    return answered(ERamClear::NotCleared);
  }
  // A transfer (or any other work) whose commit answer was lost is settled first (the order:
  // above): settled after the clear, it would move memory away from the cleared database.
  if (!SettleTransfersInDoubt() || !doubts.SettleKept()) {
    ServerLog(logs::EVerbosity::Error,
              "RAM clear failed: transfers whose outcome is unknown could not be "
              "settled; nothing cleared!");
    return answered(ERamClear::NotCleared);
  }
  // What they left queued lands before the clear, not on what it cleared: the meters' changes
  // and last activity, and the players' module's background jobs.
  if (!FlushPlayerWrites() || !RunDBJobSync(
                                EWalletDB::Players, [](TGameDBSrv&, soci::session&) {}, /*readOnly=*/true)) {
    ServerLog(logs::EVerbosity::Error,
              "RAM clear failed: the players' queued writes could not be written; "
              "nothing cleared!");
    return answered(ERamClear::NotCleared);
  }
  const TPlayerRegistry::FPlayers players = playerRegistry.Snapshot();
  std::vector<std::string> names;
  for (const auto& [name, player] : players) names.push_back(name);

  // Only the database work runs on the DB thread: the players are locked here, never by a job
  // (a player's holder may be waiting for a job of the same module).
  const bool counters = mode == +ERamClearMode::ClearCounters;
  const bool cleared = ClearBooks(
    [this, mode, &names](TGameDBSrv& db, soci::session& sql) {
      ClearDatabase(gameroundIds, machineParameters.machineName, db, sql, mode, names);
    },
    /*emptyStore=*/!counters, [&answered] { answered(ERamClear::InDoubt); });
  if (!cleared) {
    const EClearLeft left = ClearLeft();
    if (left != EClearLeft::Nothing) {
      // Memory, the store and the database may disagree: nothing moves money on them until
      // the next start has settled the clear.
      alone.Seal();
      ServerLog(logs::EVerbosity::Critical,
                "RAM clear left the books unsettled: no request is served until the next start!");
      // Not failed while its commit may still land: it is being settled.
      if (left == EClearLeft::MayLand) return answered(ERamClear::InDoubt);
    } else {
      // The database work did not commit: memory and files stay as they are, matching it.
      ServerLog(logs::EVerbosity::Error, "RAM clear failed in the database; nothing cleared!");
    }
    return answered(ERamClear::NotCleared);
  }

  bool done = true;
  if (counters) {
    for (const auto& [name, player] : players) {
      ScopedLock lock(*player);
      player->lastReset = static_cast<int64_t>(ytime::GetSystemTimeMsec());
      player->ClearCachedData();
      player->SaveHistory();
    }
  } else {
    // Every player's rows are gone (all of them in a factory reset): none may stay in memory.
    for (const auto& [name, player] : players) {
      {
        ScopedLock lock(*player);
        player->DeletePlayer(false);
      }
      // Out of the map with no player held.
      playerRegistry.EraseIfSame(player);
    }
    roundStore.ClearTokens();
    done = RecreateStorage();
  }
  return answered(done ? ERamClear::Cleared : ERamClear::StorageNotCleared);
}

bool TNanoWallet::RecreateStorage()
{
  // Writes queued before the clear land before the tree goes, not in the emptied tree.
  fileWrites.WaitForAll();
  const std::filesystem::path& root = storageDir;
  const std::filesystem::path storeFolder = root / "Transactions";
  // What the next start needs to settle this run stays: the database modules' lists of their
  // attachments (and one being written now), without which a start after a crash could not end
  // the connections this run leaves on the server, nor know whether what they sent may land.
  const auto keptForTheNextStart = [](const std::filesystem::path& entry) {
    const std::string name = entry.filename().string();
    return name.find(AttachmentsFileSuffix) != std::string::npos;
  };
  std::error_code error;
  std::string failure;
  std::vector<std::filesystem::path> entries;
  for (const auto& entry : std::filesystem::directory_iterator(root, error))
    if (entry.path() != storeFolder && !keptForTheNextStart(entry.path())) entries.push_back(entry.path());
  for (const auto& entry : entries) {
    std::filesystem::remove_all(entry, error);
    if (error) {
      failure = entry.string() + ": " + error.message();
      break;
    }
  }
  if (failure.empty()) {
    std::filesystem::create_directories(gameroundsDir / "Archive", error);
    if (!error) std::filesystem::create_directories(root / "Tokens", error);
    if (error) failure = error.message();
  }
  if (failure.empty()) return true;
  ServerLog(logs::EVerbosity::Error, "RAM clear could not clear the storage directory: " + failure);
  return false;
}
