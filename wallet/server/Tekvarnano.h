#pragma once

// The wallet server's one application object. It is at once the framework application
// ("DEVO"), the plain WebSocket/HTTP server with the configuration document that holds its
// settings, a handler of game-database events and the host of the wallet's accounts, which it
// holds as its member `wallet` (TNanoWallet: players, sessions, rounds, transactions, tokens,
// the transaction store and the two database modules of the accounts).
//
// Life: constructed by mainMethod; Init reads the environment and the configuration, opens
// the storage tree and the store, connects "DBManager1" and "DBManager2" and calls
// StartServer until the server is online (state 4). Destroy stops the server threads before
// the framework closes the database modules, so no request handler ever runs a job on a
// module that is gone. The configuration's loading makes the wallet, with the settings it names.
//
// Threads: Init, StartServer and the constructor run on the main thread before any server
// thread exists. Afterwards the server threads ("nanothread") serve HTTP and the streams,
// the DB threads run the jobs, the timed task "Dead player removal" runs in its own thread.
// Settings read from the configuration are written only during start-up and read without
// locks afterwards; every map is guarded by its own lock, in the wallet's one order (see
// TNanoWallet.h): the players map before a player before its session data before a round. The
// dead-player task works on a copy of the players map, and removes players from it with no
// player held; the streams' handlers lock no player at all (see below).
//
// Other parts of the program add their members in the marked sections below, with their
// definitions in their own .cpp files (one unit per job: websocketpp units are expensive).

#include "foundation/WSServer.h"
#include "framework/TApplication.h"
#include "gamedb/DBCommands.h"
#include "gamedb/TDBManager.h"
#include "gamedb/TGameDBSrv.h"
#include "ground/Lockable.h"
#include "wallet/accounts/TNanoWallet.h"
#include "wallet/records/WalletConfigSchema.h"
#include "wallet/records/WalletConstants.h"
#include "wallet/server/BroadcastPasses.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

class TDBManager;
class TNanoJackpot;
class IJackpotHost;
class WalletHttp;

class Tekvarnano : public duziv_sdl2::TApplication, public WSServer, public TDBEventHandler, public IWalletHost
{
 public:
  // First of the members, so the last to go: the other members (the HTTP interface, the
  // jackpot) work on it. Made when the configuration loads, with the settings it names (see
  // OnConfigLoaded); none before.
  std::unique_ptr<TNanoWallet> wallet;
  // "DBManager1" (the players') and "DBManager2" (the transfers'), the wallet's database
  // modules: made by Init (CreateDBModule), owned as modules by the application.
  TDBManager* dbManager1 = nullptr;
  TDBManager* dbManager2 = nullptr;

  // The version text's number part and the build number of the online banner.
  static const char* const VersionNumber;
  static constexpr int BuildNumber = WalletBuildNumber;
  // The preset port, replaced by the required "port-wss" when the configuration loads.
  static constexpr int PresetPort = 10036;
  static constexpr uint32_t LogicIntervalMs = 2;
  // Pause between two attempts of StartServer in Init.
  static constexpr uint32_t StartRetryPauseMs = 1000;

  Tekvarnano();
  ~Tekvarnano() override;

  // ---- Application ------------------------------------------------------------------
  int LoadEnvironmentVariables() override;
  int Init(const std::vector<std::string>& args) override;
  std::string Version() const override;
  // Stops the server threads first: they run jobs on the database modules that the
  // framework's Destroy closes and deletes.
  void Destroy() override;
  // On the exit request the server threads stop before the modules are asked to close, so
  // no request starts a money transfer on a module that is closing.
  void OnAppStateChanged(EApplicationState state) override;

  // ---- Configuration (the server's document) -----------------------------------------
  void OnConfigLoaded(const std::filesystem::path& file) override;
  const logs::LogCategory& GetLogCategory() const override;
  using WSServer::Log;

