#include "gamedb/TGameDBSrv.h"

#include "config/TParamMan.h"
#include "foundation/THash.h"
#include "gamedb/FirebirdClientWorkarounds.h"
#include "gamedb/FirebirdErrors.h"
#include "gamedb/FirebirdSession.h"
#include "ground/AppLogCategories.h"

#include <ibase.h>

#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <utility>

const std::string TGameDBSrv::DEFAULT_DB_ALIAS_NAME = "DORERUDA_DATA.GDB";
const std::string NO_CHANGE_LOG = "NOCHANGELOG";
const std::string DBEvent_NewCmd = "NEW_CMD";

namespace
{
// What a scrubbed credential reads as in a log line.
const std::string SCRUBBED = "********";

// soci's Firebird backend takes a value in double quotes as it is (blanks and '=' included)
// and knows no escape for a double quote inside one.
void AppendQuoted(std::string& text, const char* key, const std::string& value)
{
  if (value.find('"') != std::string::npos)
    throw std::invalid_argument(std::string("the connection's ") + key + " holds a double quote");
  text += key;
  text += "=\"";
  text += value;
  text += '"';
}

void ReplaceAll(std::string& text, const std::string& search, const std::string& replacement)
{
  if (search.empty()) return;
  for (std::size_t at = text.find(search); at != std::string::npos; at = text.find(search, at + replacement.size()))
    text.replace(at, search.size(), replacement);
}

// The application's own parameter address; empty while there is no application.
std::string AppClientID()
{
  const duziv_sdl2::TParamMan* manager = duziv_sdl2::AppParamMan();
  return manager != nullptr ? manager->GetClientID() : std::string();
}

std::string GroupDomainOf(const std::string& id)
{
  if (const duziv_sdl2::TParamMan* manager = duziv_sdl2::AppParamMan()) return manager->GetGroupDomain(id);
  // As the manager resolves it with an empty client ID.
  const std::size_t underscore = id.find('_');
  return underscore == std::string::npos ? std::string() : id.substr(0, underscore);
}
}  // namespace

TGameDBSrv::BoundValue TGameDBSrv::BoundValue::Text(std::string value)
{
  BoundValue bound;
  bound.kind = EKind::Text;
  bound.text = std::move(value);
  return bound;
}

TGameDBSrv::BoundValue TGameDBSrv::BoundValue::Int64(long long value)
{
  BoundValue bound;
  bound.kind = EKind::Int64;
  bound.number = value;
  return bound;
}

TGameDBSrv::BoundValue TGameDBSrv::BoundValue::Null() { return BoundValue{}; }

TGameDBSrv::TGameDBSrv() : alias(DEFAULT_DB_ALIAS_NAME) {}

TGameDBSrv::~TGameDBSrv() { DBDisconnect(); }

int TGameDBSrv::Load(const std::string& newServer, const std::string& newUser, const std::string& newPassword)
{
  server = newServer;
  user = newUser;
  password = newPassword;
  return DBConnect({}, {}, {}, {}) == 0 ? 0 : -1;
}

std::string TGameDBSrv::ScrubCredentials(std::string text) const
{
  // The longer texts first, so that a password inside its own hex form cannot leave a
  // partial trace.
  ReplaceAll(text, password, SCRUBBED);
  ReplaceAll(text, plainPasswordForScrub, SCRUBBED);
  return text;
}

bool TGameDBSrv::CloseLogged()
{
  // Statements belong to the attachment: they go before it does.
  statementCache.Clear();
  // Also when the link broke: a backend left in the session would make the next open fail.
  if (session.get_backend() == nullptr) return true;
  try {
    const gamedb::FSessionRelease release = gamedb::ReleaseSession(session);
    if (!release.abandoned) return true;
    logs::Logger::Log(LogApp, logs::EVerbosity::Critical, "Connection to database %s released without detaching it: %s",
                      server.c_str(), ScrubCredentials(release.reason).c_str());
  } catch (const soci::soci_error& e) {
    logs::Logger::Log(LogApp, logs::EVerbosity::Warning, "Exception occured while disconnecting from DB %s: %s",
                      server.c_str(), ScrubCredentials(gamedb::LoggableText(e)).c_str());
  }
  return false;
}

