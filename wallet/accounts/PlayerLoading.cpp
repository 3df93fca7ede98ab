// Start-up: the players of the INSTANCES registry, with duplicate rows cleaned up and players
// of the older registry form taken over into the wallet's form.
#include "wallet/accounts/TNanoWallet.h"

#include "foundation/Cryptography.h"
#include "foundation/THash.h"
#include "gamedb/FirebirdErrors.h"
#include "gamedb/FirebirdSession.h"
#include "gamedb/SociValues.h"
#include "gamedb/TGameDBSrv.h"
#include "ground/FormatHelpers.h"
#include "wallet/accounts/players/NanoPlayer.h"
#include "wallet/records/WalletConstants.h"

#include <soci/soci.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <set>
#include <vector>

namespace
{
constexpr std::size_t NicknameLengthMax = 15;
const std::string GlobalAddress = "GLOBAL";

const char* const SelectPlayers =
  "SELECT INSTANCES.*, DATEDIFF(millisecond, TIMESTAMP'1970-01-01 00:00', INSTANCE_LAST_UPDATE_TIMESTAMP) as "
  "LAST_UPDATE_EPOCH from INSTANCES where INSTANCE_TYPE=?";
const std::string OfflineStatus = "OFFLINE";
const char* const SetPlayersOffline =
  "UPDATE INSTANCES SET INSTANCE_STATUS=? WHERE INSTANCE_TYPE=? AND (INSTANCE_STATUS IS NULL OR (INSTANCE_STATUS<>? "
  "AND INSTANCE_STATUS<>?))";
const char* const DeleteDuplicate = "DELETE FROM INSTANCES WHERE INSTANCE_MAC_ADDRESS=? AND INSTANCE_LISTEN_PORT=?";
const char* const SelectNickname =
  "SELECT ATTR_STRING_VALUE FROM CONFIGURATION WHERE ATTR_NAME='NICKNAME' AND CLIENT_IP=?";
const char* const DeleteNickname = "DELETE FROM CONFIGURATION WHERE ATTR_NAME='NICKNAME' AND CLIENT_IP=?";
const char* const RewriteRow =
  "UPDATE INSTANCES SET INSTANCE_MAC_ADDRESS=?, INSTANCE_PHYSICAL_IP=?, INSTANCE_SCP_FOLDER=? WHERE INSTANCE_ID=? AND "
  "INSTANCE_TYPE=?";
const char* const SelectOldTransfers =
  "SELECT CT_ID, CLIENT_IP, FROM_IP, TO_IP FROM CREDIT_TRANSFERS WHERE (FROM_IP=? OR TO_IP=?) AND "
  "(CLIENT_IP='MONEY_IN' OR CLIENT_IP='MONEY_OUT')";
const char* const DeleteMoneyRecord = "DELETE FROM MONETARY WHERE MON_ID=?";
const char* const DetachMoneyOut = "UPDATE CREDIT_TRANSFERS SET TO_IP='WEB' WHERE CT_ID=?";
const char* const DetachMoneyIn = "UPDATE CREDIT_TRANSFERS SET FROM_IP='WEB' WHERE CT_ID=?";
// Puts back a kept row that the duplicate statement also matched (same address key and port).
const char* const ReinsertKept =
  "INSERT INTO INSTANCES (INSTANCE_ID, INSTANCE_TYPE, INSTANCE_TYPE_NUMBER, INSTANCE_STATUS, INSTANCE_MAC_ADDRESS, "
  "INSTANCE_PHYSICAL_IP, INSTANCE_LISTEN_PORT, INSTANCE_SSH_PORT, INSTANCE_SCP_FOLDER, INSTANCE_VIDEO_URL, "
  "INSTANCE_AUDIO_URL, INSTANCE_SUPPORTED_FEATURES, INSTANCE_LAST_UPDATE_TIMESTAMP) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, "
  "?, ?, ?, DATEADD(millisecond, ?, TIMESTAMP'1970-01-01 00:00'))";

std::string WalletKeyOf(const std::string& id) { return HashKey(id.data(), id.size(), /*asHex=*/true); }

void ReadRecord(const soci::row& row, TGameDBSrv::Instance& record)
{
  record.id = row.get<std::string>("INSTANCE_ID");
  record.typeNumber = row.get<int>("INSTANCE_TYPE_NUMBER");
  record.status = row.get<std::string>("INSTANCE_STATUS", record.status);
  record.macAddress = row.get<std::string>("INSTANCE_MAC_ADDRESS");
  record.physicalIp = row.get<std::string>("INSTANCE_PHYSICAL_IP", "");
  record.listenPort = row.get<int>("INSTANCE_LISTEN_PORT");
  record.sshPort = row.get<int>("INSTANCE_SSH_PORT");
  record.scpFolder = row.get<std::string>("INSTANCE_SCP_FOLDER", "");
  record.videoUrl = row.get<std::string>("INSTANCE_VIDEO_URL", "");
  record.audioUrl = row.get<std::string>("INSTANCE_AUDIO_URL", "");
  record.supportedFeatures =
    TGameDBSrv::Instance::SplitFeatures(row.get<std::string>("INSTANCE_SUPPORTED_FEATURES", ""));
  record.lastUpdate = row.get_indicator("LAST_UPDATE_EPOCH") == soci::i_null
                        ? 0
                        : static_cast<int64_t>(gamedb::EpochMsOf(row, "LAST_UPDATE_EPOCH"));
  record.type = PLAYER_ID;
  record.valid = true;
}

gamedb::FirebirdSessionBackend& Backend(soci::session& sql)
{
  auto* backend = dynamic_cast<gamedb::FirebirdSessionBackend*>(sql.get_backend());
  if (backend == nullptr) throw std::runtime_error("not a Firebird session");
  return *backend;
}

// Every JURISDICTION row in one read, by address.
std::map<std::string, std::string> ReadJurisdictions(soci::session& sql)
{
  std::map<std::string, std::string> jurisdictions;
  soci::rowset<soci::row> stored =
    (sql.prepare << "SELECT CLIENT_IP, ATTR_STRING_VALUE FROM CONFIGURATION WHERE ATTR_NAME='JURISDICTION'");
  for (const soci::row& row : stored)
    jurisdictions[row.get<std::string>(0)] =
      row.get_indicator(1) == soci::i_null ? std::string() : row.get<std::string>(1);
  return jurisdictions;
}

// A player's jurisdiction as GET_PARAM resolves it: the player's own row, else its group's (the
// text before its first underscore), else GLOBAL's; empty without one.
std::string JurisdictionOf(const std::map<std::string, std::string>& jurisdictions, const std::string& id)
{
  auto found = jurisdictions.find(id);
  const std::size_t underscore = id.find('_');
  if (found == jurisdictions.end() && underscore != std::string::npos && underscore > 0)
    found = jurisdictions.find(id.substr(0, underscore));
  if (found == jurisdictions.end()) found = jurisdictions.find(GlobalAddress);
  return found == jurisdictions.end() ? std::string() : found->second;
}

// The whole text as a decimal number, as the old money records were numbered.
long MoneyRecordNumber(const std::string& text)
{
  errno = 0;
  char* end = nullptr;
  const long number = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno == ERANGE)
    throw std::invalid_argument("Can't convert '" + text + "' to integer");
  return number;
}

