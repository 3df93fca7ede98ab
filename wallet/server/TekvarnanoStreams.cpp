// The wallet's WebSocket streams: "all" (the whole installation), "player"/<user name> (one
// player's events) and "session"/<session id> (the events routed to one login session). The
// handshake check sorts a connection into its stream and binds its handlers; frames are one
// line of compact JSON.

#include "wallet/server/Tekvarnano.h"

#include "foundation/WebUtils.h"
#include "ground/Timing.h"
#include "wallet/accounts/players/NanoPlayer.h"
#include "wallet/accounts/rounds/Session.h"
#include "wallet/records/CreditJson.h"
#include "wallet/records/RequestMessages.h"
#include "wallet/records/RequestValues.h"

#include <json/reader.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

namespace
{
using ConnectionPtr = WSServer::Endpoint::connection_ptr;

// A "List" answered within this time of the last one made gets that one: the list costs work
// and an answer in proportion to the players (megabytes at ten thousand), and any number of
// streams may ask for it.
constexpr auto ListShareInterval = std::chrono::seconds(1);

// The game numbers a session stream may name; 0 means none.
constexpr long long GameNumberMax = 999;

// Close codes and reasons of the streams.
constexpr uint16_t CloseNormal = 1000;
constexpr uint16_t CloseUnregistered = 3000;
// The server is stopping.
constexpr uint16_t CloseGoingAway = 1001;
// A message nested deeper than the bound, or with more than whitespace after its value: the
// stream is closed before it is read further.
constexpr uint16_t CloseInvalidPayload = 1007;
const char* const ReasonTooDeep = "Message nested too deep";
const char* const ReasonExtraAfterValue = "Message is more than one JSON value";
const char* const ReasonGoingAway = "going away";
const char* const ReasonTakenOver = "Session taken by someone else";
const char* const ReasonPlayerGone = "Potato";
const char* const ReasonNotRegistered = "Cement";
// The handshake refusals that say why.
const char* const ReasonOriginRefused = "Origin not allowed";
const char* const ReasonTooManyPlayerStreams = "Too many streams for this player";
const char* const ReasonTooManyPlayerStreamsFromSource = "Too many streams for this player from one address";

// Error codes of send_error, by failure.
constexpr int ErrorJsonParse = 400;
constexpr int ErrorMessageParse = 400;
constexpr int ErrorMessageExec = 501;

bool SameConnection(const StreamHandle& a, const StreamHandle& b) { return !a.owner_before(b) && !b.owner_before(a); }
bool SameOwner(const StreamOwner& a, const StreamOwner& b) { return !a.owner_before(b) && !b.owner_before(a); }

// The value of the "game" query key: text that is not a whole decimal number counts as no
// game (0); a whole number outside 0..999 is refused (empty result), including a number too
// large for any integer type, so no value can wrap around into the valid range.
std::optional<int32_t> GameNumber(const std::string& text)
{
  if (text.empty()) return 0;
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0') return 0;
  if (errno == ERANGE || value < 0 || value > GameNumberMax) return std::nullopt;
  return static_cast<int32_t>(value);
}

// JSON text as the streams read it: comments allowed, nesting up to depthMax levels (the
// outermost value being level 1). False with the reader's messages; throws Json::Exception for
// deeper nesting.
bool ParseJson(const std::string& text, std::size_t depthMax, Json::Value& value, std::string& errors)
{
  Json::CharReaderBuilder builder;
  builder["allowComments"] = true;
  builder["stackLimit"] = Json::UInt64(depthMax);
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  return reader->parse(text.data(), text.data() + text.size(), &value, &errors);
}
}  // namespace

// ---- Sending ------------------------------------------------------------------------------

