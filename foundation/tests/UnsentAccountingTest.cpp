// The accounting of what a server holds for its clients, without a server: connections are
// names, messages are holds made and let go by the test, and the decisions of who gives way are
// read as the names of those chosen.
#include "foundation/UnsentAccounting.h"

#include <gtest/gtest.h>

#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace
{
using namespace std::chrono_literals;
using Hold = UnsentAccounting::FHold;
using Clock = UnsentAccounting::Clock;
constexpr std::size_t Slot = UnsentAccounting::SharedSlotBytes;

// Connections by name, each with its account and the holds made for it; a connection is open
// until the test says otherwise.
class FWorld
{
 public:
  explicit FWorld(UnsentAccounting::FLimits limits) { accounting.SetLimits(limits); }

  // A connection from a source of its own, or of the one named.
  UnsentAccounting::FAccount& Open(const std::string& name, const std::string& source = std::string())
  {
    FConnection& connection = connections[name];
    connection.name = std::make_shared<std::string>(name);
    connection.account = accounting.Open(connection.name, source.empty() ? name : source);
    return *connection.account;
  }
  UnsentAccounting::FAccount& Account(const std::string& name) { return *connections.at(name).account; }
  void HoldOwn(const std::string& name, std::size_t bytes)
  {
    FConnection& connection = connections.at(name);
    connection.holds.emplace_back(connection.account, bytes);
  }
  void HoldShared(const std::string& name, const std::string& share)
  {
    FConnection& connection = connections.at(name);
    connection.holds.emplace_back(connection.account, shares.at(share));
  }
  void MakeShare(const std::string& share, std::size_t bytes) { shares[share] = UnsentAccounting::Share(bytes); }
  // The oldest hold of the connection is let go (its write completed).
  void Written(const std::string& name) { connections.at(name).holds.pop_front(); }
  // The connection, its account and its holds go.
  void Gone(const std::string& name) { connections.erase(name); }
  void Shut(const std::string& name) { connections.at(name).open = false; }

  UnsentAccounting::FIsOpen IsOpen()
  {
    return [this](const std::weak_ptr<void>& connection) {
      const auto name = std::static_pointer_cast<std::string>(connection.lock());
      return name && connections.at(*name).open;
    };
  }
  // The names of those that give way, in order.
  static std::vector<std::string> Names(const std::vector<UnsentAccounting::FGiveWay>& giveWay)
  {
    std::vector<std::string> names;
    for (const UnsentAccounting::FGiveWay& given : giveWay)
      names.push_back(*std::static_pointer_cast<std::string>(given.connection.lock()));
    return names;
  }

  UnsentAccounting accounting;

 private:
  struct FConnection
  {
    std::shared_ptr<std::string> name;
    std::shared_ptr<UnsentAccounting::FAccount> account;
    std::list<Hold> holds;
    bool open = true;
  };
  std::map<std::string, std::shared_ptr<UnsentAccounting::FShare>> shares;
  // Declared last: the connections' holds go before the shares the test keeps.
  std::map<std::string, FConnection> connections;
};

using Names = std::vector<std::string>;

// What one connection holds against its bound, and all of them in the total: a message of its
// own counts for it alone, one made for many counts in full for each that holds it and once in
// the total, with a slot for each hold; a hold let go and a connection gone take their part
// with them.
TEST(UnsentAccounting, EachHoldCountsForItsConnectionAndSharedMessagesOnceInTheTotal)
{
  FWorld world({/*connectionBytesMax=*/1000, /*totalBytesMax=*/0, 0ms});
  world.Open("a");
  world.Open("b");
  world.MakeShare("list", 700);
  world.HoldOwn("a", 400);
  world.HoldShared("a", "list");
  world.HoldShared("b", "list");
  world.HoldShared("b", "list");
  struct Expected
  {
    std::size_t a, b, total;
    bool aOver, bOver;
  };
  const auto expect = [&](const char* when, Expected e) {
    EXPECT_EQ(UnsentAccounting::Held(world.Account("a")), e.a) << when;
    EXPECT_EQ(world.accounting.Total(), e.total) << when;
    EXPECT_EQ(UnsentAccounting::OverItsBound(world.Account("a")), e.aOver) << when;
    if (e.b != 0) {
      EXPECT_EQ(UnsentAccounting::Held(world.Account("b")), e.b) << when;
      EXPECT_EQ(UnsentAccounting::OverItsBound(world.Account("b")), e.bOver) << when;
    }
  };
  expect("held", {400 + 700 + Slot, 2 * (700 + Slot), 400 + 700 + 3 * Slot, true, true});
  world.Written("a");
  expect("a's own written", {700 + Slot, 2 * (700 + Slot), 700 + 3 * Slot, false, true});
  world.Written("a");
  expect("a's hold written", {0, 2 * (700 + Slot), 700 + 2 * Slot, false, true});
  world.Gone("b");
  expect("b gone", {0, 0, 0, false, false});
}

// An HTTP answer holds what it was noted with until its connection goes; a second note of it
// changes nothing. Its client's progress puts its deadline off; one that took nothing for the
// deadline is due.
TEST(UnsentAccounting, AnAnswerHoldsUntilItsConnectionGoesAndIsDueWhenItsClientTakesNothing)
{
  FWorld world({0, 0, /*answerStallMax=*/30s});
  UnsentAccounting::FAccount& answer = world.Open("answer");
  const Clock::time_point start;
  EXPECT_TRUE(UnsentAccounting::NoteAnswer(answer, 5000, 2000, start));
  EXPECT_FALSE(UnsentAccounting::NoteAnswer(answer, 9000, 4000, start + 10s));
  EXPECT_EQ(world.accounting.Total(), 5000u);
  EXPECT_TRUE(UnsentAccounting::HasAnswer(answer));

  using Due = UnsentAccounting::EAnswerDue;
  const auto due = [&](Clock::time_point now) { return UnsentAccounting::AnswerDue(answer, now).due; };
  EXPECT_EQ(due(start + 29s), Due::No);
  UnsentAccounting::AnswerTaken(answer, 1000, start + 20s);
  EXPECT_EQ(due(start + 49s), Due::No);
  // The same count again is no progress.
  UnsentAccounting::AnswerTaken(answer, 1000, start + 45s);
  EXPECT_EQ(due(start + 50s), Due::Stalled);
  EXPECT_EQ(UnsentAccounting::AnswerDue(answer, start + 50s).taken, 1000u);
  // Once it is closing it is not due again.
  EXPECT_TRUE(UnsentAccounting::Closing(answer));
  EXPECT_FALSE(UnsentAccounting::Closing(answer));
  EXPECT_EQ(due(start + 90s), Due::No);
  EXPECT_FALSE(UnsentAccounting::HasAnswer(answer));
  world.Gone("answer");
  EXPECT_EQ(world.accounting.Total(), 0u);
}

// With a floor rate, an answer is due once it was not taken whole within the stall deadline
// plus its size at that rate, however steadily its client takes some of it; one taken whole is
// never due for it.
TEST(UnsentAccounting, AnAnswerTakenSlowerThanTheFloorIsDueAtItsSizeAtThatRate)
{
  using Due = UnsentAccounting::EAnswerDue;
  struct Case
  {
    const char* name;
    uint64_t taken;
    // When its client took it, and when the answer is looked at (seconds after the hand-over).
    std::chrono::seconds takenAt, at;
    Due due;
  };
  // 40,000 bytes at 1,000 a second, after 30 s: whole within 70 s.
  const Case cases[] = {
    {"trickling, before the floor's deadline", 39'000, 69s, 69s, Due::No},
    {"trickling, past the floor's deadline", 39'500, 69s, 70s, Due::BelowFloor},
    {"taken whole", 40'000, 60s, 75s, Due::No},
    {"silent", 0, 0s, 30s, Due::Stalled},
  };
  for (const Case& c : cases) {
    FWorld world({0, 0, /*answerStallMax=*/30s, /*answerBytesPerSecondMin=*/1000});
    UnsentAccounting::FAccount& answer = world.Open("answer");
    const Clock::time_point start;
    UnsentAccounting::NoteAnswer(answer, 80'000, 40'000, start);
    if (c.taken != 0) UnsentAccounting::AnswerTaken(answer, c.taken, start + c.takenAt);
    EXPECT_EQ(UnsentAccounting::AnswerDue(answer, start + c.at).due, c.due) << c.name;
  }
}

// The connections of a case: a stream with what it holds of its own and the shared messages it
// holds, or an answer, or a stream already closing or no longer open; from a source of its own,
// or of the one named.
struct FConnectionCase
{
  std::string name;
  enum EKind
  {
    Stream,
    Answer,
    Closing,
    Shut,
  } kind;
  std::size_t own;
  std::vector<std::string> shares = {};
  // For an answer: what its client took of it (of the half of `own` it is to take) by the
  // time room is asked for, 100 s after its hand-over (its last progress then); none: its
  // client took nothing since the hand-over.
  uint64_t taken = 0;
  std::string source = {};
};

struct FRoomCase
{
  const char* name;
  std::size_t totalMax;
  std::map<std::string, std::size_t> shares;
  std::vector<FConnectionCase> connections;
  // 0: the sweep; else an answer of a source of its own that holds this many bytes.
  std::size_t answerBytes;
  // The room is made (for an answer: counted, or once those given way have gone).
  bool made;
  Names giveWay;
  // What each that gives way is credited with, when the case says.
  std::vector<std::size_t> credited = {};
  // The answers' floor rate (bytes a second) after a stall deadline of 30 s; 0: none.
  std::size_t floor = 0;
  // The share (percent) of the bound the answers of one source may hold; 0: none.
  std::size_t sharePercent = 0;
};

// Who gives way, what each is credited with, and when nothing does.
TEST(UnsentAccounting, TheStreamsHoldingMostGiveWayFirstEachCreditedWithWhatItFrees)
{
  using C = FConnectionCase;
  const FRoomCase cases[] = {
    {"within the bound: nothing", 1'000'000, {}, {{"s1", C::Stream, 300'000}}, 0, true, {}},
    {"the sweep: the streams holding most until the rest fit",
     500'000,
     {},
     {{"s1", C::Stream, 100'000}, {"s2", C::Stream, 300'000}, {"s3", C::Stream, 250'000}},
     0,
     true,
     {"s2"},
     {300'000}},
    {"the sweep: streams before answers, streams that hold little passed over",
     500'000,
     {},
     {{"a1", C::Answer, 350'000, {}, 1},
      {"a2", C::Answer, 200'000, {}, 1},
      {"s1", C::Stream, 100'000},
      {"s2", C::Stream, 5'000}},
     0,
     true,
     {"s1", "a1"}},
    {"the sweep: closing and shut connections count as gone",
     500'000,
     {},
     {{"s1", C::Stream, 100'000}, {"c1", C::Closing, 300'000}, {"x1", C::Shut, 300'000}},
     0,
     true,
     {}},
    {"the sweep: a stream alone holding a message goes before those sharing a larger one",
     700'000,
     {{"F", 600'000}},
     {{"s1", C::Stream, 0, {"F"}},
      {"s2", C::Stream, 0, {"F"}},
      {"s3", C::Stream, 0, {"F"}},
      {"s4", C::Stream, 300'000}},
     0,
     true,
     {"s4"},
     {300'000}},
    {"the sweep: a shared message is freed by the last of its holders to go",
     400'000,
     {{"F", 600'000}},
     {{"s1", C::Stream, 0, {"F"}}, {"s2", C::Stream, 0, {"F", "F"}}},
     0,
     true,
     {"s2", "s1"},
     {2 * Slot, 600'000 + Slot}},
    {"the sweep: the source whose streams hold most first",
     410'000,
     {},
     {{"a1", C::Stream, 100'000, {}, 0, "A"},
      {"a2", C::Stream, 110'000, {}, 0, "A"},
      {"a3", C::Stream, 120'000, {}, 0, "A"},
      {"b1", C::Stream, 200'000, {}, 0, "B"}},
     0,
     true,
     {"a3"}},
    {"an answer: the stream holding most gives way",
     1'000'000,
     {},
     {{"s1", C::Stream, 300'000}, {"s2", C::Stream, 150'000}, {"s3", C::Stream, 150'000}},
     400'002 + 1024,
     true,
     {"s1"}},
    {"an answer: every stream sharing a message gives way to free it",
     1'000'000,
     {{"F", 500'000}},
     {{"a1", C::Answer, 300'000, {}, 1}, {"s1", C::Stream, 10, {"F"}}, {"s2", C::Stream, 0, {"F"}}},
     400'000,
     true,
     {"s1", "s2"},
     {10 + Slot, 500'000 + Slot}},
    {"an answer: a closing connection's share of a message goes with the last open holder",
     1'000'000,
     {{"F", 500'000}},
     {{"a1", C::Answer, 600'000, {}, 1}, {"c1", C::Closing, 0, {"F"}}, {"s1", C::Stream, 0, {"F"}}},
     300'000,
     true,
     {"s1"},
     {500'000 + Slot}},
    {"an answer that fits: nothing", 1'000'000, {}, {{"s1", C::Stream, 300'000}}, 131'074, true, {}},
    {"a small answer does not fit either when nothing may give way",
     1'000'000,
     {},
     {{"a1", C::Answer, 990'000, {}, 1}, {"s1", C::Stream, 5'000}},
     20'000,
     false,
     {}},
    {"an answer that every stream gone would not fit: nothing gives way",
     1'000'000,
     {},
     {{"a1", C::Answer, 700'000, {}, 1}, {"s1", C::Stream, 100'000}},
     500'000,
     false,
     {}},
    {"an answer that the streams sharing a message would not make room for: nothing gives way",
     1'000'000,
     {{"F", 500'000}},
     {{"a1", C::Answer, 800'000, {}, 1}, {"s1", C::Stream, 0, {"F"}}, {"s2", C::Stream, 0, {"F"}}},
     300'000,
     false,
     {}},
    // 100 s after their hand-over, 70 s past the stall deadline: at 1,000 bytes a second each
    // should have taken 70,000 bytes.
    {"an answer: after the streams, the answers taken slower than the floor, the slowest first",
     1'000'000,
     {},
     {{"a1", C::Answer, 300'000, {}, 60'000},
      {"a2", C::Answer, 300'000, {}, 10'000},
      {"a3", C::Answer, 300'000, {}, 150'000},
      {"s1", C::Stream, 100'000}},
     500'000,
     true,
     {"s1", "a2", "a1"},
     {},
     1000},
    {"an answer: answers that keep the floor never give way to it",
     1'000'000,
     {},
     {{"a1", C::Answer, 300'000, {}, 80'000}, {"a2", C::Answer, 300'000, {}, 150'000}, {"s1", C::Stream, 50'000}},
     500'000,
     false,
     {},
     {},
     1000},
    {"an answer: one that took nothing gives way before one taken slower than the floor",
     1'000'000,
     {},
     {{"a1", C::Answer, 300'000, {}, 10'000}, {"a2", C::Answer, 200'000}, {"a3", C::Answer, 300'000, {}, 150'000}},
     500'000,
     true,
     {"a2", "a1"},
     {},
     1000},
    {"the sweep: the answers taken slower than the floor before those holding most",
     500'000,
     {},
     {{"a1", C::Answer, 400'000, {}, 150'000}, {"a2", C::Answer, 200'000, {}, 1000}},
     0,
     true,
     {"a2"},
     {},
     1000},
    {"an answer: the answers of a source past its share give way to another's",
     700'000,
     {},
     {{"s1", C::Answer, 300'000, {}, 1, "S"}, {"s2", C::Answer, 310'000, {}, 1, "S"}},
     150'000,
     true,
     {"s2"},
     {},
     0,
     25},
  };
  for (const FRoomCase& c : cases) {
    FWorld world({0, c.totalMax, 30s, c.floor, c.sharePercent});
    const Clock::time_point start;
    const Clock::time_point now = start + 100s;
    for (const auto& [share, bytes] : c.shares) world.MakeShare(share, bytes);
    for (const FConnectionCase& connection : c.connections) {
      UnsentAccounting::FAccount& account = world.Open(connection.name, connection.source);
      if (connection.kind == C::Answer) {
        UnsentAccounting::NoteAnswer(account, connection.own, connection.own / 2, start);
        if (connection.taken != 0) UnsentAccounting::AnswerTaken(account, connection.taken, now);
      } else if (connection.own != 0)
        world.HoldOwn(connection.name, connection.own);
      for (const std::string& share : connection.shares) world.HoldShared(connection.name, share);
      if (connection.kind == C::Closing) UnsentAccounting::Closing(account);
      if (connection.kind == C::Shut) world.Shut(connection.name);
    }
    std::vector<UnsentAccounting::FGiveWay> giveWay;
    bool made = false;
    if (c.answerBytes == 0) {
      UnsentAccounting::FRoom room = world.accounting.Sweep(now, world.IsOpen());
      made = room.made;
      giveWay = std::move(room.giveWay);
    } else {
      UnsentAccounting::FAnswerRoom room =
        world.accounting.ReserveAnswer(world.Open("asking"), c.answerBytes, now, world.IsOpen());
      made = room.room == UnsentAccounting::EAnswerRoom::Reserved || room.room == UnsentAccounting::EAnswerRoom::Wait;
      EXPECT_EQ(room.room == UnsentAccounting::EAnswerRoom::Reserved, made && room.giveWay.empty()) << c.name;
      giveWay = std::move(room.giveWay);
    }
    EXPECT_EQ(made, c.made) << c.name;
    EXPECT_EQ(FWorld::Names(giveWay), c.giveWay) << c.name;
    if (!c.credited.empty()) {
      std::vector<std::size_t> credited;
      for (const UnsentAccounting::FGiveWay& given : giveWay) credited.push_back(given.credited);
      EXPECT_EQ(credited, c.credited) << c.name;
    }
    // Those that gave way are not chosen again.
    if (!c.giveWay.empty()) {
      EXPECT_TRUE(world.accounting.Sweep(now, world.IsOpen()).giveWay.empty()) << c.name;
    }
  }
}

// Streams that hold as much give way by the message they share: each frees it only with the last
// of them, so the holders of one go together and no more are closed than free the room.
TEST(UnsentAccounting, StreamsThatShareAMessageGiveWayTogether)
{
  FWorld world({0, /*totalBytesMax=*/1'000'000, 0ms});
  world.MakeShare("F", 600'000);
  world.MakeShare("G", 600'000);
  for (const char* name : {"f1", "g1", "f2", "g2", "f3", "g3"}) {
    world.Open(name);
    world.HoldShared(name, name[0] == 'f' ? "F" : "G");
  }
  const UnsentAccounting::FRoom room = world.accounting.Sweep(Clock::time_point(), world.IsOpen());
  const Names names = FWorld::Names(room.giveWay);
  ASSERT_EQ(names.size(), 3u);
  for (const std::string& name : names) EXPECT_EQ(name[0], names.front()[0]) << name;
  ASSERT_EQ(room.giveWay.size(), 3u);
  EXPECT_EQ(room.giveWay.back().credited, 600'000 + Slot);
}

// The room of an answer is decided and counted in one step: an answer that fits holds its bytes
// at once, and the next one sees them. One that needs others to give way is counted only once
// they have gone (what they held is pending until then), and an answer made again gives back
// the room of the one before.
TEST(UnsentAccounting, AnAnswersRoomIsCountedWhenDecidedAndFreedOnlyWhenReleased)
{
  FWorld world({0, /*totalBytesMax=*/1'000'000, 30s});
  const Clock::time_point now;
  using Room = UnsentAccounting::EAnswerRoom;
  EXPECT_EQ(world.accounting.ReserveAnswer(world.Open("first"), 600'000, now, world.IsOpen()).room, Room::Reserved);
  EXPECT_EQ(world.accounting.Total(), 600'000u);
  EXPECT_EQ(world.accounting.ReserveAnswer(world.Open("second"), 600'000, now, world.IsOpen()).room, Room::RefusedRoom);
  EXPECT_EQ(world.accounting.Total(), 600'000u);
  // Made again, smaller: its earlier room is given back.
  EXPECT_EQ(world.accounting.ReserveAnswer(world.Account("first"), 400'000, now, world.IsOpen()).room, Room::Reserved);
  EXPECT_EQ(world.accounting.Total(), 400'000u);
  // Handed over, it holds what its room counted.
  EXPECT_TRUE(UnsentAccounting::NoteAnswer(world.Account("first"), 5, 200'000, now));
  EXPECT_EQ(world.accounting.Total(), 400'000u);

  world.Open("stream");
  world.HoldOwn("stream", 500'000);
  const UnsentAccounting::FAnswerRoom waiting =
    world.accounting.ReserveAnswer(world.Account("second"), 500'000, now, world.IsOpen());
  EXPECT_EQ(waiting.room, Room::Wait);
  EXPECT_EQ(FWorld::Names(waiting.giveWay), Names{"stream"});
  EXPECT_EQ(world.accounting.PendingRelease(), 500'000u);
  // Still held: asked again, it waits, and nothing more gives way.
  const UnsentAccounting::FAnswerRoom again =
    world.accounting.ReserveAnswer(world.Account("second"), 500'000, now, world.IsOpen());
  EXPECT_EQ(again.room, Room::Wait);
  EXPECT_TRUE(again.giveWay.empty());
  world.Gone("stream");
  EXPECT_EQ(world.accounting.PendingRelease(), 0u);
  EXPECT_EQ(world.accounting.ReserveAnswer(world.Account("second"), 500'000, now, world.IsOpen()).room, Room::Reserved);
  EXPECT_EQ(world.accounting.Total(), 900'000u);
}

// An answer of which its client took nothing gives way only after a few seconds of that: a fresh
// answer is spared, one that has sat for a while is not. The answers of a source past its share
// of the bound never make others give way: its answer that does not fit is refused.
TEST(UnsentAccounting, AnswersGiveWayByWhatTheyTakeAndWhatTheirSourceHolds)
{
  using Room = UnsentAccounting::EAnswerRoom;
  struct Case
  {
    const char* name;
    // How long before the room is asked for the answer was handed over, its client taking
    // nothing since.
    std::chrono::milliseconds handedOver;
    // The asking answer's source is the held answer's own.
    bool sameSource;
    // The share (percent) of the bound the answers of one source may hold; 0: none.
    std::size_t sharePercent;
    Room room;
  };
  const Case cases[] = {
    {"fresh: spared", 1000ms, false, 0, Room::RefusedRoom},
    {"taking nothing for a few seconds: gives way", UnsentAccounting::AnswerIdleBeforeGivingWay, false, 0, Room::Wait},
    {"another source past its share: gives way, fresh or not", 1000ms, false, 50, Room::Wait},
    {"its own source past its share: refused", 100'000ms, true, 50, Room::RefusedShare},
  };
  for (const Case& c : cases) {
    FWorld world({0, /*totalBytesMax=*/1'000'000, 30s, 0, c.sharePercent});
    const Clock::time_point now = Clock::time_point() + 200s;
    UnsentAccounting::NoteAnswer(world.Open("held", "A"), 800'000, 400'000, now - c.handedOver);
    const UnsentAccounting::FAnswerRoom room =
      world.accounting.ReserveAnswer(world.Open("asking", c.sameSource ? "A" : "B"), 300'000, now, world.IsOpen());
    EXPECT_EQ(room.room, c.room) << c.name;
    EXPECT_EQ(FWorld::Names(room.giveWay), c.room == Room::Wait ? Names{"held"} : Names{}) << c.name;
  }
}

// A stream's own messages are counted as bytes, however many: one that holds ten thousand pongs it
// never read gives way as one, credited with them all.
TEST(UnsentAccounting, AStreamHoldingManyMessagesOfItsOwnGivesWayAsAnyStream)
{
  constexpr int Pongs = 10'000;
  constexpr std::size_t PongBytes = 2 + 125 + 256;
  FWorld world({0, /*totalBytesMax=*/1'000'000, 0ms});
  world.Open("pinging");
  for (int i = 0; i < Pongs; ++i) world.HoldOwn("pinging", PongBytes);
  world.Open("other");
  world.HoldOwn("other", 100'000);
  const UnsentAccounting::FRoom room = world.accounting.Sweep(Clock::time_point(), world.IsOpen());
  EXPECT_EQ(FWorld::Names(room.giveWay), Names{"pinging"});
  ASSERT_EQ(room.giveWay.size(), 1u);
  EXPECT_EQ(room.giveWay.front().credited, Pongs * PongBytes);
  world.Gone("pinging");
  EXPECT_EQ(world.accounting.Total(), 100'000u);
  EXPECT_EQ(world.accounting.PendingRelease(), 0u);
}

// Streams that each hold less than a part of the bound (a sixty-fourth here) are passed over by
// the sweep while anything else may give way, and give way last when all of them together hold
// too much; an answer passes over none of them, however little each holds.
TEST(UnsentAccounting, StreamsThatHoldLittleGiveWayLastInTheSweepAndToAnAnswer)
{
  constexpr int Streams = 100;
  constexpr std::size_t StreamBytes = 900;
  constexpr std::size_t TotalMax = 64'000;
  FWorld world({0, TotalMax, 30s});
  for (int i = 0; i < Streams; ++i) {
    const std::string name = "s" + std::to_string(i);
    world.Open(name);
    world.HoldOwn(name, StreamBytes);
  }
  const Clock::time_point now;
  const UnsentAccounting::FRoom room = world.accounting.Sweep(now, world.IsOpen());
  EXPECT_TRUE(room.made);
  EXPECT_EQ(room.giveWay.size(), (Streams * StreamBytes - TotalMax + StreamBytes - 1) / StreamBytes);
  // What is left is within the bound, with less room than the answer needs: one more gives way,
  // and the small answer is counted at once, not once that one has gone.
  const std::size_t before = world.accounting.Total();
  const UnsentAccounting::FAnswerRoom answer =
    world.accounting.ReserveAnswer(world.Open("asking"), 1'000, now, world.IsOpen());
  EXPECT_EQ(answer.room, UnsentAccounting::EAnswerRoom::Reserved);
  EXPECT_EQ(answer.giveWay.size(), 1u);
  EXPECT_EQ(world.accounting.Total(), before + 1'000);
  // Over the bound by no more than what is on its way out.
  EXPECT_LE(world.accounting.Total() - world.accounting.PendingRelease(), TotalMax);
}

// What each source's connections alone hold: their own bytes, and a shared message while only one
// of them holds it; and what its answers hold.
TEST(UnsentAccounting, EachSourceCountsWhatItsConnectionsAloneHold)
{
  FWorld world({0, 0, 0ms});
  world.MakeShare("F", 1000);
  world.Open("a1", "A");
  world.Open("a2", "A");
  world.Open("b1", "B");
  world.HoldOwn("a1", 300);
  world.HoldShared("a1", "F");
  EXPECT_EQ(world.accounting.SourceHeld("A"), 300 + Slot + 1000);
  world.HoldShared("b1", "F");
  EXPECT_EQ(world.accounting.SourceHeld("A"), 300 + Slot);
  EXPECT_EQ(world.accounting.SourceHeld("B"), Slot);
  world.Gone("a1");
  EXPECT_EQ(world.accounting.SourceHeld("A"), 0u);
  EXPECT_EQ(world.accounting.SourceHeld("B"), Slot + 1000);
  UnsentAccounting::NoteAnswer(world.Account("a2"), 5000, 2000, Clock::time_point());
  EXPECT_EQ(world.accounting.SourceAnswers("A"), 5000u);
  world.Gone("a2");
  EXPECT_EQ(world.accounting.SourceAnswers("A"), 0u);
}
}  // namespace
