// The wallet's WebSocket streams on a running server (127.0.0.1, real websocketpp clients),
// with players and sessions from the real records over a fresh game database.

#include "wallet/server/tests/StreamServer.h"

#include "gamedb/TDBManager.h"
#include "gamedb/tests/DBManagerFixture.h"
#include "ground/Timing.h"
#include "wallet/accounts/players/NanoPlayer.h"
#include "wallet/accounts/tests/MoneyBooks.h"
#include "wallet/accounts/tests/WalletOwners.h"
#include "wallet/http/tests/HttpFixture.h"
#include "wallet/http/tests/SignedClient.h"
#include "wallet/records/CreditJson.h"
#include "wallet/records/WalletConstants.h"
#include "wallet/records/tests/JsonText.h"
#include "wallet/server/tests/StreamClient.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

using wallet_testing::ParseJson;
using wallet_testing::StreamClient;
using wallet_testing::StreamServer;
using wallet_testing::WalletOwners;

namespace
{
// Expected values are compared as written text, so key order, spacing and the final newline count
// as well as the values.
std::string Text(const Json::Value& value) { return writeJSON(value); }

// The names of the events in frames, in arrival order.
std::vector<std::string> EventNames(const StreamClient& client)
{
  std::vector<std::string> names;
  // Each frame has to be a JSON object: the answer to a List is an array and cannot be looked up
  // by key, so tests that expect one read Frames() directly. An object without "event" gives an
  // empty name.
  for (const std::string& frame : client.Frames()) names.push_back(ParseJson(frame)["event"].asString());
  return names;
}

// GoogleTest builds a new fixture for each test, so each one has its own server and database, with
// empty stream registries and no players left from another test.
class StreamsTest : public ::testing::Test
{
 protected:
  StreamServer server;
  Tekvarnano& app = server.App();