// What a pass sends: the frames of every general stream, joined into one message, and each other
// stream's frames and closes in order (a frame made once for all its streams: a stream that reads
// slowly holds a reference to it in its queue, not a copy), and the streams they go to.
class Tekvarnano::FBroadcastPass : public TBroadcastPasses::IPass
{
 public:
  explicit FBroadcastPass(Tekvarnano& server_) : server(server_) {}

  struct FClose
  {
    uint16_t code = 0;
    std::string reason;
  };
  using FAction = std::variant<FTextFrame, FClose>;
  // What every general stream is sent: frames only, by its type.
  std::optional<FTextFrame> general;
  // What each other stream is sent, in order.
  std::vector<std::vector<FAction>> actions;
  // A target sent `general`.
  static constexpr std::size_t General = SIZE_MAX;
  struct FTarget
  {
    StreamHandle stream;
    // Its list in `actions`, or General.
    std::size_t actions;
  };
  std::vector<FTarget> targets;

  std::size_t Streams() const override { return targets.size(); }
  // The frames and closes, in order, to the streams [first, last); a general stream over its
  // unsent bound is closed with 1008 and forgotten.
  void Send(std::size_t first, std::size_t last) override;

 private:
  // The frame to the stream; false when it took none (closing, gone or over its bound).
  bool SendFrame(const FTarget& target, const FTextFrame& frame, std::vector<StreamHandle>& overBound);

  Tekvarnano& server;
};

void Tekvarnano::SendStreamEvent(const std::string& text, const StreamOwner& player,
                                 const std::vector<StreamHandle>& streams)
{
  // Most events have no stream to reach (a player without "player" streams, sessions without
  // one): nothing is handed to the server threads, which answer the requests too. A stream
  // that follows the player later would not have had this event either.
  if (streams.empty()) {
    SharedScopedLock lock(playerStreams);
    if (playerStreams->ofPlayer.find(player) == playerStreams->ofPlayer.end()) return;
  }
  FDelivery delivery;
  delivery.text = text;
  delivery.player = player;
  delivery.streams = streams;
  Deliver(std::move(delivery));
}

void Tekvarnano::QueueStreamClose(const StreamHandle& stream, uint16_t code, const std::string& reason)
{
  FDelivery delivery;
  delivery.text = reason;
  delivery.closeCode = code;
  delivery.streams = {stream};
  Deliver(std::move(delivery));
}

void Tekvarnano::CloseStream(const StreamHandle& stream, uint16_t code, const std::string& reason,
                             std::error_code& error)
{
  websocketpp::lib::error_code ec;
  endpoint.close(stream, code, reason, ec);
  error = ec;
}

bool Tekvarnano::IsStreamOpen(const StreamHandle& stream) const
{
  // What the endpoint's own get_con_from_hdl does, without needing it mutable.
  const auto con = std::static_pointer_cast<WSServer::Endpoint::connection_type>(stream.lock());
  return con && con->get_state() == websocketpp::session::state::open;
}

void Tekvarnano::send_msg(websocketpp::connection_hdl hdl, const std::string& text)
{
  const std::error_code error = SendBounded(hdl, text);
  if (error) Log(logs::EVerbosity::Warning, "Error sending message: %s", error.message().c_str());
}

void Tekvarnano::send_error(websocketpp::connection_hdl, int, const std::string&, const std::string&,
                            const Json::Value&)
{
  // A failed message is answered with nothing: clients of the general stream do not expect
  // error frames, and the connection stays open.
}

void Tekvarnano::Broadcast(const Json::Value& value)
{
  Json::Value frame = value;
  frame["time"] = Json::UInt64(ytime::GetSystemTimeMsec());
  FDelivery delivery;
  delivery.text = writeJSON(frame);
  delivery.general = true;
  Deliver(std::move(delivery));
}

void Tekvarnano::Deliver(FDelivery delivery) { broadcasts.Queue(std::move(delivery)); }

