#pragma once

// The crash test's jackpot: two levels in the game database that win under the load (the
// first every few dozen rounds, the second now and then), fed by every round a client ends,
// and the check of their books against what the clients were told:
//   - each player's money bet into each level is the sum of the rounds whose end was answered
//     200, plus, for each round whose end got no answer (the kill, or a failure in the link's
//     trouble), either all of it or nothing: a contribution answered is counted once, also
//     across a kill;
//   - each level's pot, reload pot and the pots it paid add up to what was there at the start
//     plus its share of every contribution counted: nothing is counted twice or lost between
//     them;
//   - every win (a finished phase) is paid once, as a Bonus of its level to its winner or, when
//     the winner was deleted, to DEAD_PLAYERS, and no Bonus of a level pays a win the level
//     does not have. A win whose payment went in doubt may be paid only at the next start: a
//     check without a kill before it accepts a win not paid yet.
// The jackpot's module reaches the database directly, not through the test's relay: a jackpot
// database out of reach takes no contribution at all (the rounds ended meanwhile feed no
// level), which the books could not tell from a lost one.

#include "gamedb/tests/FreshDatabase.h"
#include "wallet/accounts/tests/MoneyBooks.h"

#include <json/value.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace crash_testing
{
// What the clients know of the rounds they ended, by player: those whose end was answered 200,
// and those whose end got no answer (it may or may not have been done).
struct FRoundEnds
{
  std::map<std::string, std::set<uint64_t>> answered;
  std::map<std::string, std::set<uint64_t>> unknown;
};

class FJackpotBooks
{
 public:
  // The levels' parameters, written into the game database before the program first starts.
  static void SetUpLevels(const gamedb::testing::FreshDatabase& database);
  // The program's "jackpot" settings: the game database, reached directly as `login`.
  static Json::Value Settings(const gamedb::testing::FreshDatabase& database,
                              const gamedb::testing::FirebirdServer& login);

  // Reads the levels as the program's first start left them (their live rows made).
  explicit FJackpotBooks(const gamedb::testing::FreshDatabase& database);

  // The findings (empty: the books add up) of the books against the rounds' ends.
  // `everyWinPaid`: a win not paid yet is a finding too (after a kill and a start, which pays
  // every win left).
  std::vector<std::string> Check(const money_testing::Books& books, const FRoundEnds& ends, bool everyWinPaid);

  // From the last Check: the wins the levels had, the Bonuses that paid them, and the wins not
  // paid yet.
  uint64_t Wins() const { return wins; }
  uint64_t Paid() const { return paid; }
  uint64_t Unpaid() const { return wins > paid ? wins - paid : 0; }

 private:
  const gamedb::testing::FreshDatabase& database;
  // Each level's pot and reload pot at the start, in ten-thousandths of a money unit.
  std::map<std::string, long long> initial;
  uint64_t wins = 0;
  uint64_t paid = 0;
};
}  // namespace crash_testing
