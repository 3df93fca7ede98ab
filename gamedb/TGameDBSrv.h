#pragma once

// One connection to the Firebird game database (or the jackpot database) with the
// statements and stored-procedure calls the programs make on it.
//
// Threads: a connection is made by its database module and then used only by that module's
// DB thread, inside database jobs; no operation here begins, commits or rolls back a
// transaction, so every statement belongs to the transaction of the job that runs it. The
// delegates may be subscribed to from any thread.
//
// Values reach the database as bound statement parameters, never as SQL text: client keys
// are outside text (a Kiosk player's name may hold any character).
//
// The database password never reaches a log line or an error text: the connection values
// are quoted in the connection text, and error texts are scrubbed of the credentials before
// they are logged.

#include "config/Parameters.h"
#include "framework/YDelegate.h"

#include <soci/soci.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class TGameDBSrv
{
public:
  static const std::string DEFAULT_DB_ALIAS_NAME;

  // A parameter row as GET_PARAM gives it. `result`: 0 found for the client key itself,
  // 1 for its group domain, 2 in the global domain.
  struct ParamRow
  {
    int result = -1;
    std::string value;
    std::string caption;
    std::string description;
  };

  // A value bound to a statement run by SQLExecute; a null optional binds NULL.
  struct BoundValue
  {
    enum class EKind
    {
      Text,
      Int64,
      Null
    };
    EKind kind = EKind::Null;
    std::string text;
    long long number = 0;

    static BoundValue Text(std::string value);
    static BoundValue Int64(long long value);
    static BoundValue Null();
  };

  TGameDBSrv();
  virtual ~TGameDBSrv();
  TGameDBSrv(const TGameDBSrv&) = delete;
  TGameDBSrv& operator=(const TGameDBSrv&) = delete;

  // --- Connection. ---

  // Stores the three settings (even when empty) and connects with them: 0 connected, -1 not.
  int Load(const std::string& server, const std::string& user, const std::string& password);
  // Every non-empty argument replaces its stored setting, then connects (closing an open
  // connection first). 0 connected; -2 the database refused (soci error); -3 another error,
  // settings that cannot be put in a connection text included; -4 anything else.
  int DBConnect(const std::string& server, const std::string& alias, const std::string& user,
                const std::string& password);
  int DBDisconnect();
  bool isConnected() const;

  // --- Statements. ---

  // Doubles every apostrophe, for a text written between apostrophes in Firebird SQL.
  static void EscapeFirebirdString(std::string& text);
  // Runs one statement without reading results; a database error is logged ("Statement %s
  // error: %s") and gives false, any other failure false without a log line.
  bool SQLExecute(const std::string& statement);
  // The same with values bound to the statement's "?" in order.
  bool SQLExecute(const std::string& statement, const std::vector<BoundValue>& values);

  // --- Parameters of the table CONFIGURATION. Names are at most PARAM_NAME_LENGTH_MAX. ---

  // The parameter for a client key and name as a Parameter whose raw domain says where it
  // was found (the key, its group domain or "GLOBAL"), with the rule the process-wide
  // ruleset holds for the name; a null Parameter when there is none.
  Parameter _GetParamForIP(const std::string& client, const std::string& name, int language);
  // Stores a value through SET_PARAM and returns the value the database returned; "" for a
  // name that is too long (nothing is stored) or no row.
  std::string _SetParam(const std::string& client, const std::string& changeLog, const std::string& name,
                        const std::string& value, const std::string& caption, const std::string& description,
                        long long language, bool writeChangeLog);
  // The existing parameter, or one made with the default (value, caption, description) in
  // the client key's domain. Never null; the value is the one the database returned.
  Parameter _GetOrSetParam(const std::string& client, const std::string& name, const std::string& defaultValue,
                           const std::string& caption, const std::string& description);
  int _DeleteParam(const std::string& client, std::string name);
  int ClearAllParamsWithName(const std::string& name);
  // The value as a decimal long (std::stol); 0 for an empty or missing value. Throws
  // std::invalid_argument / std::out_of_range for a value that is no number.
  long GetParamIntForIP(const std::string& client, const std::string& name);
  // Deletes the parameters whose names match a LIKE pattern (backslash escapes), for every
  // client. 0; -1 pattern shorter than 3 characters; -2 the statement failed.
  int DeleteKey(const std::string& pattern);
  // NODE_ID of the SYM_NODE row outside the group 'master' when that table exists, else the
  // global parameter DORERUDA_NAME ("" when missing).
  std::string GetMachineID();

  soci::session session;
  std::string server;
  // Credential texts: the scrambled user name and password written as hex.
  std::string user;
  std::string password;
  std::string alias;

  SimpleSyncDelegate<> OnCommit;
  SimpleSyncDelegate<> OnRollback;
  SimpleSyncDelegate<const std::string&, unsigned long> OnEvent;

private:
  // GET_PARAM's row for a client key and name; nullopt for a name that is too long, for no
  // row (which prints a line on standard output) and for a parameter that does not exist.
  std::optional<ParamRow> ReadParamRow(const std::string& client, const std::string& name, int language);
  // The error text with every trace of the credentials replaced, safe to log.
  std::string ScrubCredentials(std::string text) const;
  void CloseLogged();

  // The plain password of the connection in effect, kept only to scrub error texts.
  std::string plainPasswordForScrub;
};

// Change-log text that makes SET_PARAM write no change-log entry.
extern const std::string NO_CHANGE_LOG;
// The database event that announces a new command.
extern const std::string DBEvent_NewCmd;
// Longest parameter name: longer names are refused before any statement.
constexpr std::size_t PARAM_NAME_LENGTH_MAX = 40;
