/*
 * Keeps one player's state in memory: status, settings, balances, counters, streams and sessions.
 * Load fills it from database rows, read for a single player or for many at once by
 * ReadStoredRows, and both ways use the same row format. Setters that write to the database change
 * memory first and then hand the owner a job that works on copies, so callers do not wait for the
 * write. Changes that clients should hear of go through TriggerEvent, to the player's streams and,
 * as the propagation tells, its sessions. A session is listed both here and with the owner, and
 * EndSession removes it from both.
 */
#include "wallet/accounts/NanoPlayer.h"

#include "framework/Timing.h"
#include "gamedb/SociValues.h"
#include "wallet/accounts/TNanoWallet.h"
#include "wallet/records/CreditJson.h"
#include "wallet/records/WalletConstants.h"

#include <soci/soci.h>

#include <optional>

namespace
{
const std::string OnlineStatus = "ONLINE";
const std::string OfflineStatus = "OFFLINE";
// Attribute names of player settings start with this.
const std::string SettingPrefix = "USR_";
constexpr long long SettingLanguage = 11;

// The order decides: a record with the KIOSK feature is a Kiosk even when physicalIp is filled.
// Without the feature, a record with a nickname is Persistent, since the constructor takes the
// nickname from physicalIp, and one without is Temp.
ENanoPlayerType TypeOf(const TGameDBSrv::Instance& record)
{
  if (record.HasFeature("KIOSK")) return ENanoPlayerType::Kiosk;
  if (!record.physicalIp.empty()) return ENanoPlayerType::Persistent;
  return ENanoPlayerType::Temp;
}
}  // namespace

// The instance record lends its fields to the player's data: physicalIp holds the nickname,
// scpFolder the hash given to SetPassword, videoUrl and audioUrl the last agent and address.
// Stored settings, counters and balances are not read here; they come with Load.
NanoPlayer::NanoPlayer(TNanoWallet* owner_, const TGameDBSrv::Instance& record, const std::filesystem::path& directory_) :
    owner(owner_),
    type(TypeOf(record)),
    instance(record),
    history(std::make_shared<FPlayerHistory>(record.id, directory_,
                                             FPlayerHistory::FileBytesFor(owner_->historyEntryBytesMax))),
    jurisdiction(owner_->jurisdiction),
    username(record.id),
    nickname(record.physicalIp),
    directory(directory_)
{
}

namespace
{
const char* const LastResetName = "LAST_COUNTER_RESET";
const char* const LastResetCaption = "Last counter reset time";
const char* const LastResetDescription = "The last time the attendant counters were reset";
// The shared end of two SELECTs: the caller puts its own columns before it, and more conditions
// can follow, as it ends inside WHERE. The date comes back as milliseconds since 1970. Counter 107
// passes the MOD test, 1950 does not, as 950 is not below 900.
const char* const CountersQuery =
  "DATEDIFF(millisecond, TIMESTAMP'1970-01-01 00:00', COUNTING_FROM) FROM DIGITAL_COUNTERS WHERE "
  "MOD(COUNTER_INDEX, 1000) < 900";

// Strips the prefix, so USR_locale sets rows.locale and USR_volume becomes the setting volume. An
// attribute that is nothing but the prefix ends up under the empty key. For a repeated attribute
// the last row wins.
void AddSetting(NanoPlayer::FStoredRows& rows, const std::string& attribute, const std::string& value)
{
  const std::string key = attribute.size() > SettingPrefix.size() ? attribute.substr(SettingPrefix.size()) : "";
  if (key == "locale")
    rows.locale = value;
  else if (key == "currency")
    rows.currency = value;
  else
    rows.settings[key] = value;
}

// Counter columns from the first given on: index, value, counting-from (ms).
void AddCounter(NanoPlayer::FStoredRows& rows, const soci::row& row, std::size_t first)
{
  // The parameter first skips leading columns: Load selects none and passes 0, ReadStoredRows
  // selects CLIENT_IP ahead of the counter and passes 1.
  const int id = static_cast<int>(gamedb::Int64Of(row, first));
  CounterInfo info;
  info.value = gamedb::Int64Of(row, first + 1);
  info.time =
    row.get_indicator(first + 2) == soci::i_null ? ytime::GetSystemTimeMsec() : gamedb::EpochMsOf(row, first + 2);
  rows.counters.emplace(id, info);  // the first row of an id wins
}

// Reads the parameter and, when there is none, stores the current time as its value. It may
// therefore write to the database, so the job in Load cannot be read-only.
int64_t LastResetOf(TGameDBSrv& db, const std::string& name)
{
  return db._GetOrSetParam(name, LastResetName, std::to_string(ytime::GetSystemTimeMsec()), LastResetCaption,
                           LastResetDescription)
    .AsInteger(0);
}
}  // namespace

