#include "ground/SharedSync.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{
// A sync whose calls each wait until the test lets them end, and end as scripted: call n
// (from 1) fails when the script says so, with the reason "sync n failed".
class FScriptedSync
{
 public:
  // ok[n - 1]: how call n ends; calls past the script succeed. endsAtOnce: no call waits.
  explicit FScriptedSync(std::vector<bool> ok_, bool endsAtOnce = false) :
      ok(std::move(ok_)),
      released(endsAtOnce ? SIZE_MAX : 0)
  {
  }

  bool operator()(std::string& error)
  {
    std::unique_lock<std::mutex> lock(mutex);
    const std::size_t call = ++started;
    changed.notify_all();
    if (!changed.wait_for(lock, fwtest::kDeadline, [&] { return released >= call; }))
      throw std::runtime_error("sync " + std::to_string(call) + " was never let end");
    if (call <= ok.size() && !ok[call - 1]) {
      error = "sync " + std::to_string(call) + " failed";
      return false;
    }
    return true;
  }

  // Waits until call n has started.
  bool Started(std::size_t call)
  {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, fwtest::kDeadline, [&] { return started >= call; });
  }
  // Lets call n (and those before it) end.
  void Release(std::size_t call)
  {
    {
      std::lock_guard<std::mutex> lock(mutex);
      released = call;
    }
    changed.notify_all();
  }
  std::size_t Calls()
  {
    std::lock_guard<std::mutex> lock(mutex);
    return started;
  }

 private:
  const std::vector<bool> ok;
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t started = 0;
  std::size_t released;
};

struct FAnswer
{
  bool done = false;
  std::string error;
};

std::future<FAnswer> AskOnAThread(TSharedSync& shared)
{
  return std::async(std::launch::async, [&shared] {
    FAnswer answer;
    answer.done = shared.Sync(answer.error);
    return answer;
  });
}

FAnswer Ask(TSharedSync& shared)
{
  FAnswer answer;
  answer.done = shared.Sync(answer.error);
  return answer;
}
}  // namespace

// Alone, a caller runs the sync at once and hears how it went; after a failure the next
// caller's fresh sync answers it.
TEST(SharedSync, ACallerAloneSyncsAtOnceAndHearsItsOwnSync)
{
  FScriptedSync script({true, false, true}, /*endsAtOnce=*/true);
  TSharedSync shared([&script](std::string& error) { return script(error); });
  EXPECT_TRUE(Ask(shared).done);
  const FAnswer failed = Ask(shared);
  EXPECT_FALSE(failed.done);
  EXPECT_EQ(failed.error, "sync 2 failed");
  EXPECT_TRUE(Ask(shared).done) << "a failure is told once";
  EXPECT_EQ(script.Calls(), 3u);
  EXPECT_EQ(shared.Callers(), 0u);

  TSharedSync throwing([](std::string&) -> bool { throw std::runtime_error("no disk"); });
  const FAnswer thrown = Ask(throwing);
  EXPECT_FALSE(thrown.done);
  EXPECT_EQ(thrown.error, "no disk");
}

// The callers that ask while a sync runs share the next one, which starts after they all
// asked.
TEST(SharedSync, CallersThatAskWhileASyncRunsShareTheNextOne)
{
  FScriptedSync script({});
  TSharedSync shared([&script](std::string& error) { return script(error); });
  auto first = AskOnAThread(shared);
  ASSERT_TRUE(script.Started(1));
  constexpr std::size_t Later = 6;
  std::vector<std::future<FAnswer>> later;
  for (std::size_t i = 0; i < Later; ++i) later.push_back(AskOnAThread(shared));
  ASSERT_TRUE(fwtest::Eventually([&] { return shared.Callers() == 1 + Later; }));

  script.Release(1);
  EXPECT_TRUE(first.get().done);
  ASSERT_TRUE(script.Started(2));
  script.Release(2);
  for (auto& answer : later) EXPECT_TRUE(answer.get().done);
  EXPECT_EQ(script.Calls(), 2u) << "one sync for all the callers that asked meanwhile";
  EXPECT_EQ(shared.Callers(), 0u);
}

// The failure rule. A runs sync 1; B asks while it runs, so sync 1 may carry B's writes too,
// and B runs sync 2, which starts after B asked. Each hears a failure of any sync that may
// have carried its writes, and no success of a later sync covers it up; C, who asks after
// both ended, starts a fresh sync.
TEST(SharedSync, AFailureReachesEveryCallerItMayHaveCoveredAndNoOneAfter)
{
  const struct
  {
    const char* name;
    bool first, second;  // how syncs 1 and 2 end
    FAnswer a, b;        // what A and B hear
  } cases[] = {
    {"both succeed", true, true, {true, ""}, {true, ""}},
    {"the second fails", true, false, {true, ""}, {false, "sync 2 failed"}},
    {"the first fails", false, true, {false, "sync 1 failed"}, {false, "sync 1 failed"}},
    {"both fail", false, false, {false, "sync 1 failed"}, {false, "sync 1 failed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FScriptedSync script({c.first, c.second});
    TSharedSync shared([&script](std::string& error) { return script(error); });
    auto a = AskOnAThread(shared);
    ASSERT_TRUE(script.Started(1));
    auto b = AskOnAThread(shared);
    ASSERT_TRUE(fwtest::Eventually([&] { return shared.Callers() == 2; }));
    script.Release(1);
    // Sync 1 has ended once sync 2 starts; A's answer is read after sync 2 ended too.
    ASSERT_TRUE(script.Started(2));
    script.Release(2);
    const FAnswer heardByB = b.get();
    const FAnswer heardByA = a.get();
    EXPECT_EQ(heardByA.done, c.a.done);
    EXPECT_EQ(heardByA.error, c.a.error);
    EXPECT_EQ(heardByB.done, c.b.done);
    EXPECT_EQ(heardByB.error, c.b.error);

    script.Release(3);
    EXPECT_TRUE(Ask(shared).done);
    EXPECT_EQ(script.Calls(), 3u);
  }
}
