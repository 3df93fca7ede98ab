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
//     booked that no request asked for, except what a request whose outcome the client does
//     not know may have done (the one in flight at the kill, and each attempt answered 500
//     that the client went past), each at most once; one answered 500 only if its commit's
//     answer was lost and the program settled it as committed;
//   - each transaction is reversed once at most, whatever the retries of its Rollback or of
//     its round's void; a voided round's bets, wins and bonuses are all reversed, those
//     settled after their answer was lost included;
//   - a round whose start was answered and whose end was not is still in progress, with its
//     session; a round whose end was answered is not; no round is in progress without its
//     session;
//   - a player whose deletion was answered 200 is neither in memory nor in the database, and
//     no player is gone whose deletion was not asked;
//   - a transfer token answered 200 moved the credits and is redeemable, also after a kill;
//     a redemption answered 200 brought them back; a token answered 500 while its transfer
//     was in doubt is redeemable if the transfer proves committed, and gone if not;
//   - the stored transaction IDs run without a gap: a transfer that failed gave its ID back,
//     and only one whose commit was sent and never answered (settled as never committed)
//     may leave its ID unused;
//   - what the program's log says it settled matches the store (booked: stored; dropped:
//     not), no line leaves a transfer to the operator or books one outside its round, and
//     every 503 named a transfer whose commit went unanswered.
//   - a deposit right after a player's deletion is refused for the player gone when the
//     deletion was answered 200; after one answered 500 it is held until the program knows, and
//     then refused or booked onto the player, which stays;
//   - a 500 in doubt names a transfer whose commit went unanswered, and what "transaction/N"
//     then says of it is what the books hold: booked as asked, or stored never, by it or by
//     another transfer given its ID; none is left for the operator (409);
//   - a RAM clear of the meters answered 200 leaves its client's player's game meter 0 in
//     memory and in the database; one answered 500 while the link is in trouble changed it
//     nowhere (judged when no other client's clear ran beside it), and after each cycle
//     memory's game meters are the database's: no clear answered failed lands later, no meter
//     is counted twice. In every cycle with a cut, one client clears the meters in the trouble;
//   - the jackpot's books (CrashJackpot.h): every round whose end was answered fed each level
//     once, also across a kill; the pots, and what they paid, add up to what the rounds fed
//     them; every win is paid once.
// The program logs in as the programs' user, with the rights our scripts give it, and reaches
// Firebird through a relay the test controls. In some cycles the link is cut while the
// clients' transfers run, at a random moment, so that some cuts catch a commit in flight:
// connections reset; silent or answerless first and reset then; silent, then back while the
// silent connections hold what the program sent on them and deliver it seconds later, as TCP
// retransmits (sometimes before the program settled what it lost, mostly after, now and then
// after a kill); or flapping: silent, back for a fraction of a second, silent again, then back
// holding what both silences kept; or frozen: the connections silent for good both ways while
// new ones pass (a firewall that lost their state), which the program must find dead by itself.
// Most links that hold or freeze go silent while a commit is held at the server (the commit
// gate), which goes on when the held packets are delivered (a frozen link's, after a while,
// its answer lost): a commit sent and not carried out when the program loses its connection,
// that lands late unless the program ended the connection's attachment first. The program
// must serve again without a restart. The clients behave as real ones do: after a 500 whose
// signed body names its transfer in doubt ({"transaction": N, "settling": true}) the client
// reads "transaction/N" until it answers 200
// (booked: the request is done) or 404 (never committed: the request is sent again, as a new
// one), honouring its 503s; a 409 (left for the operator) is a violation. A request answered
// 503 "Transaction N is being settled" (a transfer in doubt holds its players and round) is
// asked again after its "Retry-After: 1", changing nothing meanwhile. A Rollback, a VoidGame
// and a deposit answered a 500 that names nothing in doubt are asked again at once, and while
// the link stays away after a growing pause; a bet or a win answered so ends its round with a
// void; a cashier whose new player's funding answered so sometimes deletes the player instead
// (refused if the pay-in proved booked); a token answered 500 in doubt is redeemed once
// settled; half the leaves pay into the player at once after its deletion. Any other failure
// while the link is in trouble, or a request still answered 503 or 500 after a deadline, stops
// that client for the cycle, its request counted as one that may or may not have been carried
// out.
// The first of every three cycles with a cut ends without a kill: the clients finish their
// steps, the test waits until the program has settled by itself every commit it never heard
// answered (each has its settled line in the log, no pending record is left, memory shows
// them), and checks the books on the running program. Every other cycle ends with a kill and
// a restart. Each client then resumes: it voids the round its session left in progress and
// logs in again.
//
// Run by the CI test (a few short cycles) and by the wallet_crash_test program (as many as
// asked). Waits are for conditions under deadlines; only the moments of the cut and the kill,
// and the clients' pauses between their tries, are timed.

