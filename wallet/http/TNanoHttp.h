#pragma once

// The wallet's signed HTTP interface: the front of every request (signature, expiry), the
// dispatch on the first path fragment, the player actions under "action" and the resource
// handlers, with the two reply helpers they all use.
//
// The wallet application object (Tekvarnano) owns one WalletHttp (WalletHttp.h), which owns
// one TNanoHttp and supplies through INanoHttpHost what only the application has; Tekvarnano
// hands it every plain HTTP request of its endpoint (on_http).
// Extra one-fragment resources (the jackpot's) are added with AddResource before the server
// starts; the table is not changed afterwards.
//
// Threads: on_http runs on one of the server's threads, several at once; it checks the front
// of the request there (its path, its "Authorization" and "Expires"; a refusal there counts as
// one of its source) and hands the rest to one of the interface's signature checkers, which
// checks its signature (a SHA-256 of a body of up to a megabyte: never on a server thread) and
// hands a signed request to one of the request workers, which answers it when its work is done.
// Only so many requests wait for their check, of one source and in all, and only so many for a
// worker (RequestLimits); a bad signature counts as a refusal of its source, whose new
// connections the server holds once it has too many. A request's work may
// wait for the database or for a
// durable file write; it waits on a request worker, never on a server thread, so the server's
// threads go on reading, accepting and answering while transfers wait for their commit.
// Each request still gets exactly one answer (its exchange sends once), sent only after
// what it reports is done. Every other entry point runs on a request worker. Locks, in
// the wallet's one order (Wallet.h): a pass of the clear gate (taken by Handle for the
// request's whole work, ClearGate.h), the players map, then a player (recursive), then its
// sessions' data, then a game round. The players map is only looked at or copied, never held
// while a player is locked; a request that holds a player never takes it: a player another
// player's action needs (a transfer token's web player) is made or found before the action's
// locks, and a deleted player leaves the map after the request let its players go.
// Replies: an error is an unsigned status with the error text as reason phrase; a body is
// signed with the salt, a fresh "Expires" and the body bytes.

#include "foundation/RefusalLog.h"
#include "wallet/accounts/ClearGate.h"
#include "wallet/accounts/Wallet.h"
#include "wallet/accounts/players/PlayerView.h"
#include "wallet/http/HttpConnection.h"
#include "wallet/records/RequestMessages.h"
#include "wallet/records/RequestValues.h"
#include "wallet/records/WalletConfigSchema.h"

#include <json/reader.h>
#include <json/value.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

class AsyncTaskRunner;
class QueryString;

// What the HTTP interface needs of the wallet application object.
class INanoHttpHost
{
 public:
  virtual ~INanoHttpHost() = default;
  // Sends the event to every general ("all") stream.
  virtual void BroadcastEvent(const std::string& event, const Json::Value& context) = 0;
  // The money value of one credit.
  virtual double Denomination() const = 0;
  // player.authRequired and player.payoutEnabled.
  virtual bool AuthRequired() const = 0;
  virtual bool PayoutEnabled() const = 0;
  // Closes every "player" and every "all" stream with the code and reason (errors ignored)
  // and forgets them.
  virtual void CloseRegisteredStreams(uint16_t code, const std::string& reason) = 0;
};

class TNanoHttp
{
 public:
  // "gamerounds" lists at most this many finished rounds.
  static constexpr std::size_t ArchivedRoundsListedMax = 100;

  using ResourceHandler = std::function<void(const HttpConnectionPtr& connection)>;
  template <typename T>
  using RequestHandler = std::function<void(HttpConnectionPtr connection, T& request)>;
  template <typename T>
  using PlayerRequestHandler =
    std::function<void(HttpConnectionPtr connection, const std::shared_ptr<PlayerView>& player, T& request)>;

  // Requests whose work waits at the same time, beyond which further ones queue in arrival
  // order. A site's terminals each have at most one request open, and a waiting request
  // costs a mostly idle thread; the database's own queues bound the work behind them.
  static constexpr std::size_t RequestWorkerCount = 64;
  // Threads that check the requests' signatures before any is handed to a worker: the check is
  // work for a processor and never waits, so a few keep up with what the server threads read.
  static constexpr std::size_t SignatureCheckerCount = 2;