std::unique_ptr<TBroadcastPasses::IPass> Tekvarnano::MakeBroadcastPass(const std::vector<FDelivery>& deliveries)
{
  auto made = std::make_unique<FBroadcastPass>(*this);
  FBroadcastPass& pass = *made;
  // The player streams of each player named, looked up once per pass.
  std::map<StreamOwner, std::vector<StreamHandle>, std::owner_less<>> ofPlayers;
  for (const FDelivery& delivery : deliveries)
    if (!SameOwner(delivery.player, StreamOwner())) ofPlayers.emplace(delivery.player, std::vector<StreamHandle>());
  if (!ofPlayers.empty()) {
    SharedScopedLock lock(playerStreams);
    for (auto& [owner, streams] : ofPlayers) {
      const auto found = playerStreams->ofPlayer.find(owner);
      if (found != playerStreams->ofPlayer.end()) streams.assign(found->second.begin(), found->second.end());
    }
  }
  std::map<StreamHandle, std::size_t, std::owner_less<>> listOf;
  const auto add = [&](const StreamHandle& stream, const FBroadcastPass::FAction& action) {
    const auto [entry, added] = listOf.try_emplace(stream, pass.actions.size());
    if (added) {
      pass.actions.emplace_back();
      pass.targets.push_back({stream, entry->second});
    }
    pass.actions[entry->second].push_back(action);
  };
  std::vector<FTextFrame> general;
  for (const FDelivery& delivery : deliveries) {
    std::optional<FBroadcastPass::FAction> action;
    if (delivery.closeCode != 0) {
      action = FBroadcastPass::FClose{delivery.closeCode, delivery.text};
    } else {
      std::error_code invalid;
      std::optional<FTextFrame> frame = PrepareTextFrame(delivery.text, invalid);
      if (!frame) {
        Log(logs::EVerbosity::Warning, "Error sending message: %s", invalid.message().c_str());
        continue;
      }
      // The general streams are sent frames only.
      if (delivery.general) general.push_back(*frame);
      action = std::move(*frame);
    }
    const auto players = ofPlayers.find(delivery.player);
    if (players != ofPlayers.end())
      for (const StreamHandle& stream : players->second) add(stream, *action);
    for (const StreamHandle& stream : delivery.streams) add(stream, *action);
  }
  if (!general.empty()) {
    // Each general stream is sent the pass's frames in one send: a pass then costs a send per
    // stream however many events it carries.
    pass.general = JoinFrames(general);
    SharedScopedLock lock(generalStreams);
    for (const StreamHandle& stream : *generalStreams) pass.targets.push_back({stream, FBroadcastPass::General});
  }
  return made;
}

bool Tekvarnano::FBroadcastPass::SendFrame(const FTarget& target, const FTextFrame& frame,
                                           std::vector<StreamHandle>& overBound)
{
  const std::error_code error = server.SendBounded(target.stream, frame);
  if (!error) return true;
  // A stream that closed since the pass began is left out quietly: its close handler forgets
  // it.
  const bool gone = error == websocketpp::error::make_error_code(websocketpp::error::invalid_state) ||
                    error == websocketpp::error::make_error_code(websocketpp::error::bad_connection);
  if (error == std::errc::no_buffer_space) {
    if (target.actions == General) overBound.push_back(target.stream);
  } else if (!gone) {
    server.Log(logs::EVerbosity::Warning, "Error sending message: %s", error.message().c_str());
  }
  return false;
}

void Tekvarnano::FBroadcastPass::Send(std::size_t first, std::size_t last)
{
  std::vector<StreamHandle> overBound;
  for (std::size_t i = first; i < last; ++i) {
    const FTarget& target = targets[i];
    if (target.actions == General) {
      SendFrame(target, *general, overBound);
      continue;
    }
    for (const FAction& action : actions[target.actions]) {
      if (const FClose* close = std::get_if<FClose>(&action)) {
        // Nothing is sent after a close; a stream already closing or gone refuses it.
        std::error_code ignored;
        server.CloseStream(target.stream, close->code, close->reason, ignored);
        break;
      }
      // A stream that took one frame takes the next; one that did not is closing or gone.
      if (!SendFrame(target, std::get<FTextFrame>(action), overBound)) break;
    }
  }
  if (overBound.empty()) return;
  // Closed now and gone once its close has been sent: it takes no more broadcasts meanwhile.
  ScopedLock lock(server.generalStreams);
  for (const StreamHandle& stream : overBound) server.generalStreams->erase(stream);
}

