#pragma once

// The crash test: the real ekvarnano program on a fresh game database, concurrent signed
// clients playing rounds, paying in and out, rolling back, voiding, deleting their players
// (paid out in full first), handing their balance to a web player through a transfer token
// and redeeming it, and clearing the meters with a RAM clear, the program killed
// with SIGKILL at a random moment and started again, then its books checked:
//   - the money checker (every player: memory = balance counters = its stored transactions;
//     every transaction with its CREDIT_TRANSFERS rows and every row with its transaction;
//     the accounts nobody books unchanged; no stored transaction lost or changed);
//   - every request answered before the kill is in the books as answered, and nothing is
//     booked that no request asked for, except what the one request each client had in
//     flight at the kill may have done;
//   - a round whose start was answered and whose end was not is still in progress, with its
//     session; a round whose end was answered is not; no round is in progress without its
//     session;
//   - a player whose deletion was answered 200 is neither in memory nor in the database, and
//     no player is gone whose deletion was not asked;
//   - a transfer token answered 200 moved the credits and is redeemable, also after a kill;
//     a redemption answered 200 brought them back;
//   - the stored transaction IDs run without a gap: a transfer that failed gave its ID back,
//     and only one whose commit was sent and never answered (settled as never committed)
//     may leave its ID unused.
// The program reaches Firebird through a relay the test controls. In some cycles the link is
// cut while the clients' transfers run (connections reset, or silent or answerless first and
// reset then) and comes back after a moment; the program must serve again without a
// restart. A client whose request fails while the link is in trouble stops for the cycle and
// counts that request as one in flight: it may or may not have been carried out.
// Each client then resumes: it voids the round its old session left in progress and logs in
// again. One cycle is one run, one kill and one restart.
//
// Run by the CI test (a few short cycles) and by the wallet_crash_test program (as many as
// asked). Waits are for conditions under deadlines; only the moment of the kill is random.

#include "gamedb/tests/FreshDatabase.h"
#include "wallet/server/tests/ProgramRun.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace crash_testing
{
// The ekvarnano program as the crash test runs it, on a configuration in the folder (a free
// port, the database, storage, logs; sessions and players kept until the test ends them). Its
// console goes to console.log in the folder, so nothing it writes ever waits for a reader.
// An empty path: the program built beside the tests. The program reaches the database at
// `databaseAddress` (a relay's), or when it is empty at the database's server.
std::unique_ptr<wallet_testing::ProgramRun> CrashProgram(const std::filesystem::path& program,
                                                         const std::filesystem::path& folder,
                                                         const gamedb::testing::FreshDatabase& database,
                                                         const std::string& databaseAddress = std::string());
// Starts it (again) and returns once it answers its signed "list"; throws std::runtime_error
// when it ends or does not come online under a generous deadline.
void StartServing(wallet_testing::ProgramRun& program);

struct FOptions
{
  unsigned cycles = 3;
  unsigned clients = 6;
  // The program runs under load for a random time in [runMinMs, runMaxMs] before the kill.
  unsigned runMinMs = 300;
  unsigned runMaxMs = 1500;
  // Of a thousand steps of a client, how many are a leave: paid out in full, deleted, and
  // replaced by a new player. The others are rounds (70%), pay-ins and payouts.
  unsigned leavePerMille = 15;
  // Steps that hand the whole balance to a web player through a transfer token and redeem it
  // at once (a token answered 200 must be redeemable, also after a kill), and steps that
  // clear the meters with a RAM clear ("ClearCounters": no money moves).
  unsigned tokenPerMille = 20;
  unsigned ramClearPerMille = 3;
  // Of a hundred cycles, how many cut the link to the database while the load runs.
  unsigned cutPerCent = 0;
  // 0: drawn from the clock; the seed is reported, so a run can be repeated.
  uint64_t seed = 0;
  // The ekvarnano program (default: the one built beside the tests).
  std::filesystem::path program;
  // Lines on progress (one per cycle); none when null.
  std::ostream* progress = nullptr;
  // Where the program's logs of a cycle that found violations are kept (empty: a folder
  // named after the seed in the system's temporary folder).
  std::filesystem::path keepDir;
};

struct FReport
{
  uint64_t seed = 0;
  unsigned cycles = 0;
  // Requests answered 200 that booked money, and transactions in the store at the end.
  uint64_t operationsAnswered = 0;
  uint64_t transactionsBooked = 0;
  // Requests that had no answer when the program was killed.
  uint64_t inFlightAtKills = 0;
  // Rounds a restart kept in progress, voided by their clients afterwards.
  uint64_t roundsVoidedAfterRestart = 0;
  // Players paid out in full and deleted (each client then goes on with a new player).
  uint64_t playersDeleted = 0;
  // Transfer tokens redeemed, and RAM clears answered.
  uint64_t tokensRedeemed = 0;
  uint64_t ramClears = 0;
  // Rounds ended or voided (answered 200).
  uint64_t roundsEnded = 0;
  // Link cuts made, the requests they failed (each stopped its client for the cycle), the
  // transfers whose commit the program never heard answered, and the transaction IDs they
  // left unused (never carried out).
  uint64_t cuts = 0;
  uint64_t requestsFailedByCuts = 0;
  uint64_t commitsUnanswered = 0;
  uint64_t idsOfUnansweredCommits = 0;
  // Where the logs of the cycles with violations were kept.
  std::filesystem::path keptLogs;
  std::vector<std::string> violations;
};

// Throws std::runtime_error when the test cannot run at all (no database, the program does
// not start); what it finds wrong is in the report.
FReport Run(const FOptions& options);
}  // namespace crash_testing