// A line of the start's, formatted as the server formats its own.
constexpr std::size_t LineBytes = logs::LogBufferSize + 1;

// The loading job's steps, on the players' DB thread with the registry held: the registry's
// rows read, grouped by ID (false in `complete` for a row that could not be read); of each
// ID's rows one kept, the others deleted, one of the older form taken over; every player but one
// with a handpay pending set offline at once; the kept players made and loaded (false when one
// did not load).
class FPlayerLoading
{
 public:
  FPlayerLoading(TNanoWallet& wallet_, TPlayerRegistry::FHeld& held_) : wallet(wallet_), held(held_) {}

  bool Run(TGameDBSrv& db, soci::session& sql)
  {
    bool complete = true;
    std::map<std::string, std::vector<TGameDBSrv::Instance>> groups = ReadPlayerRows(sql, complete);
    std::vector<TGameDBSrv::Instance> kept;
    kept.reserve(groups.size());
    for (auto& [id, group] : groups) kept.push_back(KeepOneRow(sql, id, group));
    StartPlayersOffline(sql, kept);
    if (!LoadKeptPlayers(db, sql, kept)) complete = false;
    return complete;
  }

 private:
  TNanoWallet& wallet;
  TPlayerRegistry::FHeld& held;

  std::map<std::string, std::vector<TGameDBSrv::Instance>> ReadPlayerRows(soci::session& sql, bool& complete);
  TGameDBSrv::Instance KeepOneRow(soci::session& sql, const std::string& id,
                                  const std::vector<TGameDBSrv::Instance>& group);
  void StartPlayersOffline(soci::session& sql, std::vector<TGameDBSrv::Instance>& kept);
  bool LoadKeptPlayers(TGameDBSrv& db, soci::session& sql, const std::vector<TGameDBSrv::Instance>& kept);
  // Gives a row of the older registry form the wallet's address key, nickname and password
  // hash, and detaches its money-in and money-out transfers from the old money records.
  void MigrateLegacyPlayer(soci::session& sql, TGameDBSrv::Instance& record, const std::string& walletKey);
};
}  // namespace