  // Bounds on what a request may make the interface hold (the "limits" settings).
  struct FRequestLimits
  {
    // Nesting of a body, the outermost value being level 1; deeper is 400 "Context is
    // invalid: ".
    std::size_t jsonDepthMax = input_limits::JsonDepthDefault;
    // Requests waiting for a worker beyond those the workers are on; one more is answered 503
    // at once.
    std::size_t waitingMax = input_limits::RequestsWaitingDefault;
    // Requests of one source waiting for their signature to be checked; one more is answered
    // 503 at once and counts as a refusal of the source. Those of all sources have places of
    // their own, as many as the workers and waitingMax, apart from the requests waiting for a
    // worker.
    std::size_t uncheckedPerSourceMax = input_limits::UncheckedRequestsPerSourceDefault;
    // Requests refused at the front (a bad signature, the queue full) logged in full per
    // source address, and the addresses counted apart, before refusals are only counted
    // (RefusalLog.h).
    std::size_t refusalsInFullPerAddress = input_limits::RefusalsLoggedPerAddressDefault;
    std::size_t refusalAddressesMax = input_limits::RefusalLogAddressesDefault;
    std::size_t refusalLinesPerMinuteMax = input_limits::RefusalLogLinesPerMinuteDefault;
    // Sessions of one player: a login past it first ends the player's session idle longest
    // among those without a stream or a round in progress; with none such it is answered 503.
    std::size_t sessionsPerPlayerMax = input_limits::SessionsPerPlayerDefault;
    // How far ahead of the server's clock a request's Expires may lie; further is 401
    // ExpiresTooFarText.
    uint64_t expiresAheadMsMax = input_limits::ExpiresAheadSecondsDefault * 1000;
    // How long a request waits at the gate of a RAM clear under way; then it is answered 503
    // ClearGateClosedText with "Retry-After: 1".
    uint64_t gateWaitMs = input_limits::ClearGateWaitSecondsDefault * 1000;
  };
  // The reason phrase of a request whose Expires lies further ahead than the bound, or does not
  // fit 64 bits.
  static constexpr const char* ExpiresTooFarText = "Expire time is too far ahead!";
  // The reason phrase of a login refused because every session of its player is in use.
  static constexpr const char* TooManySessionsText = "Too many sessions in use for this player!";
  // The reason phrase of a request refused because the workers' queue is full.
  static constexpr const char* QueueFullText = "Too many requests waiting!";
  // The reason phrase of a request that met the gate of a RAM clear under way for longer than
  // it waits there.
  static constexpr const char* ClearGateClosedText = "RAM clear in progress";
  // The reason phrase of a counter reset (reset-counters, UpdateCounters not incremental)
  // whose database work did not commit; it changed nothing.
  static constexpr const char* CountersNotResetText = "Could not reset counters!";

  // Starts `requestWorkers` request workers (at least one).
  TNanoHttp(IWallet& wallet, INanoHttpHost& host, std::size_t requestWorkers = RequestWorkerCount);
  // Stops the request workers first (see StopRequestWorkers).
  ~TNanoHttp();
  TNanoHttp(const TNanoHttp&) = delete;
  TNanoHttp& operator=(const TNanoHttp&) = delete;

  // Set before the first request (the interface reads them without a lock).
  void SetRequestLimits(const FRequestLimits& limits);
  const FRequestLimits& RequestLimits() const { return requestLimits; }
  // Requests handed to the workers and not yet answered: on a worker or waiting for one.
  std::size_t RequestsHandedOver() const { return requestsHandedOver.load(); }

  // Lets the request workers finish the requests handed to them, joins them, and drops (no
  // answer; the connection closes) any request that no worker could take. The server calls it
  // once its threads have stopped, before its endpoint, which the requests' exchanges use,
  // goes. Later calls do nothing; a request handed over afterwards is dropped.
  void StopRequestWorkers();