bool NanoPlayer::Load()
{
  FStoredRows rows;
  const std::string name = username;
  const bool done = owner->RunDBJobSync(
    EWalletDB::Players,
    [&](TGameDBSrv& db, soci::session& sql) {
      // A re-run starts from nothing.
      rows = FStoredRows();
      soci::rowset<soci::row> settings =
        (sql.prepare << "SELECT ATTR_NAME, ATTR_STRING_VALUE FROM CONFIGURATION WHERE CLIENT_IP=? AND ATTR_NAME like "
                        "'USR_%'",
         soci::use(name));
      for (const soci::row& row : settings)
        AddSetting(rows, row.get<std::string>(0),
                   row.get_indicator(1) == soci::i_null ? std::string() : row.get<std::string>(1));
      soci::rowset<soci::row> counters =
        (sql.prepare << std::string("SELECT COUNTER_INDEX, COUNTER_VALUE, ") + CountersQuery + " AND CLIENT_IP=?",
         soci::use(name));
      for (const soci::row& row : counters) AddCounter(rows, row, 0);
      rows.lastReset = LastResetOf(db, name);
    },
    /*readOnly=*/false);
  return Load(done ? &rows : nullptr);
}

std::map<std::string, NanoPlayer::FStoredRows> NanoPlayer::ReadStoredRows(TGameDBSrv& db, soci::session& sql,
                                                                         const std::set<std::string>& usernames)
{
  std::map<std::string, FStoredRows> all;
  // An entry is made for every name up front, so a player without rows still gets one, and the
  // look-ups below can take a missing entry as another client.
  for (const std::string& name : usernames) all[name];
  // Rows of other clients (the machine, the money accounts) are read and left out: one
  // sequential read is far cheaper than a look-up per player.
  soci::rowset<soci::row> settings =
    (sql.prepare << "SELECT CLIENT_IP, ATTR_NAME, ATTR_STRING_VALUE FROM CONFIGURATION WHERE ATTR_NAME like 'USR_%'");
  for (const soci::row& row : settings) {
    const auto found = all.find(row.get<std::string>(0));
    if (found == all.end()) continue;
    AddSetting(found->second, row.get<std::string>(1),
               row.get_indicator(2) == soci::i_null ? std::string() : row.get<std::string>(2));
  }
  soci::rowset<soci::row> counters =
    (sql.prepare << std::string("SELECT CLIENT_IP, COUNTER_INDEX, COUNTER_VALUE, ") + CountersQuery);
  for (const soci::row& row : counters) {
    const auto found = all.find(row.get<std::string>(0));
    if (found != all.end()) AddCounter(found->second, row, 1);
  }
  std::set<std::string> withoutReset = usernames;
  const std::string resetName = LastResetName;
  soci::rowset<soci::row> resets =
    (sql.prepare << "SELECT CLIENT_IP, ATTR_STRING_VALUE FROM CONFIGURATION WHERE ATTR_NAME=?", soci::use(resetName));
  for (const soci::row& row : resets) {
    const std::string client = row.get<std::string>(0);
    const auto found = all.find(client);
    if (found == all.end()) continue;
    // Read as GET_PARAM gives the client's own row.
    Parameter stored(client);
    stored.BeginEdit();
    stored.SetValue(row.get_indicator(1) == soci::i_null ? std::string() : row.get<std::string>(1));
    stored.EndEdit();
    found->second.lastReset = stored.AsInteger(0);
    withoutReset.erase(client);
  }
  // Without a row of its own the parameter's domains decide, and a missing one is made.
  for (const std::string& name : withoutReset) all[name].lastReset = LastResetOf(db, name);
  return all;
}