#include "gamedb/tests/FreshDatabase.h"
#include "wallet/server/tests/ProgramRun.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace crash_testing
{
// The ekvarnano program as the crash test runs it, on a configuration in the folder (a free
// port, the database, storage, logs; sessions and players kept until the test ends them). Its
// console goes to console.log in the folder, so nothing it writes ever waits for a reader.
// An empty path: the program built beside the tests. The program logs in as the programs'
// user, with the rights our scripts give it, and reaches the database at `databaseAddress` (a
// relay's), or when it is empty at the database's server.
// `jackpot`: the program's "jackpot" settings (null: none).
std::unique_ptr<wallet_testing::ProgramRun> CrashProgram(const std::filesystem::path& program,
                                                         const std::filesystem::path& folder,
                                                         gamedb::testing::FreshDatabase& database,
                                                         const std::string& databaseAddress = std::string(),
                                                         const Json::Value& jackpot = Json::Value());
// Starts it (again) and returns once it answers its signed "list"; throws std::runtime_error
// when it ends or does not come online under a generous deadline.
void StartServing(wallet_testing::ProgramRun& program);

// How the link to the database fails in a cycle with a cut.
enum class ECut
{
  // Every relayed connection is reset at once.
  Reset,
  // Nothing passes for a moment (the program's calls wait on a silent link), then the
  // connections are reset.
  SilentThenReset,
  // What the program sends still reaches the server, its answers are lost for a moment (a
  // commit carried out and never answered), then the connections are reset.
  AnswersLostThenReset,
  // Nothing passes for a moment; then new connections pass again, while the silent ones keep
  // what the program sent on them and deliver it a few seconds later, as TCP retransmits: a
  // commit under way at the cut may reach the server after the program gave its connection
  // up, or even after a kill.
  HeldThenDelivered,
  // Silent, back for a fraction of a second (the program may reconnect and start settling),
  // silent again, then back as above, with what both silences held delivered later.
  Flapping,
  // The relayed connections go silent for good in both directions, while new connections pass
  // at once: a firewall or NAT that lost their state. The server keeps their attachments; a
  // later cut of another kind closes them. A commit held at the server as the link froze goes
  // on after a while, its answer lost.
  Frozen,
};
const char* CutName(ECut cut);

struct FOptions
{
  unsigned cycles = 3;
  unsigned clients = 6;
  // The program runs under load for a random time in [runMinMs, runMaxMs] before the kill (or
  // the end of the load, in a cycle without one).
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
  // Clients of little patience (their bets' Expires a moment ahead, given up and sent again
  // when unanswered by then), each with a player of its own; none of their bets may be booked
  // after its Expires.
  unsigned expiringClients = 2;
  // Of a hundred cycles, how many cut the link to the database while the load runs; the first
  // of every three of them ends without a kill.
  unsigned cutPerCent = 0;
  // The kinds of the first cuts, in this order; the later ones are drawn, the kinds whose link
  // holds what it was sent twice as often as the others.
  std::vector<ECut> firstCuts;
  // The jackpot (CrashJackpot.h): two levels that win under the load, fed by every round
  // ended, their books checked with the rest.
  bool jackpot = true;
  // The programs' user without the right to end its own attachments, as on a database made
  // before our scripts gave it: a transaction left open on a lost connection ends only when
  // the server hears the connection's end, and the program waits for it meanwhile.
  bool withoutEndingAttachments = false;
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

// What clients meet of transfers and deletions in doubt, counted by each client and added up
// for the report.
struct FDoubtCounts
{
  // Answers 500 that named their transfer in doubt; the reads of "transaction/N" that clients
  // made instead of sending such a request again, the 503 answers among them, and what the
  // last read of each found (booked, not booked); the requests sent again after a 404 (each
  // not booked); the 409 answers (left for the operator: each a violation).
  uint64_t answeredInDoubt = 0;
  uint64_t outcomeReads = 0;
  uint64_t outcomeReadsHeld = 0;
  uint64_t readBooked = 0;
  uint64_t readNotBooked = 0;
  uint64_t resentAfterNotBooked = 0;
  uint64_t leftForOperator = 0;
  // Answers 503 for a player's deletion in doubt; deletions followed at once by a deposit to
  // the player, and those deposits refused for the player gone or booked (the deletion not
  // done).
  uint64_t heldByDeletion = 0;
  uint64_t deletionsThenDeposit = 0;
  uint64_t depositsFoundGone = 0;
  uint64_t depositsBookedAfterDeletion = 0;

  FDoubtCounts& operator+=(const FDoubtCounts& other);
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
  // Rounds a cycle left in progress, voided by their clients in the next.
  uint64_t roundsVoidedAfterRestart = 0;
  // Players paid out in full and deleted (each client then goes on with a new player).
  uint64_t playersDeleted = 0;
  // Transfer tokens redeemed, and RAM clears answered.
  uint64_t tokensRedeemed = 0;
  uint64_t ramClears = 0;
  // Of the RAM clears, those asked while the link was in trouble and answered 200, and those
  // answered 500 then (nothing cleared).
  uint64_t ramClearsInTrouble = 0;
  uint64_t ramClearsNotCleared = 0;
  // Rounds ended or voided (answered 200).
  uint64_t roundsEnded = 0;
  // Link cuts made, the cycles with a cut that ended without a kill, the clients a failure
  // in the trouble stopped for their cycle, the transfers whose commit the program never
  // heard answered, and the transaction IDs they left unused (never carried out).
  uint64_t cuts = 0;
  uint64_t cyclesWithoutKill = 0;
  // Cuts by kind (CutName), and those in whose cycle the program logged commits it never heard
  // answered (the cut caught them in flight).
  std::map<std::string, uint64_t> cutsByKind;
  std::map<std::string, uint64_t> cutsCatchingCommits;
  // What held links kept, delivered late: in all, and after the kill (while the program
  // started again, or once it did).
  uint64_t lateDeliveries = 0;
  uint64_t lateDeliveriesAfterKill = 0;
  // The commits such links held at the server before they went silent, by kind.
  std::map<std::string, uint64_t> commitsHeldAtCuts;
  // How long after each cut of a kind (CutName) the program booked again, in ms.
  std::map<std::string, std::vector<uint64_t>> bookingAgainMs;
  // Links the program found dead while the server showed their attachment idle (frozen).
  uint64_t deadLinksFound = 0;
  uint64_t requestsFailedByCuts = 0;
  uint64_t commitsUnanswered = 0;
  uint64_t idsOfUnansweredCommits = 0;
  // Transfers whose commit was not answered that the program settled by itself once the
  // database answered again: found committed and booked, or never committed.
  uint64_t settledBooked = 0;
  uint64_t settledDropped = 0;
  // From the program's logs: the attachments of lost connections it ended on the server, and
  // those it tried to end and never did (the link lost again, or no right); the transfers whose transaction
  // it found still open on a lost connection, which waited for it to end; the start-ups that
  // waited for such a transaction of the run before.
  uint64_t attachmentsEnded = 0;
  uint64_t attachmentsNotEnded = 0;
  uint64_t transfersWaitedForLostConnection = 0;
  uint64_t startsWaited = 0;
  // Requests asked again after a 500, and answers 503 honoured.
  uint64_t retries = 0;
  uint64_t heldAnswers = 0;
  // New players given up after their funding answered 500 (deleted), and those kept as the
  // pay-in proved booked (the deletion refused); tokens answered while their transfer was in
  // doubt.
  uint64_t playersGivenUp = 0;
  uint64_t playersKeptAfterDoubt = 0;
  uint64_t tokensInDoubt = 0;
  // What the clients met of transfers and deletions in doubt.
  FDoubtCounts doubt;
  // The clients of little patience: the tries of their bets, those given up unanswered (each
  // sent again), those refused for their Expires passed before their work started, the bets
  // booked, and the bets booked twice (a try given up that was booked within its Expires, and
  // the try after it).
  uint64_t expiringTries = 0;
  uint64_t expiringGaveUp = 0;
  uint64_t expiringRefused = 0;
  uint64_t expiringBooked = 0;
  uint64_t expiringBookedTwice = 0;
  // The jackpot's wins, and those not paid at the last check (a payment in doubt is paid at the
  // next start); the contributions that starts found kept (a kill came before the jackpot
  // database counted them), found counted already, or counted then.
  uint64_t jackpotWins = 0;
  uint64_t jackpotWinsUnpaid = 0;
  uint64_t jackpotContributionsKept = 0;
  uint64_t jackpotKeptFoundCounted = 0;
  uint64_t jackpotKeptCountedAgain = 0;
  // Where the logs of the cycles with violations were kept.
  std::filesystem::path keptLogs;
  std::vector<std::string> violations;
};

// Throws std::runtime_error when the test cannot run at all (no database, the program does
// not start); what it finds wrong is in the report.
FReport Run(const FOptions& options);
}  // namespace crash_testing