std::map<std::string, std::vector<TGameDBSrv::Instance>> FPlayerLoading::ReadPlayerRows(soci::session& sql,
                                                                                        bool& complete)
{
  // 1. Every row, grouped by ID in byte order, each group in row order.
  std::map<std::string, std::vector<TGameDBSrv::Instance>> groups;
  const std::string type = PLAYER_ID;
  soci::rowset<soci::row> rows = (sql.prepare << SelectPlayers, soci::use(type));
  for (const soci::row& row : rows) {
    TGameDBSrv::Instance record;
    try {
      ReadRecord(row, record);
    } catch (const std::exception&) {
      wallet.ServerLog(logs::EVerbosity::Warning,
                       yutils::Format<LineBytes>("Error loading instance: %s", record.Print().c_str()));
      complete = false;
      continue;
    }
    groups[record.id].push_back(std::move(record));
  }
  return groups;
}

TGameDBSrv::Instance FPlayerLoading::KeepOneRow(soci::session& sql, const std::string& id,
                                                const std::vector<TGameDBSrv::Instance>& group)
{
  const std::string walletKey = WalletKeyOf(id);
  // 2. The record to keep; the others leave the registry.
  std::size_t keptIndex = 0;
  if (group.size() > 1) {
    for (std::size_t i = 0; i < group.size(); ++i)
      if (group[i].macAddress == walletKey) {
        keptIndex = i;
        break;
      }
  }
  TGameDBSrv::Instance record = group[keptIndex];
  bool keptRowDeleted = false;
  for (std::size_t i = 0; i < group.size(); ++i) {
    if (i == keptIndex) continue;
    std::string mac = group[i].macAddress;
    int duplicatePort = group[i].listenPort;
    sql << DeleteDuplicate, soci::use(mac), soci::use(duplicatePort);
    if (mac == record.macAddress && duplicatePort == record.listenPort) keptRowDeleted = true;
    if (group[i].status == HANDPAY_STATUS) record.status = HANDPAY_STATUS;
  }
  if (keptRowDeleted) {
    // The duplicate statement matched the kept row too: put it back as it was.
    std::string features = record.FeaturesText();
    long long stamp = record.lastUpdate;
    sql << ReinsertKept, soci::use(record.id), soci::use(record.type), soci::use(record.typeNumber),
      soci::use(record.status), soci::use(record.macAddress), soci::use(record.physicalIp),
      soci::use(record.listenPort), soci::use(record.sshPort), soci::use(record.scpFolder), soci::use(record.videoUrl),
      soci::use(record.audioUrl), soci::use(features), soci::use(stamp);
  }

  // 3-6. A row of the older form is taken over.
  if (record.macAddress != walletKey) MigrateLegacyPlayer(sql, record, walletKey);
  return record;
}

