#include "wallet/accounts/TNanoWallet.h"

#include "config/TConfiguration.h"
#include "foundation/Cryptography.h"
#include "foundation/THash.h"
#include "gamedb/TDBManager.h"
#include "ground/Timing.h"
#include "ground/WaitDeadline.h"
#include "wallet/accounts/ClearLeft.h"
#include "wallet/accounts/OffDBThreads.h"
#include "wallet/accounts/PlayerCreation.h"
#include "wallet/accounts/base/DurableFiles.h"
#include "wallet/accounts/doubt/SettlingTimer.h"
#include "wallet/accounts/ledger/PendingRows.h"
#include "wallet/accounts/players/NanoPlayer.h"
#include "wallet/accounts/players/PlayerWrites.h"
#include "wallet/accounts/rounds/PlayerHistory.h"
#include "wallet/accounts/rounds/RoundFiles.h"
#include "wallet/records/CreditJson.h"
#include "wallet/records/WalletConstants.h"

#include <json/reader.h>
#include <rocksdb/db.h>
#include <rocksdb/iterator.h>
#include <soci/soci.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace
{
// Numbers a creation tries when the database holds accounts that memory lacks; each one found
// is logged Critical, and more than a few mean the books need an operator.
constexpr int CreationAttemptsMax = 16;
constexpr int SshPort = 22;
constexpr std::size_t NicknameLengthMax = 15;
// The job that stores a block's end of the round IDs as the machine's GAMEROUND_ID.
WalletDBJob GameroundIdStore(std::string machine, uint64_t end)
{
  return
    [machine = std::move(machine), end](TGameDBSrv& db, soci::session&) { TGameroundIds::Store(db, machine, end); };
}

// The database holds an account of that name: a registry row, counters or transfers.
bool AccountExists(soci::session& sql, const std::string& name)
{
  std::string instance = name;
  std::string counters = name;
  std::string from = name;
  std::string to = name;
  int exists = 0;
  sql << "SELECT CASE WHEN EXISTS(SELECT 1 FROM INSTANCES WHERE INSTANCE_ID=?) OR "
         "EXISTS(SELECT 1 FROM DIGITAL_COUNTERS WHERE CLIENT_IP=?) OR "
         "EXISTS(SELECT 1 FROM CREDIT_TRANSFERS WHERE FROM_IP=? OR TO_IP=?) THEN 1 ELSE 0 END FROM RDB$DATABASE",
    soci::use(instance), soci::use(counters), soci::use(from), soci::use(to), soci::into(exists);
  return exists != 0;
}
}  // namespace

TNanoWallet::TNanoWallet(IWalletHost& host_, const FWalletSettings& settings_) :
    settings(settings_),
    doubts([this](std::function<void()> settling) { TaskRunner().DoAsyncTask(std::move(settling), SettlingQueue); },
           [this](const std::function<void()>& work) {
             // Nothing is settled onto books a RAM clear is clearing; a sealed gate leaves it to
             // the next start.
             const TClearGate::Pass pass = clearGate.Enter();
             if (!pass) return false;
             work();
             return true;
           }),
    gameroundIds(
      // Not behind the player writes: a round ID has no order with a counter change or last
      // activity. A refill whose commit went unanswered waits for its verdict (takes wait for it
      // within their bound), and is never stored again while it may still land.
      [this](uint64_t end) { return StoreGameroundBlock(end, /*boundMs=*/0, /*waitMs=*/0); },
      [this](uint64_t end) { return StoreGameroundBlock(end, DatabaseWaitBoundMs, DatabaseWaitBoundMs); },
      [this](std::function<void()> task, const std::string& queueName) {
        TaskRunner().DoAsyncTask(std::move(task), queueName);
      },
      DatabaseWaitBoundMs),
    host(host_),
    clearLeft(EClearLeft::Nothing),
    historyWriter(std::make_unique<THistoryWriter>()),
    playerWrites(std::make_unique<TPlayerWrites>(
      [this](const WalletDBJob& job) { return RunPlayerWritesJob(job); },
      [this] { return dbManager1 != nullptr && dbManager1->IsInDBThread(); }, TPlayerWrites::PendingCounterChangesMax,
      TPlayerWrites::LastActivityIntervalMs, TPlayerWrites::GatherMs,
      [this](const std::string& kept) { return KeepPlayerWrites(kept); },
      TPlayerWrites::FPassNames{
        [this](TGameDBSrv& db, const std::string& passName) { WritePlayerWritesPassName(db, passName); },
        [this](const std::string& passName) { return SettlePlayerWritesPass(passName); }})),
    pendingRows(std::make_unique<TPendingRows>(
      [this] { return ledger.SyncStoreLog(); },
      [this](const std::set<uint64_t>& trids, const std::function<bool()>& stillCurrent) {
        return DeletePendingRows(trids, stillCurrent);
      })),
    settlingTimer(std::make_unique<TSettlingTimer>([this] { SettleTransfersInDoubtLater(); },
                                                   TCommitsInDoubt::PauseFirst, TCommitsInDoubt::PauseMost))
{
}

