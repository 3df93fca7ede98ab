#include "wallet/server/tests/CrashJackpot.h"

#include "gamedb/tests/GameDBSrvFixture.h"
#include "gamedb/tests/SqlRows.h"
#include "wallet/records/WalletConstants.h"

#include <soci/firebird/soci-firebird.h>
#include <soci/soci.h>

#include <algorithm>
#include <numeric>
#include <utility>
#include <vector>

namespace crash_testing
{
namespace
{
struct FLevelSetup
{
  const char* name;
  // Hundredths of a percent of each contribution to the pot and to the reload pot. Both of 1 %
  // keep every contribution of whole cents a whole number of the pots' ten-thousandths, so the
  // pots add up exactly.
  int percentCents;
  int reloadPercentCents;
  // The pot at which a phase is won is drawn between these (money units).
  int minPot;
  int maxPot;
};
// At one money unit a credit and some 20 credits a round (0.4 money into a level's pots), the
// first level is won every dozen rounds or so, the second every few dozen: both win in each
// cycle of the load.
constexpr FLevelSetup Levels[] = {{"LEVEL1", 100, 100, 2, 6}, {"LEVEL2", 100, 100, 10, 40}};
// The pots are NUMERIC(18,4): read in ten-thousandths of a money unit.
constexpr long long UnitsPerCent = 100;
constexpr long long UnitsPerMoney = 10000;
// The program's denomination (its default): one money unit a credit.
constexpr long long CentsPerCredit = 100;

const std::string& PayDescription(const std::string& level)
{
  static std::map<std::string, std::string> texts;
  auto [it, made] = texts.emplace(level, "");
  if (made) it->second = "Jackpot won (" + level + ")";
  return it->second;
}

long long Number(const std::optional<std::string>& text) { return text ? std::stoll(*text) : 0; }

// Whether `sum` is the sum of some of the values (each taken at most once).
bool SubsetSum(const std::vector<long long>& values, long long sum)
{
  if (sum < 0) return false;
  const long long total = std::accumulate(values.begin(), values.end(), 0LL);
  if (sum > total) return false;
  std::vector<bool> reachable(static_cast<std::size_t>(sum) + 1, false);
  reachable[0] = true;
  for (const long long value : values)
    for (long long at = sum; at >= value && value > 0; --at)
      if (reachable[static_cast<std::size_t>(at - value)]) reachable[static_cast<std::size_t>(at)] = true;
  return reachable[static_cast<std::size_t>(sum)];
}

// What the winner's name is in a finished phase's description ("Jackpot LEVEL1 won by NAME with
// 12.34. Players: 5").
std::string WinnerOf(const std::string& description)
{
  const std::string by = " won by ";
  const std::string with = " with ";
  const std::size_t from = description.find(by);
  const std::size_t to = description.rfind(with);
  if (from == std::string::npos || to == std::string::npos || to < from + by.size()) return "";
  return description.substr(from + by.size(), to - from - by.size());
}
}  // namespace

void FJackpotBooks::SetUpLevels(const gamedb::testing::FreshDatabase& database)
{
  soci::session sql(soci::firebird, database.ConnectString());
  for (const FLevelSetup& level : Levels) {
    const std::map<std::string, std::string> params = {
      {"_MODE", "0"},
      {"_INCREMENT_PERCENT_CENTS", std::to_string(level.percentCents)},
      {"_RELOAD_POT_PERCENT_CENTS", std::to_string(level.reloadPercentCents)},
      {"_MIN_POT", std::to_string(level.minPot)},
      {"_MAX_POT", std::to_string(level.maxPot)},
      {"_MIN_BET_CENTS", "1"}};
    for (const auto& [suffix, value] : params)
      gamedb::testing::Query(sql, "SELECT RES_STR_VALUE FROM SET_PARAM(?,?,?,?,?,?,NULL,?)",
                             {std::string("GLOBAL"), std::string("DEVO"), "J_" + std::string(level.name) + suffix,
                              nullptr, nullptr, 11LL, value});
  }
  sql.commit();
  sql.close();
}

Json::Value FJackpotBooks::Settings(const gamedb::testing::FreshDatabase& database,
                                    const gamedb::testing::FirebirdServer& login)
{
  Json::Value settings(Json::objectValue);
  settings["available"] = static_cast<Json::UInt>(std::size(Levels));
  settings["address"] = database.Server().host;
  settings["db-name"] = database.Path();
  settings["db-user"] = gamedb::testing::CredentialText(login.user);
  settings["db-pass"] = gamedb::testing::CredentialText(login.password);
  return settings;
}

FJackpotBooks::FJackpotBooks(const gamedb::testing::FreshDatabase& database_) : database(database_)
{
  soci::session sql(soci::firebird, database.ConnectString());
  for (const FLevelSetup& level : Levels) {
    const gamedb::testing::SqlRows rows = gamedb::testing::Query(
      sql,
      "SELECT CAST(POT_VALUE_MONEY * 10000 AS BIGINT) + CAST(POT_RELOAD_MONEY * 10000 AS BIGINT) FROM "
      "JACKPOT_PHASE_DATA WHERE JACKPOT_ID = ?",
      {std::string(level.name)});
    initial[level.name] = rows.rows.empty() ? 0 : Number(rows.rows[0][0]);
  }
  sql.close();
}

std::vector<std::string> FJackpotBooks::Check(const money_testing::Books& books, const FRoundEnds& ends,
                                              bool everyWinPaid)
{
  std::vector<std::string> findings;
  // Each round's contribution in cents: the bets the store holds of it.
  std::map<uint64_t, long long> roundCents;
  std::map<std::string, std::vector<std::pair<std::string, long long>>> bonuses;  // level: payee, credits
  for (const auto& [trid, transaction] : books.stored) {
    if (transaction->type == +ENanoTransactionType::Bet)
      roundCents[transaction->gid] += transaction->amount.Total() * CentsPerCredit;
    if (transaction->type == +ENanoTransactionType::Bonus)
      for (const FLevelSetup& level : Levels)
        if (transaction->desc == PayDescription(level.name))
          bonuses[level.name].emplace_back(transaction->to, transaction->amount.Total());
  }
  const auto centsOf = [&roundCents](uint64_t gid) {
    const auto found = roundCents.find(gid);
    return found == roundCents.end() ? 0LL : found->second;
  };

  soci::session sql(soci::firebird, database.ConnectString());
  wins = 0;
  paid = 0;
  for (const FLevelSetup& level : Levels) {
    const std::string name = level.name;
    // Each player's money bet into the level, against the rounds its client ended.
    std::map<std::string, long long> betCents;
    for (const auto& row :
         gamedb::testing::Query(sql,
                                "SELECT CLIENT_IP, CAST(BET_MONEY * 100 AS BIGINT) FROM JACKPOT_CLIENTS WHERE "
                                "JACKPOT_ID = ?",
                                {name})
           .rows)
      betCents[row[0].value_or("")] = Number(row[1]);
    std::set<std::string> players;
    for (const auto& [player, cents] : betCents) players.insert(player);
    for (const auto& [player, rounds] : ends.answered) players.insert(player);
    for (const auto& [player, rounds] : ends.unknown) players.insert(player);
    long long counted = 0;
    for (const std::string& player : players) {
      const long long have = betCents.count(player) ? betCents.at(player) : 0;
      counted += have;
      long long answered = 0;
      if (ends.answered.count(player))
        for (const uint64_t gid : ends.answered.at(player)) answered += centsOf(gid);
      std::vector<long long> maybe;
      if (ends.unknown.count(player))
        for (const uint64_t gid : ends.unknown.at(player)) maybe.push_back(centsOf(gid));
      if (!SubsetSum(maybe, have - answered))
        findings.push_back("jackpot " + name + ": player " + player + " bet " + std::to_string(have) +
                           " cents into it, but the rounds whose end was answered bet " + std::to_string(answered) +
                           " cents" +
                           (maybe.empty() ? std::string()
                                          : ", and no choice of the " + std::to_string(maybe.size()) +
                                              " rounds whose end got no answer makes up the difference"));
    }

    // The level's money: what it holds and what it paid out is what it held at the start plus
    // its share of every contribution.
    const gamedb::testing::SqlRows live = gamedb::testing::Query(
      sql,
      "SELECT CAST(POT_VALUE_MONEY * 10000 AS BIGINT) + CAST(POT_RELOAD_MONEY * 10000 AS BIGINT) FROM "
      "JACKPOT_PHASE_DATA WHERE JACKPOT_ID = ?",
      {name});
    const long long holds = live.rows.empty() ? 0 : Number(live.rows[0][0]);
    std::vector<std::pair<std::string, long long>> won;  // winner, credits
    long long wonUnits = 0;
    for (const auto& row : gamedb::testing::Query(sql,
                                                  "SELECT DESCRIPTION, CAST(POT_VALUE_MONEY * 10000 AS BIGINT) FROM "
                                                  "JACKPOT_PHASE_DATA WHERE JACKPOT_ID STARTING WITH ? AND STATUS = "
                                                  "'COMPLETED'",
                                                  {name + "_"})
                             .rows) {
      const long long units = Number(row[1]);
      wonUnits += units;
      // The win is paid in whole cents, and those in whole credits.
      won.emplace_back(WinnerOf(row[0].value_or("")), units / UnitsPerCent / CentsPerCredit);
    }
    const long long share = counted * UnitsPerCent * (level.percentCents + level.reloadPercentCents) / 10000;
    if (holds + wonUnits != initial[name] + share)
      findings.push_back("jackpot " + name + ": it holds " + std::to_string(holds) + " and paid " +
                         std::to_string(wonUnits) + " ten-thousandths, but it held " + std::to_string(initial[name]) +
                         " and took " + std::to_string(share) + " of the " + std::to_string(counted) +
                         " cents contributed");

    // Every win paid once: each Bonus of the level pays one of its wins, to the winner or (the
    // winner deleted) to the dead players' pool.
    wins += won.size();
    std::vector<bool> matched(won.size(), false);
    std::vector<std::pair<std::string, long long>> payments = bonuses[name];
    std::stable_partition(payments.begin(), payments.end(),
                          [](const auto& payment) { return payment.first != DEAD_PLAYER_CLIENT_IP; });
    for (const auto& [payee, credits] : payments) {
      std::size_t fit = won.size();
      for (std::size_t i = 0; i < won.size() && fit == won.size(); ++i)
        if (!matched[i] && won[i].second == credits && (won[i].first == payee || payee == DEAD_PLAYER_CLIENT_IP))
          fit = i;
      if (fit == won.size()) {
        findings.push_back("jackpot " + name + ": a Bonus of " + std::to_string(credits) + " credits to " + payee +
                           " pays no win of the level that another Bonus did not pay already");
        continue;
      }
      matched[fit] = true;
      ++paid;
    }
    if (everyWinPaid)
      for (std::size_t i = 0; i < won.size(); ++i)
        if (!matched[i])
          findings.push_back("jackpot " + name + ": the win of " + std::to_string(won[i].second) + " credits by " +
                             won[i].first + " is not paid");
  }
  sql.close();
  return findings;
}
}  // namespace crash_testing