  // ---- Start-up and restore ---------------------------------------------------------
  // 0 online; 1 the port could not be bound or the server threads could not start (worth
  // another try); 2 the players could not all be loaded (start-up fails).
  int StartServer();
  static constexpr int StartFailedPlayers = 2;
  // The port the server listens on (the configured one, or the one given for port 0); 0
  // while not listening.
  int ListeningPort();
  // The steps of StartServer, in its order, besides the wallet's own (its players, its last
  // round ID): each reads the database through a wallet operation.
  void LoadMoneyParameters();
  void RestoreTransactions();
  void RestoreSessionsTokensAndArchive();

  // ---- Dead players and database events ---------------------------------------------
  void CheckDeadPlayers();
  bool OnDBCommand_DBThread(TGameDBSrv* srv, const DBCommand& command, const std::string& key) override;
  long OnDBEvent(TGameDBSrv* srv, const std::string& name, unsigned long count) override;

  // ---- The wallet's accounts ---------------------------------------------------------
  // The money operations by the application's own names; the wallet does the work.
  TNanoWallet::FTransferResult NanoCreditTransfer(const std::string& owner, ENanoTransactionType type,
                                                  const std::string& from, const std::string& to,
                                                  const credit::CreditArray& amount, long gid, const std::string& desc)
  {
    return wallet->NanoCreditTransfer(owner, type, from, to, amount, gid, desc);
  }
  std::shared_ptr<NanoPlayer> CreatePlayer(PlayerCreateInfo info) { return wallet->CreatePlayer(std::move(info)); }
  bool CreateSession(NanoPlayer& player, const std::shared_ptr<Session>& session)
  {
    return wallet->CreateSession(player, session);
  }
  void SaveSession(Session& session, bool archive) { wallet->SaveSession(session, archive); }
  // The session's round voided, or none left to void.
  bool VoidGame(Session& session)
  {
    const IWallet::FGameVoided::EOutcome outcome = wallet->VoidGame(session).outcome;
    return outcome == IWallet::FGameVoided::EOutcome::Voided || outcome == IWallet::FGameVoided::EOutcome::NoRound;
  }
  void BalanceUpdate(ENanoTransactionType type, const NanoPlayer& player) { wallet->BalanceUpdate(type, player); }
  // IWalletHost.
  AsyncTaskRunner& TaskRunner() override { return *this; }
  void ServerLog(logs::EVerbosity level, const std::string& text) const override;