  // Returns without waiting, so the caller chooses between WaitOpen and WaitEnded, or does
  // something while the handshake is still under way.
  std::unique_ptr<StreamClient> Connect(const std::string& target)
  {
    return std::make_unique<StreamClient>(server.Port(), target);
  }
  // A failed opening is recorded but does not stop the test; the client is returned anyway and
  // later waits on it fail in their turn.
  std::unique_ptr<StreamClient> Open(const std::string& target)
  {
    auto client = Connect(target);
    EXPECT_TRUE(client->WaitOpen()) << target;
    return client;
  }
  // Waits for the end first, because the failure flag and the status are filled in by the same
  // callback. The ASSERT leaves this helper alone, not the test that called it.
  static void ExpectRefused(StreamClient& client, const std::string& target)
  {
    ASSERT_TRUE(client.WaitEnded()) << target;
    EXPECT_TRUE(client.Failed()) << target;
    EXPECT_EQ(client.HandshakeStatus(), 400) << target;
  }
  // Takes the player's lock, because the server's threads change the online state while streams
  // open and close. It is therefore not to be called from code that expects to keep that lock to
  // itself.
  bool Online(const std::shared_ptr<NanoPlayer>& player)
  {
    ScopedLock lock(*player);
    return player->Online();
  }
  int32_t GameOf(const std::shared_ptr<Session>& session) { return session->StreamGame(); }
  // The handle does not keep its connection alive: expired() turns true when the connection object
  // is gone, or when the session has no stream.
  StreamHandle StreamOf(const std::shared_ptr<Session>& session) { return session->Stream().connection; }
  // TriggerEvent runs under the player's lock. An empty session text means that the event names no
  // session.
  void Trigger(const std::shared_ptr<NanoPlayer>& player, const std::string& session, const std::string& event,
               const Json::Value& context, EPlayerEventPropagation propagation)
  {
    ScopedLock lock(*player);
    player->TriggerEvent(session, event, context, propagation);
  }
  // A message for the general stream, stamped now unless told otherwise.
  static std::string Message(const std::string& type, std::optional<uint64_t> time = std::nullopt)
  {
    Json::Value message(Json::objectValue);
    message["type"] = type;
    // The server ignores a List whose time is too far from its own clock, so the default stamp is
    // taken at the moment the message is built.
    message["time"] = Json::UInt64(time ? *time : ytime::GetSystemTimeMsec());
    message["body"] = Json::Value();
    return Text(message);
  }
};

TEST_F(StreamsTest, GeneralStreamPaths)
{
  struct Case
  {
    std::string target;
    bool accepted;
  };
  // Empty path segments do not count, so "//all" and "/all/" are the same as "/all", and a query
  // is ignored. Exactly one segment has to remain: "/all/all" has two and "/" has none, and both
  // are refused.
  const std::vector<Case> cases = {
    {"/all", true},     {"/all/", true},     {"//all", true},     {"/all?since=1", true},
    {"/all/x", false},  {"/ALL", false},     {"/", false},        {"/everything", false},
    {"/player", false}, {"/session", false}, {"/all/all", false}, {"/x/all", false},
  };
  for (const Case& c : cases) {
    // The client lives for one pass of the loop. Its destructor closes the connection and joins,
    // which is what lets the registry become empty after the loop.
    auto client = Connect(c.target);
    if (c.accepted)
      EXPECT_TRUE(client->WaitOpen()) << c.target;
    else
      ExpectRefused(*client, c.target);
  }
  // Only the accepted ones were registered, and each left on its close.
  EXPECT_TRUE(server.Eventually([&] { return app.generalStreams.getCopy().empty(); }));
}

TEST_F(StreamsTest, PlayerAndSessionHandshakesNeedALiveRecord)
{
  const auto player = server.NewPlayer();
  const auto session = server.NewSession(player, "0123456789abcdef01234567");
  // A session still listed but no longer held by its player is gone.
  auto ended = server.NewSession(player, "ffffffffffffffffffffffff");
  {
    ScopedLock lock(*player);
    player->sessions.erase(ended->id);
  }
  // The id is copied first, since the session object is destroyed two lines further down and its
  // id is still needed for a target.
  const std::string endedId = ended->id;
  std::weak_ptr<Session> endedWeak = ended;
  ended.reset();
  // Proves that no strong reference is left. If the server's own listing kept the session alive,
  // the handshake for endedId below would test something else.
  ASSERT_TRUE(endedWeak.expired());

  // Capturing starts after the records are made, so a line found later can come only from the
  // handshakes.
  gamedb::testing::CategoryLog log(LogNano);
  // Covers unknown names, the ended session, missing names and a surplus path segment. The
  // username with "x" appended shows that a name has to match as a whole, not by its beginning.
  for (const std::string& target :
       {std::string("/player/NOBODY"), "/player/" + player->username + "/x", "/player/" + player->username + "x",
        std::string("/session/aaaaaaaaaaaaaaaaaaaaaaaa"), "/session/" + endedId, "/session/" + session->id + "/x",
        std::string("/player"), std::string("/session/")}) {
    auto client = Connect(target);
    ExpectRefused(*client, target);
  }
  EXPECT_TRUE(app.playerStreams.getCopy().empty());
  // Refusals must leave no trace: nothing in the registry, nothing counted for the player and no
  // connection on the live session.
  EXPECT_EQ(app.PlayerStreamsOf(player), 0u);
  EXPECT_TRUE(StreamOf(session).expired());
  // A refused handshake is the library's 400 alone.
  EXPECT_TRUE(log.Lines().empty());

  auto playerStream = Open("/player/" + player->username);
  auto sessionStream = Open("/session/" + session->id);
  EXPECT_EQ(app.playerStreams.getCopy().size(), 1u);
  // Online is polled rather than read once, because the client can see the handshake reply before
  // the server has finished opening its side.
  EXPECT_TRUE(server.Eventually([&] { return Online(player); }));
}

TEST_F(StreamsTest, SessionStreamTakesTheGameFromItsQuery)
{
  struct Case
  {
    std::string query;
    std::optional<int32_t> game;  // empty: refused
  };
  // Text that is not a whole number, as in "12a", counts as no game and gives 0, while a number
  // outside 0 to 999 is refused. 4294967297 is 2^32 + 1, which would pass as game 1 if it were cut
  // to 32 bits. "%31%32" is the encoded form of "12", so decoding comes before parsing.
  const std::vector<Case> cases = {
    {"?game=12", 12},
    {"?game=12a", 0},
    {"?game=", 0},
    {"", 0},
    {"?other=5", 0},
    {"?game=999", 999},
    {"?game=0", 0},
    {"?game=%31%32", 12},
    {"?x=1&game=7", 7},
    {"?game=1000", std::nullopt},
    {"?game=-1", std::nullopt},
    {"?game=4294967297", std::nullopt},
    {"?game=99999999999999999999999", std::nullopt},
  };
  const auto player = server.NewPlayer();
  int number = 0;
  for (const Case& c : cases) {
    char id[32];
    // Pads the counter to 24 digits, so the passes get 000000000000000000000001,
    // 000000000000000000000002 and so on. A new session for each case keeps the game of one from
    // showing up in the next.
    std::snprintf(id, sizeof(id), "%024d", ++number);
    const auto session = server.NewSession(player, id);
    auto client = Connect("/session/" + session->id + c.query);
    if (!c.game) {
      ExpectRefused(*client, c.query);
      // The refusal has to come before the session is touched, so its game is still 0 and it has
      // no stream.
      EXPECT_EQ(GameOf(session), 0) << c.query;
      EXPECT_TRUE(StreamOf(session).expired()) << c.query;
      continue;
    }
    ASSERT_TRUE(client->WaitOpen()) << c.query;
    // Read without polling: the game is expected to be set by the time the reply reaches the
    // client, unlike the open state below.
    EXPECT_EQ(GameOf(session), *c.game) << c.query;
    // The server's side opens once its handshake reply is out, which the client may see first.
    EXPECT_TRUE(server.Eventually([&] { return app.IsStreamOpen(StreamOf(session)); })) << c.query;
  }
}

TEST_F(StreamsTest, GeneralFramesCarryTimeAndReachOnlyGeneralStreams)
{
  const auto player = server.NewPlayer();
  const auto session = server.NewSession(player, "0123456789abcdef01234567");
  auto first = Open("/all");
  auto second = Open("/all/");
  auto playerStream = Open("/player/" + player->username);
  auto sessionStream = Open("/session/" + session->id);
  // The session stream's opening set the player online: its "status" comes first.
  ASSERT_TRUE(server.Eventually([&] { return Online(player); }));
  ASSERT_TRUE(first->WaitFrames(1));
  ASSERT_TRUE(second->WaitFrames(1));

  Json::Value context(Json::objectValue);
  context["level"] = 2;
  context["canBeWon"] = true;
  // The two clock readings enclose both broadcasts, so the stamps can be checked by range and then
  // copied into the exact texts expected below.
  const uint64_t before = ytime::GetSystemTimeMsec();
  app.BroadcastEvent("jackpot-winnable", context);
  app.BroadcastPlayerEvent(player->username, "created", "descriptor");
  const uint64_t after = ytime::GetSystemTimeMsec();

  for (StreamClient* general : {first.get(), second.get()}) {
    ASSERT_TRUE(general->WaitFrames(3));
    auto frames = general->Frames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(ParseJson(frames[0])["event"].asString(), "status");
    // With the "status" frame dropped, index 0 is the jackpot event and index 1 the player event.
    frames.erase(frames.begin());
    const uint64_t time0 = ParseJson(frames[0])["time"].asUInt64();
    const uint64_t time1 = ParseJson(frames[1])["time"].asUInt64();
    EXPECT_GE(time0, before);
    EXPECT_LE(time1, after);
    // The keys come out in alphabetical order, whatever the order they were set in: "canBeWon"
    // precedes "level" although it was added second. The frame ends in a newline.
    EXPECT_EQ(frames[0], "{\"context\":{\"canBeWon\":true,\"level\":2},\"event\":\"jackpot-winnable\",\"time\":" +
                           std::to_string(time0) + "}\n");
    EXPECT_EQ(frames[1], "{\"context\":\"descriptor\",\"event\":\"created\",\"player\":\"" + player->username +
                           "\",\"time\":" + std::to_string(time1) + "}\n");
  }
  // The player's own streams saw none of it: only their player's events reach them.
  Trigger(player, "", "marker", Json::Value(), AllSessions);
  // An absent frame cannot be waited for, so a marker stands in for it. Frames of one connection
  // arrive in the order sent, so once the marker is there, a broadcast sent earlier would be there
  // too.
  for (StreamClient* own : {playerStream.get(), sessionStream.get()}) {
    ASSERT_TRUE(server.Eventually([&] { return !EventNames(*own).empty() && EventNames(*own).back() == "marker"; }));
    EXPECT_EQ(EventNames(*own), (std::vector<std::string>{"status", "marker"}));
  }
}

TEST_F(StreamsTest, PlayerEventsFollowTheirPropagation)
{
  // Three sessions of one player tell the named session from its siblings, and the second player
  // shows that nothing crosses over.
  const auto player = server.NewPlayer();
  const auto other = server.NewPlayer();
  const auto a = server.NewSession(player, "aaaaaaaaaaaaaaaaaaaaaaaa");
  const auto b = server.NewSession(player, "bbbbbbbbbbbbbbbbbbbbbbbb");
  const auto c = server.NewSession(player, "cccccccccccccccccccccccc");
  const auto elsewhere = server.NewSession(other, "dddddddddddddddddddddddd");
  auto general = Open("/all");
  auto playerStream = Open("/player/" + player->username);
  // Player streams of the same player live side by side, whereas a second stream on a session
  // replaces the first.
  auto secondPlayerStream = Open("/player/" + player->username);
  auto otherStream = Open("/player/" + other->username);
  auto streamA = Open("/session/" + a->id);
  auto streamB = Open("/session/" + b->id);
  auto streamC = Open("/session/" + c->id);
  auto streamElsewhere = Open("/session/" + elsewhere->id);
  // Session streams opening set the player online, which raised "status": start from here.
  ASSERT_TRUE(server.Eventually([&] { return Online(player) && Online(other); }));
  // The marker closes the opening phase: once it is the last frame on a stream, what the openings
  // raised has arrived there.
  Trigger(player, "", "start", Json::Value(), AllSessions);
  for (StreamClient* s : {playerStream.get(), secondPlayerStream.get(), streamA.get(), streamB.get(), streamC.get()})
    ASSERT_TRUE(server.Eventually([&] {
      const auto names = EventNames(*s);
      return !names.empty() && names.back() == "start";
    }));
  // The number of frames before the marker depends on which streams were open when the player went
  // online, so each stream gets its own count to skip.
  const size_t skipPlayer = playerStream->Frames().size();
  const size_t skipSecond = secondPlayerStream->Frames().size();
  const size_t skipA = streamA->Frames().size(), skipB = streamB->Frames().size(), skipC = streamC->Frames().size();

  struct Case
  {
    std::string event;
    std::string session;
    EPlayerEventPropagation propagation;
  };
  // Crosses the propagation kinds with a named session, a, and with none. AllSessions without a
  // session is already covered by the "start" and "end" markers.
  const std::vector<Case> cases = {
    {"to-a", a->id, ToSession},        {"except-a", a->id, ExceptSession}, {"all-a", a->id, AllSessions},
    {"streams-a", a->id, StreamsOnly}, {"to-none", "", ToSession},         {"except-none", "", ExceptSession},
    {"streams-none", "", StreamsOnly},
  };
  // The event's name doubles as its context, so the exact frames checked at the end show both.
  for (const Case& each : cases) Trigger(player, each.session, each.event, each.event, each.propagation);
  Trigger(player, "", "end", Json::Value(), AllSessions);
  Trigger(other, "", "other-end", Json::Value(), AllSessions);
  app.BroadcastEvent("general-end", Json::Value());

  // Waits for the closing marker of whichever player the stream belongs to, then drops the first
  // skip names. The frames only grow, so skip stays within the list.
  const auto tail = [&](StreamClient& s, size_t skip) {
    EXPECT_TRUE(server.Eventually([&] {
      const auto names = EventNames(s);
      return !names.empty() && (names.back() == "end" || names.back() == "other-end");
    }));
    auto names = EventNames(s);
    return std::vector<std::string>(names.begin() + long(skip), names.end());
  };
  using Names = std::vector<std::string>;
  // Player streams receive each event in the order triggered, whatever its propagation.
  const Names everything = {"to-a", "except-a", "all-a", "streams-a", "to-none", "except-none", "streams-none", "end"};
  EXPECT_EQ(tail(*playerStream, skipPlayer), everything);
  EXPECT_EQ(tail(*secondPlayerStream, skipSecond), everything);
  // Stream a gets "to-a" but not "except-a", and the other two the reverse. StreamsOnly reaches
  // none of the three. With no session named there is nothing to select or leave out, so "to-none"
  // and "except-none" reach all three.
  EXPECT_EQ(tail(*streamA, skipA), (Names{"to-a", "all-a", "to-none", "except-none", "end"}));
  EXPECT_EQ(tail(*streamB, skipB), (Names{"except-a", "all-a", "to-none", "except-none", "end"}));
  EXPECT_EQ(tail(*streamC, skipC), (Names{"except-a", "all-a", "to-none", "except-none", "end"}));
  // Another player's streams hear nothing of this player.
  for (StreamClient* s : {otherStream.get(), streamElsewhere.get()}) {
    // Nothing is skipped here, so the whole history is searched. It also holds frames such as
    // "status", hence counts of names instead of an exact list.
    const auto names = tail(*s, 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "other-end"), 1);
    for (const Case& each : cases) EXPECT_EQ(std::count(names.begin(), names.end(), each.event), 0) << each.event;
  }
  // The general stream gets no player event frames.
  ASSERT_TRUE(server.Eventually(
    [&] { return EventNames(*general).size() >= 1 && EventNames(*general).back() == "general-end"; }));
  for (const std::string& name : EventNames(*general)) EXPECT_TRUE(name == "status" || name == "general-end") << name;

