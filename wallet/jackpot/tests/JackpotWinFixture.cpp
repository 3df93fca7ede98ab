#include "wallet/jackpot/tests/JackpotWinFixture.h"

#include "wallet/records/WalletConstants.h"

#include <rocksdb/db.h>
#include <rocksdb/iterator.h>

namespace jackpot_testing
{
credit::CreditArray Credits(std::array<long, 6> slots) { return credit::CreditArray(slots); }

std::shared_ptr<Gameround> Round(uint64_t gid, const std::string& player,
                                 std::initializer_list<std::pair<ENanoTransactionType::_enumerated, long>> moves)
{
  auto round = std::make_shared<Gameround>(gid, player, "session");
  unsigned long trid = gid * 100;
  for (const auto& [type, credits] : moves) {
    const bool bet = type == ENanoTransactionType::Bet;
    round->transactions[trid] =
      std::make_shared<NanoTransaction>(trid, type, std::set<unsigned long>{}, bet ? player : "MACHINE_1",
                                        bet ? "MACHINE_1" : player, Credits({0, credits, 0, 0, 0, 0}), gid, 0, "");
    ++trid;
  }
  return round;
}

std::vector<std::string> WinRecords(TNanoWallet& wallet)
{
  std::vector<std::string> keys;
  std::unique_ptr<rocksdb::Iterator> it(wallet.TransactionStore()->NewIterator(rocksdb::ReadOptions()));
  for (it->Seek(journal::JackpotWinPrefix); it->Valid() && it->key().starts_with(journal::JackpotWinPrefix); it->Next())
    keys.push_back(it->key().ToString());
  return keys;
}

std::vector<std::pair<std::string, std::string>> KeptContributions(TNanoWallet& wallet)
{
  std::vector<std::pair<std::string, std::string>> kept;
  std::unique_ptr<rocksdb::Iterator> it(wallet.TransactionStore()->NewIterator(rocksdb::ReadOptions()));
  for (it->Seek(journal::JackpotContributionPrefix);
       it->Valid() && it->key().starts_with(journal::JackpotContributionPrefix); it->Next())
    kept.emplace_back(it->key().ToString(), it->value().ToString());
  return kept;
}
}  // namespace jackpot_testing