  // ---- WebSocket streams (TekvarnanoStreams.cpp) -------------------------------------
  // The streams "all", "player"/<user name> and "session"/<session id> (query "game").
  // validate sorts a connection into its stream and binds its open and close handlers (and a
  // player stream's message handler); on_message serves the general stream. Handlers run on
  // the server threads and never wait for a player's or a session's lock (nor for what a
  // request holds them across: a database job, a file sync): a handshake, an open and a close
  // change only the streams' registries and a session's stream binding, each under its own
  // short lock, and hand what needs a player to the task runner; a "List" is made there too,
  // from the players' published listings. The events, the broadcasts and the wallet's host
  // interface may be called from any thread: a frame is made once and sent by the server
  // threads, in the order of the calls. Locks: playerStreams and generalStreams are taken
  // alone (a broadcast pass holds generalStreams shared while it copies it).
  void SendStreamEvent(const std::string& text, const StreamOwner& player,
                       const std::vector<StreamHandle>& streams) override;
  void QueueStreamClose(const StreamHandle& stream, uint16_t code, const std::string& reason) override;
  bool IsStreamOpen(const StreamHandle& stream) const override;
  // Closes the stream at once, not behind what was queued for it.
  void CloseStream(const StreamHandle& stream, uint16_t code, const std::string& reason, std::error_code& error);
  // Sends the value with "time" (wall-clock ms) to every general stream. The frame is written
  // on the calling thread and sent by the server threads, in the order of the calls, so a money
  // action never waits for the streams; a stream whose unsent data has passed its bound is
  // closed with 1008 and forgotten.
  void Broadcast(const Json::Value& value);
  // {"event", "context"} and {"player", "event", "context"} through Broadcast.
  void BroadcastEvent(const std::string& event, const Json::Value& context);
  void BroadcastPlayerEvent(const std::string& player, const std::string& event, const Json::Value& context) override;
  // Refusals of the streams (closed for what they sent, a session taken over) are logged
  // within the bound of the HTTP front's refusals, per source: through its refusal log.
  bool RefusalLoggedInFull(const std::string& source) override;
  // The handshake check: true accepts the connection into its stream. The server asks it
  // (ValidateHandshake) for RFC 6455 handshakes only.
  bool validate(websocketpp::connection_hdl hdl);
  bool ValidateHandshake(std::weak_ptr<void> connection) override { return validate(std::move(connection)); }
  void on_open_session(websocketpp::connection_hdl hdl, const std::shared_ptr<Session>& session);
  void on_close_session(websocketpp::connection_hdl hdl, const std::shared_ptr<Session>& session);
  void on_open_player(websocketpp::connection_hdl hdl);
  void on_close_player(websocketpp::connection_hdl hdl);
  void handle_player_message(const std::weak_ptr<NanoPlayer>& player, websocketpp::connection_hdl hdl,
                             WSServer::Endpoint::message_ptr msg);
  void on_open_general(websocketpp::connection_hdl hdl);
  void on_close_general(websocketpp::connection_hdl hdl);
  // A message larger than "limits.stream-message-bytes" closes its stream with 1009 before it
  // is read; one nested deeper than "limits.json-depth", or with more than whitespace after
  // its value, closes it with 1007; more than "limits.stream-messages-per-second" in a second
  // close it with 1008.
  void on_message(websocketpp::connection_hdl hdl, WSServer::Endpoint::message_ptr msg);
  // The answer to a failed message: nothing is sent and the connection stays open.
  void send_error(websocketpp::connection_hdl hdl, int code, const std::string& error, const std::string& message,
                  const Json::Value& context);
  // One text frame, within the stream's unsent bound; a failure is logged.
  void send_msg(websocketpp::connection_hdl hdl, const std::string& text);
  void CloseClientConnection(websocketpp::connection_hdl hdl, uint16_t code, const std::string& reason);
  // Closes every "player" and every "all" stream with the code and reason (errors ignored)
  // and forgets them; session streams stay.
  void CloseRegisteredStreams(uint16_t code, const std::string& reason);
  // Closes every open stream, session streams included, with 1001 "going away": the server
  // is stopping, and a client should see a close frame rather than a dropped connection.
  void CloseStreamsForShutdown();
  // The "player" streams of that player.
  std::size_t PlayerStreamsOf(const std::shared_ptr<NanoPlayer>& player);

  // The "player" streams: each connection with the player it follows, and each player's.
  struct FPlayerStreams
  {
    using FFollowed = std::map<StreamHandle, std::weak_ptr<NanoPlayer>, std::owner_less<>>;
    FFollowed followed;
    std::map<StreamOwner, std::set<StreamHandle, std::owner_less<>>, std::owner_less<>> ofPlayer;
    // The source each stream came from (WSServer::SourceOf).
    std::map<StreamHandle, std::string, std::owner_less<>> sourceOf;
    std::size_t size() const { return followed.size(); }
    bool empty() const { return followed.empty(); }
    // The streams of the player (in ofPlayer) that came from the source.
    std::size_t FromSource(const std::set<StreamHandle, std::owner_less<>>& ofThePlayer,
                           const std::string& source) const;
    // The stream no longer follows its player; a player left with no stream leaves the map.
    void Forget(FFollowed::iterator stream);
    void Clear();
  };
  ThreadSafeProperty<FPlayerStreams, std::shared_mutex> playerStreams;
  // Connections of the "all" stream.
  ThreadSafeProperty<std::set<std::weak_ptr<void>, std::owner_less<>>, std::shared_mutex> generalStreams;
  // A frame or a close waiting for the next pass of the streams.
  using FDelivery = TBroadcastPasses::FDelivery;
  // The allowed Origin values of a browser's handshake ("stream-origins"); empty: any.
  std::set<std::string> streamOrigins;
  std::size_t streamsPerPlayerMax = input_limits::StreamsPerPlayerDefault;
  std::size_t playerStreamsPerAddressMax = input_limits::PlayerStreamsPerAddressDefault;

