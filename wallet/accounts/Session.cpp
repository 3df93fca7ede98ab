/*
 * Keeps a session and its game round in memory and converts both to and from JSON. A session's
 * record nests its round's record, and the round lists its transactions by ID only, so reading one
 * back needs the transaction map filled beforehand. A session holds its player weakly, and writing
 * it out or sending an event looks the player up anew and copes with its absence.
 */
#include "wallet/accounts/Session.h"

#include "framework/Timing.h"
#include "wallet/accounts/NanoPlayer.h"
#include "wallet/accounts/TNanoWallet.h"
#include "wallet/records/CreditJson.h"
#include "wallet/records/WalletConstants.h"

#include <json/reader.h>
#include <json/writer.h>

#include <cassert>
#include <memory>

Gameround::Gameround(uint64_t gid_, const std::string& player_, const std::string& session_) :
    Gameround(gid_, player_, session_, ytime::GetSystemTimeMsec())
{
}

// Takes the start time as given, so that a round read back by FromJSON keeps its own instead of
// the current time.
Gameround::Gameround(uint64_t gid_, const std::string& player_, const std::string& session_, uint64_t started_) :
    gid(gid_), player(player_), session(session_), started(started_)
{
}

credit::CreditArray Gameround::TotalChange() const
{
  // FinishRound calls this with the round already locked, so the lock must allow the same thread
  // to take it again.
  ScopedLock lock(*this);
  credit::CreditArray total;
  // Amounts are signed from the player's side: a bet of 100 and a win of 250 add up to 150. Null
  // entries, which FromJSON can leave, count for nothing.
  for (const auto& [trid, transaction] : transactions)
    if (transaction) total += transaction->TransferedAmountInContextOf(player);
  return total;
}

Json::Value Gameround::ToJSON() const
{
  ScopedLock lock(*this);
  Json::Value json(Json::objectValue);
  json["gid"] = Json::UInt64(gid);
  json["player"] = player;
  json["session"] = session;
  json["started"] = Json::UInt64(started);
  json["ended"] = Json::UInt64(ended);
  json["void"] = isVoid;
  Json::Value trids(Json::arrayValue);
  credit::CreditArray total;
  // An ID without its transaction is left out of both the list and the total, so the two agree.
  for (const auto& [trid, transaction] : transactions) {
    if (!transaction) continue;
    total += transaction->TransferedAmountInContextOf(player);
    trids.append(Json::UInt64(trid));
  }
  json["transactions"] = trids;
  json["total-change"] = CreditJSON(total);
  return json;
}

// The written total is not read back, since it follows from the transactions.
std::shared_ptr<Gameround> Gameround::FromJSON(const Json::Value& record, const TransactionMap& transactions)
{
  auto round = std::make_shared<Gameround>(record["gid"].asUInt64(), record["player"].asString(),
                                           record["session"].asString(), record["started"].asUInt64());
  round->ended = record["ended"].asUInt64();
  round->isVoid = record["void"].asBool();
  for (const Json::Value& entry : record["transactions"]) {
    const uint64_t trid = entry.asUInt64();
    if (trid == 0) continue;
    const auto found = transactions.find(trid);
    // An ID the map lacks stays in the round with a null transaction, which is why readers of the
    // map test for null.
    round->transactions[trid] = found == transactions.end() ? nullptr : found->second;
  }
  return round;
}

void FSessionHistory::Append(const Json::Value& entry)
{
  Json::FastWriter writer;
  std::string line = writer.write(entry);
  // The writer ends its line; nothing inside a compact value is a newline.
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (text.empty()) {
    text = "[" + line + "]";
    return;
  }
  // The closing bracket becomes the comma, so the earlier entries are never parsed again: [1] with
  // 2 appended turns into [1, and then [1,2].
  text.back() = ',';
  text += line;
  text += ']';
}

Json::Value FSessionHistory::ToJSON() const
{
  // Empty text is a history without entries, but not valid JSON, so it must not reach the parser.
  if (text.empty()) return Json::Value(Json::arrayValue);
  Json::Value array;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  // Our own compact text: it always parses.
  const bool parsed = reader->parse(text.data(), text.data() + text.size(), &array, &errors);
  assert(parsed && array.isArray());
  (void)parsed;
  return array;
}

Session::Session(const std::string& id_, const std::shared_ptr<NanoPlayer>& player_, bool timeout_) :
    id(id_), timeout(timeout_), player(player_)
{
}

Json::Value Session::ToJSON() const
{
  Json::Value json(Json::objectValue);
  json["session"] = id;
  const std::shared_ptr<NanoPlayer> owner = player.lock();
  json["player"] = owner ? Json::Value(owner->username) : Json::Value();
  json["demo"] = false;
  json["timeout"] = timeout;
  // A null here is read back by FromJSON as no round.
  json["gameround"] = data.HasActiveGameround() ? data.gameround->ToJSON() : Json::Value();
  json["last-ip"] = data.lastIp;
  json["last-agent"] = data.lastAgent;
  json["last-active"] = Json::UInt64(data.lastActive);
  return json;
}

std::shared_ptr<Session> Session::FromJSON(const Json::Value& record, const TransactionMap& transactions)
{
  // An absent member would read as false, making a session that never times out, so absence is
  // taken as true.
  const bool timeout = record.isMember("timeout") ? record["timeout"].asBool() : true;
  // The session starts without an owner; until it has one, TriggerEvent sends nothing and ToJSON
  // writes a null player.
  auto session = std::make_shared<Session>(record["session"].asString(), nullptr, timeout);
  if (record["gameround"].isObject())
    session->data.gameround = Gameround::FromJSON(record["gameround"], transactions);
  session->data.lastIp = record["last-ip"].asString();
  session->data.lastActive = record["last-active"].asUInt64();
  session->data.lastAgent = record["last-agent"].asString();
  return session;
}

void Session::TriggerEvent(const std::string& event, const Json::Value& context) const
{
  ScopedLock lock(data);
  const std::shared_ptr<NanoPlayer> owner = player.lock();
  // Without an open stream the event is dropped, not queued for later.
  if (!owner || !owner->Owner().IsStreamOpen(data.connection)) return;
  Json::Value frame(Json::objectValue);
  frame["event"] = event;
  frame["context"] = context;
  std::error_code error;
  // A failed send is only logged; the caller does not learn of it.
  owner->Owner().SendStreamText(data.connection, writeJSON(frame), error);
  if (error)
    logs::Logger::Log(LogNano, logs::EVerbosity::Warning, "Error sending session event %s: %s", event.c_str(),
                      error.message().c_str());
}