int TGameDBSrv::DBConnect(const std::string& newServer, const std::string& newAlias, const std::string& newUser,
                          const std::string& newPassword)
{
  std::vector<std::string> events;
  if (const auto* backend = dynamic_cast<const gamedb::FirebirdSessionBackend*>(session.get_backend()))
    events = backend->registered_events();
  CloseLogged();
  lastConnectUnanswered = false;
  try {
    if (!newServer.empty()) server = newServer;
    if (!newAlias.empty()) alias = newAlias;
    if (!newUser.empty()) user = newUser;
    if (!newPassword.empty()) password = newPassword;

    // Without a host the Firebird client loads its embedded engine into this process and
    // opens the alias as a local file: never what a missing setting should lead to.
    if (server.empty()) throw std::invalid_argument("no database server address");
    const std::string plainUser = HashKey(user, /*asHex=*/false);
    plainPasswordForScrub = HashKey(password, /*asHex=*/false);

    std::string connection;
    AppendQuoted(connection, "service", server + ":" + alias);
    connection += ' ';
    AppendQuoted(connection, "user", plainUser);
    connection += ' ';
    AppendQuoted(connection, "password", plainPasswordForScrub);
    connection += " charset=UTF8";

    {
      const gamedb::ScopedConnectTimeout timeout(connectTimeoutS);
      session.open(gamedb::FirebirdBackend(), connection);
    }
    if (!session.is_connected()) throw std::runtime_error("Connection could not be established");
    attachmentId = gamedb::FirebirdBackendOf(session).attachment_id();
    // Once lost, a connection the server would not name could not be ended: a commit of it
    // held up on the way could still land unseen. It is not used.
    if (attachmentId == 0) {
      CloseLogged();
      throw std::runtime_error("the server did not tell the new connection's attachment number");
    }
    ListenAgain(events);
    return 0;
  } catch (const soci::soci_error& e) {
    if (const auto* firebird = dynamic_cast<const soci::firebird_soci_error*>(&e))
      lastConnectUnanswered =
        gamedb::IsConnectionLost(*firebird) || gamedb::HasErrorCode(firebird->status_, {isc_connect_reject});
    logs::Logger::Log(LogApp, logs::EVerbosity::Error, "SQL error connecting to database %s: %s", server.c_str(),
                      ScrubCredentials(gamedb::LoggableText(e)).c_str());
    return -2;
  } catch (const std::exception& e) {
    logs::Logger::Log(LogApp, logs::EVerbosity::Error, "Error connecting to database %s: %s", server.c_str(),
                      ScrubCredentials(gamedb::LoggableText(e)).c_str());
    return -3;
  } catch (...) {
    logs::Logger::Log(LogApp, logs::EVerbosity::Error, "Unknown error connecting to database %s", server.c_str());
    return -4;
  }
}

void TGameDBSrv::ListenAgain(const std::vector<std::string>& events)
{
  gamedb::FirebirdSessionBackend& backend = gamedb::FirebirdBackendOf(session);
  for (const std::string& name : events) backend.register_event(name);
  if (!eventsListened || events.empty()) return;
  try {
    backend.start_event_listener();
  } catch (const std::exception& e) {
    logs::Logger::Log(LogApp, logs::EVerbosity::Warning, "Cannot listen for the events of database %s again: %s",
                      server.c_str(), ScrubCredentials(gamedb::LoggableText(e)).c_str());
  }
}

int TGameDBSrv::DBDisconnect() { return CloseLogged() ? 0 : -1; }

bool TGameDBSrv::isConnected() const { return session.is_connected(); }

void TGameDBSrv::EscapeFirebirdString(std::string& text) { ReplaceAll(text, "'", "''"); }

bool TGameDBSrv::SQLExecute(const std::string& statement) { return SQLExecute(statement, {}); }

namespace
{
// The statements SQLExecute ran with bound values, prepared once per connection and run
// again with new values: most of them are the same few texts run in every job (counter and
// registry updates), and preparing is a round trip to the server each time.
class FTextStatements
{
 public:
  // Texts beyond this many are not kept (statements built from data would pile up otherwise).
  static constexpr std::size_t TEXTS_MAX = 128;

  explicit FTextStatements(soci::session& sql) : session(sql) {}

  // The statement for the text and the kinds of the values, prepared on first use, with the
  // values copied into what it binds; nullptr when it is not kept (then prepare it apart).
  soci::statement* Bind(const std::string& text, const std::vector<TGameDBSrv::BoundValue>& values)
  {
    std::string key = text;
    key += '\0';
    for (const TGameDBSrv::BoundValue& value : values) key += static_cast<char>('0' + static_cast<int>(value.kind));
    auto found = statements.find(key);
    if (found == statements.end()) {
      if (statements.size() >= TEXTS_MAX) return nullptr;
      auto made = std::make_unique<FStatement>(session, text, values);
      found = statements.emplace(std::move(key), std::move(made)).first;
    }
    FStatement& entry = *found->second;
    for (std::size_t i = 0; i < values.size(); ++i) {
      entry.values[i].text = values[i].text;
      entry.values[i].number = values[i].number;
    }
    return &entry.statement;
  }