// The owner stops the player writes while its modules live; here only what is left.
TNanoWallet::~TNanoWallet()
{
  StopSettling();
  StopSettlingAgain();
  StopPlayerWrites();
  StopPendingRows();
  historyWriter->Stop();
}

void TNanoWallet::StopSettling()
{
  // A clear still waiting for the passes before it gives up first: what it waits for may be a
  // task queued on the thread that stops (a jackpot payment tried again on a timer).
  clearGate.Abandon();
  doubts.Stop();
  // A request worker waiting for room in the player writes (a pass in doubt holds it) ends,
  // so that the workers can be joined.
  playerWrites->StopWaiting();
}

// Stores a block's end of the round IDs (GAMEROUND_ID) on the players' module, waited for at
// most `boundMs` (0: without a bound): true once committed. One whose commit went unanswered
// is settled by the rule of work in doubt (its GAMEROUND_ID at the end or above), waited for
// at most `waitMs` (0: until the stop); false while it may still land.
bool TNanoWallet::StoreGameroundBlock(uint64_t end, unsigned boundMs, unsigned waitMs)
{
  if (!dbManager1) return false;
  FWorkInDoubt::FParts parts;
  parts.module = dbManager1;
  parts.name = "The round numbers up to " + std::to_string(end);
  // Stored values only grow (no block is stored while one is in doubt): one at the block's end
  // or above is its own store, or a later one that followed it.
  parts.look = [machine = machineParameters.machineName, end](TGameDBSrv&, soci::session& sql) {
    std::string value;
    soci::indicator indicator = soci::i_null;
    std::string client = machine;
    std::string name = "GAMEROUND_ID";
    sql << "SELECT FIRST 1 ATTR_STRING_VALUE FROM CONFIGURATION WHERE CLIENT_IP=? AND ATTR_NAME=?", soci::use(client),
      soci::use(name), soci::into(value, indicator);
    uint64_t stored = 0;
    const bool read = sql.got_data() && indicator == soci::i_ok &&
                      std::from_chars(value.data(), value.data() + value.size(), stored).ec == std::errc();
    return read && stored >= end ? ICommitInDoubt::ESeen::Committed : ICommitInDoubt::ESeen::NotSeen;
  };
  const auto work = std::make_shared<FWorkInDoubt>(std::move(parts));
  const EVerdict stored = RunJobTold(
    EWalletDB::Players, GameroundIdStore(machineParameters.machineName, end), boundMs,
    [this, work] { doubts.Keep(work, /*awaited=*/true); }, work->Name());
  if (stored != EVerdict::InDoubt) return stored == EVerdict::Committed;
  logs::Logger::Log(LogNano, logs::EVerbosity::Critical,
                    "The round numbers up to %lu: their commit was not answered; none of them is handed out, nor "
                    "stored again, until it is settled",
                    static_cast<unsigned long>(end));
  return AwaitSettled(work, waitMs) == EVerdict::Committed;
}

void TNanoWallet::QueueHistoryWrite(const std::shared_ptr<FPlayerHistory>& history) { historyWriter->Queue(history); }

std::size_t TNanoWallet::QueuedHistoryWrites() const { return historyWriter->Queued(); }

void TNanoWallet::BroadcastPlayerEvent(const std::string& player, const std::string& event, const Json::Value& context)
{
  host.BroadcastPlayerEvent(player, event, context);
}