bool NanoPlayer::Load(const FStoredRows* rows)
{
  LoadHistory();
  // Status first: a pending handpay survives the restart.
  if (instance.status != HANDPAY_STATUS) SetStatus(OfflineStatus);
  if (rows != nullptr) {
    config = rows->settings;
    if (rows->locale) locale = *rows->locale;
    if (rows->currency) currency = *rows->currency;
    counterCache = rows->counters;
    lastReset = rows->lastReset;
  } else {
    logs::Logger::Log(LogNano, logs::EVerbosity::Error, "Could not load player %s from the database!",
                      username.c_str());
  }
  // Balances are stored as counters. They are moved out of counterCache into balance, so memory
  // holds one copy of them and ClearCachedData does not drop them.
  for (int slot = 0; slot < credit::CreditTypeCount; ++slot) {
    balance[slot] = GetCounterCache(CREDIT_TYPE_COUNTER_IDS[slot]).value;
    counterCache.erase(CREDIT_TYPE_COUNTER_IDS[slot]);
    // Debits never take a balance below zero: a negative one was written by someone else.
    if (balance[slot] < 0)
      logs::Logger::Log(LogNano, logs::EVerbosity::Critical, "Player %s has a negative balance of credit type %d (%ld)!",
                        username.c_str(), slot, balance[slot]);
  }
  return rows != nullptr;
}

// Does nothing when the status is unchanged, so no write or event repeats. The job gets a copy of
// the instance because it runs later, when the member may have changed.
void NanoPlayer::SetStatus(const std::string& status)
{
  if (status == instance.status) return;
  instance.status = status;
  const TGameDBSrv::Instance copy = instance;
  owner->RunDBJobAsync(EWalletDB::Players, [copy](TGameDBSrv& db, soci::session&) {
    db.UpdateInstanceStatus2(copy.id, copy.macAddress, copy.status, {});
  });
  TriggerEvent("", "status", status, AllSessions);
  owner->BroadcastPlayerEvent(username, "status", status);
}

void NanoPlayer::SetOnline(bool online_)
{
  if (online_ == online) return;
  online = online_;
  if (instance.status != HANDPAY_STATUS) SetStatus(online ? OnlineStatus : OfflineStatus);
}

void NanoPlayer::SetActive(bool writeToDatabase)
{
  instance.lastUpdate = static_cast<int64_t>(ytime::GetSystemTimeMsec());
  // Written at most once a second per player, however often it plays (see PlayerWrites.h).
  if (writeToDatabase) owner->NoteActivity(username, instance.macAddress, /*writeNow=*/false);
}

// Empty arguments leave the earlier value. Only memory changes here; the values leave with the
// next copy of the instance that UpdateDBInstance hands to a job.
void NanoPlayer::SetLastAccessFrom(const std::string& agent, const std::string& ip)
{
  if (!agent.empty()) instance.videoUrl = agent.substr(0, LastAccessLengthMax);
  if (!ip.empty()) instance.audioUrl = ip.substr(0, LastAccessLengthMax);
}

void NanoPlayer::UpdateDBInstance() const
{
  const TGameDBSrv::Instance copy = instance;
  owner->RunDBJobAsync(EWalletDB::Players,
                       [copy](TGameDBSrv& db, soci::session&) { db.UpdateInstance(copy, /*portFlag=*/false); });
}

void NanoPlayer::SetPassword(const std::string& hash)
{
  // Compared before scpFolder is overwritten: the event goes out only when a hash appears or
  // disappears. From empty to a hash sends true, from one hash to another sends nothing.
  if (instance.scpFolder.empty() != hash.empty()) TriggerEvent("", "claimed", !hash.empty(), AllSessions);
  instance.scpFolder = hash;
  UpdateDBInstance();
}

// Key and value are cut before use, so memory and the database get the same text. The row is named
// with the prefix, volume becoming USR_volume, which AddSetting strips again at load.
void NanoPlayer::SetConfig(const std::string& key, const std::string& value)
{
  const std::string cutKey = key.substr(0, ConfigKeyLengthMax);
  const std::string cutValue = value.substr(0, ConfigValueLengthMax);
  if (cutKey == "locale")
    locale = cutValue;
  else if (cutKey == "currency")
    currency = cutValue;
  else
    config[cutKey] = cutValue;
  const std::string name = username;
  owner->RunDBJobAsync(EWalletDB::Players, [name, cutKey, cutValue](TGameDBSrv& db, soci::session&) {
    db._SetParam(name, name, SettingPrefix + cutKey, cutValue, "", "", SettingLanguage, /*writeChangeLog=*/true);
  });
}

// Cuts the key as SetConfig does, or an overlong key would not be found.
std::string NanoPlayer::GetConfig(const std::string& key, const std::string& defaultValue) const
{
  const auto found = config.find(key.substr(0, ConfigKeyLengthMax));
  return found == config.end() ? defaultValue : found->second;
}