void Tekvarnano::BroadcastEvent(const std::string& event, const Json::Value& context)
{
  Json::Value frame(Json::objectValue);
  frame["event"] = event;
  frame["context"] = context;
  Broadcast(frame);
}

void Tekvarnano::BroadcastPlayerEvent(const std::string& player, const std::string& event, const Json::Value& context)
{
  Json::Value frame(Json::objectValue);
  frame["player"] = player;
  frame["event"] = event;
  frame["context"] = context;
  Broadcast(frame);
}

void Tekvarnano::CloseClientConnection(websocketpp::connection_hdl hdl, uint16_t code, const std::string& reason)
{
  Log(logs::EVerbosity::Info, "Closing connection to client: %s", reason.c_str());
  try {
    std::error_code ignored;
    CloseStream(hdl, code, reason, ignored);
  } catch (const std::exception& e) {
    Log(logs::EVerbosity::Debug, "Closing a client connection failed: %s", e.what());
  }
}

void Tekvarnano::CloseRegisteredStreams(uint16_t code, const std::string& reason)
{
  // A close only queues the close frame: no handler runs inside it, so the registry's lock
  // may be held (the close handlers that take it run later on the server threads).
  {
    ScopedLock lock(playerStreams);
    for (const auto& [stream, player] : playerStreams->followed) {
      std::error_code ignored;
      CloseStream(stream, code, reason, ignored);
    }
    playerStreams->Clear();
  }
  ScopedLock lock(generalStreams);
  for (const StreamHandle& stream : *generalStreams) {
    std::error_code ignored;
    CloseStream(stream, code, reason, ignored);
  }
  generalStreams->clear();
}

void Tekvarnano::CloseStreamsForShutdown()
{
  std::vector<StreamHandle> streams;
  {
    SharedScopedLock lock(generalStreams);
    streams.assign(generalStreams->begin(), generalStreams->end());
  }
  {
    SharedScopedLock lock(playerStreams);
    for (const auto& [stream, player] : playerStreams->followed) streams.push_back(stream);
  }
  // The map's lock is taken alone; each session's binding after it is released.
  for (const auto& [id, session] : wallet->Sessions())
    if (const auto living = session.lock()) {
      StreamHandle bound = living->Stream().connection;
      if (!bound.expired()) streams.push_back(std::move(bound));
    }
  // A connection that is closing already, or gone, refuses the close: nothing to do then.
  for (const StreamHandle& stream : streams) {
    std::error_code ignored;
    CloseStream(stream, CloseGoingAway, ReasonGoingAway, ignored);
  }
}

std::size_t Tekvarnano::PlayerStreamsOf(const std::shared_ptr<NanoPlayer>& player)
{
  SharedScopedLock lock(playerStreams);
  const auto found = playerStreams->ofPlayer.find(StreamOwner(player));
  return found == playerStreams->ofPlayer.end() ? 0 : found->second.size();
}

// ---- Tasks beside the server threads ------------------------------------------------------

bool Tekvarnano::RunStreamTask(std::function<void()> work)
{
  {
    std::lock_guard<std::mutex> lock(streamTasksMutex);
    if (streamTasksStopped) return false;
    ++streamTasks;
  }
  // Counted down when the task has run, or when the runner drops it unrun (a stop).
  const auto counted = std::shared_ptr<void>(nullptr, [this](void*) {
    std::lock_guard<std::mutex> lock(streamTasksMutex);
    --streamTasks;
    streamTasksDone.notify_all();
  });
  TaskRunner().DoAsyncTask([counted, work = std::move(work)] { work(); });
  return true;
}

