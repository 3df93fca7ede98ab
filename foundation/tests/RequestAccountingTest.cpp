// The accounting of what a server holds of its clients' requests, without a server: requests are
// names, their reads are what the test says they hold, and the decisions are read as refusals
// and the names of the requests cut.
#include "foundation/RequestAccounting.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace
{
using namespace std::chrono_literals;
using Clock = RequestAccounting::Clock;
using ERefusal = RequestAccounting::ERefusal;
using EDue = RequestAccounting::EDue;

// Requests by name, each from the source the test gives it.
class FRequests
{
 public:
  explicit FRequests(const RequestAccounting::FLimits& limits) { accounting.SetLimits(limits); }

  RequestAccounting::FRequest& Open(const std::string& name, const std::string& source, Clock::time_point now)
  {
    FNamed& named = requests[name];
    named.name = std::make_shared<std::string>(name);
    named.request = accounting.Open(named.name, source, now);
    return *named.request;
  }
  RequestAccounting::FRequest& Request(const std::string& name) { return *requests.at(name).request; }
  // Its head read and this much of a body of `bodyBytes` (the head counted as 100 bytes).
  RequestAccounting::FRead Body(const std::string& name, std::size_t read, std::size_t bodyBytes, Clock::time_point now)
  {
    RequestAccounting::FProgress progress;
    progress.heldBytes = HeadBytes + read;
    progress.readBytes = HeadBytes + read;
    progress.headDone = true;
    progress.bodyBytes = bodyBytes;
    progress.bodyRead = read;
    progress.complete = read == bodyBytes;
    return accounting.Read(Request(name), progress, now);
  }
  void Gone(const std::string& name) { requests.erase(name); }
  static std::vector<std::string> Names(const RequestAccounting::FRead& read)
  {
    std::vector<std::string> names;
    for (const RequestAccounting::FCut& cut : read.cuts)
      names.push_back(*std::static_pointer_cast<std::string>(cut.connection.lock()));
    return names;
  }

  static constexpr std::size_t HeadBytes = 100;
  RequestAccounting accounting;

 private:
  struct FNamed
  {
    std::shared_ptr<std::string> name;
    std::shared_ptr<RequestAccounting::FRequest> request;
  };
  std::map<std::string, FNamed> requests;
};

using Names = std::vector<std::string>;

// What a request holds counts against its source and in all from its first byte, while it is
// read and while it waits for its answer, until it is answered; a request that would pass its
// source's bound is refused and counts nothing more once it goes.
TEST(RequestAccounting, ARequestCountsAgainstItsSourceUntilItIsAnswered)
{
  const Clock::time_point now;
  FRequests world({/*sourceBytesMax=*/10'000, /*totalBytesMax=*/0, 30s, 10s, 0});
  world.Open("a1", "A", now);
  world.Open("a2", "A", now);
  world.Open("b1", "B", now);
  EXPECT_EQ(world.Body("a1", 5'000, 5'000, now).refusal, ERefusal::None);
  EXPECT_EQ(world.accounting.SourceHeld("A"), 5'100u);
  // Whole, it waits for its answer and still counts.
  const RequestAccounting::FRead over = world.Body("a2", 6'000, 8'000, now);
  EXPECT_EQ(over.refusal, ERefusal::Source);
  EXPECT_EQ(over.sourceHeld, 11'200u);
  EXPECT_EQ(world.Body("b1", 6'000, 8'000, now).refusal, ERefusal::None);
  // Refused, it counts until it goes, and nothing more of it.
  EXPECT_EQ(world.Body("a2", 8'000, 8'000, now).refusal, ERefusal::None);
  EXPECT_EQ(world.accounting.SourceHeld("A"), 11'200u);
  world.Gone("a2");
  EXPECT_EQ(world.accounting.SourceHeld("A"), 5'100u);
  RequestAccounting::Done(world.Request("a1"));
  EXPECT_EQ(world.accounting.SourceHeld("A"), 0u);
  EXPECT_EQ(world.accounting.Total(), 6'100u);
  world.Gone("b1");
  EXPECT_EQ(world.accounting.Total(), 0u);
}

// Past the total, requests are cut until the one read fits: those of the sources holding more
// than its own, the source holding most first whatever their progress (trickling a byte at a
// time spares none), then the other sources' requests without progress (no byte for a few
// seconds, or a body below the floor rate), holding most first. Those of smaller sources making
// progress, and those waiting for their answers, are not. When none is left to cut, the one read
// is refused.
TEST(RequestAccounting, PastTheTotalTheSourcesHoldingMostGiveWay)
{
  struct FHeld
  {
    std::string name;
    std::size_t read, bodyBytes;
    // When its last byte came, before the read looked at.
    std::chrono::milliseconds idle;
    // Its source; none: its name.
    std::string source;
  };
  struct Case
  {
    const char* name;
    std::vector<FHeld> held;
    // The read that passes the total (10,000).
    std::size_t read;
    ERefusal refusal;
    Names cut;
  };
  const std::chrono::milliseconds idle = RequestAccounting::IdleBeforeCut;
  const Case cases[] = {
    {"within the total: nothing", {{"r1", 3'000, 4'000, idle, ""}}, 3'000, ERefusal::None, {}},
    {"the source holding most",
     {{"r1", 3'000, 4'000, idle, ""}, {"r2", 4'000, 5'000, idle, ""}, {"r3", 2'000, 3'000, idle, ""}},
     3'000,
     ERefusal::None,
     {"r2"}},
    {"a larger source gives way whatever its progress",
     {{"r1", 2'000, 4'000, idle, ""}, {"r2", 7'000, 9'000, 1000ms, ""}},
     3'000,
     ERefusal::None,
     {"r2"}},
    {"the source holding most first, its largest request first",
     {{"a1", 2'500, 9'000, 1000ms, "A"}, {"a2", 1'500, 9'000, 1000ms, "A"}, {"b1", 3'000, 9'000, 1000ms, "B"}},
     3'500,
     ERefusal::None,
     {"a1"}},
    {"then the smaller sources' requests without progress",
     {{"r1", 1'000, 4'000, idle, ""}, {"r2", 2'000, 9'000, idle, ""}, {"r3", 500, 9'000, 1000ms, ""}},
     7'000,
     ERefusal::None,
     {"r2"}},
    {"smaller sources making progress are spared", {{"r1", 3'000, 9'000, 1000ms, ""}}, 8'000, ERefusal::Total, {}},
    {"those waiting for their answers are spared", {{"r1", 8'000, 8'000, idle, ""}}, 3'000, ERefusal::Total, {}},
  };
  for (const Case& c : cases) {
    FRequests world({/*sourceBytesMax=*/0, /*totalBytesMax=*/10'000, 30s, 10s, 0});
    const Clock::time_point now = Clock::time_point() + 100s;
    for (const FHeld& held : c.held) {
      world.Open(held.name, held.source.empty() ? held.name : held.source, now - 10s);
      world.Body(held.name, held.read, held.bodyBytes, now - held.idle);
    }
    world.Open("reading", "reading", now);
    const RequestAccounting::FRead read = world.Body("reading", c.read, 2 * c.read, now);
    EXPECT_EQ(read.refusal, c.refusal) << c.name;
    EXPECT_EQ(FRequests::Names(read), c.cut) << c.name;
    // Cut, a request counts until it goes, and is cut once.
    for (const std::string& name : c.cut) EXPECT_FALSE(RequestAccounting::Cut(world.Request(name))) << c.name;
  }
}

// One source's requests hold at most their share of the total: past it a request is refused, as
// past the source's own bound.
TEST(RequestAccounting, ASourceHoldsAtMostItsShareOfTheTotal)
{
  FRequests world({/*sourceBytesMax=*/0, /*totalBytesMax=*/10'000, 30s, 10s, 0, /*sourceSharePercent=*/25});
  const Clock::time_point now;
  world.Open("a1", "A", now);
  EXPECT_EQ(world.Body("a1", 2'000, 9'000, now).refusal, ERefusal::None);
  world.Open("a2", "A", now);
  EXPECT_EQ(world.Body("a2", 1'000, 9'000, now).refusal, ERefusal::Source);
  world.Open("b1", "B", now);
  EXPECT_EQ(world.Body("b1", 2'000, 9'000, now).refusal, ERefusal::None);
}

// A request's head is due within its wait from the accept, and once begun, when what came of it
// is behind the floor rate for the time past the stall time; its body is due when nothing of it
// came for its stall time, or when it is not whole within that and its size at the floor rate
// from the end of the head. A request waiting for its answer, done or cut is never due.
TEST(RequestAccounting, AHeadAndABodyAreDueAtTheirDeadlines)
{
  // A body of 40,000 bytes at 1,000 a second after 10 s: whole within 50 s of its head's end.
  struct Case
  {
    const char* name;
    // Its head's end (none: still reading its head) and its last byte, after the accept;
    // what of the body came; when looked at.
    std::optional<std::chrono::seconds> headEnd;
    std::chrono::seconds lastByte;
    std::size_t read;
    std::chrono::seconds at;
    EDue due;
  };
  const Case cases[] = {
    {"head not begun before its wait", std::nullopt, 1s, 0, 29s, EDue::No},
    {"head past its wait", std::nullopt, 1s, 0, 30s, EDue::Head},
    {"head coming within the floor", std::nullopt, 1s, 5'000, 12s, EDue::No},
    {"head trickling past the floor's deadline", std::nullopt, 11s, 1'000, 12s, EDue::HeadBelowFloor},
    {"body still coming", 1s, 20s, 20'000, 29s, EDue::No},
    {"body silent for its stall time", 1s, 20s, 20'000, 30s, EDue::BodyStalled},
    {"body trickling past the floor's deadline", 1s, 50s, 39'000, 51s, EDue::BodyBelowFloor},
    {"body whole: waits for its answer", 1s, 20s, 40'000, 100s, EDue::No},
  };
  for (const Case& c : cases) {
    FRequests world({0, 0, /*headWaitMax=*/30s, /*bodyStallMax=*/10s, /*bodyBytesPerSecondMin=*/1000});
    const Clock::time_point accepted;
    world.Open("r", "A", accepted);
    if (c.headEnd) {
      world.Body("r", 0, 40'000, accepted + *c.headEnd);
      world.Body("r", c.read, 40'000, accepted + c.lastByte);
    } else {
      RequestAccounting::FProgress head;
      head.heldBytes = c.read;
      head.readBytes = c.read;
      world.accounting.Read(world.Request("r"), head, accepted + c.lastByte);
    }
    EXPECT_EQ(world.accounting.Due(world.Request("r"), accepted + c.at).due, c.due) << c.name;
    RequestAccounting::Cut(world.Request("r"));
    EXPECT_EQ(world.accounting.Due(world.Request("r"), accepted + c.at).due, EDue::No) << c.name;
  }
}
}  // namespace
