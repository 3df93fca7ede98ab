#include "wallet/http/TNanoHttp.h"

#include "foundation/WebUtils.h"
#include "framework/AsyncTaskRunner.h"
#include "ground/FormatHelpers.h"
#include "wallet/http/HttpSignature.h"
#include "wallet/records/CreditJson.h"

#include <json/writer.h>

#include <algorithm>
#include <limits>

namespace
{
bool QuerySet(const QueryString& query, const std::string& key) { return query.Get(key, "0") == "1"; }
}  // namespace

// The listing shows the highest-numbered archived rounds, which memory keeps.
static_assert(wallet_settings::ArchivedRoundsInMemoryDefault >= TNanoHttp::ArchivedRoundsListedMax,
              "memory keeps every archived round the listing shows");

void TNanoHttp::Gamerounds(const HttpConnectionPtr& connection, const QueryString& query)
{
  std::vector<std::shared_ptr<Gameround>> rounds;
  for (const auto& [gid, round] : wallet.ActiveRounds()) rounds.push_back(round);
  if (!QuerySet(query, "active-only")) {
    const std::vector<std::shared_ptr<Gameround>> archived = wallet.NewestArchivedRounds(ArchivedRoundsListedMax);
    rounds.insert(rounds.end(), archived.begin(), archived.end());
  }
  Json::Value list(Json::arrayValue);
  for (const auto& round : rounds)
    if (round) list.append(round->ToJSON());
  set_signed_body(connection, list);
  send_with_status(connection, 200, "");
}

void TNanoHttp::Transaction(const HttpConnectionPtr& connection, const std::vector<std::string>& fragments)
{
  if (fragments.size() == 1) {
    send_with_status(connection, 400, "Missing TRID");
    return;
  }
  if (fragments.size() > 2) {
    send_with_status(connection, 400, "Junk resource path");
    return;
  }
  const std::optional<int64_t> trid = nano_http::ParseSigned(fragments[1]);
  if (!trid || *trid < 0) {
    send_with_status(connection, 400, "Bad transaction ID");
    return;
  }
  using EOutcome = IWallet::FTransactionAsked::EOutcome;
  const IWallet::FTransactionAsked asked = wallet.AskTransaction(static_cast<uint64_t>(*trid));
  const std::string named = "Transaction " + std::to_string(*trid);
  switch (asked.outcome) {
    case EOutcome::InDoubt: AnswerHeld(connection, named + " is being settled"); return;
    case EOutcome::LeftForOperator: send_with_status(connection, 409, named + " is left for the operator"); return;
    case EOutcome::NotFound: send_with_status(connection, 404, "Transaction with given ID not found"); return;
    case EOutcome::Found: break;
  }
  set_signed_body(connection, asked.transaction->ToJSON());
  send_with_status(connection, 200, "");
}

void TNanoHttp::AnswerShared(FSharedRead& read, const HttpConnectionPtr& connection, std::function<std::string()> make)
{
  {
    std::lock_guard<std::mutex> lock(read.mutex);
    read.waiting.push_back(connection);
    // The making under way started before this request came: it waits for the next.
    if (read.making) return;
    read.making = true;
  }
  MakeShared(read, make);
}

void TNanoHttp::MakeShared(FSharedRead& read, const std::function<std::string()>& make)
{
  std::vector<HttpConnectionPtr> answered;
  {
    std::lock_guard<std::mutex> lock(read.mutex);
    answered.swap(read.waiting);
  }
  try {
    // Signed once: every reply of this making carries the same Expires and signature.
    const FSignedBody signedBody = SignBody(make(), /*json=*/true);
    for (HttpConnectionPtr& connection : answered) {
      set_signed_body(connection, signedBody);
      send_with_status(connection, 200, "");
      // Let go once sent: an answer that gives way to a later one of this making (one that its
      // client takes nothing of) goes as soon as it is cut, while the later one waits for it.
      connection.reset();
    }
  } catch (const std::exception& error) {
    wallet.ServerLog(logs::EVerbosity::Error, yutils::Format<512>("A shared read failed: %s", error.what()));
    for (const HttpConnectionPtr& connection : answered)
      if (connection) send_with_status(connection, 500, "Internal server error");
  }
  {
    std::lock_guard<std::mutex> lock(read.mutex);
    read.making = !read.waiting.empty();
    if (!read.making) return;
  }
  // The requests that came meanwhile: on a worker of their own, which takes its pass of the
  // clear gate as every request does (this one's pass may not be held across).
  requestWorkers->DoAsyncTask([this, &read, make] {
    const TClearGate::Pass pass = wallet.ClearGate().Enter(GateWaitEnd());
    if (pass) {
      MakeShared(read, make);
      return;
    }
    std::vector<HttpConnectionPtr> refused;
    {
      std::lock_guard<std::mutex> lock(read.mutex);
      refused.swap(read.waiting);
      read.making = false;
    }
    for (const HttpConnectionPtr& connection : refused) RefusedAtGate(connection, pass);
  });
}

void TNanoHttp::Transactions(const HttpConnectionPtr& connection)
{
  // The transactions in memory: the newest ones, up to the window the wallet keeps (older
  // ones answer "transaction" from the store). The store holds the whole installation's
  // history, which no single answer can carry.
  AnswerShared(transactionsRead, connection, [this] {
    const TransactionMap held = wallet.TransactionsInMemory();
    // Written one transaction at a time, as the whole object's writing would write it (the
    // members in the order of their names): the tree of every transaction at once, made again
    // on whichever worker takes the next making, left each worker's heap holding that much.
    std::vector<std::pair<std::string, const NanoTransaction*>> named;
    named.reserve(held.size());
    for (const auto& [trid, transaction] : held)
      if (transaction) named.emplace_back(std::to_string(trid), transaction.get());
    std::sort(named.begin(), named.end());
    std::string text = "{";
    for (const auto& [name, transaction] : named) {
      if (text.size() > 1) text += ',';
      text += Json::valueToQuotedString(name.c_str());
      text += ':';
      std::string one = writeJSON(transaction->ToJSON());
      one.pop_back();  // the writer's line end, written once after the whole
      text += one;
    }
    text += "}\n";
    return text;
  });
}

void TNanoHttp::List(const HttpConnectionPtr& connection, const QueryString& query)
{
  const bool extended = QuerySet(query, "extended");
  AnswerShared(extended ? extendedListRead : listRead, connection, [this, extended] {
    // Copied first: a player is never waited for while the map is held, nor at all: each gives
    // the state its last holder left (a player in a long action would hold up the whole list).
    const IWallet::FPlayers players = wallet.Players();
    Json::Value list(Json::arrayValue);
    for (const auto& [name, player] : players)
      if (!player->Deleted()) list.append(player->Listing(extended));
    return writeJSON(list);
  });
}
