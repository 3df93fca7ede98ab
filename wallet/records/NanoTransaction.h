#pragma once

// The record of one completed credit transfer. Everything but the rolled-back flag is fixed
// at construction and may be read from any thread without a lock; the flag is read and
// written only under its own (recursive) mutex, which the credit transfer holds across the
// whole reversal of a transaction.

#include "ground/Lockable.h"
#include "wallet/records/CreditArray.h"
#include "wallet/records/NanoTypes.h"

#include <json/value.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

class NanoTransaction
{
 public:
  NanoTransaction(unsigned long trid, ENanoTransactionType type, const std::set<unsigned long>& ctIDs,
                  const std::string& from, const std::string& to, const credit::CreditArray& amount, unsigned long gid,
                  unsigned long time, const std::string& desc);
  NanoTransaction(const NanoTransaction&) = delete;
  NanoTransaction& operator=(const NanoTransaction&) = delete;

  // The stored form: {trid, type, from, to, amount, gid, ctIDs, desc, time}.
  Json::Value ToJSON() const;
  // {trid, type, from, to, amount, gid, time}.
  Json::Value ToShortJSON() const;
  // Reads the stored form; throws a JSON exception on a member of the wrong type, the
  // enumeration's error for an unknown type name and nano_parse_error for a bad amount.
  static std::shared_ptr<NanoTransaction> FromJSON(const Json::Value& record);

  // What the transaction did to the balance of the account: the amount when it received
  // it, the negated amount when it paid it, zero otherwise (also for a transfer to itself).
  credit::CreditArray TransferedAmountInContextOf(const std::string& account) const;

  bool operator<(const NanoTransaction& other) const { return trid < other.trid; }

  const unsigned long trid;
  const ENanoTransactionType type;
  const std::set<unsigned long> ctIDs;
  const std::string from;
  const std::string to;
  const credit::CreditArray amount;
  const unsigned long gid;
  const unsigned long time;
  const std::string desc;

  // Set once a Rollback has reversed this transaction; not stored.
  ThreadSafeProperty<bool, std::recursive_mutex> rolledBack{false};
};

using TransactionMap = std::map<uint64_t, std::shared_ptr<NanoTransaction>>;