  // The HTTP handler: checks the front of the request and answers it. A null connection
  // (gone) is not answered.
  void on_http(const HttpConnectionPtr& connection);
  // Logs the counts of the refusals that were not logged one by one and are due (at most
  // one line a minute per source address). Called every few seconds; any thread.
  void ReportRefusals();
  // Notes a refusal of a client from the source (as the server's admission keys it: an
  // address, or an IPv6 network) in the refusal log: true when it is to be logged in full,
  // false when it was counted. The front's refusals and the streams' go through it alike.
  // Any thread.
  bool RefusalLoggedInFull(const std::string& source);
  // Sets the status (the text as reason phrase unless empty) and sends the deferred response.
  // Every reason phrase of the interface goes out through here, cleaned (ReasonPhrase).
  static void send_with_status(const HttpConnectionPtr& connection, int status, const std::string& text);
  // Signs a body: "Content-Type" application/json and the value in one compact line.
  void set_signed_body(const HttpConnectionPtr& connection, const Json::Value& value) const;
  void set_signed_body(const HttpConnectionPtr& connection, const std::string& body) const;
  // A body signed once, for any number of replies made at the same moment.
  struct FSignedBody
  {
    std::string expires;
    std::string signature;
    std::string body;
    // The compact JSON of a value ("Content-Type" application/json), or a text.
    bool json = false;
  };
  FSignedBody SignBody(const Json::Value& value) const;
  // `json`: the body is already a value's JSON text.
  FSignedBody SignBody(std::string body, bool json = false) const;
  void set_signed_body(const HttpConnectionPtr& connection, const FSignedBody& signedBody) const;
  // The shared secret of the signatures and the password hashes.
  const std::string& Salt() const;

  // A further resource answered by its handler; it must be the request's only fragment.
  void AddResource(const std::string& name, ResourceHandler handler);

  // Parses the body into a T and calls the handler with it; answers 400 itself when the body
  // is not JSON or does not fit T.
  template <typename T>
  void handle_http(const HttpConnectionPtr& connection, const RequestHandler<T>& handler);
  // As handle_http, and finds and locks the player named by "username" for the handler's
  // whole length; an empty name calls the handler without a player when allowAllPlayers.
  template <typename T>
  void handle_player_http(const HttpConnectionPtr& connection, const PlayerRequestHandler<T>& handler,
                          bool allowAllPlayers);

