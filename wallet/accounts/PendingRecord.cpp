// A transfer's pending record: written before its commit, and read back when the transfer is
// settled (docs/durability.md); the writes that make a committed transfer's record final; and
// the deletion of the pending rows whose records the store holds (see PendingRows.h).
#include "wallet/accounts/TNanoWallet.h"
#include "wallet/accounts/TransferParts.h"
#include "wallet/accounts/ledger/PendingRows.h"

#include "wallet/accounts/ledger/TransactionJournal.h"
#include "wallet/records/CreditJson.h"

#include <soci/soci.h>

#include <memory>
#include <set>

namespace transfer_parts
{
bool SameTransaction(const NanoTransaction& a, const NanoTransaction& b)
{
  return a.trid == b.trid && a.type == b.type && a.ctIDs == b.ctIDs && a.from == b.from && a.to == b.to &&
         a.amount == b.amount && a.gid == b.gid && a.time == b.time && a.desc == b.desc;
}

std::string PendingRecord(const NanoTransaction& transaction, const std::vector<std::string>& settledKeys)
{
  Json::Value record(Json::objectValue);
  record["transaction"] = transaction.ToJSON();
  Json::Value keys(Json::arrayValue);
  for (const std::string& key : settledKeys) keys.append(key);
  record["settles"] = keys;
  return writeJSON(record);
}

bool ReadPendingRecord(const std::string& text, std::shared_ptr<NanoTransaction>& transaction,
                       std::vector<std::string>& settledKeys)
{
  Json::Value json;
  if (!readJSON(text, json) || !json.isObject() || !json["transaction"].isObject()) return false;
  try {
    transaction = NanoTransaction::FromJSON(json["transaction"]);
    settledKeys.clear();
    for (const Json::Value& key : json["settles"]) settledKeys.push_back(key.asString());
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

rocksdb::WriteBatch SettleBatch(const NanoTransaction& transaction, uint64_t reversed,
                                const std::vector<std::string>& settledKeys, bool pendingInStore)
{
  rocksdb::WriteBatch batch;
  batch.Put(journal::RecordKey(transaction.trid), writeJSON(transaction.ToJSON()));
  // Read back from the store, the target still knows it was reversed.
  if (reversed != 0) batch.Put(journal::ReversedKey(reversed), journal::RecordKey(transaction.trid));
  if (pendingInStore) batch.Delete(journal::PendingKey(transaction.trid));
  for (const std::string& key : settledKeys) batch.Delete(key);
  return batch;
}
}  // namespace transfer_parts

bool TNanoWallet::DeletePendingRows(const std::set<uint64_t>& trids, const std::function<bool()>& stillCurrent)
{
  return RunDBJobSync(
    EWalletDB::Transfers,
    [&trids, &stillCurrent](TGameDBSrv&, soci::session& sql) {
      if (!stillCurrent()) return;
      long long low = 0;
      long long high = 0;
      soci::statement erase = (sql.prepare << "DELETE FROM NANO_PENDING_TRANSFERS WHERE TRID BETWEEN ? AND ?",
                               soci::use(low), soci::use(high));
      // One statement per run of consecutive IDs: a range holds no row of an ID outside the set.
      for (auto it = trids.begin(); it != trids.end();) {
        low = high = static_cast<long long>(*it);
        for (++it; it != trids.end() && static_cast<long long>(*it) == high + 1; ++it) ++high;
        erase.execute(true);
      }
    },
    /*readOnly=*/false);
}

bool TNanoWallet::CleanPendingRows() { return pendingRows->CleanNow(); }

std::size_t TNanoWallet::PendingRowsWaiting() const { return pendingRows->Waiting(); }

void TNanoWallet::StopPendingRows() { pendingRows->Stop(); }
