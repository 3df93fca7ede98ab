// The crash test for as long as asked:
//   wallet_crash_test [--cycles N] [--clients N] [--run-ms MIN MAX] [--leave-per-mille N]
//                     [--token-per-mille N] [--ram-clear-per-mille N] [--cut-per-cent N]
//                     [--expiring-clients N] [--first-cut KIND]... [--without-ending-attachments] [--seed N]
//                     [--keep-dir PATH] [--program PATH]
// KIND: reset, silent, answers-lost, held, flapping or frozen (the kinds of the first cuts, in
// order; the later ones are drawn). --without-ending-attachments: the programs' user may not end
// its own attachments, as on a database made before our scripts gave it that right.
// Prints a line per cycle and a summary; exits 1 when it found violations, 2 when it could
// not run. The Firebird server comes from the environment (EKVAR_FB_HOST, FB_PASSWORD). The
// program's logs of each cycle that found violations are kept in --keep-dir (default: a
// folder named after the seed in the system's temporary folder).
#include "wallet/server/tests/CrashRun.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <string>

namespace
{
const std::map<std::string, crash_testing::ECut>& CutKinds()
{
  using crash_testing::ECut;
  static const std::map<std::string, ECut> kinds = {{"reset", ECut::Reset},
                                                    {"silent", ECut::SilentThenReset},
                                                    {"answers-lost", ECut::AnswersLostThenReset},
                                                    {"held", ECut::HeldThenDelivered},
                                                    {"flapping", ECut::Flapping},
                                                    {"frozen", ECut::Frozen}};
  return kinds;
}
}  // namespace

