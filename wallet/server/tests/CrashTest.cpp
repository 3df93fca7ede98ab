// The crash test in its short form: a few cycles of the real program under concurrent clients,
// most with a link cut, ended by a kill or (the first cut) by the program settling its
// unanswered commits by itself (the wallet_crash_test program runs as many as asked).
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
  // Link cuts in most cycles: the first of them ends without a kill, and the program settles
  // its unanswered commits by itself. The first two are links that hold what they were sent
  // and deliver it late, the second flapping, as a commit caught in flight there may land
  // after the program gave its connection up.
  options.cutPerCent = 75;
  options.firstCuts = {crash_testing::ECut::HeldThenDelivered, crash_testing::ECut::Flapping};
  options.progress = &std::cout;
  const crash_testing::FReport report = crash_testing::Run(options);
  EXPECT_EQ(report.cycles, options.cycles);
  EXPECT_GT(report.operationsAnswered, 0u);
  EXPECT_GT(report.transactionsBooked, 0u);
  std::cout << report.tokensRedeemed << " transfer tokens redeemed, " << report.ramClears << " RAM clears, "
            << report.cuts << " link cuts, " << report.cyclesWithoutKill << " cycles without a kill, "
            << report.commitsUnanswered << " commits never answered, " << report.settledBooked + report.settledDropped
            << " settled by the program, " << report.retries << " retries after a 500, " << report.heldAnswers
            << " answers 503, " << report.doubt.resentAfterNotBooked << " requests sent again after a 404, "
            << report.attachmentsEnded << " attachments of lost connections ended, "
            << report.transfersWaitedForLostConnection << " transfers that waited for one" << std::endl;
  EXPECT_EQ(report.violations, std::vector<std::string>{}) << "seed " << report.seed;
}