 private:
  // The frames of a pass and the streams they go to.
  class FBroadcastPass;
  std::unique_ptr<TBroadcastPasses::IPass> MakeBroadcastPass(const std::vector<FDelivery>& deliveries);
  // Queues the delivery for the passes.
  void Deliver(FDelivery delivery);
  // Parses a stream's message. Text that is no JSON leaves the stream open (the caller
  // answers it); a message nested too deep, or with more than whitespace after its value,
  // closes the stream with 1007.
  enum class EParsed
  {
    Json,
    NotJson,
    Refused,
  };
  EParsed ParseStreamMessage(websocketpp::connection_hdl hdl, const std::string& text, Json::Value& value,
                             std::string& errors);
  // True when the handshake's Origin (a browser's) is allowed; else it is answered 403.
  bool OriginAllowed(const WSServer::Endpoint::connection_ptr& con);
  bool AcceptSessionStream(const WSServer::Endpoint::connection_ptr& con, const std::string& id,
                           const std::string& query);
  bool AcceptPlayerStream(const WSServer::Endpoint::connection_ptr& con, const std::string& username);
  bool AcceptGeneralStream(const WSServer::Endpoint::connection_ptr& con);
  // Answers a "List" with the list made last when it is recent enough, else with the next,
  // which the task runner makes for every List waiting for it.
  void AnswerList(websocketpp::connection_hdl hdl);
  void MakeList();
  void SendList(const StreamHandle& stream, const FTextFrame& frame);
  // The player goes online or offline as its sessions' streams say, on the task runner (it
  // needs the player's lock); one look per player waits at a time.
  void QueueOnlineCheck(const std::shared_ptr<NanoPlayer>& player);
  void CheckOnline(const std::weak_ptr<NanoPlayer>& player);
  // Runs the work on the task runner, counted until it has run (or was dropped); false once
  // the streams have stopped.
  bool RunStreamTask(std::function<void()> work);
  // Waits until the stream tasks have run; none starts afterwards.
  void FinishStreamTasks();

  // Guards listFrame, listMadeAt, listMaking and listWaiting; taken alone.
  std::mutex listMutex;
  std::optional<FTextFrame> listFrame;
  std::chrono::steady_clock::time_point listMadeAt;
  bool listMaking = false;
  std::vector<StreamHandle> listWaiting;
  // Guards onlineChecks; taken alone.
  std::mutex onlineChecksMutex;
  std::set<std::weak_ptr<NanoPlayer>, std::owner_less<>> onlineChecks;
  // Guards streamTasks and streamTasksStopped; taken alone.
  std::mutex streamTasksMutex;
  std::condition_variable streamTasksDone;
  std::size_t streamTasks = 0;
  bool streamTasksStopped = false;
  // The passes that send the deliveries on the server threads (started by StartServer; before,
  // on the caller's). Last of the streams' members: its pauses' timer goes before the endpoint's
  // loop, and no pass runs once the server threads have stopped.
  TBroadcastPasses broadcasts{
    [this](const std::vector<FDelivery>& deliveries) { return MakeBroadcastPass(deliveries); }};

 public:
  // ---- end of WebSocket streams -----------------------------------------------------

  // ---- HTTP interface (TekvarnanoHttp.cpp) -------------------------------------------
  // Hands the request to the signed interface.
  void on_http(websocketpp::connection_hdl hdl);
  // Makes the interface (with the jackpot's resources) once, when the server starts.
  void CreateHttp();
  std::unique_ptr<WalletHttp> http;
  // ---- end of HTTP interface --------------------------------------------------------

