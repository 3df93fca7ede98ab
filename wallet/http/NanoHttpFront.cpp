#include "wallet/http/TNanoHttp.h"

#include "foundation/WebUtils.h"
#include "framework/AsyncTaskRunner.h"
#include "ground/FormatHelpers.h"
#include "ground/RequestExpires.h"
#include "ground/Timing.h"
#include "ground/WaitDeadline.h"
#include "wallet/http/HttpSignature.h"
#include "wallet/records/CreditJson.h"
#include "wallet/records/WalletConstants.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>

namespace
{
const char* const RamClearResource = "ram-clear";

// The Expires of the request on this thread, in ms of the system clock; 0: it never expires.
thread_local uint64_t requestExpiresMs = 0;

// A request's place among those handed to the workers, held by its task.
class FRequestPlace
{
 public:
  explicit FRequestPlace(std::atomic<std::size_t>& handedOver_) : handedOver(handedOver_) {}
  ~FRequestPlace() { --handedOver; }
  FRequestPlace(const FRequestPlace&) = delete;
  FRequestPlace& operator=(const FRequestPlace&) = delete;

 private:
  std::atomic<std::size_t>& handedOver;
};

// Whether the value nests deeper than `depthMax` levels, the value itself being level 1 (as
// the JSON library's own stack limit counts). Looks no deeper than one level past the bound.
bool NestedDeeperThan(const Json::Value& value, std::size_t depthMax)
{
  if (depthMax == 0) return true;
  if (!value.isArray() && !value.isObject()) return false;
  for (const Json::Value& member : value)
    if (NestedDeeperThan(member, depthMax - 1)) return true;
  return false;
}
}  // namespace

// A request's place among those waiting for their signature's check, held by its task.
class TNanoHttp::FUncheckedPlace
{
 public:
  FUncheckedPlace(std::shared_ptr<FUncheckedPlaces> places_, std::string source_) :
      places(std::move(places_)),
      source(std::move(source_))
  {
  }
  ~FUncheckedPlace()
  {
    std::lock_guard<std::mutex> lock(places->mutex);
    --places->total;
    const auto found = places->bySource.find(source);
    if (found != places->bySource.end() && --found->second == 0) places->bySource.erase(found);
  }
  FUncheckedPlace(const FUncheckedPlace&) = delete;
  FUncheckedPlace& operator=(const FUncheckedPlace&) = delete;

 private:
  const std::shared_ptr<FUncheckedPlaces> places;
  const std::string source;
};

TNanoHttp::TNanoHttp(IWallet& wallet_, INanoHttpHost& host_, std::size_t requestWorkerCount) :
    wallet(wallet_),
    host(host_),
    builtInResources(BuiltInResources()),
    workerCount(std::max<std::size_t>(requestWorkerCount, 1)),
    signatureCheckerCount(std::min(workerCount, SignatureCheckerCount)),
    uncheckedPlaces(std::make_shared<FUncheckedPlaces>()),
    requestWorkers(std::make_unique<AsyncTaskRunner>(LogNano)),
    signatureCheckers(std::make_unique<AsyncTaskRunner>(LogNano))
{
  SetRequestLimits(requestLimits);
  requestWorkers->SpawnWorkers(workerCount);
  signatureCheckers->SpawnWorkers(signatureCheckerCount);
}

void TNanoHttp::SetRequestLimits(const FRequestLimits& limits)
{
  requestLimits = limits;
  refusalLog = std::make_unique<TRefusalLog>(
    TRefusalLog::FLimits{limits.refusalsInFullPerAddress, limits.refusalAddressesMax, limits.refusalLinesPerMinuteMax});
}

void TNanoHttp::ReportRefusals()
{
  for (const TRefusalLog::FCount& count : refusalLog->Counts())
    wallet.ServerLog(logs::EVerbosity::Warning,
                     yutils::Format<256>("Refused %zu more requests from %s (not logged one by one)", count.refused,
                                         count.address.c_str()));
}

TNanoHttp::~TNanoHttp() { StopRequestWorkers(); }

void TNanoHttp::StopRequestWorkers()
{
  // The checkers hand their requests to the workers: stopped first, so none is handed over to
  // workers that are gone.
  signatureCheckers->ShutdownTaskWorkers();
  requestWorkers->ShutdownTaskWorkers();
}

void TNanoHttp::AddResource(const std::string& name, ResourceHandler handler)
{
  extraResources[name] = std::move(handler);
}