 private:
  struct FStatement
  {
    FStatement(soci::session& sql, const std::string& text, const std::vector<TGameDBSrv::BoundValue>& bound) :
        values(bound),
        indicators(bound.size(), soci::i_ok),
        statement(sql)
    {
      for (std::size_t i = 0; i < values.size(); ++i) {
        switch (values[i].kind) {
          case TGameDBSrv::BoundValue::EKind::Text: statement.exchange(soci::use(values[i].text, indicators[i])); break;
          case TGameDBSrv::BoundValue::EKind::Int64:
            statement.exchange(soci::use(values[i].number, indicators[i]));
            break;
          case TGameDBSrv::BoundValue::EKind::Null:
            indicators[i] = soci::i_null;
            statement.exchange(soci::use(values[i].number, indicators[i]));
            break;
        }
      }
      statement.alloc();
      statement.prepare(text);
      statement.define_and_bind();
    }
    // Bound by reference: neither moves once the statement is prepared.
    std::vector<TGameDBSrv::BoundValue> values;
    std::vector<soci::indicator> indicators;
    soci::statement statement;
  };

  soci::session& session;
  std::map<std::string, std::unique_ptr<FStatement>> statements;
};
}  // namespace

bool TGameDBSrv::SQLExecute(const std::string& statement, const std::vector<BoundValue>& values)
{
  try {
    // Statements without values are rare and may be anything (DDL among them): not kept.
    if (!values.empty()) {
      if (soci::statement* kept = CachedStatements<FTextStatements>().Bind(statement, values)) {
        kept->execute(/*withDataExchange=*/true);
        return true;
      }
    }
    // soci binds references: the copies live until the statement has run.
    std::vector<BoundValue> bound = values;
    std::vector<soci::indicator> indicators(bound.size(), soci::i_ok);
    soci::statement st(session);
    for (std::size_t i = 0; i < bound.size(); ++i) {
      switch (bound[i].kind) {
        case BoundValue::EKind::Text: st.exchange(soci::use(bound[i].text, indicators[i])); break;
        case BoundValue::EKind::Int64: st.exchange(soci::use(bound[i].number, indicators[i])); break;
        case BoundValue::EKind::Null:
          indicators[i] = soci::i_null;
          st.exchange(soci::use(bound[i].number, indicators[i]));
          break;
      }
    }
    st.alloc();
    st.prepare(statement);
    st.define_and_bind();
    st.execute(/*withDataExchange=*/true);
    return true;
  } catch (const soci::firebird_soci_error& e) {
    // The job that runs this statement must be run again (a conflict) or cannot go on (a
    // lost connection): a plain false would let it commit without the change.
    if (gamedb::IsTransactionConflict(e) || gamedb::IsConnectionLost(e)) throw;
    logs::Logger::Log(LogApp, logs::EVerbosity::Warning, "Statement %s error: %s", statement.c_str(),
                      gamedb::LoggableText(e).c_str());
    return false;
  } catch (const soci::soci_error& e) {
    logs::Logger::Log(LogApp, logs::EVerbosity::Warning, "Statement %s error: %s", statement.c_str(),
                      gamedb::LoggableText(e).c_str());
    return false;
  } catch (...) {
    return false;
  }
}

std::optional<TGameDBSrv::ParamRow> TGameDBSrv::ReadParamRow(const std::string& client, const std::string& name,
                                                             int language)
{
  if (name.size() > PARAM_NAME_LENGTH_MAX) return std::nullopt;
  std::string boundClient = client;
  std::string boundName = name;
  soci::row row;
  session << "SELECT * from GET_PARAM(?,?,?)", soci::use(boundClient), soci::use(boundName), soci::use(language),
    soci::into(row);
  if (!session.got_data()) {
    std::printf("DB ERROR: OnRequestValue failed!! Is the database compatible with this binary version?\n");
    std::fflush(stdout);
    return std::nullopt;
  }
  ParamRow param;
  param.result = row.get<int>("RESULT");
  if (param.result < 0 || param.result > 2) return std::nullopt;
  param.value = row.get<std::string>("RES_STR_VALUE", "");
  param.caption = row.get<std::string>("RES_PARAM_CAPTION", "");
  param.description = row.get<std::string>("RES_PARAM_DESCRIPTION", "");
  return param;
}