void TNanoWallet::SendStreamEvent(const std::string& text, const StreamOwner& player,
                                  const std::vector<StreamHandle>& streams)
{
  host.SendStreamEvent(text, player, streams);
}

void TNanoWallet::QueueStreamClose(const StreamHandle& stream, uint16_t code, const std::string& reason)
{
  host.QueueStreamClose(stream, code, reason);
}

bool TNanoWallet::IsStreamOpen(const StreamHandle& stream) const { return host.IsStreamOpen(stream); }

void TNanoWallet::SetDatabaseModules(TDBManager* players, TDBManager* transfers)
{
  dbManager1 = players;
  dbManager2 = transfers;
}

void TNanoWallet::SetMachineParameters(FMachineParameters parameters) { machineParameters = std::move(parameters); }

std::filesystem::path TNanoWallet::PlayerDirectory(const std::string& username) const
{
  return storageDir / crypto::HashMD5(username, "");
}

void TNanoWallet::OpenStorage(const std::filesystem::path& storageDirectory)
{
  storageDir = storageDirectory;
  gameroundsDir = storageDir / "Gamerounds";
  std::error_code error;
  std::filesystem::create_directories(gameroundsDir / "Archive", error);
  std::filesystem::create_directories(storageDir / "Tokens", error);
  const std::filesystem::path storePath = storageDir / "Transactions";
  // Writes cut short by a crash: the files they were to replace are still whole. Only the
  // storage tree's own folders and the players' folders hold such files.
  const unsigned stray = durable::RemoveStrayTemporaryFiles(storageDir, /*depth=*/2, storePath);
  if (stray != 0)
    logs::Logger::Log(LogNano, logs::EVerbosity::Warning, "Removed %u unfinished temporary files from %s", stray,
                      storageDir.c_str());
  std::string reason;
  if (!ledger.OpenStore(storePath, &reason)) {
    // The thrown text names only the path; the store's own reason (a lock another process
    // holds, a damaged file) is what the operator needs.
    logs::Logger::Log(LogNano, logs::EVerbosity::Error, "The transaction database at %s could not be opened: %s",
                      storePath.c_str(), reason.c_str());
    throw ConfigError("Unable to open or create transaction database at " + storePath.string());
  }
}

void TNanoWallet::BalanceUpdate(ENanoTransactionType type, const NanoPlayer& player)
{
  Json::Value context(Json::objectValue);
  context["balance"] = CreditJSON(player.Balance());
  context["source"] = type._to_string();
  player.TriggerEvent("", "balance-update", context, AllSessions);
  BroadcastPlayerEvent(player.username, "balance-update", context);
}

bool TNanoWallet::CreateSession(NanoPlayer& player, const std::shared_ptr<Session>& session)
{
  if (!roundStore.InsertSessionIfAbsent(session)) return false;
  ScopedLock lock(player);
  player.sessions.emplace(session->id, session);
  return true;
}

void TNanoWallet::ForgetSession(const std::string& sessionId) { roundStore.EraseSession(sessionId); }

FPlayerSettings TNanoWallet::PlayerSettings() const
{
  return FPlayerSettings{machineParameters.jurisdiction, settings.historyEntryBytesMax, settings.manageKioskPassword};
}

void TNanoWallet::SaveSession(Session& session, bool archive, bool wait)
{
  if (!archive) {
    SaveSession(session, archive, wait, nullptr);
    return;
  }
  // An ended round's start record, left when its session file could not be written, must not
  // bring the round back at the next start (it would be voided after its end was answered).
  rocksdb::DB* const store = ledger.Store();
  std::function<void()> removeStart;
  {
    ScopedLock lock(session.data);
    if (store && session.data.HasActiveGameround())
      removeStart = [store, key = journal::RoundStartKey(session.data.gameround->gid)] {
        // Almost always gone with its session file: no tombstone for a key that is not there.
        std::string left;
        if (store->Get(rocksdb::ReadOptions(), key, &left).ok()) store->Delete(rocksdb::WriteOptions(), key);
      };
  }
  SaveSession(session, archive, wait, std::move(removeStart));
}