void TNanoHttp::send_with_status(const HttpConnectionPtr& connection, int status, const std::string& text)
{
  const std::string reason = nano_http::ReasonPhrase(text);
  if (reason.empty())
    connection->SetStatus(status);
  else
    connection->SetStatus(status, reason);
  connection->Send();
}

const std::string& TNanoHttp::Salt() const
{
  // The setting "signature-salt" (SALT_KEY by default), fixed at start-up.
  return SignatureSalt();
}

void TNanoHttp::set_signed_body(const HttpConnectionPtr& connection, const Json::Value& value) const
{
  set_signed_body(connection, SignBody(value));
}

void TNanoHttp::set_signed_body(const HttpConnectionPtr& connection, const std::string& body) const
{
  set_signed_body(connection, SignBody(body));
}

TNanoHttp::FSignedBody TNanoHttp::SignBody(const Json::Value& value) const
{
  return SignBody(writeJSON(value), /*json=*/true);
}

TNanoHttp::FSignedBody TNanoHttp::SignBody(std::string body, bool json) const
{
  FSignedBody signedBody;
  signedBody.json = json;
  signedBody.expires = std::to_string(ytime::GetSystemTimeMsec());
  signedBody.signature = nano_http::Signature(Salt(), signedBody.expires, body);
  // Moved: a shared read's answer is many megabytes, made once and not copied again here.
  signedBody.body = std::move(body);
  return signedBody;
}

void TNanoHttp::set_signed_body(const HttpConnectionPtr& connection, const FSignedBody& signedBody) const
{
  if (signedBody.json) connection->AppendHeader("Content-Type", "application/json");
  connection->AppendHeader("Expires", signedBody.expires);
  connection->AppendHeader("Authorization", signedBody.signature);
  connection->SetBody(signedBody.body);
}

bool TNanoHttp::ParseBody(const HttpConnectionPtr& connection, Json::Value& value) const
{
  value = Json::Value();
  const std::string& body = connection->Body();
  if (body.empty()) return true;
  Json::Reader reader;
  bool tooDeep = false;
  try {
    if (!reader.parse(body, value, /*collectComments=*/true) || !reader.good()) {
      send_with_status(connection, 400, "Error parsing context: " + reader.getFormattedErrorMessages());
      return false;
    }
    tooDeep = NestedDeeperThan(value, requestLimits.jsonDepthMax);
  } catch (const Json::RuntimeError&) {
    // The reader's only throw: nesting past its own fixed limit, above any bound that may be set.
    tooDeep = true;
  }
  if (tooDeep) {
    value = Json::Value();
    send_with_status(
      connection, 400,
      "Context is invalid: nested deeper than " + std::to_string(requestLimits.jsonDepthMax) + " levels");
    return false;
  }
  // The reader stops after the first value. Bytes after it (a comment among them) would let
  // anyone extend a signed body, SHA-256 being open to length extension, into further
  // requests that are signed as well and act like the first.
  if (!request_values::OnlyWhitespaceAfter(body, value)) {
    value = Json::Value();
    send_with_status(connection, 400, std::string("Context is invalid: ") + request_values::ExtraAfterValueText);
    return false;
  }
  return true;
}

bool TNanoHttp::RefusedWhileSettling(const HttpConnectionPtr& connection,
                                     std::initializer_list<const PlayerView*> players, uint64_t gid,
                                     bool byDeletion) const
{
  uint64_t trid = wallet.TransferInDoubtOfRound(gid);
  for (const PlayerView* player : players)
    if (trid == 0 && player) trid = wallet.TransferInDoubtOf(player->username);
  if (trid != 0) {
    AnswerHeld(connection, "Transaction " + std::to_string(trid) + " is being settled");
    return true;
  }
  // Its account may be gone from the database: money booked onto it now would land on counters
  // that no start loads.
  for (const PlayerView* player : players)
    if (byDeletion && player && player->DeletionInDoubt()) {
      AnswerHeld(connection, "Deletion of player " + player->username + " is being settled");
      return true;
    }
  return false;
}

void TNanoHttp::AnswerHeld(const HttpConnectionPtr& connection, const std::string& text)
{
  connection->ReplaceHeader("Retry-After", "1");
  send_with_status(connection, 503, text);
}

