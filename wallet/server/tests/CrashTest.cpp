// The crash test in its short form: a few kill cycles of the real program under concurrent
// clients (the wallet_crash_test program runs as many as asked).
#include "wallet/server/tests/CrashRun.h"

#include <gtest/gtest.h>

#include <iostream>

TEST(CrashTest, KilledAtRandomMomentsTheBooksStayWhole)
{
  crash_testing::FOptions options;
  options.cycles = 4;
  options.clients = 8;
  // Leaves often enough that a few deletions fall into so short a run.
  options.leavePerMille = 80;
  options.progress = &std::cout;
  const crash_testing::FReport report = crash_testing::Run(options);
  EXPECT_EQ(report.cycles, options.cycles);
  EXPECT_GT(report.operationsAnswered, 0u);
  EXPECT_GT(report.transactionsBooked, 0u);
  EXPECT_EQ(report.violations, std::vector<std::string>{}) << "seed " << report.seed;
}