void TNanoWallet::SaveRoundStart(Session& session)
{
  ScopedLock lock(session.data);
  if (!session.data.HasActiveGameround()) return;
  rocksdb::DB* const store = ledger.Store();
  const std::string key = journal::RoundStartKey(session.data.gameround->gid);
  // One sync of the store's log, shared with the round starts of other sessions, instead of
  // the file's two flushes (its data, then its folder after the rename), which each wait
  // their turn on the disk.
  const bool recorded =
    store && store->Put(rocksdb::WriteOptions(), key, writeJSON(session.ToJSON())).ok() && ledger.SyncStoreLog();
  if (!recorded)
    logs::Logger::Log(LogNano, logs::EVerbosity::Warning,
                      "Gameround %lu: its start could not be recorded in the store, waiting for its session file",
                      static_cast<unsigned long>(session.data.gameround->gid));
  // The removal is not synced: a record that outlives its file is dropped at start-up.
  std::function<void()> removeRecord;
  if (store) removeRecord = [store, key] { store->Delete(rocksdb::WriteOptions(), key); };
  SaveSession(session, /*archive=*/false, /*wait=*/!recorded, std::move(removeRecord));
}

void TNanoWallet::SaveSession(Session& session, bool archive, bool wait, std::function<void()> written)
{
  ScopedLock lock(session.data);
  if (!session.data.HasActiveGameround()) return;
  const uint64_t gid = session.data.gameround->gid;
  const std::string text = writeJSON(archive ? session.data.gameround->ToJSON() : session.ToJSON());
  // Archiving, the session file is rewritten with the final round only when the archive
  // cannot be written: start-up then archives it from there.
  const std::string fallback = archive ? writeJSON(session.ToJSON()) : std::string();
  const std::filesystem::path rounds = gameroundsDir;
  auto write = [archive, rounds, gid, text, fallback, written = std::move(written)] {
    const bool done = round_files::Write(rounds, gid, archive, text, fallback);
    // Archiving, what follows the write runs whatever its outcome.
    if ((done || archive) && written) written();
  };
  if (!wait) {
    fileWrites.Queue(std::move(write), session.id);
    return;
  }
  // A write the caller waits for runs on the caller's thread once the session's queued ones
  // (running ones included) have ended: it never waits for a free runner worker behind other
  // sessions' writes. The session data lock, held throughout, keeps another write of the
  // session from being queued meanwhile, so the session's files still change in the order
  // they were asked for.
  fileWrites.WaitForQueue(session.id);
  write();
}

void TNanoWallet::FinishFileWrites()
{
  fileWrites.WaitForAll();
  historyWriter->Stop();
  const auto all = playerRegistry.Snapshot();
  for (const auto& [name, player] : all) {
    try {
      player->FlushHistory();
    } catch (const std::exception& error) {
      logs::Logger::Log(LogNano, logs::EVerbosity::Error, "Could not save player %s history: %s",
                        player->username.c_str(), error.what());
    }
  }
}

std::shared_ptr<NanoPlayer> TNanoWallet::CreatePlayer(PlayerCreateInfo info)
{
  AssertOffDBThreads();
  return CreatePlayerSettled(std::move(info)).player;
}

// A new player's account as the creation's job writes it, the same for every number tried.
struct TNanoWallet::FNewAccount
{
  explicit FNewAccount(const PlayerCreateInfo& info_) :
      info(info_),
      kiosk(info.type == +ENanoPlayerType::Kiosk),
      features(std::string("YPLAYER;") + (kiosk ? "KIOSK;" : "")),
      hash(info.pass.empty() ? std::string() : crypto::HashSHA256(info.pass, SignatureSalt())),
      nickname(info.nickname.substr(0, NicknameLengthMax))
  {
  }

  // The account named by the player's name, or by the number when it has none, written into
  // the job's transaction and `record`; false when the instance registry refused a numbered one.
  bool Write(TGameDBSrv& db, soci::session& sql, const std::string& name, int number,
             TGameDBSrv::Instance& record) const
  {
    if (!info.username.empty()) {
      InsertNamed(db, sql, number, record);
      return true;
    }
    return RegisterNumbered(db, name, number, record);
  }