  // Exact frames: one compact line, "session" only when named, no "time".
  const auto frames = playerStream->Frames();
  EXPECT_EQ(frames[skipPlayer], "{\"context\":\"to-a\",\"event\":\"to-a\",\"session\":\"" + a->id + "\"}\n");
  // "to-none" is the fifth case, so it sits four frames after "to-a", the first one past the
  // skipped frames.
  EXPECT_EQ(frames[skipPlayer + 4], "{\"context\":\"to-none\",\"event\":\"to-none\"}\n");
}

TEST_F(StreamsTest, ASecondSessionStreamTakesTheSessionOver)
{
  const auto player = server.NewPlayer();
  const auto session = server.NewSession(player, "0123456789abcdef01234567");
  auto first = Open("/session/" + session->id + "?game=5");
  ASSERT_TRUE(server.Eventually([&] { return Online(player); }));
  // Kept now, because after the takeover StreamOf(session) returns the second connection and the
  // first could no longer be watched.
  const StreamHandle firstHandle = StreamOf(session);
  EXPECT_EQ(GameOf(session), 5);
  // Lets the server's side of the first stream open fully, so that the second request meets an
  // established connection and not a handshake in progress.
  ASSERT_TRUE(server.Eventually([&] { return app.IsStreamOpen(firstHandle); }));

  gamedb::testing::CategoryLog log(LogNano);
  auto second = Open("/session/" + session->id + "?game=7");
  ASSERT_TRUE(first->WaitEnded());
  // Read after the first client has seen its close, by which time the takeover has been logged.
  const auto warnings = log.Texts(logs::EVerbosity::Warning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(
    warnings[0].find("Closed player stream of " + player->username + " because someone else requested this session!"),
    std::string::npos)
    << warnings[0];
  EXPECT_EQ(first->CloseCode(), 1000);
  EXPECT_EQ(first->CloseReason(), "Session taken by someone else");
  // The first connection's own close leaves the session to the second.
  ASSERT_TRUE(server.Eventually([&] { return firstHandle.expired(); }));
  // If the late close of the first connection cleared the session, the game would be back at 0
  // here and the player could be offline.
  EXPECT_EQ(GameOf(session), 7);
  ASSERT_TRUE(server.Eventually([&] { return app.IsStreamOpen(StreamOf(session)); }));
  EXPECT_TRUE(Online(player));

  // Events of the session reach the new stream only.
  Trigger(player, session->id, "to-session", Json::Value(), ToSession);
  // The player was online before the second stream opened, so no "status" comes first and one
  // frame is enough to wait for.
  ASSERT_TRUE(second->WaitFrames(1));
  EXPECT_EQ(EventNames(*second).back(), "to-session");

  second->Close();
  // Both effects are awaited together: the session's handle and the player's online state need not
  // change at the same instant.
  ASSERT_TRUE(server.Eventually([&] { return StreamOf(session).expired() && !Online(player); }));
  EXPECT_EQ(GameOf(session), 0);
}

TEST_F(StreamsTest, APlayerStaysOnlineWhileAnySessionStreams)
{
  const auto player = server.NewPlayer();
  const auto a = server.NewSession(player, "aaaaaaaaaaaaaaaaaaaaaaaa");
  const auto b = server.NewSession(player, "bbbbbbbbbbbbbbbbbbbbbbbb");
  auto general = Open("/all");
  auto streamA = Open("/session/" + a->id + "?game=3");
  auto streamB = Open("/session/" + b->id + "?game=4");
  ASSERT_TRUE(server.Eventually([&] { return Online(player); }));
  // Saved before the close, so that the test can wait for this very connection to disappear rather
  // than for the session's field to be cleared.
  const StreamHandle handleA = StreamOf(a);

  streamA->Close();
  ASSERT_TRUE(server.Eventually([&] { return handleA.expired(); }));
  // Session b still has its stream, so the close of a resets the game of a alone.
  EXPECT_TRUE(Online(player));
  EXPECT_EQ(GameOf(a), 0);
  EXPECT_EQ(GameOf(b), 4);

  streamB->Close();
  ASSERT_TRUE(server.Eventually([&] { return !Online(player); }));
  // Online, then offline: the general stream saw both status changes of the player.
  ASSERT_TRUE(server.Eventually([&] { return general->Frames().size() >= 2; }));
  const auto frames = general->Frames();
  // Two openings and two closes give one change each way. Had the second opening raised another
  // "ONLINE", it would stand in frames[1] instead of "OFFLINE".
  EXPECT_EQ(ParseJson(frames[0])["context"].asString(), "ONLINE");
  EXPECT_EQ(ParseJson(frames[1])["context"].asString(), "OFFLINE");
  EXPECT_EQ(ParseJson(frames[1])["player"].asString(), player->username);
}

TEST_F(StreamsTest, OnlyTheGeneralStreamAnswersAndOnlyAList)
{
  const auto first = server.NewPlayer();
  const auto second = server.NewPlayer();
  const auto session = server.NewSession(first, "0123456789abcdef01234567");
  auto general = Open("/all");
  auto playerStream = Open("/player/" + first->username);
  auto sessionStream = Open("/session/" + session->id);
  ASSERT_TRUE(server.Eventually([&] { return Online(first); }));
  const size_t generalSkip = 1;  // the "status" of the session stream's opening
  ASSERT_TRUE(general->WaitFrames(generalSkip));

  // One reading serves both shifted stamps: 5 seconds in the past and 60 seconds ahead are both
  // outside the accepted window.
  const uint64_t now = ytime::GetSystemTimeMsec();
  // Covers another type, broken JSON, a wrong clock, a type in the wrong case, a missing or
  // non-numeric time and a value that is not an object. Each is dropped without an answer, and the
  // connection must survive them.
  for (const std::string& refused :
       {Message("Ping"), std::string("not json"), std::string("{\"type\":"), Message("List", now - 5000),
        Message("List", now + 60000), Message("Pong"), Message("list"), std::string("{\"type\":\"List\"}"),
        std::string("[1,2]"), std::string("{\"type\":\"List\",\"time\":\"soon\",\"body\":null}")})
    general->Send(refused);
  // Nothing of this reaches the player's streams either.
  playerStream->Send(Message("List"));
  sessionStream->Send(Message("List"));

  // A list (comments allowed) is the one answer, and the stream is still open.
  general->Send("/* who is here */ " + Message("List"));
  ASSERT_TRUE(general->WaitFrames(generalSkip + 1));
  // The list holds the players in username order, and the array is built by hand in the order
  // first, second.
  Json::Value expected(Json::arrayValue);
  expected.append(first->Descriptor(false));
  expected.append(second->Descriptor(false));
  EXPECT_EQ(general->Frames().back(), Text(expected));
  // Guards the assumption behind the array above: the order of creation has to be the order of the
  // names.
  EXPECT_LT(first->username, second->username);

  Trigger(first, "", "marker", Json::Value(), AllSessions);
  for (StreamClient* own : {playerStream.get(), sessionStream.get()}) {
    ASSERT_TRUE(server.Eventually([&] { return !EventNames(*own).empty() && EventNames(*own).back() == "marker"; }));
    // An answer to a List would be an array without "event", so this check catches one sent to the
    // wrong kind of stream.
    for (const std::string& frame : own->Frames()) EXPECT_TRUE(ParseJson(frame).isMember("event")) << frame;
  }
  // Counted once more after the markers have arrived, which gives a late answer to one of the
  // refused messages time to show.
  EXPECT_EQ(general->Frames().size(), generalSkip + 1);
}

TEST_F(StreamsTest, TheTwoLockOrdersRunTogetherWithoutDeadlock)
{
  // Both ways between the players map and a player at once. A player, then the map: the
  // dead-player task deletes players and takes them out of the map, TransferToken makes a web
  // player and its redemption retires it, creations put players in. The map, and the players'
  // listings without their locks: the general stream's List and the player streams'
  // handshakes look players up in the map.
  // Every path runs on its own thread against the server's threads; all of them finish, and
  // no money moved but what the tokens moved and brought back.
  app.deleteTimeout = 1;  // every empty Temp player is due at once
  // Each worker makes 8 rounds, except the dead-player loop, which makes at least 8 and goes on
  // for as long as players are being created.
  constexpr int Passes = 8;
  constexpr auto WaitMax = std::chrono::seconds(120);
  const std::string salt = app.http->Http().Salt();
  // A client is built for each request, so workers that call this at the same time share nothing
  // but the port and the salt.
  const auto send = [&](const std::string& target, const std::string& body) {
    return wallet_testing::SignedClient(server.Port(), salt).Send(target, body);
  };
  // Temporary players make no tokens: a kiosk does.
  PlayerCreateInfo kiosk;
  kiosk.type = ENanoPlayerType::Kiosk;
  kiosk.username = "owner";
  const std::shared_ptr<NanoPlayer> owner = app.CreatePlayer(kiosk);
  ASSERT_TRUE(owner);
  // CreatePlayer returns the player locked. Without this the requests below, served on other
  // threads, would wait for the owner.
  owner->Unlock();
  // Waits for the queued work of both database modules, since books read earlier could lack
  // transactions not yet stored.
  const auto drain = [&] {
    app.dbManager1->WaitForAsyncRequest(0, 0);
    app.dbManager2->WaitForAsyncRequest(0, 0);
  };
  const auto books = [&] {
    drain();
    return money_testing::ReadBooks(*app.wallet, server.Database().ConnectString());
  };
  // Taken before the deposit, so the change compared at the end includes it and expected.paidIn
  // has to name it.
  const money_testing::Books before = books();
  money_testing::Expected expected;
  expected.machineName = app.wallet->MachineName();
  const wallet_testing::HttpAnswer deposit =
    send("/deposit", R"({"username": "owner", "source": "CASHIER", "time": 1, "credits": [100, 0, 0, 0, 0, 0]})");
  ASSERT_EQ(deposit.status, 200) << deposit.reason;
  // The same amount as the deposit's credits [100, 0, 0, 0, 0, 0]: 100 of the first credit type.
  expected.paidIn = credit::CreditArray(credit::CreditType(0), 100);
  const wallet_testing::HttpAnswer login = send("/session", R"({"username": "owner", "pass": ""})");
  ASSERT_EQ(login.status, 200) << login.reason;
  // The body of the login answer is the session id itself, which goes into the paths of the token
  // requests.
  const std::string ownerSession = login.body;

  auto general = Open("/all");
  std::atomic<bool> creating{true};
  std::atomic<int> tokensRedeemed{0};
  std::vector<std::future<void>> workers;
  workers.push_back(std::async(std::launch::async, [&] {
    for (int i = 0; i < Passes; ++i) server.NewPlayer();
    creating = false;
  }));
  workers.push_back(std::async(std::launch::async, [&] {
    // Runs until the creations are over and at least Passes times, so the deletions overlap with
    // players entering the map.
    for (int pass = 0; creating || pass < Passes; ++pass) app.CheckDeadPlayers();
  }));
  workers.push_back(std::async(std::launch::async, [&] {
    for (int i = 0; i < Passes; ++i) {
      const wallet_testing::HttpAnswer token = send("/action/" + ownerSession + "/TransferToken", "");
      // The dead-player task may take the still empty web player before the money reaches it.
      if (token.status == 500) {
        EXPECT_EQ(token.reason, "Error creating new player for transfer token");
        continue;
      }
      ASSERT_EQ(token.status, 200) << token.reason;
      // Each token is redeemed by its maker in the same round, so the owner's balance is whole
      // again before the next token.
      const wallet_testing::HttpAnswer redeemed =
        send("/action/" + ownerSession + "/RedeemTransferToken", std::to_string(token.Json()["token"].asUInt64()));
      ASSERT_EQ(redeemed.status, 200) << redeemed.reason;
      ++tokensRedeemed;
    }
  }));
  workers.push_back(std::async(std::launch::async, [&] {
    // Events of the players reach this stream too, so the answers are picked out as the frames
    // that are arrays.
    const auto lists = [&] {
      std::size_t count = 0;
      for (const std::string& frame : general->Frames())
        if (ParseJson(frame).isArray()) ++count;
      return count;
    };
    for (int i = 0; i < Passes; ++i) {
      general->Send(Message("List"));
      // The next List goes out when the previous answer has come, so after round i the count must
      // be exactly i + 1.
      EXPECT_TRUE(server.Eventually([&] { return lists() == static_cast<std::size_t>(i + 1); }));
    }
  }));
  workers.push_back(std::async(std::launch::async, [&] {
    for (int i = 0; i < Passes; ++i) {
      // Even rounds ask for the owner; rounds 1, 3, 5 and 7 ask for PLAYER_2, PLAYER_1, PLAYER_3
      // and PLAYER_2. Such a player may not exist yet or be deleted already, so a refused
      // handshake is as good a result as an open one.
      auto stream = Connect("/player/" + (i % 2 == 0 ? std::string("owner") : "PLAYER_" + std::to_string(1 + i % 3)));
      if (stream->WaitOpen()) stream->Close();
      // Holds in both cases, since a refused handshake counts as ended just like a closed stream.
      EXPECT_TRUE(stream->WaitEnded());
    }
  }));
  // Readiness is checked with a limit, so a deadlock appears as a failed assertion. The get()
  // calls that follow rethrow whatever a worker threw.
  for (auto& worker : workers) ASSERT_EQ(worker.wait_for(WaitMax), std::future_status::ready);
  for (auto& worker : workers) worker.get();
  // Rounds may be skipped when a web player is deleted early; at least one complete transfer is
  // needed for the test to have covered that path.
  EXPECT_GT(tokensRedeemed.load(), 0);
  // Every temporary player made (the web players included) is removed in the end, each as
  // soon as it is due; the owner stays with its money.
  EXPECT_TRUE(server.Eventually([&] {
    // The task is run again on each poll, because a player that was not yet due at one look can be
    // due at the next.
    app.CheckDeadPlayers();
    const auto players = app.wallet->PlayerSnapshot();
    return players.size() == 1 && players.count("owner") == 1 &&
           WalletOwners::PlayerRegistry(*app.wallet).ReservationCount() == 0;
  }));
  {
    ScopedLock lock(*owner);
    // The deposit is the only money that stays: what the tokens took out was redeemed again.
    EXPECT_EQ(owner->Balance(), expected.paidIn);
  }
  // The loop below collects the temporary players from both sides of the stored transactions;
  // rfind at position 0 accepts a name only if it begins with PLAYER_.
  const money_testing::Books after = books();
  // The web players are gone: whatever they left went to DEAD_PLAYERS.
  for (const auto& [trid, transaction] : after.stored)
    for (const std::string* party : {&transaction->from, &transaction->to})
      if (party->rfind("PLAYER_", 0) == 0) expected.deleted.insert(*party);
  // CheckChange returns the differences it found, so an empty result means that the books moved
  // exactly as expected.
  EXPECT_THAT(money_testing::CheckChange(before, after, expected), ::testing::IsEmpty());
}

TEST_F(StreamsTest, AMessageJustOutsideTheClockWindowIsIgnored)
{
  auto general = Open("/all");
  // Stamped 1001 ms before the moment the server reads it, or earlier.
  general->Send(Message("List", ytime::GetSystemTimeMsec() - 1001));
  general->Send(Message("List"));
  ASSERT_TRUE(general->WaitFrames(1));
  // No player was made in this test, so the answer to the valid List is an empty array followed by
  // a newline.
  EXPECT_EQ(general->Frames(), std::vector<std::string>{"[]\n"});
}

TEST_F(StreamsTest, RegistriesFollowTheConnections)
{
  const auto player = server.NewPlayer();
  auto general = Open("/all");
  auto playerStream = Open("/player/" + player->username);
  // The three counts are read right after the openings without polling, so registration has to be
  // complete when the client sees its handshake accepted.
  EXPECT_EQ(app.generalStreams.getCopy().size(), 1u);
  EXPECT_EQ(app.playerStreams.getCopy().size(), 1u);
  EXPECT_EQ(app.PlayerStreamsOf(player), 1u);
  general->Close();
  playerStream->Close();
  // Removal needs polling, because the server's close handler runs in its own time. The player's
  // own count is checked besides the registry, as the two could drift apart.
  EXPECT_TRUE(server.Eventually([&] {
    return app.generalStreams.getCopy().empty() && app.playerStreams.getCopy().empty() &&
           app.PlayerStreamsOf(player) == 0;
  }));
}

TEST_F(StreamsTest, EndingASessionClosesItsStream)
{
  const auto player = server.NewPlayer();
  const auto session = server.NewSession(player, "0123456789abcdef01234567");
  auto stream = Open("/session/" + session->id);
  ASSERT_TRUE(server.Eventually([&] { return Online(player); }));
  {
    ScopedLock lock(*player);
    // EndSession takes a position in the player's session map, so the lookup and the call share
    // one hold of the player's lock.
    player->EndSession(player->sessions.find(session->id));
  }
  ASSERT_TRUE(stream->WaitEnded());
  EXPECT_EQ(stream->CloseCode(), 1000);
  EXPECT_EQ(stream->CloseReason(), "Session ended.");
  const auto frames = stream->Frames();
  ASSERT_FALSE(frames.empty());
  // The event goes out ahead of the close frame, so the client still receives it and it is the
  // last frame recorded.
  EXPECT_EQ(frames.back(),
            "{\"context\":\"" + session->id + "\",\"event\":\"session-end\",\"session\":\"" + session->id + "\"}\n");
  EXPECT_TRUE(server.Eventually([&] { return !Online(player); }));
}

TEST_F(StreamsTest, APlayerRemovedBeforeItsStreamOpensClosesIt)
{
  auto player = server.NewPlayer();
  const std::string name = player->username;
  std::unique_ptr<StreamClient> client;
  {
    // The handshake check stops at the registry, holding the player it found.
    const long holders = player.use_count();
    // Holding the registry stops the handshake after it has found the player but before it can
    // enter the stream. Connect is used because waiting for the opening here would run into the
    // deadline.
    ScopedLock registry(app.playerStreams);
    client = Connect("/player/" + name);
    // A use count above the earlier one shows that the handshake has the player in hand and is
    // waiting at the lock.
    ASSERT_TRUE(server.Eventually([&] { return player.use_count() > holders; }));
    // The map entry and the test's reference both go while the registry is still locked, leaving
    // the handshake as the remaining holder. When the block ends, it continues and the stream
    // opens for a player that no longer exists.
    WalletOwners::PlayerRegistry(*app.wallet).Erase(name);
    player.reset();
  }
  ASSERT_TRUE(client->WaitEnded());
  EXPECT_EQ(client->CloseCode(), 3000);
  EXPECT_EQ(client->CloseReason(), "Potato");
  // The stream was registered for a moment, so its close has to take it out again.
  EXPECT_TRUE(server.Eventually([&] { return app.playerStreams.getCopy().empty(); }));
}

TEST_F(StreamsTest, RecordEventsReachTheirStreams)
{
  const auto player = server.NewPlayer();
  const auto session = server.NewSession(player, "0123456789abcdef01234567");
  auto general = Open("/all");
  auto playerStream = Open("/player/" + player->username);
  auto sessionStream = Open("/session/" + session->id);
  ASSERT_TRUE(server.Eventually([&] { return Online(player); }));
  {
    ScopedLock lock(*player);
    player->StartHandpay();
  }
  // The player's own streams get the short form, without "player" or "time"; the general stream's
  // frame carries both.
  const std::string handpay = "{\"context\":\"HANDPAY\",\"event\":\"status\"}\n";
  for (StreamClient* own : {playerStream.get(), sessionStream.get()}) {
    ASSERT_TRUE(server.Eventually([&] { return !own->Frames().empty() && own->Frames().back() == handpay; }));
  }
  // Polls for the content, because the "status" from going online may still be the last frame.
  ASSERT_TRUE(server.Eventually([&] {
    const auto frames = general->Frames();
    return !frames.empty() && ParseJson(frames.back())["context"] == "HANDPAY";
  }));
  const Json::Value last = ParseJson(general->Frames().back());
  EXPECT_EQ(last["player"].asString(), player->username);
  EXPECT_EQ(last["event"].asString(), "status");
  EXPECT_TRUE(last.isMember("time"));
}
TEST_F(StreamsTest, ATransactionReachesEachStreamByItsPropagation)
{
  const auto player = server.NewPlayer();
  const auto a = server.NewSession(player, "aaaaaaaaaaaaaaaaaaaaaaaa");
  const auto b = server.NewSession(player, "bbbbbbbbbbbbbbbbbbbbbbbb");
  auto general = Open("/all");
  auto playerStream = Open("/player/" + player->username);
  auto streamA = Open("/session/" + a->id);
  auto streamB = Open("/session/" + b->id);
  // Online turns true with the first session stream, so both connections are checked as well;
  // otherwise stream b could miss the events counted below.
  ASSERT_TRUE(server.Eventually(
    [&] { return Online(player) && app.IsStreamOpen(StreamOf(a)) && app.IsStreamOpen(StreamOf(b)); }));
  // Whatever the openings raised is out before this marker.
  Trigger(player, "", "start", Json::Value(), AllSessions);
  // The general stream does not receive triggered player events, so it needs a broadcast marker of
  // its own, here and at the end.
  app.BroadcastEvent("start", Json::Value());
  for (StreamClient* s : {general.get(), playerStream.get(), streamA.get(), streamB.get()})
    ASSERT_TRUE(server.Eventually([&] { return !EventNames(*s).empty() && EventNames(*s).back() == "start"; }));
  const size_t skipGeneral = general->Frames().size();
  const size_t skipPlayer = playerStream->Frames().size();
  const size_t skipA = streamA->Frames().size(), skipB = streamB->Frames().size();

  // The transaction is built by hand and given straight to the player, with session a named as its
  // origin, so just the events of the record are tested.
  const NanoTransaction deposit(1, ENanoTransactionType::Deposit, {}, "CASHIER", player->username,
                                credit::CreditArray(credit::CreditType(0), 25), 0, 1, "");
  {
    ScopedLock lock(*player);
    player->OnTransaction(deposit, a->id, 0);
  }
  Trigger(player, "", "end", Json::Value(), AllSessions);
  app.BroadcastEvent("end", Json::Value());

  using Names = std::vector<std::string>;
  const auto tail = [&](StreamClient& s, size_t skip) {
    EXPECT_TRUE(server.Eventually([&] { return !EventNames(s).empty() && EventNames(s).back() == "end"; }));
    const auto names = EventNames(s);
    return Names(names.begin() + long(skip), names.end());
  };
  // One deposit raises three events with different reach: "transaction" skips the other session b,
  // "balance-update" goes to all four streams and "counter-change" stays off the general stream.
  EXPECT_EQ(tail(*playerStream, skipPlayer), (Names{"transaction", "balance-update", "counter-change", "end"}));
  EXPECT_EQ(tail(*streamA, skipA), (Names{"transaction", "balance-update", "counter-change", "end"}));
  EXPECT_EQ(tail(*streamB, skipB), (Names{"balance-update", "counter-change", "end"}));
  EXPECT_EQ(tail(*general, skipGeneral), (Names{"transaction", "balance-update", "end"}));

  const auto generalFrames = general->Frames();
  // Past the skipped frames the general stream has the transaction at index 0 and the balance
  // update at index 1.
  const Json::Value balance = ParseJson(generalFrames[skipGeneral + 1]);
  EXPECT_EQ(balance["player"].asString(), player->username);
  // The player is new and started from nothing, so the balance after the deposit is the deposit
  // itself, 25 of the first credit type.
  EXPECT_EQ(Text(balance["context"]["balance"]), Text(CreditJSON(credit::CreditArray(credit::CreditType(0), 25))));
  EXPECT_TRUE(balance.isMember("time"));
  const Json::Value transaction = ParseJson(streamA->Frames()[skipA]);
  EXPECT_EQ(transaction["session"].asString(), a->id);
  EXPECT_EQ(Text(transaction["context"]), Text(deposit.ToShortJSON()));
  // The time stamp belongs to general frames; this one went to a session stream.
  EXPECT_FALSE(transaction.isMember("time"));
}
}  // namespace

