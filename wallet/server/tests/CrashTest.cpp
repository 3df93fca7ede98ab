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
  // Tokens (a client's kiosk players make them, after its first leave) and RAM clears often
  // enough to fall into it too.
  options.tokenPerMille = 60;
  options.ramClearPerMille = 10;
  // Link cuts in half of the cycles.
  options.cutPerCent = 50;
  options.progress = &std::cout;
  const crash_testing::FReport report = crash_testing::Run(options);
  EXPECT_EQ(report.cycles, options.cycles);
  EXPECT_GT(report.operationsAnswered, 0u);
  EXPECT_GT(report.transactionsBooked, 0u);
  std::cout << report.tokensRedeemed << " transfer tokens redeemed, " << report.ramClears << " RAM clears" << std::endl;
  EXPECT_EQ(report.violations, std::vector<std::string>{}) << "seed " << report.seed;
}