 private:
  // ---- Dispatch and query resources -------------------------------------------------
  // What the front read of a request on the server thread.
  struct FFront
  {
    std::string target;
    std::vector<std::string> fragments;
    std::string signature;
    std::string expires;
    uint64_t startMs = 0;
    // When the request arrived: its work's waits end within IWallet::RequestWaitBoundMs of it.
    std::chrono::steady_clock::time_point arrived = std::chrono::steady_clock::now();
  };
  // The front's checks on the server thread, before anything waits: a path, a signature and
  // an Expires that is a time neither past nor too far ahead (read into `front`); false with
  // the refusal's status set and its text in `refusal`.
  bool FrontAccepted(HttpConnection& connection, FFront& front, std::string& refusal) const;
  // Answers 401 "Bad signature!" (logged in full, or counted) when the body is not signed
  // with the salt, and counts it as a refusal of the request's source. On a request worker.
  bool SignatureRefused(const HttpConnectionPtr& connection, const FFront& front);
  // A request's work after the front's checks and its signature, on a request worker: the
  // resource.
  void Handle(const HttpConnectionPtr& connection, const FFront& front);
  // The Debug line of a request's time since the front took it.
  void LogRequestTime(const std::string& path, uint64_t startMs) const;
  // Notes a request refused at the front; true when its lines are to be logged in full.
  bool LoggedInFull(const HttpConnection& connection);
  // A place among the requests handed to the workers, or null when they are at their bound;
  // the place is given back when its holder goes.
  std::shared_ptr<void> TakeRequestPlace();
  // A place of the source among the requests waiting for their signature's check, or null when
  // the source holds its share, or all of them their bound; given back when its holder goes.
  std::shared_ptr<void> TakeUncheckedPlace(const std::string& source);
  // 503 QueueFullText, logged within the source's volume.
  void RefuseQueueFull(const HttpConnectionPtr& connection, const FFront& front);
  // The handler of a resource the interface itself answers, given the resource as asked
  // ("withdraw" shares the handler of "deposit").
  using BuiltInHandler =
    std::function<void(const HttpConnectionPtr& connection, const std::string& resource, const QueryString& query)>;
  // The table of those resources, made once with the interface.
  std::map<std::string, BuiltInHandler> BuiltInResources();
  void Dispatch(const HttpConnectionPtr& connection, const std::vector<std::string>& fragments,
                const QueryString& query);
  // A read whose answer is made from the whole wallet and large (the transactions in memory,
  // the player list of thousands): made once for every request that waits for it. A request
  // waits for the next making, which starts after it came, so its answer shows everything
  // done before it; one making runs at a time, on a request worker, and a waiting request
  // holds no worker. Any number of clients asking at once cost one answer's making, not one
  // each.
  struct FSharedRead
  {
    // Guards waiting and making; a leaf.
    std::mutex mutex;
    std::vector<HttpConnectionPtr> waiting;
    bool making = false;
  };
  // `make` gives the answer's JSON text.
  void AnswerShared(FSharedRead& read, const HttpConnectionPtr& connection, std::function<std::string()> make);
  // Makes the read for the requests waiting, and hands the next making to a worker of its own
  // when more came meanwhile.
  void MakeShared(FSharedRead& read, const std::function<std::string()>& make);
  void Gamerounds(const HttpConnectionPtr& connection, const QueryString& query);
  void Transaction(const HttpConnectionPtr& connection, const std::vector<std::string>& fragments);
  void Transactions(const HttpConnectionPtr& connection);
  void List(const HttpConnectionPtr& connection, const QueryString& query);

  // ---- Player actions ---------------------------------------------------------------
  // One player action: its request, session and player, both locked while it runs.
  struct FAction
  {
    HttpConnectionPtr connection;
    ENanoPlayerAction type = ENanoPlayerAction::Balance;
    std::shared_ptr<Session> session;
    std::shared_ptr<PlayerView> player;
    Json::Value body;
    // Another player the action needs, made or found before any lock is taken (code holding a
    // player never takes the players map's lock): a transfer token's web player.
    std::shared_ptr<PlayerView> other;
    // The id of the token whose web player was made beforehand (its password depends on it).
    uint64_t tokenId = 0;
  };
  void PlayerAction(const HttpConnectionPtr& connection, const std::vector<std::string>& fragments);
  void RunAction(FAction& action);
  void Authenticate(FAction& action);
  void Logout(FAction& action);
  void History(FAction& action);
  void Balance(FAction& action);
  void GameStatus(FAction& action);
  void RequestPayout(FAction& action);
  void UpdateCounters(FAction& action);
  void Counters(FAction& action);
  void SetParam(FAction& action);
  void GameTransaction(FAction& action);
  void Rollback(FAction& action);
  void GameStart(FAction& action);
  void VoidGame(FAction& action);
  void GameEnd(FAction& action);
  // Before the action's locks: makes the web player of a transfer token, or finds the one of
  // the token redeemed.
  void PrepareTokenAction(FAction& action);
  // Deletes (database included) a web player made for a token whose action was refused.
  void DiscardWebPlayer(const std::shared_ptr<PlayerView>& web);
  void TransferToken(FAction& action);
  void AnswerTokenMade(const HttpConnectionPtr& connection, const IWallet::FTokenMade& made);
  void RedeemTransferToken(FAction& action);

  // A request's player, locked (the lock declared last: let go before the player).
  struct FHeldPlayer
  {
    std::shared_ptr<PlayerView> player;
    std::unique_lock<FPlayerMutex> lock;
  };