 private:
  void InsertNamed(TGameDBSrv& db, soci::session& sql, int number, TGameDBSrv::Instance& record) const
  {
    // What is left of an earlier player of that name beyond its rows: its settings stay.
    if (db.ClearInstanceData(info.username, /*keepConfiguration=*/true) != 0)
      throw std::runtime_error("what is left of an earlier player of that name could not be cleared");
    record.id = info.username;
    record.lastUpdate = static_cast<int64_t>(ytime::GetSystemTimeMsec());
    record.macAddress = HashKey(info.username.data(), info.username.size(), /*asHex=*/true);
    record.typeNumber = number;
    record.physicalIp = nickname;
    record.listenPort = number;
    record.scpFolder = hash;
    record.sshPort = SshPort;
    record.status = "OFFLINE";
    record.type = PLAYER_ID;
    record.videoUrl = info.info1;
    record.audioUrl = info.info2;
    record.supportedFeatures =
      kiosk ? std::vector<std::string>{"YPLAYER", "KIOSK"} : std::vector<std::string>{"YPLAYER"};
    const std::string type = PLAYER_ID;
    sql << "INSERT INTO INSTANCES (INSTANCE_TYPE, INSTANCE_TYPE_NUMBER, INSTANCE_STATUS, INSTANCE_MAC_ADDRESS, "
           "INSTANCE_LISTEN_PORT, INSTANCE_PHYSICAL_IP, INSTANCE_SSH_PORT, INSTANCE_SCP_FOLDER, "
           "INSTANCE_VIDEO_URL, INSTANCE_AUDIO_URL, INSTANCE_ID, INSTANCE_SUPPORTED_FEATURES, "
           "INSTANCE_LAST_UPDATE_TIMESTAMP) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, GETEXACTTIMESTAMPUTC())",
      soci::use(type), soci::use(record.typeNumber), soci::use(record.status), soci::use(record.macAddress),
      soci::use(record.listenPort), soci::use(record.physicalIp), soci::use(record.sshPort),
      soci::use(record.scpFolder), soci::use(record.videoUrl), soci::use(record.audioUrl), soci::use(record.id),
      soci::use(features);
    record.valid = true;
    StoreJurisdiction(db, info.username);
  }

  bool RegisterNumbered(TGameDBSrv& db, const std::string& name, int number, TGameDBSrv::Instance& record) const
  {
    // The settings and commands an earlier player of this number left behind.
    if (db.ClearInstanceData(name, /*keepConfiguration=*/false) != 0)
      throw std::runtime_error("what is left of an earlier player of that number could not be cleared");
    const std::string mac = HashKey(name.data(), name.size(), /*asHex=*/true);
    std::string caption;
    if (db.RegisterInstance(PLAYER_ID, mac, nickname, number, SshPort, hash, info.info1, info.info2, features, number,
                            record, caption) != 0)
      return false;
    StoreJurisdiction(db, record.id);
    return true;
  }

  // A jurisdiction asked for is stored for every player, numbered ones too: a start gives it
  // back (the server's own applies to the others).
  void StoreJurisdiction(TGameDBSrv& db, const std::string& id) const
  {
    if (info.jurisdiction.empty()) return;
    if (db._SetParam(id, id, "JURISDICTION", info.jurisdiction, "Player jurisdiction",
                     "The jurisdiction this players accounting is done in", SettingLanguage,
                     /*writeChangeLog=*/true) != info.jurisdiction)
      throw std::runtime_error("the player's jurisdiction was not stored");
  }

  const PlayerCreateInfo& info;
  const bool kiosk;
  const std::string features;
  const std::string hash;
  const std::string nickname;
};