int main(int argc, char** argv)
{
  crash_testing::FOptions options;
  options.cycles = 100;
  options.clients = 50;
  // After each restart every client logs in again, which takes a few seconds with 50 of them
  // on a busy machine: the load runs long enough past that to book well.
  options.runMinMs = 3000;
  options.runMaxMs = 8000;
  options.leavePerMille = 30;
  // Often enough that a long run meets every kind of cut many times, rarely enough that most
  // cycles book under full load.
  options.cutPerCent = 30;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--cycles" && hasValue)
      options.cycles = static_cast<unsigned>(std::stoul(argv[++i]));
    else if (arg == "--clients" && hasValue)
      options.clients = static_cast<unsigned>(std::stoul(argv[++i]));
    else if (arg == "--run-ms" && i + 2 < argc) {
      options.runMinMs = static_cast<unsigned>(std::stoul(argv[++i]));
      options.runMaxMs = static_cast<unsigned>(std::stoul(argv[++i]));
    } else if (arg == "--leave-per-mille" && hasValue)
      options.leavePerMille = static_cast<unsigned>(std::stoul(argv[++i]));
    else if (arg == "--token-per-mille" && hasValue)
      options.tokenPerMille = static_cast<unsigned>(std::stoul(argv[++i]));
    else if (arg == "--ram-clear-per-mille" && hasValue)
      options.ramClearPerMille = static_cast<unsigned>(std::stoul(argv[++i]));
    else if (arg == "--expiring-clients" && hasValue)
      options.expiringClients = static_cast<unsigned>(std::stoul(argv[++i]));
    else if (arg == "--cut-per-cent" && hasValue)
      options.cutPerCent = static_cast<unsigned>(std::stoul(argv[++i]));
    else if (arg == "--first-cut" && hasValue && CutKinds().count(argv[i + 1]))
      options.firstCuts.push_back(CutKinds().at(argv[++i]));
    else if (arg == "--without-ending-attachments")
      options.withoutEndingAttachments = true;
    else if (arg == "--keep-dir" && hasValue)
      options.keepDir = argv[++i];
    else if (arg == "--seed" && hasValue)
      options.seed = std::stoull(argv[++i]);
    else if (arg == "--program" && hasValue)
      options.program = argv[++i];
    else {
      std::cerr << "usage: " << argv[0]
                << " [--cycles N] [--clients N] [--run-ms MIN MAX] [--leave-per-mille N] [--token-per-mille N]"
                   " [--ram-clear-per-mille N] [--cut-per-cent N] [--expiring-clients N]"
                   " [--first-cut reset|silent|answers-lost|held|flapping|frozen]..."
                   " [--without-ending-attachments] [--seed N] [--keep-dir PATH] [--program PATH]\n";
      return 2;
    }
  }
  options.progress = &std::cout;
  crash_testing::FReport report;
  const auto start = std::chrono::steady_clock::now();
  try {
    report = crash_testing::Run(options);
  } catch (const std::exception& error) {
    std::cerr << "The crash test could not run: " << error.what() << "\n";
    return 2;
  }
  for (const std::string& violation : report.violations) std::cout << "VIOLATION " << violation << "\n";
  std::cout << "link cuts by kind (with commits never answered):";
  for (const auto& [kind, count] : report.cutsByKind) {
    const auto caught = report.cutsCatchingCommits.find(kind);
    std::cout << " " << kind << ": " << count << " ("
              << (caught == report.cutsCatchingCommits.end() ? 0 : caught->second) << ");";
  }
  std::cout << "\njackpot: " << report.jackpotWins << " wins (" << report.jackpotWinsUnpaid
            << " not paid at the last check), " << report.jackpotContributionsKept
            << " contributions kept across a kill and counted by the next start (" << report.jackpotKeptFoundCounted
            << " found counted already, " << report.jackpotKeptCountedAgain << " counted then)";
  std::cout << "\ncommits held at the server as a held link went silent:";
  for (const auto& [kind, count] : report.commitsHeldAtCuts) std::cout << " " << kind << ": " << count << ";";
  std::cout << "\nbooking again after a cut, by kind (ms: fewest, median, most):";
  for (auto [kind, times] : report.bookingAgainMs) {
    std::sort(times.begin(), times.end());
    std::cout << " " << kind << ": " << times.front() << ", " << times[times.size() / 2] << ", " << times.back() << ";";
  }
  std::cout << "\n" << report.deadLinksFound << " calls found on a dead link (their attachment idle at the server)\n";
  std::cout << "seed " << report.seed << ": " << report.cycles << " cycles with " << options.clients << " clients, "
            << report.operationsAnswered << " money operations answered, " << report.transactionsBooked
            << " transactions booked, " << report.inFlightAtKills << " requests in flight at the kills, "
            << report.roundsVoidedAfterRestart << " rounds left in progress voided in the next cycle, "
            << report.roundsEnded << " rounds ended, " << report.playersDeleted << " players deleted ("
            << report.playersGivenUp << " given up after a funding answered 500, " << report.playersKeptAfterDoubt
            << " kept as it proved booked), " << report.tokensRedeemed << " transfer tokens redeemed ("
            << report.tokensInDoubt << " answered in doubt), " << report.ramClears << " RAM clears ("
            << report.ramClearsInTrouble << " of them while the link was in trouble, " << report.ramClearsNotCleared
            << " more answered not cleared in it), " << report.cuts << " link cuts stopping "
            << report.requestsFailedByCuts << " clients for their cycle, " << report.cyclesWithoutKill
            << " cycles ended without a kill, " << report.cycles - report.cyclesWithoutKill << " kills, "
            << report.commitsUnanswered << " commits never answered, " << report.settledBooked + report.settledDropped
            << " transfers settled by the program (" << report.settledBooked << " committed and booked, "
            << report.settledDropped << " never committed), " << report.idsOfUnansweredCommits
            << " transaction IDs left by commits never answered nor carried out, " << report.retries
            << " retries after a 500, " << report.heldAnswers << " answers 503 (" << report.doubt.heldByDeletion
            << " for a deletion in doubt), " << report.doubt.answeredInDoubt
            << " answers 500 naming their transaction in doubt, " << report.doubt.outcomeReads
            << " reads of transaction/N after them (" << report.doubt.outcomeReadsHeld << " answered 503, "
            << report.doubt.readBooked << " found booked, " << report.doubt.readNotBooked << " found not booked), "
            << report.doubt.resentAfterNotBooked << " requests sent again after a 404, " << report.doubt.leftForOperator
            << " answers 409 (left for the operator), " << report.attachmentsEnded
            << " attachments of lost connections ended (" << report.attachmentsNotEnded << " tried and never ended), "
            << report.transfersWaitedForLostConnection
            << " transfers in doubt that waited for a lost connection's transaction to end, " << report.startsWaited
            << " start-ups that waited for one, " << report.lateDeliveries << " held links delivered late ("
            << report.lateDeliveriesAfterKill << " after the kill), " << report.doubt.deletionsThenDeposit
            << " deletions followed at once by a deposit (" << report.doubt.depositsFoundGone
            << " refused for the player gone, " << report.doubt.depositsBookedAfterDeletion
            << " booked as the deletion was not done), " << report.expiringTries << " bets tried with a short Expires ("
            << report.expiringGaveUp << " given up and sent again, " << report.expiringRefused
            << " refused as expired, " << report.expiringBooked << " bets booked, " << report.expiringBookedTwice
            << " of them twice), "
            << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count()
            << " s, " << report.violations.size() << " violations" << std::endl;
  if (!report.violations.empty())
    std::cout << "the logs of the cycles with violations are in " << report.keptLogs.string() << std::endl;
  return report.violations.empty() ? 0 : 1;
}