  // ---- Resources --------------------------------------------------------------------
  void SessionLogin(const HttpConnectionPtr& connection, const std::shared_ptr<PlayerView>& player,
                    const nano_request_session& request);
  void CreditTransfer(const HttpConnectionPtr& connection, const std::string& resource,
                      const std::shared_ptr<PlayerView>& player, nano_request_credit_transfer& request);
  void Info(const HttpConnectionPtr& connection, const std::shared_ptr<PlayerView>& player);
  void Register(const HttpConnectionPtr& connection, nano_request_new_player& request);
  void CancelHandpay(const HttpConnectionPtr& connection, const std::shared_ptr<PlayerView>& player);
  void VoidGameround(const HttpConnectionPtr& connection, const std::shared_ptr<PlayerView>& player,
                     const nano_request_void_gameround& request);
  void Config(const HttpConnectionPtr& connection);
  // Lets the player go once it is deleted: it leaves the map before the answer, since code
  // holding a player never takes the map's lock.
  void DeletePlayer(const HttpConnectionPtr& connection, FHeldPlayer& held);
  void ResetCounters(const HttpConnectionPtr& connection, const std::shared_ptr<PlayerView>& player,
                     const nano_request_counter_reset& request);
  void ReadCounters(const HttpConnectionPtr& connection, const std::shared_ptr<PlayerView>& player,
                    const nano_request_counters& request);
  void RamClear(const HttpConnectionPtr& connection, const nano_request_ram_clear& request);

  // ---- Helpers ----------------------------------------------------------------------
  // Parses a body (empty: null); false after answering 400 "Error parsing context: ", or 400
  // "Context is invalid: " for a body nested deeper than the bound or with more than
  // whitespace after its value.
  bool ParseBody(const HttpConnectionPtr& connection, Json::Value& value) const;
  // The player of that name in the map, or null.
  std::shared_ptr<PlayerView> FindPlayer(const std::string& username) const;
  // True until the player is deleted (a deleted player leaves the map after its deleter let
  // it go). The caller holds it.
  bool IsCurrent(const std::shared_ptr<PlayerView>& player) const;
  // The player of that name, locked with the map released, when it was not deleted meanwhile
  // and the request is still within its Expires; else none, the request answered (401, 503
  // while its creation is in doubt, 404).
  FHeldPlayer HoldPlayer(const HttpConnectionPtr& connection, const std::string& username);
  // What a resource that needs a player answers a request naming none.
  static constexpr const char* NoQueryForAllText = "This endpoint does not support a query for ALL players";
  // When a transfer in doubt (IWallet::TransferInDoubtOf) holds one of the players (null:
  // none) or the round (0: none): answers 503 "Transaction N is being settled" with
  // "Retry-After: 1" and returns true. A player whose deletion is in doubt is held the same way
  // (503 "Deletion of player NAME is being settled"), unless `byDeletion` is off: for the
  // deletion that settles it. The caller holds the players.
  bool RefusedWhileSettling(const HttpConnectionPtr& connection, std::initializer_list<const PlayerView*> players,
                            uint64_t gid = 0, bool byDeletion = true) const;
  // 503 with the text and "Retry-After: 1": asked again in a second, something is settled.
  static void AnswerHeld(const HttpConnectionPtr& connection, const std::string& text);
  // When the request on this thread is past its Expires: answers 401 "Request expired!" and
  // returns true. Called where its work starts: once it holds its pass of the clear gate, and
  // again once it holds its players (a request's Expires holds until then, however long it
  // waited for them). Nothing has changed when it refuses.
  static bool RefusedAsExpired(const HttpConnectionPtr& connection);
  // A money move that failed: answered 401 "Request expired!" when its job was refused for
  // starting after the request's Expires (it waited behind other work of its database module;
  // nothing changed), else with the status and text.
  static void AnswerMoveFailed(const HttpConnectionPtr& connection, int status, const std::string& text);
  // When the pass is empty: answers 503 ClearGateClosedText with "Retry-After: 1" (a clear
  // under way held the gate past the request's wait), or 500 when the gate is sealed, and
  // returns true.
  bool RefusedAtGate(const HttpConnectionPtr& connection, const TClearGate::Pass& pass) const;
  // Until when a request waits at the clear gate from now (FRequestLimits::gateWaitMs).
  TClearGate::TimePoint GateWaitEnd() const;
  // A transfer whose commit's answer was lost (`trid`, its result's inDoubt): its usual 500
  // with the text, and a signed body {"transaction": trid, "settling": true}, so that its
  // client asks "transaction/<trid>" for the outcome instead of sending it again; without the
  // body when the store could not keep that number out of use (a start could give it out).
  void AnswerInDoubt(const HttpConnectionPtr& connection, uint64_t trid, const std::string& text) const;
  // Other work of the player's whose commit's answer was lost and may still land (a counter
  // reset, the player's creation): its usual 500 with the text, and a signed body
  // {"player": name, "settling": true}; the player is held until the work is settled (503).
  void AnswerPlayerInDoubt(const HttpConnectionPtr& connection, const std::string& player,
                           const std::string& text) const;
  // When the player's counters are held (IWallet::CountersHeldBy): answers 503 with the holder's
  // text and "Retry-After: 1", and returns true.
  bool CountersRefusedWhileSettling(const HttpConnectionPtr& connection, const PlayerView& player) const;
  // {counter id in decimal: {"v", "t"}} with the balance counters read from the balance.
  static Json::Value PlayerCounters(const PlayerView& player, const std::set<int32_t>& ids);