TNanoWallet::FCreation TNanoWallet::CreatePlayerSettled(PlayerCreateInfo info)
{
  FCreation made;
  if (!info.username.empty() && IsReservedAccountName(info.username, machineParameters.machineName)) {
    ServerLog(logs::EVerbosity::Warning, "Player " + info.username + " not created: the name is reserved!");
    return made;
  }
  if (info.type == +ENanoPlayerType::Temp) info.nickname.clear();
  const FNewAccount account(info);

  // Numbers whose account the database holds although no player in memory has it (a player
  // that did not load, a deletion that did not go through): never given out again.
  std::set<int> inDatabase;
  TGameDBSrv::Instance record;
  int number = 0;
  for (int attempt = 0;; ++attempt) {
    if (attempt == CreationAttemptsMax) {
      ServerLog(logs::EVerbosity::Error, "No player created: every number tried has an account in the database!");
      return made;
    }
    number = playerRegistry.ReserveNumber(inDatabase);
    if (number == 0) {
      ServerLog(logs::EVerbosity::Error, "No free player number left!");
      return made;
    }
    const std::string name = info.username.empty() ? PLAYER_ID + "_" + std::to_string(number) : info.username;
    // The name's creation in doubt: its account may still land.
    made.heldBy = AccountHeldBy(name);
    if (!made.heldBy.empty()) {
      playerRegistry.DropReservation(number);
      ServerLog(logs::EVerbosity::Warning, "Player " + name + " not created: " + made.heldBy);
      return made;
    }
    ECreation outcome = ECreation::Failed;
    const std::optional<EVerdict> end =
      RunCreationJob(CreationJob(name, number, account, outcome, record), name, number, info, record);
    if (!end) {
      playerRegistry.DropReservation(number);
      ServerLog(logs::EVerbosity::Warning,
                "Player " + name + " not created: the player writes before it are not written yet");
      made.heldBy = PlayerWritesHeldText;
      return made;
    }
    if (*end == EVerdict::InDoubt) {
      // Its number stays reserved, and its name held, until the owner of work in doubt settled
      // it (then the player is made, or the number freed).
      made.inDoubt = name;
      return made;
    }
    if (*end == EVerdict::Committed && outcome == ECreation::Created && record.IsValid())
      break;  // the reservation stays until the player replaces it
    playerRegistry.DropReservation(number);
    if (!TriesAnotherNumber(*end, outcome, name, info, made)) return made;
    inDatabase.insert(number);
  }
  made.player = EnterCreated(record, number, info);
  return made;
}

// CreatePlayerSettled's steps: the new account, the same for every number tried; the job that
// makes it under one number (what it came to in `outcome`, the account in `record`, each run
// starting afresh); and, after a job that made none, whether another number is tried (the
// database holds this one's account although memory lacks it), else what `made` tells.
WalletDBJob TNanoWallet::CreationJob(const std::string& name, int number, const FNewAccount& account,
                                     ECreation& outcome, TGameDBSrv::Instance& record)
{
  return [this, name, number, &account, &outcome, &record](TGameDBSrv& db, soci::session& sql) {
    outcome = ECreation::Failed;
    record = TGameDBSrv::Instance();
    // Asked again on the DB thread: a creation of the name whose commit went unanswered
    // holds it from its job's end on, and this job may have been queued before.
    if (doubts.HoldingAccount(name)) {
      outcome = ECreation::Held;
      return;
    }
    // An account the database holds is never overwritten or cleared, in memory or not.
    if (AccountExists(sql, name)) {
      outcome = ECreation::Exists;
      return;
    }
    if (account.Write(db, sql, name, number, record)) outcome = ECreation::Created;
  };
}

bool TNanoWallet::TriesAnotherNumber(EVerdict end, ECreation outcome, const std::string& name,
                                     const PlayerCreateInfo& info, FCreation& made) const
{
  if (outcome == ECreation::Held) made.heldBy = AccountHeldBy(name);
  if (end != EVerdict::Committed || outcome != ECreation::Exists) return false;
  if (!info.username.empty()) {
    ServerLog(logs::EVerbosity::Warning, "Player " + name + " not created: the account exists in the database!");
    return false;
  }
  ServerLog(logs::EVerbosity::Critical,
            "Player " + name + " exists in the database but not in memory; its number is not given out again!");
  return true;
}