void TNanoHttp::AnswerInDoubt(const HttpConnectionPtr& connection, uint64_t trid, const std::string& text) const
{
  // A number a start could hand out again is named to nobody: its usual failure.
  if (!wallet.TransferNumberKept(trid)) {
    send_with_status(connection, 500, text);
    return;
  }
  Json::Value body(Json::objectValue);
  body["transaction"] = Json::UInt64(trid);
  body["settling"] = true;
  set_signed_body(connection, body);
  send_with_status(connection, 500, text);
}

void TNanoHttp::AnswerPlayerInDoubt(const HttpConnectionPtr& connection, const std::string& player,
                                    const std::string& text) const
{
  Json::Value body(Json::objectValue);
  body["player"] = player;
  body["settling"] = true;
  set_signed_body(connection, body);
  send_with_status(connection, 500, text);
}

bool TNanoHttp::CountersRefusedWhileSettling(const HttpConnectionPtr& connection, const PlayerView& player) const
{
  const std::string heldBy = wallet.CountersHeldBy(player.username);
  if (heldBy.empty()) return false;
  AnswerHeld(connection, heldBy);
  return true;
}

std::shared_ptr<PlayerView> TNanoHttp::FindPlayer(const std::string& username) const
{
  return wallet.FindPlayer(username);
}

bool TNanoHttp::IsCurrent(const std::shared_ptr<PlayerView>& player) const
{
  // Read from the player itself: code holding a player never takes the map's lock.
  return !player->Deleted();
}

TNanoHttp::FHeldPlayer TNanoHttp::HoldPlayer(const HttpConnectionPtr& connection, const std::string& username)
{
  FHeldPlayer held{FindPlayer(username), {}};
  if (held.player) {
    held.lock = std::unique_lock<FPlayerMutex>(held.player->GetMutex());
    if (!IsCurrent(held.player)) {
      held.lock.unlock();
      held.player.reset();
    }
  }
  if (held.player && RefusedAsExpired(connection)) return {};
  if (held.player) return held;
  // Its creation is in doubt: the client learns the outcome by asking again.
  const std::string heldBy = wallet.AccountHeldBy(username);
  if (!heldBy.empty())
    AnswerHeld(connection, heldBy);
  else
    send_with_status(connection, 404, "No such player");
  return {};
}

void TNanoHttp::on_http(const HttpConnectionPtr& connection)
{
  const uint64_t startMs = ytime::GetTimeMsec();
  if (!connection) return;
  connection->ReplaceHeader("Server", "ekvarnano " + WalletVersionText());

  FFront front{connection->Target(), {}, {}, {}, startMs};
  front.fragments = nano_http::PathFragments(front.target);
  std::string refusal;
  if (!FrontAccepted(*connection, front, refusal)) {
    // Refused before any work, and without the salt: anyone can send these in a loop, so they
    // count as refusals of their source (held once past its bound), logged within its volume.
    connection->CountRefusal();
    if (LoggedInFull(*connection))
      wallet.ServerLog(logs::EVerbosity::Debug,
                       yutils::Format<512>("Refused a request to %s: %s", nano_http::TargetPath(front.target).c_str(),
                                           refusal.c_str()));
    return;
  }
  if (!connection->Defer()) {
    connection->SetStatus(500, "Could not defer HTTP request!");
    return;
  }
  // Its signature is checked first, by checkers of its own that never wait for anything: a
  // request with a bad one never takes a place among those the request workers owe work, where
  // requests wait as long as their work does (a RAM clear held at the database). Until it is
  // checked it holds a place of its source's among the unchecked ones, so that a few sources
  // sending in a loop cannot take them all.
  std::shared_ptr<void> unchecked = TakeUncheckedPlace(connection->SourceAddress());
  if (!unchecked) {
    // Its source holds its share: a refusal of that source, as one for room is.
    connection->CountRefusal();
    RefuseQueueFull(connection, front);
    return;
  }
  // The server thread is free again once the request is handed over; its exchange answers
  // from the checker or the worker. Its SHA-256 of a body of up to a megabyte would hold a
  // server thread, which reads and answers every other client, and a source whose signatures
  // are refused in a loop is held by the server once past its refusals.
  signatureCheckers->DoAsyncTask(
    [this, connection, front = std::move(front), unchecked = std::move(unchecked)]() mutable {
      if (SignatureRefused(connection, front)) return;
      std::shared_ptr<void> place = TakeRequestPlace();
      unchecked.reset();
      if (!place) {
        RefuseQueueFull(connection, front);
        return;
      }
      requestWorkers->DoAsyncTask([this, connection, front = std::move(front), place = std::move(place)] {
        // Its waits share one bound from its arrival: they do not add up.
        const TWaitDeadline bound(front.arrived + std::chrono::milliseconds(IWallet::RequestWaitBoundMs));
        Handle(connection, front);
      });
    });
}