  IWallet& wallet;
  INanoHttpHost& host;
  const std::map<std::string, BuiltInHandler> builtInResources;
  std::map<std::string, ResourceHandler> extraResources;
  FRequestLimits requestLimits;
  // Made anew by SetRequestLimits, before the first request.
  std::unique_ptr<TRefusalLog> refusalLog;
  const std::size_t workerCount;
  const std::size_t signatureCheckerCount;
  // Requests handed to the workers and not yet answered (or dropped).
  std::atomic<std::size_t> requestsHandedOver{0};
  // The requests waiting for their signature's check, in all and per source. Shared with the
  // places, which may be given back after the interface (a request dropped at the stop).
  struct FUncheckedPlaces
  {
    std::mutex mutex;  // guards total and bySource; a leaf
    std::size_t total = 0;
    std::map<std::string, std::size_t> bySource;
  };
  const std::shared_ptr<FUncheckedPlaces> uncheckedPlaces;
  class FUncheckedPlace;
  FSharedRead transactionsRead;
  FSharedRead listRead;
  FSharedRead extendedListRead;
  // Last: stopped before the fields above go; the checkers, which hand requests to the workers,
  // first (StopRequestWorkers).
  std::unique_ptr<AsyncTaskRunner> requestWorkers;
  std::unique_ptr<AsyncTaskRunner> signatureCheckers;
};

template <typename T>
void TNanoHttp::handle_http(const HttpConnectionPtr& connection, const RequestHandler<T>& handler)
{
  Json::Value value;
  if (!ParseBody(connection, value)) return;
  auto request = std::make_unique<T>();
  try {
    request_values::LoadRequest(*request, value);
  } catch (const std::runtime_error& error) {
    send_with_status(connection, 400, std::string("Context is invalid: ") + error.what());
    return;
  }
  handler(connection, *request);
}

template <typename T>
void TNanoHttp::handle_player_http(const HttpConnectionPtr& connection, const PlayerRequestHandler<T>& handler,
                                   bool allowAllPlayers)
{
  handle_http<T>(connection, [this, handler, allowAllPlayers](HttpConnectionPtr exchange, T& request) {
    const std::string& username = request.username;
    if (username.empty()) {
      if (allowAllPlayers)
        handler(exchange, nullptr, request);
      else
        send_with_status(exchange, 405, NoQueryForAllText);
      return;
    }
    FHeldPlayer held = HoldPlayer(exchange, username);
    if (held.player) handler(exchange, held.player, request);
  });
}
