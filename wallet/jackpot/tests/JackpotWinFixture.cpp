/*
 * Builds in-memory rounds for the jackpot tests and reads back, by key prefix, the win and
 * contribution records the wallet keeps.
 */
#include "wallet/jackpot/tests/JackpotWinFixture.h"

#include "wallet/records/WalletConstants.h"

#include "wallet/accounts/ledger/TransactionJournal.h"

namespace jackpot_testing
{
credit::CreditArray Credits(std::array<long, 6> slots) { return credit::CreditArray(slots); }

std::shared_ptr<Gameround> Round(uint64_t gid, const std::string& player,
                                 std::initializer_list<std::pair<ENanoTransactionType::_enumerated, long>> moves)
{
  auto round = std::make_shared<Gameround>(gid, player, "session");
  // Round 12 numbers its moves 1200, 1201 and so on; past 100 moves the ids would run into round
  // 13's.
  unsigned long trid = gid * 100;
  for (const auto& [type, credits] : moves) {
    // A bet names the player first and MACHINE_1 second; every other type swaps them.
    const bool bet = type == ENanoTransactionType::Bet;
    round->transactions[trid] =
      std::make_shared<NanoTransaction>(trid, type, std::set<unsigned long>{}, bet ? player : "MACHINE_1",
                                        bet ? "MACHINE_1" : player, Credits({0, credits, 0, 0, 0, 0}), gid, 0, "");
    ++trid;
  }
  return round;
}

std::vector<std::string> WinRecords(const IJackpotWallet& wallet)
{
  std::vector<std::string> keys;
  for (const auto& [key, text] : wallet.JackpotRecords(journal::JackpotWinPrefix)) keys.push_back(key);
  return keys;
}

std::vector<std::pair<std::string, std::string>> KeptContributions(const IJackpotWallet& wallet)
{
  // Keys keep their prefix, so a caller cuts it off to get the contribution's id.
  return wallet.JackpotRecords(journal::JackpotContributionPrefix);
}
}  // namespace jackpot_testing
