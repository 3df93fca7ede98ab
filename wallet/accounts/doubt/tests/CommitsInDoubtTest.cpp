// The owner of work in doubt settles what it keeps on the task runner, over a real database
// module: a settling that fails leaves nothing behind that no later settling would take.
#include "wallet/accounts/doubt/CommitsInDoubt.h"

#include "gamedb/tests/DBManagerFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace
{
constexpr auto Deadline = std::chrono::seconds(30);

// The task runner as the owner sees it: the settlings it is handed wait here until the test
// runs them, each as a runner's worker runs a task (what escapes it is caught).
class HeldSettlings
{
 public:
  void Queue(std::function<void()> settling)
  {
    {
      std::lock_guard<std::mutex> lock(mutex);
      queued.push_back(std::move(settling));
    }
    changed.notify_all();
  }
  // Runs the next settling handed over; false when none came by the deadline.
  bool RunNext()
  {
    std::function<void()> next;
    {
      std::unique_lock<std::mutex> lock(mutex);
      if (!changed.wait_for(lock, Deadline, [this] { return !queued.empty(); })) return false;
      next = std::move(queued.front());
      queued.pop_front();
    }
    try {
      next();
    } catch (const std::exception&) {
    }
    return true;
  }

 private:
  std::mutex mutex;  // guards queued
  std::condition_variable changed;
  std::deque<std::function<void()>> queued;
};

// The owner over a fresh database module, its settlings held here for the test to run.
struct HeldOwner
{
  HeldOwner() { fresh.Load(); }
  gamedb::testing::ModuleOnFreshDatabase fresh;
  HeldSettlings runner;
  TCommitsInDoubt doubts{[this](std::function<void()> settling) { runner.Queue(std::move(settling)); },
                         [](const std::function<void()>& work) {
                           work();
                           return true;
                         }};
};

// A work found committed whose follow throws at its first try (a store that failed under it)
// stays in doubt as one that could not follow, holding its account, and is asked again by
// itself: the next settling follows it and lets the account go. Left marked as being settled
// by the settling that threw, no settling took it again and nothing asked for one: its holds
// stood for the whole run, and every RAM clear was refused.
TEST(CommitsInDoubt, AWorkWhoseFollowThrowsIsAskedAgainAndSettled)
{
  HeldOwner owner;
  int follows = 0;
  FWorkInDoubt::FParts parts;
  parts.module = owner.fresh.module.get();
  parts.name = "Work of PLAYER_1";
  parts.look = [](TGameDBSrv&, soci::session&) { return ICommitInDoubt::ESeen::Committed; };
  parts.follow = [&follows](EVerdict) -> bool {
    if (++follows == 1) throw std::runtime_error("the store refused the write");
    return true;
  };
  parts.held = FWorkInDoubt::EHeld::Account;
  parts.heldAccount = "PLAYER_1";
  owner.doubts.Keep(std::make_shared<FWorkInDoubt>(std::move(parts)), /*awaited=*/false);

  ASSERT_TRUE(owner.runner.RunNext()) << "no settling was asked for";
  EXPECT_EQ(follows, 1);
  EXPECT_TRUE(owner.doubts.HoldingAccount("PLAYER_1"));
  while (owner.doubts.HoldingAccount("PLAYER_1") && owner.runner.RunNext()) {
  }
  EXPECT_FALSE(owner.doubts.HoldingAccount("PLAYER_1")) << "the work is never settled";
  EXPECT_EQ(follows, 2);
  EXPECT_EQ(owner.doubts.Count(), 0u);
  owner.doubts.Stop();
}

// The stop comes while a settling waits for its module's answer (a link gone silent keeps each
// question up to its bound, and the stop waits for the settling under way): the settling asks
// nothing more and follows nothing, and an Await after the stop asks nothing; the work stays
// kept, holding its account, for the next start. Before, the settling read and settled the work
// after the stop, and each later Await asked once more, so a stop waited for one question after
// another.
TEST(CommitsInDoubt, AStopEndsTheJudgingUnderWayAndKeepsTheWork)
{
  HeldOwner owner;
  int looks = 0;
  int follows = 0;
  const auto work = [&](const std::string& account) {
    FWorkInDoubt::FParts parts;
    parts.module = owner.fresh.module.get();
    parts.name = "Work of " + account;
    parts.look = [&looks](TGameDBSrv&, soci::session&) {
      ++looks;
      return ICommitInDoubt::ESeen::NotSeen;
    };
    parts.follow = [&follows](EVerdict) {
      ++follows;
      return true;
    };
    parts.held = FWorkInDoubt::EHeld::Account;
    parts.heldAccount = account;
    return std::make_shared<FWorkInDoubt>(std::move(parts));
  };
  owner.doubts.Keep(work("PLAYER_1"), /*awaited=*/false);

  // The module's question waits behind a job that holds its DB thread.
  const std::shared_ptr<gamedb::testing::Gate> held = owner.fresh.Block();
  std::thread settling([&owner] { owner.doubts.SettleKept(); });
  const bool asking = gamedb::testing::WaitForQueued(*owner.fresh.module, 2);
  owner.doubts.Stop();
  held->Open();
  settling.join();
  ASSERT_TRUE(asking) << "the settling asked nothing";
  EXPECT_EQ(looks, 0) << "the settling read after the stop";
  EXPECT_EQ(follows, 0) << "the settling followed a verdict after the stop";
  EXPECT_TRUE(owner.doubts.HoldingAccount("PLAYER_1"));

  const std::shared_ptr<FWorkInDoubt> awaited = work("PLAYER_2");
  owner.doubts.Keep(awaited, /*awaited=*/true);
  EXPECT_EQ(owner.doubts.Await(awaited), EVerdict::InDoubt);
  EXPECT_EQ(looks, 0) << "an Await after the stop asked the database";
  EXPECT_EQ(owner.doubts.Count(), 2u);
  EXPECT_TRUE(owner.doubts.HoldingAccount("PLAYER_2"));
}
}  // namespace