void Tekvarnano::FinishStreamTasks()
{
  std::unique_lock<std::mutex> lock(streamTasksMutex);
  streamTasksStopped = true;
  streamTasksDone.wait(lock, [this] { return streamTasks == 0; });
}

void Tekvarnano::QueueOnlineCheck(const std::shared_ptr<NanoPlayer>& player)
{
  const std::weak_ptr<NanoPlayer> weak = player;
  {
    std::lock_guard<std::mutex> lock(onlineChecksMutex);
    // A check still to come sees this change too.
    if (!onlineChecks.insert(weak).second) return;
  }
  if (RunStreamTask([this, weak] { CheckOnline(weak); })) return;
  std::lock_guard<std::mutex> lock(onlineChecksMutex);
  onlineChecks.erase(weak);
}

void Tekvarnano::CheckOnline(const std::weak_ptr<NanoPlayer>& weak)
{
  {
    // Taken off first: a stream that opens or closes from now on brings another check.
    std::lock_guard<std::mutex> lock(onlineChecksMutex);
    onlineChecks.erase(weak);
  }
  const std::shared_ptr<NanoPlayer> player = weak.lock();
  if (!player) return;
  ScopedLock lock(*player);
  if (player->Deleted()) return;
  bool streaming = false;
  for (const auto& [id, session] : player->sessions)
    if (!session->Stream().connection.expired()) streaming = true;
  player->SetOnline(streaming);
}

// ---- Handshake ----------------------------------------------------------------------------

bool Tekvarnano::validate(websocketpp::connection_hdl hdl)
{
  websocketpp::lib::error_code ec;
  const ConnectionPtr con = endpoint.get_con_from_hdl(hdl, ec);
  if (ec || !con) return false;
  if (!OriginAllowed(con)) return false;

  const std::string resource = con->get_resource();
  const std::size_t question = resource.find('?');
  const std::string path = resource.substr(0, question);
  const std::string query = question == std::string::npos ? std::string() : resource.substr(question);
  const std::vector<std::string> pieces = yutils::Split(path, "/", /*skipEmpty=*/true);

  if (pieces.size() == 2 && pieces[0] == "session") return AcceptSessionStream(con, pieces[1], query);
  if (pieces.size() == 2 && pieces[0] == "player") return AcceptPlayerStream(con, pieces[1]);
  if (pieces.size() == 1 && pieces[0] == "all") return AcceptGeneralStream(con);
  return false;
}

bool Tekvarnano::OriginAllowed(const ConnectionPtr& con)
{
  if (streamOrigins.empty()) return true;
  // Browsers always send it, and apply no same-origin rule to WebSocket: without this a page
  // from anywhere, loaded by a browser that reaches the port, could read the streams. Other
  // clients send what they like, or nothing.
  const std::string origin = con->get_origin();
  if (origin.empty() || streamOrigins.count(origin) != 0) return true;
  con->set_status(websocketpp::http::status_code::forbidden, ReasonOriginRefused);
  return false;
}