void TNanoHttp::RefuseQueueFull(const HttpConnectionPtr& connection, const FFront& front)
{
  const bool inFull = LoggedInFull(*connection);
  send_with_status(connection, 503, QueueFullText);
  if (inFull) LogRequestTime(nano_http::TargetPath(front.target), front.startMs);
}

bool TNanoHttp::FrontAccepted(HttpConnection& connection, FFront& front, std::string& refusal) const
{
  const auto refuse = [&](int status, const char* text) {
    connection.SetStatus(status, text);
    refusal = text;
    return false;
  };
  if (front.fragments.empty()) return refuse(400, "No resource path given!");
  front.signature = connection.Header("Authorization");
  if (front.signature.empty()) return refuse(401, "No signature!");
  front.expires = connection.Header("Expires");
  if (front.expires.empty()) return refuse(401, "No expire time!");
  using EExpires = nano_http::FExpires::EKind;
  const nano_http::FExpires expiresAt = nano_http::ReadExpires(front.expires);
  if (expiresAt.kind == EExpires::NotANumber) return refuse(401, "Expire time must be an unsigned integer!");
  // A reply is signed like a request: its Expires followed by a body of digits (a round
  // number) would be a request signed right that expires centuries from now. Only -1 means
  // never.
  const uint64_t nowMs = ytime::GetSystemTimeMsec();
  if (expiresAt.kind == EExpires::TooLarge || (expiresAt.kind == EExpires::Time && expiresAt.ms > nowMs &&
                                               expiresAt.ms - nowMs > requestLimits.expiresAheadMsMax))
    return refuse(401, ExpiresTooFarText);
  if (expiresAt.kind == EExpires::Time && expiresAt.ms < nowMs) return refuse(401, "Request expired!");
  return true;
}

bool TNanoHttp::SignatureRefused(const HttpConnectionPtr& connection, const FFront& front)
{
  const std::string& body = connection->Body();
  if (nano_http::SignatureMatches(Salt(), front.signature, front.expires, body)) return false;
  const bool inFull = LoggedInFull(*connection);
  // Neither the body (it may carry a password) nor the signature it should have had (a
  // valid credential for that body) is written out.
  if (inFull)
    wallet.ServerLog(logs::EVerbosity::Debug,
                     yutils::Format<512>("Signature mismatch: '<%zu bytes>' hashed with Expires=%s is: <withheld>",
                                         body.size(), front.expires.c_str()));
  connection->CountRefusal();
  send_with_status(connection, 401, "Bad signature!");
  if (inFull) LogRequestTime(nano_http::TargetPath(front.target), front.startMs);
  return true;
}

std::shared_ptr<void> TNanoHttp::TakeRequestPlace()
{
  const std::size_t handedOver = requestsHandedOver.fetch_add(1) + 1;
  // The workers' own requests and those waiting for one.
  if (handedOver > workerCount + requestLimits.waitingMax) {
    --requestsHandedOver;
    return nullptr;
  }
  // Given back when the request's task goes, answered or dropped at a stop.
  return std::make_shared<FRequestPlace>(requestsHandedOver);
}

std::shared_ptr<void> TNanoHttp::TakeUncheckedPlace(const std::string& source)
{
  std::lock_guard<std::mutex> lock(uncheckedPlaces->mutex);
  if (uncheckedPlaces->total >= workerCount + requestLimits.waitingMax) return nullptr;
  std::size_t& ofSource = uncheckedPlaces->bySource[source];
  if (ofSource >= requestLimits.uncheckedPerSourceMax) return nullptr;
  ++ofSource;
  ++uncheckedPlaces->total;
  // Given back when the check is done, whatever it found, or the request dropped at a stop.
  return std::make_shared<FUncheckedPlace>(uncheckedPlaces, source);
}

bool TNanoHttp::LoggedInFull(const HttpConnection& connection)
{
  return RefusalLoggedInFull(connection.SourceAddress());
}

bool TNanoHttp::RefusalLoggedInFull(const std::string& source)
{
  return refusalLog->Refused(source.empty() ? std::string("an address gone") : source);
}