void FPlayerLoading::StartPlayersOffline(soci::session& sql, std::vector<TGameDBSrv::Instance>& kept)
{
  // Every player starts offline, unless a handpay is pending: one statement for all of them
  // here, instead of a status job per player queued ahead of everything else start-up asks
  // of this module. Nobody can hear the status event yet (no session, no stream), so the
  // player's own change to offline at its load has nothing left to do.
  try {
    const std::string offline = OfflineStatus;
    const std::string handpay = HANDPAY_STATUS;
    const std::string type = PLAYER_ID;
    sql << SetPlayersOffline, soci::use(offline), soci::use(type), soci::use(offline), soci::use(handpay);
    for (TGameDBSrv::Instance& record : kept)
      if (record.status != HANDPAY_STATUS) record.status = OfflineStatus;
  } catch (const soci::firebird_soci_error& error) {
    // As for a migration step: a conflict or a lost connection is the job runner's. Any other
    // refusal leaves the statuses to each player's own write, as a status write never stopped
    // a start (Firebird undid the failed statement alone).
    if (gamedb::IsTransactionConflict(error) || gamedb::IsConnectionLost(error)) throw;
    wallet.ServerLog(logs::EVerbosity::Warning,
                     yutils::Format<LineBytes>("Could not set the players offline in one statement: %s",
                                               gamedb::LoggableText(error).c_str()));
  }
}

bool FPlayerLoading::LoadKeptPlayers(TGameDBSrv& db, soci::session& sql, const std::vector<TGameDBSrv::Instance>& kept)
{
  // 7. The players; one already loaded (an earlier start attempt) stays. Their rows are read
  // for all of them at once: a look-up per player makes a start with thousands slow.
  std::set<std::string> names;
  for (const TGameDBSrv::Instance& record : kept)
    if (!held.Contains(record.id)) names.insert(record.id);
  const std::map<std::string, NanoPlayer::FStoredRows> rows = NanoPlayer::ReadStoredRows(db, sql, names);
  const std::map<std::string, std::string> jurisdictions = ReadJurisdictions(sql);
  bool complete = true;
  for (const TGameDBSrv::Instance& record : kept) {
    auto player = std::make_shared<NanoPlayer>(wallet, record, wallet.StorageDir() / crypto::HashMD5(record.id, ""));
    if (!held.Insert(player)) continue;
    ScopedLock lock(*player);
    // As a new player gets them: the server's money settings (read before the players),
    // unless the player's own attributes or jurisdiction say otherwise; a restart must not
    // change what "info" tells about a player.
    player->locale = wallet.Locale();
    player->currency = wallet.Currency();
    const std::string ownJurisdiction = JurisdictionOf(jurisdictions, record.id);
    player->jurisdiction = ownJurisdiction.empty() ? wallet.Jurisdiction() : ownJurisdiction;
    if (!player->Load(&rows.at(record.id))) complete = false;
  }
  return complete;
}