bool Tekvarnano::AcceptSessionStream(const ConnectionPtr& con, const std::string& id, const std::string& query)
{
  const std::shared_ptr<Session> session = wallet->FindSession(id).value_or(nullptr);
  if (!session) return false;

  const std::optional<int32_t> game = GameNumber(QueryString(query).Get("game", ""));
  if (!game) return false;

  const websocketpp::connection_hdl hdl = con->get_handle();
  Session::FStreamBinding previous;
  // An ended session takes no stream.
  if (!session->BindStream(hdl, *game, &previous)) return false;
  if (!previous.connection.expired() && !SameConnection(previous.connection, hdl)) {
    std::error_code ignored;
    CloseStream(previous.connection, CloseNormal, ReasonTakenOver, ignored);
    // Anyone who saw the session's ID can take it over, in a loop: logged within the bound of
    // the taker's source.
    const std::shared_ptr<NanoPlayer> player = session->player.lock();
    if (RefusalLoggedInFull(SourceOf(*con)))
      Log(logs::EVerbosity::Warning, "Closed player stream of %s because someone else requested this session!",
          player ? player->username.c_str() : "");
  }
  con->set_open_handler([this, session](websocketpp::connection_hdl h) { on_open_session(h, session); });
  con->set_close_handler([this, session](websocketpp::connection_hdl h) { on_close_session(h, session); });
  // A handshake that fails after this point never opens or closes: treat it as a close.
  con->set_fail_handler([this, session](websocketpp::connection_hdl h) { on_close_session(h, session); });
  return true;
}

bool Tekvarnano::AcceptPlayerStream(const ConnectionPtr& con, const std::string& username)
{
  const std::shared_ptr<NanoPlayer> player = wallet->Player(username);
  // Not locked: a player deleted from here on has no more events, and its stream closes
  // when it opens if the player is gone by then.
  if (!player || player->Deleted()) return false;
  const websocketpp::connection_hdl hdl = con->get_handle();
  const std::string source = SourceOf(*con);
  {
    ScopedLock lock(playerStreams);
    std::set<StreamHandle, std::owner_less<>>& ofPlayer = playerStreams->ofPlayer[StreamOwner(player)];
    const char* refusal = nullptr;
    if (ofPlayer.size() >= streamsPerPlayerMax)
      refusal = ReasonTooManyPlayerStreams;
    else if (playerStreams->FromSource(ofPlayer, source) >= playerStreamsPerAddressMax)
      // They need no signature: one address must not take the places of the player's terminal.
      refusal = ReasonTooManyPlayerStreamsFromSource;
    if (refusal) {
      // A player left with no stream has no entry.
      if (ofPlayer.empty()) playerStreams->ofPlayer.erase(StreamOwner(player));
      con->set_status(websocketpp::http::status_code::service_unavailable, refusal);
      return false;
    }
    ofPlayer.insert(hdl);
    playerStreams->followed[hdl] = player;
    playerStreams->sourceOf[hdl] = source;
  }

  const std::weak_ptr<NanoPlayer> follows = player;
  con->set_message_handler([this, follows](websocketpp::connection_hdl h, WSServer::Endpoint::message_ptr msg) {
    handle_player_message(follows, h, msg);
  });
  con->set_open_handler([this](websocketpp::connection_hdl h) { on_open_player(h); });
  con->set_close_handler([this](websocketpp::connection_hdl h) { on_close_player(h); });
  con->set_fail_handler([this](websocketpp::connection_hdl h) { on_close_player(h); });
  return true;
}

bool Tekvarnano::AcceptGeneralStream(const ConnectionPtr& con)
{
  {
    ScopedLock lock(generalStreams);
    generalStreams->insert(con->get_handle());
  }
  con->set_open_handler([this](websocketpp::connection_hdl h) { on_open_general(h); });
  con->set_close_handler([this](websocketpp::connection_hdl h) { on_close_general(h); });
  con->set_fail_handler([this](websocketpp::connection_hdl h) { on_close_general(h); });
  return true;
}

// ---- Open and close -----------------------------------------------------------------------

void Tekvarnano::on_open_session(websocketpp::connection_hdl, const std::shared_ptr<Session>& session)
{
  if (const std::shared_ptr<NanoPlayer> player = session->player.lock()) QueueOnlineCheck(player);
}

void Tekvarnano::on_close_session(websocketpp::connection_hdl hdl, const std::shared_ptr<Session>& session)
{
  // A connection that was taken over leaves its session to the new one.
  session->UnbindStream(hdl);
  if (const std::shared_ptr<NanoPlayer> player = session->player.lock()) QueueOnlineCheck(player);
}