void TNanoHttp::LogRequestTime(const std::string& path, uint64_t startMs) const
{
  wallet.ServerLog(logs::EVerbosity::Debug,
                   yutils::Format<512>("Request to %s took %lums", path.c_str(),
                                       static_cast<unsigned long>(ytime::GetTimeMsec() - startMs)));
}

bool TNanoHttp::RefusedAsExpired(const HttpConnectionPtr& connection)
{
  if (requestExpiresMs == 0 || ytime::GetSystemTimeMsec() <= requestExpiresMs) return false;
  send_with_status(connection, 401, "Request expired!");
  return true;
}

void TNanoHttp::AnswerMoveFailed(const HttpConnectionPtr& connection, int status, const std::string& text)
{
  if (TRequestExpires::WasRefused())
    send_with_status(connection, 401, "Request expired!");
  else
    send_with_status(connection, status, text);
}

bool TNanoHttp::RefusedAtGate(const HttpConnectionPtr& connection, const TClearGate::Pass& pass) const
{
  if (pass) return false;
  // Sealed: the books wait for the next start.
  if (wallet.ClearGate().Sealed())
    send_with_status(connection, 500, "Internal server error");
  else
    AnswerHeld(connection, ClearGateClosedText);
  return true;
}

TClearGate::TimePoint TNanoHttp::GateWaitEnd() const
{
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(requestLimits.gateWaitMs);
}

void TNanoHttp::Handle(const HttpConnectionPtr& connection, const FFront& front)
{
  const std::string path = nano_http::TargetPath(front.target);
  yutils::ScopedAction timing([this, path, startMs = front.startMs] { LogRequestTime(path, startMs); });

  // Every request but the clear holds a pass while it runs: a clear runs alone (ClearGate.h).
  // One that meets a clear under way waits for it a while, not for as long as it takes.
  std::optional<TClearGate::Pass> pass;
  if (front.fragments.front() != RamClearResource) {
    pass.emplace(wallet.ClearGate().Enter(GateWaitEnd()));
    if (RefusedAtGate(connection, *pass)) return;
  }
  // Its Expires holds until its work starts: one that waited for a worker or at the gate past it
  // does nothing (its client may have sent it again meanwhile); the locks it takes are looked
  // at again once held.
  const nano_http::FExpires expiresAt = nano_http::ReadExpires(front.expires);
  requestExpiresMs = expiresAt.kind == nano_http::FExpires::EKind::Time ? expiresAt.ms : 0;
  yutils::ScopedAction expiresForgotten([] { requestExpiresMs = 0; });
  if (RefusedAsExpired(connection)) return;
  // And until its first money move starts on its database module's thread.
  const TRequestExpires movesStartBy(requestExpiresMs);
  bool failed = false;
  try {
    Dispatch(connection, front.fragments, QueryString(nano_http::TargetQuery(front.target)));
  } catch (const std::exception& error) {
    wallet.ServerLog(logs::EVerbosity::Error,
                     yutils::Format<512>("Request to %s failed: %s", path.c_str(), error.what()));
    failed = true;
  }
  // Not expected from any input; the client still gets an answer (a sent reply stays).
  if (failed) send_with_status(connection, 500, "Internal server error");
}

