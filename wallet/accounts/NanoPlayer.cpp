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

ENanoPlayerType TypeOf(const TGameDBSrv::Instance& record)
{
  if (record.HasFeature("KIOSK")) return ENanoPlayerType::Kiosk;
  if (!record.physicalIp.empty()) return ENanoPlayerType::Persistent;
  return ENanoPlayerType::Temp;
}
}  // namespace

NanoPlayer::NanoPlayer(TNanoWallet* owner_, const TGameDBSrv::Instance& record, const std::filesystem::path& directory_) :
    owner(owner_),
    type(TypeOf(record)),
    instance(record),
    jurisdiction(owner_->jurisdiction),
    username(record.id),
    nickname(record.physicalIp),
    directory(directory_)
{
}

NanoPlayer::~NanoPlayer() { JoinHistoryWriter(); }

bool NanoPlayer::Load()
{
  LoadHistory();
  CounterMap loaded;
  std::map<std::string, std::string> settings;
  std::optional<std::string> loadedLocale, loadedCurrency;
  int64_t loadedReset = 0;
  const bool handpay = instance.status == HANDPAY_STATUS;
  const std::string name = username;
  const bool done = owner->RunDBJobSync(
    EWalletDB::Players,
    [&](TGameDBSrv& db, soci::session& sql) {
      // A re-run starts from nothing.
      loaded.clear();
      settings.clear();
      loadedLocale.reset();
      loadedCurrency.reset();
      soci::rowset<soci::row> rows =
        (sql.prepare << "SELECT ATTR_NAME, ATTR_STRING_VALUE FROM CONFIGURATION WHERE CLIENT_IP=? AND ATTR_NAME like "
                        "'USR_%'",
         soci::use(name));
      for (const soci::row& row : rows) {
        const std::string attribute = row.get<std::string>(0);
        const std::string value = row.get_indicator(1) == soci::i_null ? std::string() : row.get<std::string>(1);
        const std::string key = attribute.size() > SettingPrefix.size() ? attribute.substr(SettingPrefix.size()) : "";
        if (key == "locale")
          loadedLocale = value;
        else if (key == "currency")
          loadedCurrency = value;
        else
          settings[key] = value;
      }
      soci::rowset<soci::row> counters =
        (sql.prepare << "SELECT COUNTER_INDEX, COUNTER_VALUE, DATEDIFF(millisecond, TIMESTAMP'1970-01-01 00:00', "
                        "COUNTING_FROM) FROM DIGITAL_COUNTERS WHERE CLIENT_IP=? AND MOD(COUNTER_INDEX, 1000) < 900",
         soci::use(name));
      for (const soci::row& row : counters) {
        const int id = static_cast<int>(gamedb::Int64Of(row, 0));
        CounterInfo info;
        info.value = gamedb::Int64Of(row, 1);
        info.time = row.get_indicator(2) == soci::i_null ? ytime::GetSystemTimeMsec() : gamedb::EpochMsOf(row, 2);
        loaded.emplace(id, info);  // the first row of an id wins
      }
      loadedReset = db._GetOrSetParam(name, "LAST_COUNTER_RESET", std::to_string(ytime::GetSystemTimeMsec()),
                                      "Last counter reset time", "The last time the attendant counters were reset")
                      .AsInteger(0);
    },
    /*readOnly=*/false);
  // Status first: a pending handpay survives the restart.
  if (!handpay) SetStatus(OfflineStatus);
  if (done) {
    config = settings;
    if (loadedLocale) locale = *loadedLocale;
    if (loadedCurrency) currency = *loadedCurrency;
    counterCache = loaded;
    lastReset = loadedReset;
  } else {
    logs::Logger::Log(LogNano, logs::EVerbosity::Error, "Could not load player %s from the database!",
                      username.c_str());
  }
  for (int slot = 0; slot < credit::CreditTypeCount; ++slot) {
    balance[slot] = GetCounterCache(CREDIT_TYPE_COUNTER_IDS[slot]).value;
    counterCache.erase(CREDIT_TYPE_COUNTER_IDS[slot]);
    // Debits never take a balance below zero: a negative one was written by someone else.
    if (balance[slot] < 0)
      logs::Logger::Log(LogNano, logs::EVerbosity::Critical, "Player %s has a negative balance of credit type %d (%ld)!",
                        username.c_str(), slot, balance[slot]);
  }
  return done;
}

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
  if (!writeToDatabase) return;
  const TGameDBSrv::Instance copy = instance;
  owner->RunDBJobAsync(EWalletDB::Players, [copy](TGameDBSrv& db, soci::session&) {
    db.UpdateInstanceActive(copy.id, copy.macAddress);
  });
}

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
  if (instance.scpFolder.empty() != hash.empty()) TriggerEvent("", "claimed", !hash.empty(), AllSessions);
  instance.scpFolder = hash;
  UpdateDBInstance();
}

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

std::string NanoPlayer::GetConfig(const std::string& key, const std::string& defaultValue) const
{
  const auto found = config.find(key.substr(0, ConfigKeyLengthMax));
  return found == config.end() ? defaultValue : found->second;
}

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

void NanoPlayer::EndAllSessions()
{
  while (!sessions.empty()) EndSession(sessions.begin());
}

void NanoPlayer::ClearCachedData()
{
  counterCache.clear();
  ScopedLock lock(history);
  history->clear();
  // The file follows the list at the next save, or a restart would bring the entries back.
  historySaved = false;
}

std::map<std::string, std::shared_ptr<Session>>::iterator NanoPlayer::EndSession(
  std::map<std::string, std::shared_ptr<Session>>::iterator position)
{
  if (position == sessions.end()) return position;
  const std::shared_ptr<Session> session = position->second;
  TriggerEvent(session->id, "session-end", session->id, ToSession);
  {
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