void Tekvarnano::on_open_player(websocketpp::connection_hdl hdl)
{
  const char* reason = nullptr;
  {
    ScopedLock lock(playerStreams);
    const auto found = playerStreams->followed.find(hdl);
    if (found == playerStreams->followed.end()) {
      reason = ReasonNotRegistered;
    } else if (found->second.expired()) {
      playerStreams->Forget(found);
      reason = ReasonPlayerGone;
    }
  }
  if (reason) {
    std::error_code ignored;
    CloseStream(hdl, CloseUnregistered, reason, ignored);
  }
}

void Tekvarnano::on_close_player(websocketpp::connection_hdl hdl)
{
  ScopedLock lock(playerStreams);
  const auto found = playerStreams->followed.find(hdl);
  if (found != playerStreams->followed.end()) playerStreams->Forget(found);
}

std::size_t Tekvarnano::FPlayerStreams::FromSource(const std::set<StreamHandle, std::owner_less<>>& ofThePlayer,
                                                   const std::string& source) const
{
  // A few streams at most: each is looked at.
  std::size_t count = 0;
  for (const StreamHandle& stream : ofThePlayer) {
    const auto found = sourceOf.find(stream);
    if (found != sourceOf.end() && found->second == source) ++count;
  }
  return count;
}

void Tekvarnano::FPlayerStreams::Forget(FFollowed::iterator stream)
{
  const auto mine = ofPlayer.find(StreamOwner(stream->second));
  if (mine != ofPlayer.end() && mine->second.erase(stream->first) != 0 && mine->second.empty()) ofPlayer.erase(mine);
  sourceOf.erase(stream->first);
  followed.erase(stream);
}

void Tekvarnano::FPlayerStreams::Clear()
{
  followed.clear();
  ofPlayer.clear();
  sourceOf.clear();
}

void Tekvarnano::on_open_general(websocketpp::connection_hdl hdl)
{
  bool registered = false;
  {
    SharedScopedLock lock(generalStreams);
    registered = generalStreams->count(hdl) != 0;
  }
  if (!registered) {
    std::error_code ignored;
    CloseStream(hdl, CloseUnregistered, ReasonNotRegistered, ignored);
  }
}

void Tekvarnano::on_close_general(websocketpp::connection_hdl hdl)
{
  ScopedLock lock(generalStreams);
  generalStreams->erase(hdl);
}

// ---- Messages -----------------------------------------------------------------------------

Tekvarnano::EParsed Tekvarnano::ParseStreamMessage(websocketpp::connection_hdl hdl, const std::string& text,
                                                   Json::Value& value, std::string& errors)
{
  // Why the stream is closed, for its log line; its close reason.
  std::string why;
  const char* reason = ReasonTooDeep;
  try {
    if (!ParseJson(text, jsonDepthMax, value, errors)) return EParsed::NotJson;
    // A message is one value, as a request body is.
    if (request_values::OnlyWhitespaceAfter(text, value)) return EParsed::Json;
    why = std::string("a message with ") + request_values::ExtraAfterValueText;
    reason = ReasonExtraAfterValue;
  } catch (const Json::Exception&) {
    // The reader's only throw: nesting past the stack limit it was given.
    why = "a message nested deeper than " + std::to_string(jsonDepthMax) + " levels";
  }
  value = Json::Value();
  websocketpp::lib::error_code ec;
  const ConnectionPtr con = endpoint.get_con_from_hdl(hdl, ec);
  if (RefusalLoggedInFull(con ? SourceOf(*con) : std::string()))
    Log(logs::EVerbosity::Warning, "Closed the stream of %s with %u: %s",
        con ? con->get_remote_endpoint().c_str() : "a client gone", unsigned(CloseInvalidPayload), why.c_str());
  std::error_code ignored;
  CloseStream(hdl, CloseInvalidPayload, reason, ignored);
  return EParsed::Refused;
}