std::map<std::string, TNanoHttp::BuiltInHandler> TNanoHttp::BuiltInResources()
{
  // Resources that must be the request's only fragment.
  return {
    {"session",
     [this](const HttpConnectionPtr& connection, const std::string& resource, const QueryString& query) {
       handle_player_http<nano_request_session>(
         connection,
         [this](HttpConnectionPtr c, const std::shared_ptr<PlayerView>& p, nano_request_session& r) {
           SessionLogin(c, p, r);
         },
         /*allowAllPlayers=*/false);
     }},
    {"info",
     [this](const HttpConnectionPtr& connection, const std::string& resource, const QueryString& query) {
       handle_player_http<nano_player_based_request>(
         connection,
         [this](HttpConnectionPtr c, const std::shared_ptr<PlayerView>& p, nano_player_based_request&) { Info(c, p); },
         /*allowAllPlayers=*/false);
     }},
    {"register",
     [this](const HttpConnectionPtr& connection, const std::string& resource, const QueryString& query) {
       handle_http<nano_request_new_player>(
         connection, [this](HttpConnectionPtr c, nano_request_new_player& r) { Register(c, r); });
     }},
    {"deposit",
     [this](const HttpConnectionPtr& connection, const std::string& resource, const QueryString& query) {
       handle_player_http<nano_request_credit_transfer>(
         connection,
         [this, resource](HttpConnectionPtr c, const std::shared_ptr<PlayerView>& p, nano_request_credit_transfer& r) {
           CreditTransfer(c, resource, p, r);
         },
         /*allowAllPlayers=*/false);
     }},
    {"cancel-handpay",
     [this](const HttpConnectionPtr& connection, const std::string& resource, const QueryString& query) {
       handle_player_http<nano_player_based_request>(
         connection,
         [this](HttpConnectionPtr c, const std::shared_ptr<PlayerView>& p, nano_player_based_request&) {
           CancelHandpay(c, p);
         },
         /*allowAllPlayers=*/false);
     }},
    {"void",
     [this](const HttpConnectionPtr& connection, const std::string& resource, const QueryString& query) {
       handle_player_http<nano_request_void_gameround>(
         connection,
         [this](HttpConnectionPtr c, const std::shared_ptr<PlayerView>& p, nano_request_void_gameround& r) {
           VoidGameround(c, p, r);
         },
         /*allowAllPlayers=*/false);
     }},
    {"config", [this](const HttpConnectionPtr& connection, const std::string& resource,
                      const QueryString& query) { Config(connection); }},
    {"gamerounds", [this](const HttpConnectionPtr& connection, const std::string& resource,
                          const QueryString& query) { Gamerounds(connection, query); }},
    {"transactions", [this](const HttpConnectionPtr& connection, const std::string& resource,
                            const QueryString& query) { Transactions(connection); }},
    {"list", [this](const HttpConnectionPtr& connection, const std::string& resource,
                    const QueryString& query) { List(connection, query); }},
    {"reset-counters",
     [this](const HttpConnectionPtr& connection, const std::string& resource, const QueryString& query) {
       handle_player_http<nano_request_counter_reset>(
         connection,
         [this](HttpConnectionPtr c, const std::shared_ptr<PlayerView>& p, nano_request_counter_reset& r) {
           ResetCounters(c, p, r);
         },
         /*allowAllPlayers=*/false);
     }},
    {RamClearResource,
     [this](const HttpConnectionPtr& connection, const std::string& resource, const QueryString& query) {
       handle_http<nano_request_ram_clear>(connection,
                                           [this](HttpConnectionPtr c, nano_request_ram_clear& r) { RamClear(c, r); });
     }},
    {"counters",
     [this](const HttpConnectionPtr& connection, const std::string& resource, const QueryString& query) {
       handle_player_http<nano_request_counters>(
         connection,
         [this](HttpConnectionPtr c, const std::shared_ptr<PlayerView>& p, nano_request_counters& r) {
           ReadCounters(c, p, r);
         },
         /*allowAllPlayers=*/true);
     }},
    {"delete-player",
     [this](const HttpConnectionPtr& connection, const std::string& resource, const QueryString& query) {
       // Not a handle_player_http: the deletion lets its player go before it answers.
       handle_http<nano_request_delete_player>(connection, [this](HttpConnectionPtr c, nano_request_delete_player& r) {
         if (r.username.empty()) {
           send_with_status(c, 405, NoQueryForAllText);
           return;
         }
         FHeldPlayer held = HoldPlayer(c, r.username);
         if (held.player) DeletePlayer(c, held);
       });
     }},
  };
}

void TNanoHttp::Dispatch(const HttpConnectionPtr& connection, const std::vector<std::string>& fragments,
                         const QueryString& query)
{
  const std::string& resource = fragments.front();
  if (resource == "action") {
    PlayerAction(connection, fragments);
    return;
  }
  // The resources that read no body ("transaction", "gamerounds", "transactions", "list",
  // "config") ignore what they are sent, as the interface says: with Expires bounded, a read's
  // body extended without the salt gives only the same read.
  if (resource == "transaction") {
    Transaction(connection, fragments);
    return;
  }
  const std::string& key = resource == "withdraw" ? std::string("deposit") : resource;
  const auto found = builtInResources.find(key);
  const auto extra = extraResources.find(resource);
  if (found == builtInResources.end() && extra == extraResources.end()) {
    send_with_status(connection, 400, "Unknown resource fragment '" + resource + "'");
    return;
  }
  if (fragments.size() != 1) {
    send_with_status(connection, 400, "Junk resource path");
    return;
  }
  if (found == builtInResources.end()) {
    extra->second(connection);
    return;
  }
  found->second(connection, resource, query);
}