namespace
{
// The server's own HTTP interface asks it to close its registered streams on a RAM clear: the
// "player" and "all" streams get 1001 "Ram clear" and leave the registries; session streams
// stay open.
TEST_F(StreamsTest, ARamClearOverTheServersInterfaceClosesThePlayerAndGeneralStreams)
{
  const auto player = server.NewPlayer();
  const auto session = server.NewSession(player, "0123456789abcdef01234567");
  auto general = Open("/all");
  auto playerStream = Open("/player/" + player->username);
  auto sessionStream = Open("/session/" + session->id);

  // The request goes to the same port that serves the streams and is answered while they are open,
  // so the server closes connections of its own from inside a request.
  const wallet_testing::HttpAnswer cleared =
    wallet_testing::SignedClient(server.Port(), SignatureSalt()).Send("/ram-clear", R"({"mode": "ClearCounters"})");
  ASSERT_EQ(cleared.status, 200) << cleared.reason;
  for (StreamClient* closed : {general.get(), playerStream.get()}) {
    ASSERT_TRUE(closed->WaitEnded());
    EXPECT_EQ(closed->CloseCode(), 1001);
    EXPECT_EQ(closed->CloseReason(), "Ram clear");
  }
  // Read without polling: the clear itself must have emptied both registries by the time the
  // closes have reached the clients.
  EXPECT_TRUE(app.generalStreams.getCopy().empty());
  EXPECT_TRUE(app.playerStreams.getCopy().empty());
  EXPECT_FALSE(sessionStream->Failed());
  // 0 is the initial value, so no close has been recorded for the session stream; its handle on
  // the server is still alive too.
  EXPECT_EQ(sessionStream->CloseCode(), 0);
  EXPECT_FALSE(StreamOf(session).expired());
}
}  // namespace