void FPlayerLoading::MigrateLegacyPlayer(soci::session& sql, TGameDBSrv::Instance& record, const std::string& walletKey)
{
  const std::string id = record.id;
  std::string nickname = record.physicalIp;
  {
    std::string stored;
    soci::indicator indicator = soci::i_null;
    std::string client = id;
    sql << SelectNickname, soci::use(client), soci::into(stored, indicator);
    if (sql.got_data()) {
      nickname = indicator == soci::i_null ? std::string() : stored.substr(0, NicknameLengthMax);
      sql << DeleteNickname, soci::use(client);
    }
  }
  std::string password = record.scpFolder;
  if (!password.empty()) password = crypto::HashSHA256(crypto::HashSHA256(password, ""), SignatureSalt());
  {
    std::string mac = walletKey;
    std::string client = id;
    const std::string type = PLAYER_ID;
    sql << RewriteRow, soci::use(mac), soci::use(nickname), soci::use(password), soci::use(client), soci::use(type);
  }
  record.macAddress = walletKey;
  record.physicalIp = nickname;
  record.scpFolder = password;
  wallet.ServerLog(logs::EVerbosity::Info,
                   yutils::Format<LineBytes>("Migrated player %s to ekvarnano system.", id.c_str()));
  gamedb::FirebirdSessionBackend& backend = Backend(sql);
  backend.commit_retain();

  struct OldTransfer
  {
    long long id = 0;
    std::string client;
    std::string from;
    std::string to;
  };
  std::vector<OldTransfer> transfers;
  {
    std::string from = id;
    std::string to = id;
    soci::rowset<soci::row> rows = (sql.prepare << SelectOldTransfers, soci::use(from), soci::use(to));
    for (const soci::row& row : rows) {
      // A NULL here ends the whole job with the library's error, as a broken registry should.
      OldTransfer transfer;
      transfer.id = gamedb::Int64Of(row, 0);
      transfer.client = row.get<std::string>(1);
      transfer.from = row.get<std::string>(2);
      transfer.to = row.get<std::string>(3);
      transfers.push_back(std::move(transfer));
    }
  }
  unsigned long migrated = 0;
  for (const OldTransfer& transfer : transfers) {
    try {
      const bool moneyIn = transfer.client == "MONEY_IN";
      long moneyRecord = MoneyRecordNumber(moneyIn ? transfer.from : transfer.to);
      long long ctId = transfer.id;
      sql << DeleteMoneyRecord, soci::use(moneyRecord);
      sql << (moneyIn ? DetachMoneyIn : DetachMoneyOut), soci::use(ctId);
      backend.commit_retain();
      ++migrated;
    } catch (const soci::firebird_soci_error& error) {
      // A conflict or a lost connection is the job runner's: it runs the job again on a fresh
      // transaction, or gives it up; passing over it here would commit without the step.
      if (gamedb::IsTransactionConflict(error) || gamedb::IsConnectionLost(error)) throw;
      wallet.ServerLog(logs::EVerbosity::Warning,
                       yutils::Format<LineBytes>("Failed to migrate transaction %ld: %s",
                                                 static_cast<long>(transfer.id), gamedb::LoggableText(error).c_str()));
      backend.rollback_retain();
    } catch (const std::exception& error) {
      wallet.ServerLog(logs::EVerbosity::Warning,
                       yutils::Format<LineBytes>("Failed to migrate transaction %ld: %s",
                                                 static_cast<long>(transfer.id), error.what()));
      backend.rollback_retain();
    }
  }
  if (migrated > 0)
    wallet.ServerLog(logs::EVerbosity::Info,
                     yutils::Format<LineBytes>("Successfully migrated %lu transactions of %s.", migrated, id.c_str()));
}

bool TNanoWallet::LoadPlayers()
{
  ServerLog(logs::EVerbosity::Info, "Loading players into memory...");
  return playerRegistry.Hold([this](TPlayerRegistry::FHeld& held) {
    bool complete = false;
    const bool committed = RunStartJobSync([this, &held, &complete](TGameDBSrv& db, soci::session& sql) {
      complete = FPlayerLoading(*this, held).Run(db, sql);
    });
    if (!committed || !complete) {
      // A player missing from memory would look free to a new registration and its money
      // unreachable: the server does not go online without all of them.
      ServerLog(logs::EVerbosity::Critical, "Could not load every player from the database!");
      return false;
    }
    if (held.Count() == 0)
      ServerLog(logs::EVerbosity::Warning, "There are no players in the database!");
    else
      ServerLog(logs::EVerbosity::Info, yutils::Format<LineBytes>("Successfully loaded %lu players!",
                                                                  static_cast<unsigned long>(held.Count())));
    return true;
  });
}