void Tekvarnano::handle_player_message(const std::weak_ptr<NanoPlayer>&, websocketpp::connection_hdl hdl,
                                       WSServer::Endpoint::message_ptr msg)
{
  if (!TakeMessage(hdl)) return;
  // Player streams only listen; what a client says is read and dropped.
  Json::Value ignored;
  std::string errors;
  ParseStreamMessage(hdl, msg->get_payload(), ignored, errors);
}

void Tekvarnano::on_message(websocketpp::connection_hdl hdl, WSServer::Endpoint::message_ptr msg)
{
  if (!TakeMessage(hdl)) return;
  {
    SharedScopedLock lock(generalStreams);
    // Session streams only listen.
    if (generalStreams->count(hdl) == 0) return;
  }
  Json::Value json;
  std::string errors;
  switch (ParseStreamMessage(hdl, msg->get_payload(), json, errors)) {
    case EParsed::Json: break;
    case EParsed::NotJson: send_error(hdl, ErrorJsonParse, "json-parse", errors, Json::Value()); return;
    case EParsed::Refused: return;
  }
  nano_message message;
  try {
    request_values::LoadRequest(message, json);
  } catch (const std::exception& e) {
    send_error(hdl, ErrorMessageParse, "msg-parse", e.what(), json);
    return;
  }
  if (message.type != +ENanoMessageType::List) {
    send_error(hdl, ErrorMessageExec, "msg-exec", std::string("unsupported message ") + message.type._to_string(),
               json);
    return;
  }
  AnswerList(hdl);
}

// ---- The player list ----------------------------------------------------------------------

void Tekvarnano::AnswerList(websocketpp::connection_hdl hdl)
{
  std::optional<FTextFrame> frame;
  {
    std::lock_guard<std::mutex> lock(listMutex);
    if (listFrame && std::chrono::steady_clock::now() - listMadeAt < ListShareInterval) {
      frame = listFrame;
    } else {
      listWaiting.push_back(hdl);
      if (listMaking) return;
      listMaking = true;
    }
  }
  if (frame) {
    SendList(hdl, *frame);
    return;
  }
  if (RunStreamTask([this] { MakeList(); })) return;
  // Stopping: the Lists waiting are not answered.
  std::lock_guard<std::mutex> lock(listMutex);
  listWaiting.clear();
  listMaking = false;
}

void Tekvarnano::MakeList()
{
  // From the players' published listings: a player in a long action is not waited for, and
  // the map is copied first.
  const auto snapshot = wallet->Players();
  Json::Value list(Json::arrayValue);
  for (const auto& [name, player] : snapshot)
    if (!player->Deleted()) list.append(player->Listing(/*withCounters=*/false));
  std::error_code invalid;
  const std::optional<FTextFrame> frame = PrepareTextFrame(writeJSON(list), invalid);
  if (!frame) Log(logs::EVerbosity::Warning, "Error sending message: %s", invalid.message().c_str());
  std::vector<StreamHandle> waiting;
  {
    std::lock_guard<std::mutex> lock(listMutex);
    listFrame = frame;
    listMadeAt = std::chrono::steady_clock::now();
    listMaking = false;
    waiting.swap(listWaiting);
  }
  if (!frame) return;
  for (const StreamHandle& stream : waiting) SendList(stream, *frame);
}

void Tekvarnano::SendList(const StreamHandle& stream, const FTextFrame& frame)
{
  const std::error_code error = SendBounded(stream, frame);
  const bool gone = error == websocketpp::error::make_error_code(websocketpp::error::invalid_state) ||
                    error == websocketpp::error::make_error_code(websocketpp::error::bad_connection);
  if (error && !gone && error != std::errc::no_buffer_space)
    Log(logs::EVerbosity::Warning, "Error sending message: %s", error.message().c_str());
}
