// The DB thread's choice of what runs next, on queues made by hand: no database, no thread.
#include "gamedb/NextJob.h"

#include "gamedb/DBJob.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;
using gamedb::FNextJob;
using gamedb::FOpenChain;
using gamedb::FQueuedRequests;

class FNoJob : public gamedb::IDBJob
{
 public:
  void Run(TGameDBSrv&, soci::session&, gamedb::FGroupContext&) override {}
};

// One queued request, written as a letter each: 'g' grouped, 'c' grouped and chainable,
// 's' shareable, 'o' ordered (transactional, not grouped), 'p' plain (not transactional),
// 'e' empty (no job); upper case: paused until later, '*' after it: taken before (waits
// between two runs), '!' after it: met a conflict in a group (runs alone), '~' after it: other
// transaction options.
struct FQueueText
{
  explicit FQueueText(const std::string& text, Clock::time_point now)
  {
    unsigned long id = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char kind = char(std::tolower(static_cast<unsigned char>(text[i])));
      TDBManager::FJobOptions options;
      options.grouped = kind == 'g' || kind == 'c';
      options.chainable = kind == 'c';
      options.shareable = kind == 's';
      options.transactional = kind != 'p';
      std::size_t marks = i + 1;
      while (marks < text.size() && (text[marks] == '*' || text[marks] == '!' || text[marks] == '~')) ++marks;
      const std::string flags = text.substr(i + 1, marks - i - 1);
      if (flags.find('~') != std::string::npos) options.transaction = {ETransactionFlags::ReadCommitted};
      auto request =
        std::make_shared<TDBManager::DBTransaction>(++id, kind == 'e' ? nullptr : std::make_shared<FNoJob>(), options);
      if (std::isupper(static_cast<unsigned char>(text[i]))) request->runAfter = now + std::chrono::seconds(1);
      request->taken = flags.find('*') != std::string::npos;
      request->runAlone = flags.find('!') != std::string::npos;
      queue.emplace(id, request);
      i = marks - 1;
    }
  }
  FQueuedRequests queue;
};

// The IDs of the chosen request and its group: "3" alone, "1 2 3" a group.
std::string Chosen(const FNextJob& next)
{
  if (next.group.empty()) return std::to_string(next.request->ID);
  std::string ids;
  for (const auto& member : next.group) ids += (ids.empty() ? "" : " ") + std::to_string(member->ID);
  return ids;
}

TEST(NextJob, WhatRunsNext)
{
  struct Case
  {
    const char* name;
    const char* queue;
    FOpenChain chain;
    const char* chosen;  // "" when nothing is due
    bool retain;
    bool leaveChain;
  };
  const FOpenChain none;
  FOpenChain groupedOpen;
  groupedOpen.transactionOpen = true;
  groupedOpen.grouped = true;
  FOpenChain full = groupedOpen;
  full.mayGrow = false;
  const Case cases[] = {
    {"an ordered request alone", "o", none, "1", false, false},
    {"ordered requests keep their order behind a paused one", "Oo", none, "", false, false},
    {"a grouped request passes a paused ordered one", "Og", none, "2", false, false},
    {"an ordered one passes a paused grouped one", "Go", none, "2", false, false},
    {"grouped requests queued together run as one group", "ggg", none, "1 2 3", false, false},
    {"chainable ones keep their transaction open", "ccc", none, "1 2 3", true, false},
    {"a chain that may not grow ends with their commit", "cc", full, "1 2", false, false},
    {"a group stops at a request not grouped", "ggog", none, "1 2", false, false},
    {"a group stops at other options", "gg~g", none, "1", false, false},
    {"a paused grouped request joins no group before its pause ends", "gGg", none, "1", false, false},
    {"a request taken before joins no group", "gg*g", none, "1", false, false},
    {"a request that met a conflict in a group runs alone", "g!g", none, "1", false, false},
    {"a group stops at one that runs alone", "gg!gg", none, "1", false, false},
    {"a group of one runs alone by the group's rule", "c", none, "1", true, false},
    {"shareable requests back to back share a transaction", "ss", none, "1", true, false},
    {"a shareable request with nothing behind it commits", "s", none, "1", false, false},
    {"an open grouped chain ends before an ordered request", "o", groupedOpen, "1", false, true},
    {"and before a group that is not chainable", "gg", groupedOpen, "1 2", false, true},
    {"but not before a chainable one", "cc", groupedOpen, "1 2", true, false},
    {"nor before a request outside a transaction", "p", groupedOpen, "1", false, false},
    {"an empty request is chosen like any other", "e", none, "1", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Clock::time_point now = Clock::now();
    const FQueueText text(c.queue, now);
    const auto first = gamedb::FirstDue(text.queue, now);
    if (std::string(c.chosen).empty()) {
      EXPECT_EQ(first, text.queue.end());
      continue;
    }
    ASSERT_NE(first, text.queue.end());
    const FNextJob next = gamedb::ChooseNext(text.queue, first, now, c.chain);
    EXPECT_EQ(Chosen(next), c.chosen);
    EXPECT_EQ(next.retain, c.retain);
    EXPECT_EQ(next.leaveChain, c.leaveChain);
  }
}

// The DB thread sleeps until the first pause ends, or for good when none is under way.
TEST(NextJob, TheNextPauseEnd)
{
  const Clock::time_point now = Clock::now();
  EXPECT_FALSE(gamedb::NextPauseEnd(FQueueText("go", now).queue, now));
  FQueueText paused("OG", now);
  paused.queue.at(2)->runAfter = now + std::chrono::milliseconds(300);
  EXPECT_EQ(gamedb::NextPauseEnd(paused.queue, now), now + std::chrono::milliseconds(300));
  EXPECT_EQ(gamedb::FirstDue(paused.queue, now), paused.queue.end());
  // Once it has ended, the request is due.
  EXPECT_EQ(gamedb::FirstDue(paused.queue, now + std::chrono::milliseconds(300))->first, 2u);
}

// A group takes at most GROUP_JOBS_MAX requests; the rest form the next one.
TEST(NextJob, AGroupIsBounded)
{
  const Clock::time_point now = Clock::now();
  const FQueueText text(std::string(TDBManager::GROUP_JOBS_MAX + 3, 'g'), now);
  const FNextJob next = gamedb::ChooseNext(text.queue, text.queue.begin(), now, {});
  EXPECT_EQ(next.group.size(), TDBManager::GROUP_JOBS_MAX);
}
}  // namespace