std::string TGameDBSrv::_SetParam(const std::string& client, const std::string& changeLog, const std::string& name,
                                  const std::string& value, const std::string& caption, const std::string& description,
                                  long long language, bool writeChangeLog)
{
  if (name.size() > PARAM_NAME_LENGTH_MAX) return {};
  std::string boundClient = client;
  std::string boundChangeLog = writeChangeLog ? changeLog : NO_CHANGE_LOG;
  std::string boundName = name;
  std::string boundCaption = caption;
  std::string boundDescription = description;
  std::string boundValue = value;
  soci::indicator captionIndicator = caption.empty() ? soci::i_null : soci::i_ok;
  soci::indicator descriptionIndicator = description.empty() ? soci::i_null : soci::i_ok;
  std::string result;
  session << "SELECT RES_STR_VALUE FROM SET_PARAM(?,?,?,?,?,?,NULL,?)", soci::use(boundClient),
    soci::use(boundChangeLog), soci::use(boundName), soci::use(boundCaption, captionIndicator),
    soci::use(boundDescription, descriptionIndicator), soci::use(language), soci::use(boundValue), soci::into(result);
  return session.got_data() ? result : std::string();
}

Parameter TGameDBSrv::_GetParamForIP(const std::string& client, const std::string& name, int language)
{
  const std::optional<ParamRow> row = ReadParamRow(client, name, language);
  if (!row) return Parameter();
  std::string domain;
  switch (row->result) {
    case 0: domain = client; break;
    case 1: domain = GroupDomainOf(client); break;
    default: domain = Parameter::GlobalParameterDomain; break;
  }
  Parameter param(domain);
  param.BeginEdit();
  param.SetValue(row->value);
  param.SetCaption(row->caption);
  param.SetDescription(row->description);
  // After the value: a rule given to a null parameter would be dropped.
  param.SetRule(duziv_sdl2::TParamMan::LimitRuleFor(name));
  param.EndEdit();
  return param;
}

Parameter TGameDBSrv::_GetOrSetParam(const std::string& client, const std::string& name,
                                     const std::string& defaultValue, const std::string& caption,
                                     const std::string& description)
{
  Parameter found = _GetParamForIP(client, name, 11);
  if (!found.IsNull()) return found;
  const std::string stored = _SetParam(client, AppClientID(), name, defaultValue, caption, description, 11, true);
  Parameter made(client);
  made.BeginEdit();
  made.SetValue(stored);
  made.SetCaption(caption);
  made.SetDescription(description);
  made.EndEdit();
  return made;
}

int TGameDBSrv::_DeleteParam(const std::string& client, std::string name)
{
  std::string boundClient = client;
  session << "delete from CONFIGURATION where CLIENT_IP=? AND ATTR_NAME=?", soci::use(boundClient), soci::use(name);
  return 0;
}

int TGameDBSrv::ClearAllParamsWithName(const std::string& name)
{
  std::string boundName = name;
  session << "delete from CONFIGURATION where ATTR_NAME=?", soci::use(boundName);
  return 0;
}

long TGameDBSrv::GetParamIntForIP(const std::string& client, const std::string& name)
{
  const std::string value = _GetParamForIP(client, name, 11).Value();
  return value.empty() ? 0 : std::stol(value);
}

int TGameDBSrv::DeleteKey(const std::string& pattern)
{
  if (pattern.size() < 3) return -1;
  // The pattern is bound, so an apostrophe in it cannot end the statement's text.
  return SQLExecute("delete from CONFIGURATION where attr_name like ? ESCAPE '\\';", {BoundValue::Text(pattern)}) ? 0
                                                                                                                  : -2;
}

std::string TGameDBSrv::GetMachineID()
{
  std::string machineID;
  int relationID = 0;
  session << "SELECT RDB$RELATION_ID FROM RDB$RELATIONS WHERE RDB$RELATION_NAME='SYM_NODE'", soci::into(relationID);
  if (session.got_data()) {
    soci::rowset<std::string> nodes = (session.prepare << "SELECT NODE_ID FROM SYM_NODE WHERE NODE_GROUP_ID!='master'");
    const auto first = nodes.begin();
    if (first != nodes.end()) machineID = *first;
  }
  if (machineID.empty()) {
    machineID = _GetParamForIP("GLOBAL", "DORERUDA_NAME", 11).Value();
  }
  return machineID;
}
