/*
 * Keeps one wallet account in memory in step with its database rows. Loading takes the history,
 * the status and the stored rows, and then moves the balance out of the counters just read. After
 * that the setters change memory and queue jobs through the sink; those jobs capture copies, so
 * they never reach back into the player. When the last nested lock on the player is released, a
 * listing is published under a small mutex of its own, so Listing can answer while another thread
 * is busy with the player. Events are gathered from the bound streams of the sessions and handed
 * to the sink for sending.
 */
#include "wallet/accounts/players/NanoPlayer.h"

#include "gamedb/SociValues.h"
#include "ground/Timing.h"
#include "wallet/records/CreditJson.h"
#include "wallet/records/WalletConstants.h"

#include <soci/soci.h>

#include <cassert>
#include <optional>

namespace
{
const std::string OnlineStatus = "ONLINE";
const std::string OfflineStatus = "OFFLINE";
// Attribute names of player settings start with this.
const std::string SettingPrefix = "USR_";

// The order of the tests decides: a record with both the KIOSK feature and a physicalIp is a
// Kiosk. The same physicalIp becomes the nickname, so a player of type Temp has an empty nickname.
ENanoPlayerType TypeOf(const TGameDBSrv::Instance& record)
{
  if (record.HasFeature("KIOSK")) return ENanoPlayerType::Kiosk;
  if (!record.physicalIp.empty()) return ENanoPlayerType::Persistent;
  return ENanoPlayerType::Temp;
}
}  // namespace

// Members are built in the order of the class, where history stands before directory. That is why
// history takes the parameter directory_: the member of that name does not exist yet at that
// point. The stored rows are not read here, so balance and counters wait for Load.
NanoPlayer::NanoPlayer(IPlayerSink& sink_, const TGameDBSrv::Instance& record,
                       const std::filesystem::path& directory_) :
    PlayerView(record.id),
    sink(sink_),
    type(TypeOf(record)),
    instance(record),
    history(std::make_shared<FPlayerHistory>(
      record.id, directory_, FPlayerHistory::FileBytesFor(sink_.PlayerSettings().historyEntryBytesMax))),
    jurisdiction(sink_.PlayerSettings().jurisdiction),
    nickname(record.physicalIp),
    directory(directory_)
{
  // Before anyone can lock it: every last release publishes a listing, this first one the
  // first listing.
  GetMutex().player = this;
  // Taken only for its release: at the end of the constructor the depth falls from 1 and unlock
  // fills the listing, so Listing has a state to show even before Load has run.
  ScopedLock publish(*this);
}

// Gives nullptr for an unknown id. The shared pointer keeps the session usable for the caller even
// if EndSession takes it out of the map afterwards.
std::shared_ptr<Session> NanoPlayer::SessionOf(const std::string& id) const
{
  const auto listed = sessions.find(id);
  return listed == sessions.end() ? nullptr : listed->second;
}

// Publishes only on the outermost release: with two nested locks the inner unlock takes depth from
// 2 to 1 silently, and the outer one, finding depth 1, publishes first and then lets go. Half-done
// changes inside nested calls therefore never reach a listing.
void FPlayerMutex::unlock()
{
  // Still held: the listing is what this holder leaves behind.
  if (depth == 1 && player != nullptr) player->PublishListing_AssumesLocked();
  // Cleared while the mutex is still held; done after mutex.unlock, it could wipe out the id of
  // the next thread to take the lock.
  if (--depth == 0) holder.store(std::thread::id{}, std::memory_order_relaxed);
  mutex.unlock();
}