std::optional<EVerdict> TNanoWallet::RunCreationJob(const WalletDBJob& job, const std::string& name, int number,
                                                    const PlayerCreateInfo& info, const TGameDBSrv::Instance& record)
{
  if (!dbManager1) return EVerdict::NeverCommitted;
  // The flush, the job and the verdict share one bound.
  const TWaitDeadline bound(SettledJobDeadline());
  // No counter change of an earlier player of the name reaches the database after it (a
  // pass in doubt is settled first): it would land on the new player's meters.
  if (!dbManager1->IsInDBThread() && !FlushPlayerWrites()) return std::nullopt;
  FWorkInDoubt::FParts parts;
  parts.module = dbManager1;
  parts.name = "Creation of player " + name;
  parts.look = [name](TGameDBSrv&, soci::session& sql) {
    long long rows = 0;
    std::string id = name;
    sql << "SELECT COUNT(*) FROM INSTANCES WHERE INSTANCE_ID=?", soci::use(id), soci::into(rows);
    // Nothing else makes the name's account meanwhile: its name is held.
    return rows != 0 ? ICommitInDoubt::ESeen::Committed : ICommitInDoubt::ESeen::NotSeen;
  };
  // Followed by the owner once the request stopped waiting: the record is the run's own,
  // copied when the commit went unanswered (the last run's).
  auto kept = std::make_shared<TGameDBSrv::Instance>();
  parts.follow = [this, number, info, kept](EVerdict verdict) {
    if (verdict != EVerdict::Committed || !kept->IsValid()) {
      playerRegistry.DropReservation(number);
      return true;
    }
    const std::shared_ptr<NanoPlayer> player = EnterCreated(*kept, number, info);
    if (!player) return true;
    const Json::Value descriptor = player->Descriptor(/*withCounters=*/false);
    player->Unlock();
    BroadcastPlayerEvent(player->username, "created", descriptor);
    return true;
  };
  parts.held = FWorkInDoubt::EHeld::Account;
  parts.heldAccount = name;
  parts.heldText = "Creation of player " + name + " is being settled";
  const auto work = std::make_shared<FWorkInDoubt>(std::move(parts));
  const EVerdict end = RunJobTold(
    EWalletDB::Players, job, DatabaseWaitBoundMs,
    [this, work, kept, &record] {
      *kept = record;
      doubts.Keep(work, /*awaited=*/true);
    },
    work->Name());
  if (end != EVerdict::InDoubt) return end;
  logs::Logger::Log(LogNano, logs::EVerbosity::Critical,
                    "The creation of player %s: its commit was not answered; it is settled before it is answered",
                    name.c_str());
  return AwaitSettled(work, settings.settleWaitMs);
}

// A created account enters memory: the player made and loaded in place of its number's
// reservation, locked by the calling thread.
std::shared_ptr<NanoPlayer> TNanoWallet::EnterCreated(const TGameDBSrv::Instance& record, int number,
                                                      const PlayerCreateInfo& info)
{
  // A new account inherits nothing of an earlier one of its name: no token, no round.
  RetireTokensOf(record.id);
  RetireRoundsOf(record.id);
  ServerLog(logs::EVerbosity::Important, "Created new player PLAYER_" + std::to_string(number) + "!");
  const std::filesystem::path folder = PlayerDirectory(record.id);
  auto player = std::make_shared<NanoPlayer>(*this, record, folder);
  player->jurisdiction = info.jurisdiction.empty() ? machineParameters.jurisdiction : info.jurisdiction;
  player->locale = machineParameters.locale;
  player->currency = machineParameters.currency;
  std::error_code error;
  if (std::filesystem::exists(folder, error) || std::filesystem::is_symlink(folder, error)) {
    std::filesystem::remove_all(folder, error);
    ServerLog(logs::EVerbosity::Info, "Removed player " + player->username + " directory!");
  }
  std::filesystem::create_directories(folder, error);
  if (error)
    ServerLog(logs::EVerbosity::Warning,
              "Failed to create save directory for player " + player->username + " (" + folder.string() + ")!");
  // Loaded before anyone can reach it, so it enters the map ready and is never locked while
  // the map's lock is taken.
  try {
    ScopedLock lock(*player);
    player->Load();
  } catch (...) {
    playerRegistry.DropReservation(number);
    throw;
  }
  playerRegistry.InsertReserved(number, player);
  player->Lock();
  return player;
}

TNanoWallet::FPlayers TNanoWallet::Players() const
{
  const TPlayerRegistry::FPlayers players = playerRegistry.Snapshot();
  return FPlayers(players.begin(), players.end());
}

void TNanoWallet::ForgetDeletedPlayer(const std::shared_ptr<PlayerView>& player)
{
  playerRegistry.EraseIfSame(AsPlayer(player));
}

std::shared_ptr<NanoPlayer> TNanoWallet::Player(const std::string& username)
{
  AssertOffDBThreads();
  return playerRegistry.Find(username);
}