// Takes the player's lock for the whole snapshot, so the balance, settings and counters in one
// answer belong together.
Json::Value NanoPlayer::Descriptor(bool withCounters) const
{
  ScopedLock lock(*this);
  Json::Value json(Json::objectValue);
  json["type"] = type._to_string();
  json["status"] = instance.status;
  json["username"] = username;
  json["nickname"] = nickname;
  json["jurisdiction"] = jurisdiction;
  json["locale"] = locale;
  json["currency"] = currency;
  json["claimed"] = Claimed();
  json["balance"] = CreditJSON(balance);
  json["last-agent"] = instance.videoUrl;
  json["last-ip"] = instance.audioUrl;
  Json::Value settings(Json::objectValue);
  for (const auto& [key, value] : config) settings[key] = value;
  json["config"] = settings;
  if (!withCounters) return json;
  const auto counter = [this](int id) { return Json::Int64(GetCounterCache(id).value); };
  Json::Value counters(Json::objectValue);
  counters["bet"] = counter(107);
  counters["win"] = counter(108);
  counters["in"] = counter(105);
  counters["out"] = counter(106);
  json["counters"] = counters;
  Json::Value lifetime(Json::objectValue);
  lifetime["bet"] = counter(53);
  lifetime["win"] = counter(54);
  lifetime["in"] = counter(51);
  lifetime["out"] = counter(52);
  json["lifetime-counters"] = lifetime;
  json["last-reset"] = Json::Int64(lastReset);
  return json;
}

// Streams get the event whatever the propagation, which only decides about sessions. For session
// A, ToSession reaches A alone and ExceptSession all but A. An event without a session goes to all
// open sessions, unless it is StreamsOnly. A failed send is logged and the others still get
// theirs.
void NanoPlayer::TriggerEvent(const std::string& session, const std::string& event, const Json::Value& context,
                              EPlayerEventPropagation propagation) const
{
  Json::Value frame(Json::objectValue);
  frame["event"] = event;
  frame["context"] = context;
  if (!session.empty()) frame["session"] = session;
  const std::string text = writeJSON(frame);
  for (const StreamHandle& stream : streams) {
    std::error_code error;
    owner->SendStreamText(stream, text, error);
    if (error) logs::Logger::Log(LogNano, logs::EVerbosity::Warning, "Error sending player event to a stream!");
  }
  int reach = propagation;
  if (reach == StreamsOnly) return;
  if (session.empty()) reach = AllSessions;
  for (const auto& [id, target] : sessions) {
    if (reach == ToSession && id != session) continue;
    if (reach == ExceptSession && id == session) continue;
    ScopedLock lock(target->data);
    if (!owner->IsStreamOpen(target->data.connection)) continue;
    std::error_code error;
    owner->SendStreamText(target->data.connection, text, error);
    if (error)
      logs::Logger::Log(LogNano, logs::EVerbosity::Warning, "Error sending player event to a session: %s",
                        error.message().c_str());
  }
}

bool NanoPlayer::IsInGame() const
{
  for (const auto& [id, session] : sessions) {
    ScopedLock lock(session->data);
    if (session->data.HasActiveGameround()) return true;
  }
  return false;
}

// Takes the first session anew each time, since EndSession erases the one it is given, which also
// ends the loop.
void NanoPlayer::EndAllSessions()
{
  while (!sessions.empty()) EndSession(sessions.begin());
}

void NanoPlayer::ClearCachedData()
{
  counterCache.clear();
  // The file follows at the next save, or a restart would bring the entries back.
  history->Clear();
}

// Returns the position after the erased one, so a caller can go on walking the map; the end
// position is returned as it is.
std::map<std::string, std::shared_ptr<Session>>::iterator NanoPlayer::EndSession(
  std::map<std::string, std::shared_ptr<Session>>::iterator position)
{
  if (position == sessions.end()) return position;
  const std::shared_ptr<Session> session = position->second;
  // The session's last activity is not left waiting for the interval.
  owner->WriteActivityNow(username);
  // Sent before the connection is closed below; afterwards the client could not hear of it.
  TriggerEvent(session->id, "session-end", session->id, ToSession);
  {
    // The lock on the owner's table is released before the session's data is locked, so these two
    // blocks do not hold both at once.
    ScopedLock lock(owner->sessions);
    owner->sessions->erase(session->id);
  }
  {
    ScopedLock lock(session->data);
    if (owner->IsStreamOpen(session->data.connection)) {
      std::error_code ignored;
      owner->CloseStream(session->data.connection, 1000, "Session ended.", ignored);
      logs::Logger::Log(LogNano, logs::EVerbosity::Warning, "Closed player stream of %s because the session has ended!",
                        username.c_str());
    }
  }
  return sessions.erase(position);
}