namespace
{
const char* const LastResetName = "LAST_COUNTER_RESET";
const char* const LastResetCaption = "Last counter reset time";
const char* const LastResetDescription = "The last time the attendant counters were reset";
// The common tail of two SELECTs, which put their own columns in front. It has to end in a
// condition, because the query for one player appends " AND CLIENT_IP=?". The MOD leaves out the
// last hundred of each thousand indexes: 1899 is read, 1900 to 1999 are not.
const char* const CountersQuery =
  "DATEDIFF(millisecond, TIMESTAMP'1970-01-01 00:00', COUNTING_FROM) FROM DIGITAL_COUNTERS WHERE "
  "MOD(COUNTER_INDEX, 1000) < 900";

void AddSetting(NanoPlayer::FStoredRows& rows, const std::string& attribute, const std::string& value)
{
  // Cuts the prefix by its length: "USR_locale" gives "locale". A name no longer than the prefix
  // gives an empty key, and its value lands in settings under that key.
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
  // The caller says where the counter columns begin: 0 in the query for one player, 1 in the query
  // for all, whose column 0 is the client.
  const int id = static_cast<int>(gamedb::Int64Of(row, first));
  CounterInfo info;
  info.value = gamedb::Int64Of(row, first + 1);
  // A counter without a starting time counts from the moment it is read.
  info.time =
    row.get_indicator(first + 2) == soci::i_null ? ytime::GetSystemTimeMsec() : gamedb::EpochMsOf(row, first + 2);
  rows.counters.emplace(id, info);  // the first row of an id wins
}

// This may write: a missing parameter is created with the current time as its value. It therefore
// needs a job that is not read-only.
int64_t LastResetOf(TGameDBSrv& db, const std::string& name)
{
  return db
    ._GetOrSetParam(name, LastResetName, std::to_string(ytime::GetSystemTimeMsec()), LastResetCaption,
                    LastResetDescription)
    .AsInteger(0);
}
}  // namespace

// Trusts only the value that _SetParam hands back: if it differs from the text sent, the exception
// keeps the job around it from going on as though the time were stored.
void NanoPlayer::WriteLastReset(TGameDBSrv& db, const std::string& name, int64_t timeMs)
{
  const std::string value = std::to_string(timeMs);
  if (db._SetParam(name, "DEVO", LastResetName, value, LastResetCaption, LastResetDescription, SettingLanguage,
                   /*writeChangeLog=*/true) != value)
    throw WalletJobRetry("the last counter reset time could not be stored");
}

