/*
 * Holds one credit transfer between two accounts and converts it to and from its JSON record. The
 * full form extends the short one with the row ids and the description, and FromJSON reads the
 * full form back.
 */
#include "wallet/records/NanoTransaction.h"

#include "wallet/records/CreditJson.h"

NanoTransaction::NanoTransaction(unsigned long trid_, ENanoTransactionType type_, const std::set<unsigned long>& ctIDs_,
                                 const std::string& from_, const std::string& to_, const credit::CreditArray& amount_,
                                 unsigned long gid_, unsigned long time_, const std::string& desc_) :
    trid(trid_),
    type(type_),
    ctIDs(ctIDs_),
    from(from_),
    to(to_),
    amount(amount_),
    gid(gid_),
    time(time_),
    desc(desc_)
{
}

Json::Value NanoTransaction::ToShortJSON() const
{
  Json::Value json(Json::objectValue);
  json["trid"] = Json::UInt64(trid);
  // Stored by name, which FromJSON looks up again, so renaming an enum value would make existing
  // records unreadable.
  json["type"] = type._to_string();
  json["from"] = from;
  json["to"] = to;
  json["amount"] = CreditJSON(amount);
  json["gid"] = Json::UInt64(gid);
  json["time"] = Json::UInt64(time);
  return json;
}

Json::Value NanoTransaction::ToJSON() const
{
  Json::Value json = ToShortJSON();
  Json::Value rows(Json::arrayValue);
  for (unsigned long id : ctIDs) rows.append(Json::UInt64(id));
  json["ctIDs"] = rows;
  json["desc"] = desc;
  return json;
}

std::shared_ptr<NanoTransaction> NanoTransaction::FromJSON(const Json::Value& record)
{
  std::set<unsigned long> rows;
  // A record without "ctIDs" yields an empty set, since iterating over null visits nothing.
  for (const Json::Value& id : record["ctIDs"]) rows.insert(id.asUInt64());
  const unsigned long trid = record["trid"].asUInt64();
  // Unlike the nothrow lookup used for client requests, this one throws on an unknown name.
  const ENanoTransactionType type = ENanoTransactionType::_from_string_nocase(record["type"].asString());
  const std::string from = record["from"].asString();
  const std::string to = record["to"].asString();
  const credit::CreditArray amount = CreditFromJSON(record["amount"]);
  const unsigned long gid = record["gid"].asUInt64();
  const unsigned long time = record["time"].asUInt64();
  const std::string desc = record["desc"].asString();
  return std::make_shared<NanoTransaction>(trid, type, rows, from, to, amount, gid, time, desc);
}

credit::CreditArray NanoTransaction::TransferedAmountInContextOf(const std::string& account) const
{
  // Has to come first: a transfer from an account to itself changes nothing, yet would match the
  // next test as a gain. Otherwise 50 credits from A to B read as +50 for B, -50 for A and zero
  // for anyone else.
  if (from == to) return credit::CreditArray::ZeroCredits;
  if (to == account) return amount;
  if (from == account) return -amount;
  return credit::CreditArray::ZeroCredits;
}