  // ---- Jackpot (TekvarnanoJackpot.cpp) ------------------------------------------------
  // Loads the jackpot levels when a jackpot is configured: 0 loaded or none configured.
  int LoadJackpot();
  // Ends the jackpot's work before the database modules close; safe to call again.
  void StopJackpot();
  // Without a jackpot: every unpaid win and every contribution not known counted that the
  // store still records, logged Critical.
  void ReportUnpaidJackpotWins();
  // The jackpot over "JackpotDBManager1"; made by Init when levels are configured.
  std::unique_ptr<IJackpotHost> jackpotHost;
  std::unique_ptr<TNanoJackpot> jackpot;
  // The jackpot database's settings: from the configuration, else from game-database
  // parameters read at start-up; the jackpot is made with them.
  ThreadSafeProperty<std::string, std::recursive_mutex> jackpotAddress;
  ThreadSafeProperty<std::string, std::recursive_mutex> jackpotDbName;
  ThreadSafeProperty<std::string, std::recursive_mutex> jackpotDbUser;
  ThreadSafeProperty<std::string, std::recursive_mutex> jackpotDbPass;
  // "JackpotDBManager1"; owned by the application as a module.
  TDBManager* jackpotDbManager = nullptr;
  // Number of jackpot levels; 0 = no jackpot.
  uint32_t jackpotLevelCount = 0;
  // ---- end of jackpot ---------------------------------------------------------------

  // ---- Settings (from the configuration file) ----------------------------------------
  std::string dbAddress;
  std::string dbName;
  // db.username and db.password as configured: hex text of the scrambled credentials.
  std::string dbUser;
  std::string dbPassword;
  // db.commit-bound-seconds, for every database module (TDBManager::commitBoundMs).
  uint32_t dbCommitBoundMs = TDBManager::DEFAULT_COMMIT_BOUND_MS;
  uint64_t checkDeleteInterval = 0;  // ms
  uint64_t deleteTimeout = 0;        // ms; 0 = Temp players are never removed
  uint32_t archiveLifetime = 30;     // days
  uint64_t demoCredits = 0;
  uint64_t sessionTimeout = 0;  // ms; 0 = sessions never time out
  bool payoutEnabled = false;
  bool authRequired = false;
  // The "limits" settings that the server's own handlers apply (the endpoint holds the rest).
  std::size_t jsonDepthMax = input_limits::JsonDepthDefault;
  std::size_t requestsWaitingMax = input_limits::RequestsWaitingDefault;
  std::size_t refusalsLoggedPerAddress = input_limits::RefusalsLoggedPerAddressDefault;
  std::size_t refusalLogAddressesMax = input_limits::RefusalLogAddressesDefault;
  std::size_t refusalLogLinesPerMinuteMax = input_limits::RefusalLogLinesPerMinuteDefault;
  std::size_t uncheckedRequestsPerSourceMax = input_limits::UncheckedRequestsPerSourceDefault;
  std::size_t sessionsPerPlayerMax = input_limits::SessionsPerPlayerDefault;
  uint64_t expiresAheadSecondsMax = input_limits::ExpiresAheadSecondsDefault;
  // Money per credit, from the game database's parameters: denominationMoney units of money
  // for denominationCredits credits.
  double denomination = 0;
  int64_t denominationMoney = 1;
  int64_t denominationCredits = 1;

 private:
  // Creates the module and registers it under the name; 0 or InitOnly's result.
  int CreateDBModule(TDBManager*& module, const std::string& name, int priority);
  void ReadJackpotParameters();
  void StopServerThreads();
  // Stops everything of ours, in the stop's one order: the server threads and the request
  // workers, the jackpot, then the settling timer, the player writes, the pending rows and the
  // file writes, while the database modules still live. Safe to call again.
  void StopOurWork();
  // Reads the "limits" settings into the endpoint and the handlers, and raises the descriptor
  // limit to fit the connections (fewer connections when it cannot).
  void ReadInputLimits();
  void CreateJackpot();
};