// The job fills a local that it captures by reference, which works because RunPlayerJobSync is
// waited for. Only a finished job passes its rows on; after a failure the other Load gets nullptr,
// so partly read rows are never applied.
bool NanoPlayer::Load()
{
  FStoredRows rows;
  const std::string name = username;
  const bool done = sink.RunPlayerJobSync(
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

// Seeds the result with the names asked for, then makes three passes over settings, counters and
// reset times, sorting each row to its player. Values are interpreted by the same helpers as in
// Load, so both ways of loading give a player the same settings and counters.
std::map<std::string, NanoPlayer::FStoredRows> NanoPlayer::ReadStoredRows(TGameDBSrv& db, soci::session& sql,
                                                                          const std::set<std::string>& usernames)
{
  std::map<std::string, FStoredRows> all;
  // An entry for every name does two things: a player without any rows still gets defaults, and a
  // failed find in the loops below marks a row that belongs to someone else.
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
  // Starts with all the names and loses each one whose own reset row turns up; what remains needs
  // the slower look-up at the end.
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

// With nullptr the history is still loaded and the status still set, but settings, currency,
// locale, counters and reset time stay as they were. The caller learns of it from the false
// returned.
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
  for (int slot = 0; slot < credit::CreditTypeCount; ++slot) {
    // Moved rather than copied, so that the amount is not kept both in balance and in
    // counterCache. The value must be read before its entry is erased. A negative amount is logged
    // and kept as read.
    balance[slot] = GetCounterCache(CREDIT_TYPE_COUNTER_IDS[slot]).value;
    counterCache.erase(CREDIT_TYPE_COUNTER_IDS[slot]);
    // Debits never take a balance below zero: a negative one was written by someone else.
    if (balance[slot] < 0)
      logs::Logger::Log(LogNano, logs::EVerbosity::Critical,
                        "Player %s has a negative balance of credit type %d (%ld)!", username.c_str(), slot,
                        balance[slot]);
  }
  return rows != nullptr;
}

// An unchanged status costs nothing: no job, no event. Otherwise memory changes first, then the
// write is queued, then the player's own streams and the sink's broadcast are told, without
// waiting for the database.
void NanoPlayer::SetStatus(const std::string& status)
{
  if (status == instance.status) return;
  instance.status = status;
  // The job may run after the player has changed again or is gone, so it works on the record as it
  // is now.
  const TGameDBSrv::Instance copy = instance;
  sink.RunPlayerJobAsync(
    [copy](TGameDBSrv& db, soci::session&) { db.UpdateInstanceStatus2(copy.id, copy.macAddress, copy.status, {}); });
  TriggerEvent("", "status", status, AllSessions);
  sink.BroadcastPlayerEvent(username, "status", status);
}

// The flag follows the connection even during a handpay, but the status does not: a player who
// disconnects then has online false while the status remains HANDPAY_STATUS.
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
  if (writeToDatabase) sink.NoteActivity(username, instance.macAddress, /*writeNow=*/false);
}

// An empty text leaves the earlier one in place. The agent is kept in videoUrl and the address in
// audioUrl, where the listing picks them up. Only memory changes here; UpdateDBInstance queues the
// write.
void NanoPlayer::SetLastAccessFrom(const std::string& agent, const std::string& ip)
{
  if (!agent.empty()) instance.videoUrl = agent.substr(0, LastAccessLengthMax);
  if (!ip.empty()) instance.audioUrl = ip.substr(0, LastAccessLengthMax);
}

void NanoPlayer::UpdateDBInstance() const
{
  const TGameDBSrv::Instance copy = instance;
  sink.RunPlayerJobAsync([copy](TGameDBSrv& db, soci::session&) { db.UpdateInstance(copy, /*portFlag=*/false); });
}

// The hash lives in scpFolder, and a non-empty one makes the player claimed. The comparison must
// come before the assignment, since it reports only a change of that state: from empty to a hash
// sends true, from a hash to empty sends false, and replacing one hash by another sends nothing.
void NanoPlayer::SetPassword(const std::string& hash)
{
  if (instance.scpFolder.empty() != hash.empty()) TriggerEvent("", "claimed", !hash.empty(), AllSessions);
  instance.scpFolder = hash;
  UpdateDBInstance();
}

void NanoPlayer::SetConfig(const std::string& key, const std::string& value)
{
  // Cut before anything else, so that memory and database hold the same text. Keys that agree in
  // their first 36 characters share one setting; with the prefix, the stored name has at most 40.
  const std::string cutKey = key.substr(0, ConfigKeyLengthMax);
  const std::string cutValue = value.substr(0, ConfigValueLengthMax);
  if (cutKey == "locale")
    locale = cutValue;
  else if (cutKey == "currency")
    currency = cutValue;
  else
    config[cutKey] = cutValue;
  const std::string name = username;
  sink.RunPlayerJobAsync([name, cutKey, cutValue](TGameDBSrv& db, soci::session&) {
    db._SetParam(name, name, SettingPrefix + cutKey, cutValue, "", "", SettingLanguage, /*writeChangeLog=*/true);
  });
}

// The key is cut as in SetConfig, or an overlong key would never find what was stored under it.
// "locale" and "currency" live in members of their own, so asking for them here gives the default.
std::string NanoPlayer::GetConfig(const std::string& key, const std::string& defaultValue) const
{
  const auto found = config.find(key.substr(0, ConfigKeyLengthMax));
  return found == config.end() ? defaultValue : found->second;
}

namespace
{
// The counters a descriptor with counters shows, by the names it shows them under.
struct FShownCounter
{
  const char* group;
  const char* name;
  int id;
};
// One table drives both sides: FillListing_AssumesLocked copies just these ids, and DescriptorOf
// prints them. An id added here appears in both without further change.
constexpr FShownCounter ShownCounters[] = {
  {"counters", "bet", 107},        {"counters", "win", 108},         {"counters", "in", 105},
  {"counters", "out", 106},        {"lifetime-counters", "bet", 53}, {"lifetime-counters", "win", 54},
  {"lifetime-counters", "in", 51}, {"lifetime-counters", "out", 52},
};
}  // namespace

void NanoPlayer::FillListing_AssumesLocked(FListing& state) const
{
  assert(HeldHere());
  state.status = instance.status;
  state.claimed = Claimed();
  state.balance = balance;
  state.jurisdiction = jurisdiction;
  state.locale = locale;
  state.currency = currency;
  state.lastAgent = instance.videoUrl;
  state.lastIp = instance.audioUrl;
  state.config = config;
  // emplace does not overwrite, so a listing that is filled again would keep its old counter
  // values without this.
  state.counters.clear();
  for (const FShownCounter& shown : ShownCounters) {
    const auto found = counterCache.find(shown.id);
    if (found != counterCache.end()) state.counters.emplace(shown.id, found->second);
  }
  state.lastReset = lastReset;
}

// Runs inside the outermost unlock, with the player still held, and takes listingMutex second.
// Code that holds listingMutex must therefore never wait for the player. It is const because
// Descriptor locks a const player and its release leads here.
void NanoPlayer::PublishListing_AssumesLocked() const noexcept
{
  assert(HeldHere());
  std::lock_guard<std::mutex> lock(listingMutex);
  try {
    // Assigned in place: the strings and the map reuse what the last listing allocated.
    FillListing_AssumesLocked(listing);
  } catch (const std::bad_alloc&) {
    // Out of memory: the listing shows the state of an earlier release until the next one.
  }
}

// Apart from the state passed in, it reads only type, username and nickname, so both callers build
// the JSON after letting go of their locks.
Json::Value NanoPlayer::DescriptorOf(const FListing& state, bool withCounters) const
{
  Json::Value json(Json::objectValue);
  json["type"] = type._to_string();
  json["status"] = state.status;
  json["username"] = username;
  json["nickname"] = nickname;
  json["jurisdiction"] = state.jurisdiction;
  json["locale"] = state.locale;
  json["currency"] = state.currency;
  json["claimed"] = state.claimed;
  json["balance"] = CreditJSON(state.balance);
  json["last-agent"] = state.lastAgent;
  json["last-ip"] = state.lastIp;
  Json::Value settings(Json::objectValue);
  for (const auto& [key, value] : state.config) settings[key] = value;
  json["config"] = settings;
  if (!withCounters) return json;
  json["counters"] = Json::Value(Json::objectValue);
  json["lifetime-counters"] = Json::Value(Json::objectValue);
  for (const FShownCounter& shown : ShownCounters) {
    const auto found = state.counters.find(shown.id);
    // A counter the player does not have is shown as 0, so the names are present for every player.
    json[shown.group][shown.name] = Json::Int64(found == state.counters.end() ? 0 : found->second.value);
  }
  json["last-reset"] = Json::Int64(state.lastReset);
  return json;
}

// Waits for the player, unlike Listing, but holds it only for the copy.
Json::Value NanoPlayer::Descriptor(bool withCounters) const
{
  FListing state;
  {
    ScopedLock lock(*this);
    FillListing_AssumesLocked(state);
  }
  return DescriptorOf(state, withCounters);
}

// If the player is held, the copy shows the last outermost release. That goes for the holding
// thread too: its inner unlock does not publish, so it does not see its own unfinished changes
// here.
Json::Value NanoPlayer::Listing(bool withCounters) const
{
  // A player nobody holds is let go at once, which publishes its state as it is now.
  if (GetMutex().try_lock()) GetMutex().unlock();
  FListing state;
  {
    std::lock_guard<std::mutex> lock(listingMutex);
    state = listing;
  }
  return DescriptorOf(state, withCounters);
}

// With sessions A and B and session "A", ToSession reaches A, ExceptSession reaches B and
// AllSessions both. StreamsOnly collects no session stream at all, whether or not a session is
// named. The caller holds the player, since the session map is walked.
void NanoPlayer::TriggerEvent(const std::string& session, const std::string& event, const Json::Value& context,
                              EPlayerEventPropagation propagation) const
{
  Json::Value frame(Json::objectValue);
  frame["event"] = event;
  frame["context"] = context;
  if (!session.empty()) frame["session"] = session;
  std::vector<StreamHandle> sessionStreams;
  int reach = propagation;
  // Without a session there is nothing to match or leave out, so ToSession and ExceptSession both
  // widen to all.
  if (session.empty()) reach = AllSessions;
  if (propagation != StreamsOnly)
    for (const auto& [id, target] : sessions) {
      if (reach == ToSession && id != session) continue;
      if (reach == ExceptSession && id == session) continue;
      StreamHandle bound = target->Stream().connection;
      if (!bound.expired()) sessionStreams.push_back(std::move(bound));
    }
  // Written once and sent by the server's threads: the player's action does not wait for its
  // streams, however many there are and however slowly they read.
  sink.SendStreamEvent(writeJSON(frame), weak_from_this(), sessionStreams);
}

std::shared_ptr<Session> NanoPlayer::NewSession(const std::string& id, bool timeout)
{
  auto session = std::make_shared<Session>(id, timeout);
  AdoptSession(*session);
  return session;
}

// The session gets a weak pointer: the player owns its sessions through the map, and a strong one
// back would keep both alive for good.
void NanoPlayer::AdoptSession(Session& session) { session.JoinPlayer(weak_from_this(), username, sessionsMutex, sink); }

// Takes each session's data lock while the player is held, so the order is player first, then
// session. It stops at the first session with an active round.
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

// Touches memory only. The balance stays, because Load keeps it outside counterCache.
void NanoPlayer::ClearCachedData()
{
  counterCache.clear();
  // The file follows at the next save, or a restart would bring the entries back.
  history->Clear();
}

// Returns the position after the erased session, as the map's erase does, so a caller can end
// sessions while walking the map. The event has to go out while the session is still in the map
// with its stream bound, because TriggerEvent finds its receivers there.
std::map<std::string, std::shared_ptr<Session>>::iterator NanoPlayer::EndSession(
  std::map<std::string, std::shared_ptr<Session>>::iterator position)
{
  // Lets a caller pass the result of a find directly; an unknown session ends nothing.
  if (position == sessions.end()) return position;
  const std::shared_ptr<Session> session = position->second;
  // The session's last activity is not left waiting for the interval.
  sink.WriteActivityNow(username);
  TriggerEvent(session->id, "session-end", session->id, ToSession);
  sink.ForgetSession(session->id);
  // Closed behind its "session-end".
  const StreamHandle bound = session->EndStreams();
  if (sink.IsStreamOpen(bound)) {
    sink.QueueStreamClose(bound, 1000, "Session ended.");
    logs::Logger::Log(LogNano, logs::EVerbosity::Warning, "Closed player stream of %s because the session has ended!",
                      username.c_str());
  }
  return sessions.erase(position);
}

// ---- NanoPlayer's history ---------------------------------------------------------------

void NanoPlayer::AddToHistory(const Json::Value& entry) { history->Add(HistoryEntryText(entry)); }

// Takes the text as it is, while AddToHistory first makes it with HistoryEntryText. Adding does
// not ask for a write; SaveHistory or FlushHistory does.
void NanoPlayer::AddHistoryEntry(const std::string& compactEntry) { history->Add(compactEntry); }

std::list<Json::Value> NanoPlayer::HistoryCopy() const { return history->Entries(); }

void NanoPlayer::FlushHistory() { history->Write(); }

void NanoPlayer::SaveHistory() { sink.QueueHistoryWrite(history); }

void NanoPlayer::LoadHistory() { history->Load(); }
