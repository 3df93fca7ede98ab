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
#include "gamedb/JackpotRecords.h"
#include "gamedb/PreparedStatements.h"
#include "ground/YDelegate.h"

#include <soci/soci.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class DBCommand;
class DBCommandParameters;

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

  // A value bound to a statement run by SQLExecute; Null() binds NULL.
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

  // One row of the registry INSTANCES. Valid only once a row was read into it.
  struct Instance
  {
    std::string id;
    std::string type = "VOID";
    int32_t typeNumber = -1;
    std::string status = "OFFLINE";
    std::string macAddress;
    std::string physicalIp;
    int32_t listenPort = 0;
    int32_t sshPort = 0;
    std::string scpFolder;
    std::string videoUrl;
    std::string audioUrl;
    std::vector<std::string> supportedFeatures;
    int64_t lastUpdate = 0;  // ms since the epoch
    bool valid = false;

    // Exact, case-sensitive.
    bool HasFeature(const std::string& name) const;
    bool IsValid() const { return valid; }
    std::string Print() const;
    // The stored form of the features: each name followed by ";". Reading drops empty
    // names, so "A;B;", "A;B" and "A;;B;" all read as A and B.
    std::string FeaturesText() const;
    static std::vector<std::string> SplitFeatures(const std::string& text);
  };

  TGameDBSrv();
  virtual ~TGameDBSrv();
  TGameDBSrv(const TGameDBSrv&) = delete;
  TGameDBSrv& operator=(const TGameDBSrv&) = delete;

  // --- Money procedures (virtual, in this order). ---

  // C_MONEY_IN's RESULT (its credits through `credits` when given); -4 no row.
  virtual int ClientMoneyIN(const std::string& client, uint64_t device, int32_t moneyType, double money,
                            int32_t creditType, int64_t* credits);
  // C_MONEY_CONFIRM's RESULT; with `recordNumber` given, the record's MON_C_ID is looked up
  // first (-4 when there is no such record); -4 no row.
  virtual int ConfirmMoneyIN(int64_t moneyID, int64_t* credits, int32_t* recordNumber);
  // C_MONEY_OUT_2's money value; -1 for a negative amount (nothing run); 0 no row.
  virtual double ClientMoneyOut(const std::string& client, uint64_t device, int32_t moneyType, int64_t amount,
                                int32_t creditType);

  // --- Connection. ---

  // Stores the three settings (even when empty) and connects with them: 0 connected, -1 not.
  int Load(const std::string& server, const std::string& user, const std::string& password);
  // Every non-empty argument replaces its stored setting, then connects (closing an open
  // connection first). 0 connected; -2 the database refused (soci error); -3 another error,
  // settings that cannot be put in a connection text and an empty server address included;
  // -4 anything else. The event names registered on the closed connection are registered on
  // the new one, and listened for again when they were listened for.
  int DBConnect(const std::string& server, const std::string& alias, const std::string& user,
                const std::string& password);
  // Closes the connection: 0 when none was left attached (detached, or none open), -1 when it
  // was released without detaching (the link failed: the server may still list it).
  int DBDisconnect();
  bool isConnected() const;
  // The last failed connect got no answer from the server at all (refused, broken off or
  // timed out), rather than an answer that refused it.
  bool LastConnectUnanswered() const { return lastConnectUnanswered; }
  // The server's number of the attachment the last successful connect made (0: none yet; a
  // connect whose number the server does not tell fails). It stays known after the
  // connection is lost, so that what the server still holds of it can be ended from a new
  // one.
  long long AttachmentId() const { return attachmentId; }

  // --- Statements. ---

  // Doubles every apostrophe, for a text written between apostrophes in Firebird SQL.
  static void EscapeFirebirdString(std::string& text);
  // Runs one statement without reading results; a database error is logged ("Statement %s
  // error: %s", the database's message without the bound values) and gives false, any other
  // failure false without a log line. A conflict with another transaction and a lost
  // connection are thrown on (soci::firebird_soci_error) to the job runner instead, which
  // re-runs the job in a fresh transaction or gives it up: the job must never commit as if
  // the statement had run.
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

  // --- Digital counters (DIGITAL_COUNTERS). ---

  // 0; -5 the counter has no counting-from time (now is given instead); -4 no such counter
  // (the outputs untouched). `countingFrom` may be null.
  int GetCounter(const std::string& client, int counter, int64_t& value, uint64_t* countingFrom);
  // Adds the amount, creating a missing counter. 0; -2 the statement failed.
  int IncCounter(const std::string& client, int counter, int64_t amount);
  // Lowers the counter by the amount; the flag (1 or 0) goes to DEC_DIGITAL_CNT as its fourth
  // argument (1 lets the counter go below zero). 0 only when the procedure took the amount;
  // -1 it refused; -2 the statement failed; -4 no row. Conflicts and a lost connection are
  // thrown on, as by SQLExecute.
  int DecCounter(const std::string& client, int counter, int64_t amount, bool flag);
  int ResetCounter(const std::string& client, int counter, int64_t value);
  // Sum of every client's credit balances (counters 10 to 19); 0 when there are none.
  int64_t GetGlobalCreditStatus();
  // True when no client has a lifetime meter (counters 51 to 54).
  bool IsMachineRamCleared();
  // C_CRE_TRANS's result; -1 for an amount below 1 (nothing run); -4 no row.
  int ClientCreditTransfer(const std::string& client, uint64_t game, const std::string& from, const std::string& to,
                           int64_t amount, int32_t creditType);
  // Credits the client received minus credits it paid in the game; 0 for an empty key.
  int64_t GetCreditTransfersForGame(const std::string& client, uint64_t game);

  // --- Game log, games and statistics. ---

  // Writes the text as one or more LOG rows (pieces of about 125 characters, cut between
  // words and marked); always 0.
  int WriteLog(const std::string& client, uint64_t first, uint64_t second, const std::string& text);
  // Appends the game's log to `log`, pieces joined back into their texts, in written order.
  int GetLogByGameId(const std::string& client, uint64_t game, std::list<std::pair<std::tm, std::string>>& log);
  // SRV_OPEN_GAME's RESULT (the new game through `game` when 0 and given); -4 no row.
  int OpenGame(uint64_t* game, std::string client);
  int CloseGame(const std::string& client, uint64_t game);
  // RES_CLIENTS_WITH_CREDIT or RES_CLIENTS; 0 no row.
  int CountClientsInGame(const std::string& client, uint64_t game, bool withCredit);
  // A second state below -1 is sent as -1.
  int SaveGameState(uint64_t game, int16_t firstState, int16_t secondState);
  int CountOpenGames(const std::string& client);
  // What the house paid the client minus what the client paid the house over the last days,
  // in cachable transfers; the client key is a LIKE pattern.
  int64_t GetProfitCredits(const std::string& client, int32_t days);
  // Lifetime bet per game of the clients 'TERMINAL%'; 0 no row.
  double GetLifetimeAverageBet();

  // --- Instance registry (INSTANCES). ---

  // 0 read (the record valid); -1 no such row (the record untouched).
  int GetInstance(const std::string& id, const std::string& macAddress, Instance& record);
  // Every row with all the required features and none of the excluded; the count.
  int GetRegisteredInstances(std::list<Instance>& list, const std::vector<std::string>& required,
                             const std::vector<std::string>& excluded);
  // INSTANCE_REGISTER's RES_RESULT (empty texts and negative numbers passed as NULL); for
  // 0 to 2 the record is read back. -4 no row (the record a default one).
  int RegisterInstance(const std::string& type, const std::string& macAddress, const std::string& physicalIp,
                       int listenPort, int sshPort, const std::string& scpFolder, const std::string& videoUrl,
                       const std::string& audioUrl, const std::string& features, int typeNumber, Instance& record,
                       std::string& caption);
  int UpdateInstanceStatus(const std::string& first, const std::string& second, int number, const std::string& third,
                           std::string& caption);
  // The updates and deletes: 0 ran (whether or not a row matched); -1 refused.
  int UpdateInstanceStatus2(const std::string& id, const std::string& macAddress, const std::string& status,
                            const std::vector<std::string>& leaveAlone);
  // Writes the record's status, addresses, URLs and features; with portFlag its listen port
  // too, without it the row must have the record's listen port.
  int UpdateInstance(const Instance& record, bool portFlag);
  int UpdateInstanceActive(const std::string& id, const std::string& macAddress);
  int UpdateInstanceMAC(const std::string& id, const std::string& oldMac, const std::string& newMac);
  int RemoveInstance(const std::string& id, const std::string& macAddress);
  int RemoveAllInstances(const std::string& id, const std::string& type);
  // Deletes the client's credit transfers and counters and, unless kept, its parameters and
  // commands. 0; -2 a statement failed (logged by SQLExecute; the statements after it are not
  // run, and what ran before it stays in the open transaction for the caller to roll back).
  int ClearInstanceData(const std::string& clientIp, bool keepConfiguration);

  // --- Jackpot database. Results are RES_RESULT widened; -4 no row. ---

  static ekvar::jackpot::EJackpotLevelStatus ParseJackpotStatus(const std::string& status);
  int64_t jBet(const std::string& level, const std::string& player, int64_t cents, std::string& caption);
  int64_t jGamble2(const std::string& level, const std::string& player, int16_t number, double chance,
                   int64_t& winCents, std::string& caption);
  int64_t jGamble(const std::string& level, const std::string& player, int16_t number, int64_t value, int64_t& winCents,
                  std::string& caption);
  int64_t jOnOff(const std::string& level, int16_t on, std::string& caption);
  int64_t jReset(const std::string& level, std::string& caption);
  int64_t jReload(const std::string& level, uint64_t cents, std::string& caption);
  int64_t jAddToPot(const std::string& level, int64_t first, int64_t second, std::string& caption);
  int64_t jGetStatus(const std::string& level, int64_t& potCents, std::string& status, int64_t& clientsIn,
                     int64_t& clientsOut, int64_t& clientsWin, int64_t& clientsTimeout, std::string& caption);
  // One entry per row of J_STATUS2; the lists are replaced only when rows came back.
  int64_t jGetStatus2(int32_t level, std::vector<int64_t>& pots, std::vector<int64_t>& reloadPots,
                      std::vector<std::string>& statuses, std::vector<int32_t>& clientsIn,
                      std::vector<int32_t>& clientsOut, std::vector<int32_t>& clientsWin,
                      std::vector<int32_t>& clientsTimeout, std::vector<std::string>& captions);
  // The live levels by JACKPOT_ID (finished phases left out), added to the map; its size.
  int64_t jGetStatus(std::map<std::string, ekvar::jackpot::JackpotValues>& levels);
  // The finished phases of the level of that index (0 to 3), newest first, at most
  // `maximum` (0: all).
  std::list<ekvar::jackpot::JackpotHistoryEntry> jGetHistory(uint32_t index, uint32_t maximum);
  std::array<std::list<ekvar::jackpot::JackpotHistoryEntry>, 4> jGetHistory2(uint32_t maximum);
  // Finished phases whose ID begins with the prefix (every level's for an empty one), newest
  // first: pots in cents, cut descriptions and times "YYYY-MM-DD hh:mm". Always 0.
  int64_t jGetHistory(const std::string& prefix, std::vector<int64_t>& pots, std::vector<std::string>& descriptions,
                      std::vector<std::string>& times);
  // The last won phase and its winner; 0, or -4 (outputs untouched) when there is none.
  int64_t jGetWinData(const std::string& unused, int32_t& potCents, std::string& clientIp, std::string& jackpotID);
  // Sets the row's pot to cents / 100 (12 decimals); 0 ran, -2 refused. The caption is not
  // touched.
  int64_t jSetToValue(const std::string& jackpotID, int64_t cents, std::string& caption);

  // --- Database events and the command queue. ---

  // Adds an event name to listen for; it takes effect at the next RecreateEventListener.
  // False for a name that no event can carry (empty, or longer than 255 bytes).
  bool RegisterEvent(const std::string& name);
  void UnregisterEvent(const std::string& name);
  // Forgets every name and stops listening.
  void UnregisterAllEvents();
  // Listens anew for the registered names; false when none is registered.
  bool RecreateEventListener();
  // Moves the counts of the events posted since the last call into `events` (pass an empty
  // map); leaves it untouched when none was posted.
  void TriggerEvents(std::map<std::string, unsigned long>& events);
  // Appends the commands for the target newer than lastID, without the target's own, those
  // of NOCHANGELOG and those for exactly the target that were executed already; the list's
  // size.
  long GetCommands(const std::string& target, long lastID, std::list<DBCommand>& commands);
  // Queues a command through CMD_NEW_2 (absent parameters and an extra 0 as NULL); its
  // RES_RESULT, -4 no row.
  int SendCommand(const DBCommandParameters& command, int extra);

  // --- Prepared statements kept between jobs (gamedb/PreparedStatements.h). ---

  // The set of class T prepared on this connection, made on first use.
  template <typename T>
  T& CachedStatements()
  {
    return statementCache.Get<T>(session);
  }
  gamedb::PreparedStatementCache& StatementCache() { return statementCache; }
  // Frees every kept statement; closing or reconnecting does it too.
  void DropCachedStatements() { statementCache.Clear(); }

  soci::session session;
  // Seconds a connect waits for a server that takes the connection and never answers; 0:
  // the client library's own time-out (minutes).
  unsigned connectTimeoutS = 0;
  std::string server;
  // Credential texts: the scrambled user name and password written as hex.
  std::string user;
  std::string password;
  std::string alias;

  SimpleSyncDelegate<const std::string&, unsigned long> OnEvent;

 private:
  // GET_PARAM's row for a client key and name; nullopt for a name that is too long, for no
  // row (which prints a line on standard output) and for a parameter that does not exist.
  std::optional<ParamRow> ReadParamRow(const std::string& client, const std::string& name, int language);
  // The error text with every trace of the credentials replaced, safe to log.
  std::string ScrubCredentials(std::string text) const;
  // True when nothing was left attached (see DBDisconnect).
  bool CloseLogged();
  // On a connection just made: registers the events of the one it replaced, and listens.
  void ListenAgain(const std::vector<std::string>& events);

  // Listening for the registered events was asked for (RecreateEventListener) and not
  // given up (UnregisterAllEvents): a reconnect listens again.
  bool eventsListened = false;
  bool lastConnectUnanswered = false;
  long long attachmentId = 0;
  // The plain password of the connection in effect, kept only to scrub error texts.
  std::string plainPasswordForScrub;
  // After the session: its statements are freed before the session closes.
  gamedb::PreparedStatementCache statementCache;
};

// Change-log text that makes SET_PARAM write no change-log entry.
extern const std::string NO_CHANGE_LOG;
// The database event that announces a new command.
extern const std::string DBEvent_NewCmd;
// Longest parameter name: longer names are refused before any statement.
constexpr std::size_t PARAM_NAME_LENGTH_MAX = 40;
