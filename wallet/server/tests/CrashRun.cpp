#include "wallet/server/tests/CrashRun.h"

#include "gamedb/tests/FreshDatabase.h"
#include "gamedb/tests/TcpRelay.h"
#include "wallet/accounts/tests/MoneyBooks.h"
#include "wallet/http/tests/HttpFixture.h"
#include "wallet/records/CreditJson.h"
#include "wallet/records/WalletConstants.h"
#include "wallet/server/tests/ProgramConfig.h"

#include <json/reader.h>
#include <json/writer.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

namespace crash_testing
{
namespace
{
using Clock = std::chrono::steady_clock;
using credit::CreditArray;
using wallet_testing::HttpAnswer;
using wallet_testing::ProgramRun;

// A program under the sanitizers on a busy machine starts slowly.
constexpr auto OnlineDeadline = std::chrono::seconds(180);
constexpr long InitialCredits = 100000;
// Enough to serve many clients at once: each request holds a thread while it waits for the
// database.
constexpr int ServerThreads = 8;
constexpr unsigned BetsPerRoundMax = 3;
const char* const Cashier = "CASHIER";

std::string Compact(const Json::Value& value)
{
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

std::string Text(const CreditArray& credits) { return Compact(CreditJSON(credits)); }

// One request as a client made it.
struct FRequest
{
  enum class EKind
  {
    Login,
    GameStart,
    Bet,
    Win,
    Rollback,
    Void,
    GameEnd,
    Deposit,
    Withdraw,
    Register,
    Delete,
    TransferToken,
    RedeemToken,
    RamClear,
  };

  explicit FRequest(EKind what, uint64_t round = 0, uint64_t taken = 0) : kind(what), gid(round), target(taken) {}

  EKind kind;
  uint64_t gid;
  uint64_t target;  // Rollback: the trid taken back
  CreditArray amount;
  // Withdraw: the whole balance, whatever it is (amount unknown until answered).
  bool all = false;
};

// The requests that move money when they are answered 200.
bool MovesMoney(FRequest::EKind kind)
{
  using EKind = FRequest::EKind;
  return kind != EKind::Login && kind != EKind::GameStart && kind != EKind::GameEnd && kind != EKind::Register &&
         kind != EKind::Delete && kind != EKind::RamClear;
}

// The start of the names of a client's (kiosk) players.
std::string ClientLabel(unsigned index) { return "c" + std::to_string(index) + "n"; }

// One client and the player it plays (a new one after each deletion); a thread of its own
// while the program runs.
class FClient
{
 public:
  FClient(const ProgramRun& running, std::string name, unsigned index, uint64_t seed, unsigned leaves,
          unsigned transfers, unsigned clears) :
      program(running),
      player(std::move(name)),
      label(ClientLabel(index)),
      leavePerMille(leaves),
      tokenPerMille(transfers),
      ramClearPerMille(clears),
      random(seed)
  {
    names.insert(player);
  }

  // Plays until a request goes unanswered. Before the kill that is a violation; after it the
  // request is the one in flight. Once the link to the database is in trouble, a request that
  // fails ends the play the same way: whether it was carried out is known after the restart.
  void Play(const std::atomic<bool>& killing, const std::atomic<bool>& linkTrouble)
  {
    trouble = &linkTrouble;
    failedByCut = false;
    inFlight.reset();
    try {
      if (!resumeSession.empty()) {
        // The round the restart kept in progress, voided through its own session.
        const HttpAnswer voidAnswer =
          Request(FRequest(FRequest::EKind::Void, resumeGid), resumeSession, "VoidGame", "");
        if (voidAnswer.status != 200)
          Violation("the void of round " + std::to_string(resumeGid) + " left in progress answered " +
                    std::to_string(voidAnswer.status) + " " + voidAnswer.reason);
        else
          ++resumedVoids;
        resumeSession.clear();
      }
      session.clear();
      RedeemTokensLeft();
      while (!killing.load()) {
        if (needsPlayer && !NewPlayer()) return;
        if (session.empty()) {
          Json::Value body;
          body["username"] = player;
          body["pass"] = "";
          const HttpAnswer answer = Send(FRequest(FRequest::EKind::Login), "/session", Compact(body));
          if (answer.status != 200) {
            Violation("login answered " + std::to_string(answer.status) + " " + answer.reason);
            return;
          }
          session = answer.body;
        }
        const unsigned pick = Draw(0, 999);
        if (pick < leavePerMille)
          Leave();
        else if (pick < leavePerMille + tokenPerMille)
          TokenRoundTrip();
        else if (pick < leavePerMille + tokenPerMille + ramClearPerMille)
          ClearMeters();
        else if (pick < 700)
          PlayRound();
        else if (pick < 850)
          PayIn();
        else
          PayOut();
      }
    } catch (const FNoAnswer&) {
      if (!killing.load()) Violation("a request got no answer while the program ran");
    } catch (const FFailedByCut&) {
      failedByCut = true;
    }
  }

  // After the restart: what the books hold for this player against what the client was told.
  void Check(const money_testing::Books& books, const std::map<uint64_t, Json::Value>& activeRounds,
             const std::function<int(const std::string&)>& sessionWorks)
  {
    std::map<uint64_t, std::shared_ptr<NanoTransaction>> mine;
    for (const auto& [trid, transaction] : books.stored)
      if (names.count(transaction->from) || names.count(transaction->to)) mine[trid] = transaction;
    for (const auto& [trid, expected] : answered) {
      const auto found = mine.find(trid);
      if (found == mine.end()) {
        Violation("answered transaction " + std::to_string(trid) + " is not in the store");
        continue;
      }
      const NanoTransaction& stored = *found->second;
      if (stored.type._to_string() != expected.type || stored.amount != expected.amount || stored.gid != expected.gid)
        Violation("transaction " + std::to_string(trid) + " is stored as " + stored.type._to_string() + " " +
                  Text(stored.amount) + " in round " + std::to_string(stored.gid) + ", answered as " + expected.type +
                  " " + Text(expected.amount) + " in round " + std::to_string(expected.gid));
    }
    for (const uint64_t target : rolledBack) {
      bool found = false;
      for (const auto& [trid, transaction] : mine)
        found = found ||
                (transaction->type == +ENanoTransactionType::Rollback && transaction->desc == std::to_string(target));
      if (!found) Violation("the answered rollback of transaction " + std::to_string(target) + " is not in the store");
    }
    // An answered void reversed every game transaction of its round, those booked after the
    // round's last file write included.
    std::set<std::string> reversed;
    for (const auto& [trid, transaction] : mine)
      if (transaction->type == +ENanoTransactionType::Rollback) reversed.insert(transaction->desc);
    for (const auto& [trid, transaction] : mine) {
      const bool game = transaction->type == +ENanoTransactionType::Bet ||
                        transaction->type == +ENanoTransactionType::Win ||
                        transaction->type == +ENanoTransactionType::Bonus;
      if (game && voided.count(transaction->gid) && !reversed.count(std::to_string(trid)))
        Violation("round " + std::to_string(transaction->gid) + " was voided, but its transaction " +
                  std::to_string(trid) + " was not reversed");
    }
    CheckTokens(mine);
    // What no answered request booked: only the request in flight may have done it.
    std::vector<std::shared_ptr<NanoTransaction>> unexplained;
    for (const auto& [trid, transaction] : mine) {
      if (answered.count(trid) || explained.count(trid)) continue;
      const bool reversal = transaction->type == +ENanoTransactionType::Rollback;
      if (reversal && (voided.count(transaction->gid) || rolledBack.count(std::stoull("0" + transaction->desc))))
        continue;
      unexplained.push_back(transaction);
    }
    std::size_t allowed = 0;
    using EKind = FRequest::EKind;
    for (const auto& transaction : unexplained) {
      bool fits = false;
      if (inFlight) {
        const FRequest& request = *inFlight;
        switch (request.kind) {
          case EKind::Bet:
          case EKind::Win:
          case EKind::Deposit:
          case EKind::Withdraw:
            fits =
              allowed == 0 && (request.all || transaction->amount == request.amount) &&
              std::string(transaction->type._to_string()) == KindName(request.kind) &&
              (request.kind == EKind::Deposit || request.kind == EKind::Withdraw || transaction->gid == request.gid);
            break;
          case EKind::Rollback:
            fits = allowed == 0 && transaction->type == +ENanoTransactionType::Rollback &&
                   transaction->desc == std::to_string(request.target);
            break;
          case EKind::Void:
            fits = transaction->type == +ENanoTransactionType::Rollback && transaction->gid == request.gid;
            break;
          case EKind::TransferToken: fits = allowed == 0 && InFlightTokenMove(request, *transaction); break;
          default: break;
        }
      }
      if (!fits) {
        Violation("transaction " + std::to_string(transaction->trid) + " (" + transaction->type._to_string() + " " +
                  Text(transaction->amount) + " in round " + std::to_string(transaction->gid) +
                  ") was booked by no request");
        continue;
      }
      ++allowed;
      explained.insert(transaction->trid);
    }
    if (inFlight && inFlight->kind == EKind::Rollback && allowed != 0) rolledBack.insert(inFlight->target);
    TokenInFlightSettled();

    // Players: a deletion answered 200 is for good; the one in flight may have gone either way.
    const bool present = books.memory && books.memory->count(player) != 0;
    for (const std::string& name : deleted) {
      if (books.memory && books.memory->count(name))
        Violation("player " + name + " was deleted (answered 200), but is back in memory");
      if (books.counters.count(name))
        Violation("player " + name + " was deleted (answered 200), but still has counters in the database");
    }
    if (!needsPlayer && !present) {
      if (inFlight && inFlight->kind == EKind::Delete) {
        deleted.insert(player);
        needsPlayer = true;
      } else {
        Violation("player " + player + " is gone, but no deletion of it was asked");
        needsPlayer = true;
      }
    }

    // Rounds: answered starts stay in progress until an answered end.
    const bool endInFlight = inFlight && (inFlight->kind == EKind::Void || inFlight->kind == EKind::GameEnd);
    for (const uint64_t gid : started) {
      if (ended.count(gid) || (endInFlight && inFlight->gid == gid)) continue;
      if (!activeRounds.count(gid))
        Violation("round " + std::to_string(gid) + " was started and never ended, but is not in progress");
    }
    for (const uint64_t gid : ended)
      if (activeRounds.count(gid)) Violation("round " + std::to_string(gid) + " ended, but is in progress again");
    resumeSession.clear();
    for (const auto& [gid, round] : activeRounds) {
      if (!names.count(round["player"].asString())) continue;
      const std::string roundSession = round["session"].asString();
      const int status = sessionWorks(roundSession);
      if (status != 200) {
        Violation("round " + std::to_string(gid) + " is in progress, but its session answers " +
                  std::to_string(status));
        continue;
      }
      resumeSession = roundSession;
      resumeGid = gid;
      // Ended or not, the client takes it from here.
      started.insert(gid);
    }
    if (endInFlight) started.erase(inFlight->gid);
  }

  std::vector<std::string> TakeViolations()
  {
    std::vector<std::string> taken;
    taken.swap(violations);
    return taken;
  }
  uint64_t Answered() const { return operations; }
  uint64_t ResumedVoids() const { return resumedVoids; }
  uint64_t Deletions() const { return deleted.size(); }
  // Every player the client played, and those whose deletion was asked (answered or in flight).
  const std::set<std::string>& Names() const { return names; }
  std::set<std::string> AskedToDelete() const
  {
    std::set<std::string> asked = deleted;
    if (inFlight && inFlight->kind == FRequest::EKind::Delete) asked.insert(player);
    return asked;
  }
  bool HadInFlight() const { return inFlight.has_value(); }
  // The play of the last cycle ended on a request that failed while the link was in trouble.
  bool FailedByCut() const { return failedByCut; }
  uint64_t RoundsEnded() const { return roundsEnded; }
  // What the request in flight at the kill was (empty when none was).
  std::string InFlightName() const
  {
    if (!inFlight) return "";
    static const char* const kindNames[] = {"Login",  "GameStart",     "Bet",         "Win",      "Rollback",
                                            "Void",   "GameEnd",       "Deposit",     "Withdraw", "Register",
                                            "Delete", "TransferToken", "RedeemToken", "RamClear"};
    return kindNames[static_cast<int>(inFlight->kind)];
  }
  const std::string& Player() const { return player; }
  // The web players of the client's tokens that a redemption (answered or in flight) deleted:
  // their transfer rows went with them.
  std::set<std::string> WebPlayersGone() const
  {
    std::set<std::string> gone = webPlayersGone;
    // The redemption in flight may have gone through.
    if (inFlight && inFlight->kind == FRequest::EKind::RedeemToken) gone.insert(redeemWeb);
    return gone;
  }
  uint64_t TokensRedeemed() const { return tokensRedeemed; }
  uint64_t RamClears() const { return ramClears; }

 private:
  struct FNoAnswer
  {
  };
  struct FFailedByCut
  {
  };
  struct FAnswered
  {
    std::string type;
    CreditArray amount;
    uint64_t gid = 0;
  };

  static const char* KindName(FRequest::EKind kind)
  {
    switch (kind) {
      case FRequest::EKind::Bet: return "Bet";
      case FRequest::EKind::Win: return "Win";
      case FRequest::EKind::Deposit: return "Deposit";
      case FRequest::EKind::Withdraw: return "Withdraw";
      default: return "";
    }
  }

  unsigned Draw(unsigned low, unsigned high) { return std::uniform_int_distribution<unsigned>(low, high)(random); }

  void Violation(const std::string& text) { violations.push_back(player + ": " + text); }

  // Sends a request; throws FNoAnswer when none came. An answer is remembered as such.
  HttpAnswer Send(const FRequest& request, const std::string& target, const std::string& body)
  {
    inFlight = request;
    HttpAnswer answer;
    try {
      answer = program.Send(target, body);
    } catch (const std::exception&) {
      throw FNoAnswer();
    }
    if (answer.status == 0) throw FNoAnswer();
    if (answer.status != 200 && trouble != nullptr && trouble->load()) throw FFailedByCut();
    inFlight.reset();
    if (answer.status == 200 && MovesMoney(request.kind)) ++operations;
    return answer;
  }

  HttpAnswer Request(const FRequest& request, const std::string& sessionId, const std::string& action,
                     const std::string& body)
  {
    const HttpAnswer answer = Send(request, "/action/" + sessionId + "/" + action, body);
    using EKind = FRequest::EKind;
    if (answer.status == 200 && (request.kind == EKind::Void || request.kind == EKind::GameEnd)) {
      ++roundsEnded;
      ended.insert(request.gid);
      if (request.kind == EKind::Void) voided.insert(request.gid);
    }
    if (answer.status == 200 && request.kind == EKind::Rollback) rolledBack.insert(request.target);
    return answer;
  }

  // A booked transfer's answer: its transaction is remembered with the balance.
  uint64_t Booked(const HttpAnswer& answer, const FRequest& request)
  {
    const Json::Value reply = answer.Json();
    if (reply.isMember("balance")) balance = CreditFromJSON(reply["balance"]);
    const Json::Value& transaction = reply["transaction"];
    if (!transaction.isObject()) {
      Violation(std::string(KindName(request.kind)) + " answered 200 without its transaction");
      return 0;
    }
    const uint64_t trid = transaction["trid"].asUInt64();
    answered[trid] = {KindName(request.kind), request.all ? CreditFromJSON(transaction["amount"]) : request.amount,
                      request.gid};
    return trid;
  }

  CreditArray SomeCredits(long most)
  {
    CreditArray credits;
    credits[0] = Draw(1, static_cast<unsigned>(std::max(1L, most)));
    // Now and then a second credit type: a transfer of two rows.
    if (Draw(0, 3) == 0) credits[2] = Draw(1, 3);
    return credits;
  }

  void PlayRound()
  {
    using EKind = FRequest::EKind;
    const HttpAnswer start = Request(FRequest(EKind::GameStart), session, "GameStart", "");
    if (start.status != 200) return;
    const uint64_t gid = std::stoull(start.body);
    started.insert(gid);
    uint64_t lastBet = 0;
    const unsigned bets = Draw(1, BetsPerRoundMax);
    for (unsigned i = 0; i < bets; ++i) {
      FRequest bet(EKind::Bet, gid);
      bet.amount = CreditArray(credit::CreditType(0), Draw(1, 20));
      if (!balance.Covers(bet.amount)) break;
      const HttpAnswer answer = Request(bet, session, "Transaction",
                                        R"({"type": "Bet", "amount": )" + Compact(CreditJSON(bet.amount)) +
                                          R"(, "gameround": )" + std::to_string(gid) + "}");
      if (answer.status == 200) lastBet = Booked(answer, bet);
    }
    if (Draw(0, 1) == 0) {
      FRequest win(EKind::Win, gid);
      win.amount = SomeCredits(30);
      const HttpAnswer answer = Request(win, session, "Transaction",
                                        R"({"type": "Win", "amount": )" + Compact(CreditJSON(win.amount)) +
                                          R"(, "gameround": )" + std::to_string(gid) + "}");
      if (answer.status == 200) Booked(answer, win);
    }
    if (lastBet != 0 && Draw(0, 4) == 0) {
      FRequest rollback(EKind::Rollback, gid, lastBet);
      Request(rollback, session, "Rollback",
              R"({"trid": )" + std::to_string(lastBet) + R"(, "gid": )" + std::to_string(gid) + "}");
    }
    if (Draw(0, 4) == 0)
      Request(FRequest(EKind::Void, gid), session, "VoidGame", "");
    else
      Request(FRequest(EKind::GameEnd, gid), session, "GameEnd", R"({"void": false, "totalWin": [0, 0, 0, 0, 0, 0]})");
    const HttpAnswer now = Request(FRequest(EKind::Login), session, "Balance", "");
    if (now.status == 200) balance = CreditFromJSON(now.Json());
  }

  void PayIn()
  {
    FRequest deposit(FRequest::EKind::Deposit);
    deposit.amount = SomeCredits(200);
    const HttpAnswer answer = Send(deposit, "/deposit",
                                   R"({"username": ")" + player + R"(", "source": ")" + Cashier +
                                     R"(", "time": 1, "credits": )" + Compact(CreditJSON(deposit.amount)) + "}");
    if (answer.status == 200) Booked(answer, deposit);
  }

  void PayOut()
  {
    FRequest withdraw(FRequest::EKind::Withdraw);
    withdraw.amount = CreditArray(credit::CreditType(0), Draw(1, 100));
    if (!balance.Covers(withdraw.amount)) return;
    const HttpAnswer answer =
      Send(withdraw, "/withdraw",
           R"({"username": ")" + player + R"(", "source": ")" + Cashier + R"(", "time": 1, "credits": )" +
             Compact(CreditJSON(withdraw.amount)) + R"(, "handpay-behavior": "AdjustHandpayAndDoTransfer"})");
    if (answer.status == 200) Booked(answer, withdraw);
  }

  // The player leaves: paid out in full, then deleted; the client goes on with a new player.
  void Leave()
  {
    const HttpAnswer now = Request(FRequest(FRequest::EKind::Login), session, "Balance", "");
    if (now.status != 200) return;
    balance = CreditFromJSON(now.Json());
    if (!balance.IsEmpty()) {
      FRequest withdraw(FRequest::EKind::Withdraw);
      withdraw.all = true;
      const HttpAnswer answer = Send(withdraw, "/withdraw",
                                     R"({"username": ")" + player + R"(", "source": ")" + Cashier +
                                       R"(", "time": 1, "credits": [0, 0, 0, 0, 0, 0], )"
                                       R"("handpay-behavior": "AdjustHandpayAndDoTransfer"})");
      if (answer.status != 200) {
        Violation("the payout of the whole balance answered " + std::to_string(answer.status) + " " + answer.reason);
        return;
      }
      Booked(answer, withdraw);
      balance = CreditArray();
    }
    Json::Value body;
    body["username"] = player;
    body["source"] = Cashier;
    const HttpAnswer answer = Send(FRequest(FRequest::EKind::Delete), "/delete-player", Compact(body));
    if (answer.status != 200) {
      Violation("the deletion answered " + std::to_string(answer.status) + " " + answer.reason);
      return;
    }
    deleted.insert(player);
    needsPlayer = true;
  }

  // ---- Transfer tokens and RAM clears -------------------------------------------------
  // A token answered 200 that the client has not redeemed yet: its id, and the web player
  // that holds its credits.
  struct FToken
  {
    uint64_t id = 0;
    std::string owner;
    std::string web;
  };

  // The whole balance handed to a new web player through a token, and brought back at once.
  // A token answered 200 is redeemable whatever happens next, also after a kill.
  void TokenRoundTrip()
  {
    // Read again rather than trusted: a round the kill left in progress may have been voided
    // since the restart, and a token of an empty balance is refused by design.
    const HttpAnswer now = Request(FRequest(FRequest::EKind::Login), session, "Balance", "");
    if (now.status != 200) return;
    balance = CreditFromJSON(now.Json());
    if (balance.IsEmpty()) return;
    FRequest make(FRequest::EKind::TransferToken);
    make.all = true;
    const HttpAnswer made = Send(make, "/action/" + session + "/TransferToken", "");
    if (made.status != 200) {
      Violation("a transfer token answered " + std::to_string(made.status) + " " + made.reason);
      return;
    }
    const Json::Value token = made.Json();
    const std::string web = token["player"].asString();
    tokens.push_back({token["token"].asUInt64(), player, web});
    webs.insert(web);
    answeredWebs.insert(web);
    balance = CreditArray();
    RedeemTokensLeft();
  }

  // Redeems every token the client holds (after a restart: those a kill left).
  void RedeemTokensLeft()
  {
    while (!tokens.empty()) {
      const FToken token = tokens.front();
      if (token.owner != player) {
        // Its owner left (paid out in full and deleted) with it: nobody may redeem it.
        tokens.erase(tokens.begin());
        continue;
      }
      if (session.empty()) {
        Json::Value body;
        body["username"] = player;
        body["pass"] = "";
        const HttpAnswer login = Send(FRequest(FRequest::EKind::Login), "/session", Compact(body));
        if (login.status != 200) return;
        session = login.body;
      }
      FRequest redeem(FRequest::EKind::RedeemToken);
      redeem.target = token.id;
      redeemWeb = token.web;
      const HttpAnswer back = Send(redeem, "/action/" + session + "/RedeemTransferToken", std::to_string(token.id));
      tokens.erase(tokens.begin());
      if (back.status != 200) {
        Violation("redeeming token " + std::to_string(token.id) + " answered " + std::to_string(back.status) + " " +
                  back.reason);
        continue;
      }
      ++tokensRedeemed;
      redeemedWebs.insert(token.web);
      webPlayersGone.insert(token.web);
      balance += CreditFromJSON(back.Json());
    }
  }

  // The counters-only clear: the meters go, no money moves, every session stays.
  void ClearMeters()
  {
    const HttpAnswer cleared = Send(FRequest(FRequest::EKind::RamClear), "/ram-clear", R"({"mode": "ClearCounters"})");
    if (cleared.status != 200)
      Violation("a RAM clear answered " + std::to_string(cleared.status) + " " + cleared.reason);
    else
      ++ramClears;
  }

  // The moves of the client's tokens: each token answered 200 moved the owner's credits to its
  // web player, and each redemption answered 200 moved them back; both are the client's doing.
  void CheckTokens(const std::map<uint64_t, std::shared_ptr<NanoTransaction>>& mine)
  {
    for (const auto& [trid, transaction] : mine) {
      const bool toWeb = transaction->type == +ENanoTransactionType::Withdraw && names.count(transaction->from) &&
                         webs.count(transaction->to);
      const bool back = transaction->type == +ENanoTransactionType::Deposit && names.count(transaction->to) &&
                        webs.count(transaction->from);
      if (toWeb) madeTo.insert(transaction->to);
      if (back) broughtBackFrom.insert(transaction->from);
      if (toWeb || back) explained.insert(trid);
    }
    for (const std::string& web : answeredWebs)
      if (!madeTo.count(web)) Violation("the token answered for web player " + web + " moved no credits");
    for (const std::string& web : redeemedWebs)
      if (!broughtBackFrom.count(web)) Violation("the redemption from web player " + web + " is not in the store");
  }

  // The token asked for at the kill may have moved the credits to a web player the client
  // never heard of (a redemption's move is the client's own: CheckTokens).
  bool InFlightTokenMove(const FRequest& request, const NanoTransaction& transaction)
  {
    return request.kind == FRequest::EKind::TransferToken && transaction.type == +ENanoTransactionType::Withdraw &&
           names.count(transaction.from) && transaction.desc == "Transfer to web token";
  }

  // After the books of a kill were checked: a redemption in flight that went through deleted
  // its web player and its token; one that did not leaves the token to redeem again.
  void TokenInFlightSettled()
  {
    if (!inFlight || inFlight->kind != FRequest::EKind::RedeemToken || !broughtBackFrom.count(redeemWeb)) return;
    webPlayersGone.insert(redeemWeb);
    redeemedWebs.insert(redeemWeb);
    const uint64_t id = inFlight->target;
    tokens.erase(std::remove_if(tokens.begin(), tokens.end(), [id](const FToken& token) { return token.id == id; }),
                 tokens.end());
  }

  // A new player for the client, funded; false when that was refused. A kiosk player of a
  // name of the client's own keeps every client's transactions apart: numbered names are
  // given out again once deleted (the web players of the tokens take them).
  bool NewPlayer()
  {
    Json::Value request;
    request["type"] = "Kiosk";
    request["pass"] = "";
    request["username"] = label + std::to_string(++registrations);
    const HttpAnswer created = Send(FRequest(FRequest::EKind::Register), "/register", Compact(request));
    if (created.status != 200) {
      Violation("a new player's registration answered " + std::to_string(created.status) + " " + created.reason);
      return false;
    }
    player = created.Json()["username"].asString();
    names.insert(player);
    needsPlayer = false;
    session.clear();
    balance = CreditArray();
    FRequest deposit(FRequest::EKind::Deposit);
    deposit.amount = CreditArray(credit::CreditType(0), InitialCredits / 10);
    const HttpAnswer funded = Send(deposit, "/deposit",
                                   R"({"username": ")" + player + R"(", "source": ")" + Cashier +
                                     R"(", "time": 1, "credits": )" + Compact(CreditJSON(deposit.amount)) + "}");
    if (funded.status != 200) {
      Violation("a new player's funding answered " + std::to_string(funded.status) + " " + funded.reason);
      return false;
    }
    Booked(funded, deposit);
    return true;
  }

  const ProgramRun& program;
  std::string player;
  const std::string label;  // the start of the client's kiosk player names
  unsigned registrations = 0;
  const unsigned leavePerMille;
  const unsigned tokenPerMille;
  const unsigned ramClearPerMille;
  std::set<std::string> names;    // every player the client played
  std::set<std::string> deleted;  // players whose deletion was answered 200 (or went through in flight)
  bool needsPlayer = false;
  std::mt19937_64 random;
  std::string session;
  CreditArray balance;
  // Everything below is the client's own view, kept across cycles.
  std::map<uint64_t, FAnswered> answered;
  std::set<uint64_t> rolledBack;  // targets whose rollback was answered (or booked in flight)
  std::set<uint64_t> voided;      // rounds whose void was answered
  std::set<uint64_t> started;     // rounds whose start was answered
  std::set<uint64_t> ended;       // rounds whose end or void was answered
  std::set<uint64_t> explained;   // stored transactions of requests that were in flight
  std::optional<FRequest> inFlight;
  // Tokens answered and not redeemed yet; the web players of the tokens answered, of those
  // redeemed, and of those whose moves the store holds; the web player of the redemption
  // last sent.
  std::vector<FToken> tokens;
  std::set<std::string> webs;
  std::set<std::string> answeredWebs;
  std::set<std::string> redeemedWebs;
  std::set<std::string> madeTo;
  std::set<std::string> broughtBackFrom;
  std::set<std::string> webPlayersGone;
  std::string redeemWeb;
  uint64_t tokensRedeemed = 0;
  uint64_t ramClears = 0;
  std::string resumeSession;
  uint64_t resumeGid = 0;
  uint64_t operations = 0;
  uint64_t resumedVoids = 0;
  uint64_t roundsEnded = 0;
  const std::atomic<bool>* trouble = nullptr;
  bool failedByCut = false;
  std::vector<std::string> violations;

 public:
  void SetBalance(const CreditArray& credits) { balance = credits; }
  // The deposit that funded the player before the first cycle.
  void Funded(const HttpAnswer& answer, const CreditArray& amount)
  {
    FRequest deposit(FRequest::EKind::Deposit);
    deposit.amount = amount;
    Booked(answer, deposit);
  }
};

// What the stored transactions say the requests did: paid in, paid out, and the players' game
// result (their stored balances, the deleted players' included, less what was paid in and out).
money_testing::Expected ExpectedFrom(const money_testing::Books& books, const std::set<std::string>& playerNames,
                                     const std::set<std::string>& deleted)
{
  money_testing::Expected expected;
  expected.deleted = deleted;
  std::set<std::string> everyone = playerNames;
  for (const auto& [name, balance] : *books.memory) everyone.insert(name);
  CreditArray players;
  for (const std::string& name : everyone) players += books.StoredBalance(name);
  for (const auto& [trid, transaction] : books.stored) {
    if (transaction->type == +ENanoTransactionType::Deposit) expected.paidIn += transaction->amount;
    if (transaction->type == +ENanoTransactionType::Withdraw) expected.paidOut += transaction->amount;
  }
  expected.gameResult = players - expected.paidIn + expected.paidOut;
  return expected;
}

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
};
constexpr ECut Cuts[] = {ECut::Reset, ECut::SilentThenReset, ECut::AnswersLostThenReset};

const char* CutName(ECut cut)
{
  switch (cut) {
    case ECut::Reset: return "reset";
    case ECut::SilentThenReset: return "silent, then reset";
    case ECut::AnswersLostThenReset: return "answers lost, then reset";
  }
  return "";
}

constexpr uint16_t FirebirdPort = 3050;
// The program must serve again this soon after the link came back: its reconnect pause grows
// between attempts, and a busy machine slows it further.
constexpr auto ServeAgainDeadline = std::chrono::seconds(60);
// Between the payments that look whether it books again: each one that goes through is booked.
constexpr auto ServeAgainPause = std::chrono::milliseconds(100);
const char* const LinkProbePlayer = "linkprobe";

// What the program wrote to its logs, read on as they grow: the IDs of transfers whose
// commit it never heard answered, and a cycle's part of each file for keeping.
class FLogReader
{
 public:
  explicit FLogReader(const ProgramRun& running) : program(running) {}

  // Marks the start of a cycle's part of every file.
  void StartCycle()
  {
    cycleStart.clear();
    for (const std::filesystem::path& file : program.LogFiles()) cycleStart[file] = Size(file);
  }

  // Reads what was added since the last call; returns the IDs of every transfer whose commit
  // the program said was never answered (whatever its settlement found).
  std::set<uint64_t> Unanswered()
  {
    static const std::regex unanswered("Transaction ([0-9]+) \\(.*commit was not answered");
    for (const std::filesystem::path& file : program.LogFiles()) {
      std::ifstream in(file, std::ios::binary);
      in.seekg(static_cast<std::streamoff>(readUpTo[file]));
      std::string line;
      std::streamoff at = static_cast<std::streamoff>(readUpTo[file]);
      while (std::getline(in, line)) {
        if (in.eof()) break;  // a line still being written: read it whole next time
        at += static_cast<std::streamoff>(line.size() + 1);
        std::smatch match;
        if (line.find("commit was not answered") != std::string::npos && std::regex_search(line, match, unanswered))
          unansweredIds.insert(std::stoull(match[1].str()));
      }
      readUpTo[file] = static_cast<uint64_t>(at);
    }
    return unansweredIds;
  }

  // Copies the cycle's part of every file into the folder.
  void KeepCycle(const std::filesystem::path& folder) const
  {
    std::filesystem::create_directories(folder);
    for (const std::filesystem::path& file : program.LogFiles()) {
      const auto start = cycleStart.find(file);
      std::ifstream in(file, std::ios::binary);
      in.seekg(static_cast<std::streamoff>(start == cycleStart.end() ? 0 : start->second));
      std::ofstream(folder / file.filename(), std::ios::binary) << in.rdbuf();
    }
  }

 private:
  static uint64_t Size(const std::filesystem::path& file)
  {
    std::error_code error;
    const auto size = std::filesystem::file_size(file, error);
    return error ? 0 : static_cast<uint64_t>(size);
  }

  const ProgramRun& program;
  std::map<std::filesystem::path, uint64_t> cycleStart;
  std::map<std::filesystem::path, uint64_t> readUpTo;
  std::set<uint64_t> unansweredIds;
};

// The stored transaction IDs run from 1 without a gap, except for the IDs of transfers whose
// commit was never answered (and which were never committed): those alone are never given
// back.
std::vector<std::string> CheckIdsContiguous(const money_testing::Books& books, const std::set<uint64_t>& unanswered,
                                            uint64_t& unansweredGaps)
{
  std::vector<std::string> found;
  unansweredGaps = 0;
  if (books.stored.empty()) return found;
  const uint64_t highest = books.stored.rbegin()->first;
  std::vector<uint64_t> missing;
  for (uint64_t id = 1; id < highest; ++id) {
    if (books.stored.count(id)) continue;
    if (unanswered.count(id))
      ++unansweredGaps;
    else
      missing.push_back(id);
  }
  if (!missing.empty()) {
    std::string list;
    for (std::size_t i = 0; i < missing.size() && i < 20; ++i) list += (i ? ", " : "") + std::to_string(missing[i]);
    if (missing.size() > 20) list += ", ...";
    found.push_back(std::to_string(missing.size()) + " transaction IDs below " + std::to_string(highest) +
                    " are held by no stored transaction: " + list);
  }
  return found;
}
}  // namespace

std::unique_ptr<wallet_testing::ProgramRun> CrashProgram(const std::filesystem::path& program,
                                                         const std::filesystem::path& folder,
                                                         const gamedb::testing::FreshDatabase& database,
                                                         const std::string& databaseAddress)
{
  wallet_testing::ProgramSettings settings;
  settings.databaseAddress = databaseAddress;
  settings.serverThreads = ServerThreads;
  settings.keepPlayers = true;
  wallet_testing::ProgramOptions options;
  options.program = program;
  options.consoleToFile = true;
  return std::make_unique<wallet_testing::ProgramRun>(
    folder, wallet_testing::ProgramConfig(database, folder / "storage", settings), options);
}

void StartServing(wallet_testing::ProgramRun& program)
{
  program.Start();
  program.WaitServing("/list", OnlineDeadline);
}

FReport Run(const FOptions& options)
{
  FReport report;
  report.seed = options.seed != 0 ? options.seed : static_cast<uint64_t>(Clock::now().time_since_epoch().count());
  std::mt19937_64 random(report.seed);
  gamedb::testing::FreshDatabase database;
  wallet_testing::TempDir dir;
  gamedb::testing::TcpRelay relay(database.Server().host, FirebirdPort);
  const std::unique_ptr<wallet_testing::ProgramRun> running =
    CrashProgram(options.program, dir.Path(), database, relay.ServerAddress());
  wallet_testing::ProgramRun& program = *running;
  StartServing(program);
  FLogReader logs(program);
  report.keptLogs = !options.keepDir.empty()
                      ? options.keepDir
                      : std::filesystem::temp_directory_path() / ("ekvar-crash-" + std::to_string(report.seed));

  const money_testing::Books initial = wallet_testing::ReadMoneyBooks(program, database);
  std::vector<std::unique_ptr<FClient>> clients;
  for (unsigned i = 0; i < options.clients; ++i) {
    // Kiosk players of the client's own names, as after each leave (ClientLabel).
    const HttpAnswer created =
      program.Send("/register", R"({"type": "Kiosk", "pass": "", "username": ")" + ClientLabel(i) + "0\"}");
    if (created.status != 200) throw std::runtime_error("a player could not be registered: " + created.reason);
    const std::string name = created.Json()["username"].asString();
    const HttpAnswer funded = program.Send("/deposit", R"({"username": ")" + name + R"(", "source": ")" + Cashier +
                                                         R"(", "time": 1, "credits": [)" +
                                                         std::to_string(InitialCredits) + ", 0, 0, 0, 0, 0]}");
    if (funded.status != 200) throw std::runtime_error("a player could not be funded: " + funded.reason);
    clients.push_back(std::make_unique<FClient>(program, name, i, random(), options.leavePerMille,
                                                options.tokenPerMille, options.ramClearPerMille));
    clients.back()->Funded(funded, CreditArray(credit::CreditType(0), InitialCredits));
  }
  // The test's own player, paid into after each cut until the program books again.
  const HttpAnswer probeCreated =
    program.Send("/register", R"({"type": "Kiosk", "pass": "", "username": ")" + std::string(LinkProbePlayer) + "\"}");
  if (probeCreated.status != 200) throw std::runtime_error("the link's probe player could not be registered");
  const std::string probePlayer = probeCreated.Json()["username"].asString();
  const auto servesAgain = [&program, &probePlayer] {
    return program
             .Send("/deposit", R"({"username": ")" + probePlayer + R"(", "source": ")" + Cashier +
                                 R"(", "time": 1, "credits": [1, 0, 0, 0, 0, 0]})")
             .status == 200;
  };

  money_testing::Books previous = initial;
  for (unsigned cycle = 1; cycle <= options.cycles; ++cycle) {
    logs.StartCycle();
    std::atomic<bool> killing{false};
    std::atomic<bool> linkTrouble{false};
    std::vector<std::thread> threads;
    for (auto& client : clients)
      threads.emplace_back([&client, &killing, &linkTrouble] { client->Play(killing, linkTrouble); });
    // The random waits: the moment of the kill, and in a cycle with a cut its moment, kind and
    // length.
    const auto runFor = std::chrono::milliseconds(
      std::uniform_int_distribution<unsigned>(options.runMinMs, std::max(options.runMinMs, options.runMaxMs))(random));
    const auto loadStart = Clock::now();
    std::vector<std::string> found;
    std::string cutText;
    if (std::uniform_int_distribution<unsigned>(0, 99)(random) < options.cutPerCent) {
      // Past the clients' logins, while their transfers run.
      const ECut cut = Cuts[std::uniform_int_distribution<std::size_t>(0, std::size(Cuts) - 1)(random)];
      const auto outage = std::chrono::milliseconds(std::uniform_int_distribution<unsigned>(300, 3000)(random));
      std::this_thread::sleep_for(runFor * std::uniform_int_distribution<unsigned>(40, 70)(random) / 100);
      linkTrouble = true;
      switch (cut) {
        case ECut::Reset: relay.Cut(); break;
        case ECut::SilentThenReset: relay.DropSilently(); break;
        case ECut::AnswersLostThenReset: relay.DropAnswers(); break;
      }
      std::this_thread::sleep_for(outage);
      if (cut != ECut::Reset) relay.Cut();
      relay.Restore();
      ++report.cuts;
      const auto restored = Clock::now();
      bool booking = servesAgain();
      while (!booking && Clock::now() < restored + ServeAgainDeadline) {
        std::this_thread::sleep_for(ServeAgainPause);
        booking = servesAgain();
      }
      if (!booking)
        found.push_back("the program did not book again within " +
                        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(ServeAgainDeadline).count()) +
                        " s after the link came back");
      cutText = std::string(", link cut (") + CutName(cut) + ", " + std::to_string(outage.count()) +
                " ms, booking again after " +
                std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - restored).count()) +
                " ms)";
    }
    std::this_thread::sleep_until(std::max(Clock::now(), loadStart + runFor));
    killing = true;
    program.Kill();
    for (auto& thread : threads) thread.join();
    StartServing(program);

    const money_testing::Books books = wallet_testing::ReadMoneyBooks(program, database);
    std::set<std::string> names;
    std::set<std::string> deleted;
    for (const auto& client : clients) {
      names.insert(client->Names().begin(), client->Names().end());
      const std::set<std::string> asked = client->AskedToDelete();
      deleted.insert(asked.begin(), asked.end());
      const std::set<std::string> gone = client->WebPlayersGone();
      deleted.insert(gone.begin(), gone.end());
    }
    names.insert(probePlayer);
    const std::vector<std::string> changes =
      money_testing::CheckChange(initial, books, ExpectedFrom(books, names, deleted));
    found.insert(found.end(), changes.begin(), changes.end());
    uint64_t unansweredGaps = 0;
    const std::set<uint64_t> unanswered = logs.Unanswered();
    const std::vector<std::string> gaps = CheckIdsContiguous(books, unanswered, unansweredGaps);
    found.insert(found.end(), gaps.begin(), gaps.end());
    report.commitsUnanswered = unanswered.size();
    report.idsOfUnansweredCommits = unansweredGaps;
    // Nothing booked before is lost or changed by a kill.
    for (const auto& [trid, transaction] : previous.stored) {
      const auto kept = books.stored.find(trid);
      if (kept == books.stored.end())
        found.push_back("stored transaction " + std::to_string(trid) + " is gone");
      else if (Compact(kept->second->ToJSON()) != Compact(transaction->ToJSON()))
        found.push_back("stored transaction " + std::to_string(trid) + " changed");
    }
    previous = books;
    for (std::string& line : found) line = "cycle " + std::to_string(cycle) + ": " + line;
    const HttpAnswer rounds = program.Send("/gamerounds?active-only=1");
    std::map<uint64_t, Json::Value> active;
    if (rounds.status != 200)
      found.push_back("cycle " + std::to_string(cycle) + ": the rounds in progress were not answered");
    else
      for (const Json::Value& round : rounds.Json()) active[round["gid"].asUInt64()] = round;
    const auto sessionWorks = [&program](const std::string& session) {
      return program.Send("/action/" + session + "/Balance").status;
    };
    // The clients look at their own players' rounds; any other round is no client's, and its
    // session must work all the same.
    for (const auto& [gid, round] : active) {
      const std::string owner = round["player"].asString();
      if (names.count(owner)) continue;
      const int status = sessionWorks(round["session"].asString());
      if (status != 200)
        found.push_back("cycle " + std::to_string(cycle) + ": round " + std::to_string(gid) + " of player " + owner +
                        " is in progress, but its session answers " + std::to_string(status));
    }
    unsigned inFlight = 0;
    unsigned failedByCut = 0;
    uint64_t leaves = 0;
    std::map<std::string, unsigned> inFlightKinds;
    for (auto& client : clients) {
      if (client->FailedByCut()) ++failedByCut;
      if (client->HadInFlight()) {
        ++inFlight;
        ++inFlightKinds[client->InFlightName()];
      }
      leaves += client->Deletions();
      client->Check(books, active, sessionWorks);
      for (const std::string& line : client->TakeViolations())
        found.push_back("cycle " + std::to_string(cycle) + ": " + line);
      if (books.memory->count(client->Player())) client->SetBalance(books.memory->at(client->Player()));
    }
    if (!found.empty()) logs.KeepCycle(report.keptLogs / ("cycle-" + std::to_string(cycle)));
    report.cycles = cycle;
    report.requestsFailedByCuts += failedByCut;
    report.inFlightAtKills += inFlight - failedByCut;
    report.transactionsBooked = books.stored.size();
    report.violations.insert(report.violations.end(), found.begin(), found.end());
    if (options.progress) {
      *options.progress << "cycle " << cycle << ": " << books.stored.size() << " transactions booked, " << inFlight
                        << " requests in flight at the kill (";
      for (const auto& [kind, count] : inFlightKinds)
        *options.progress << kind << " " << count << (kind == inFlightKinds.rbegin()->first ? "" : ", ");
      *options.progress << ")" << cutText;
      if (!cutText.empty()) *options.progress << ", " << failedByCut << " of those requests failed by the cut";
      *options.progress << ", " << leaves << " players deleted so far, " << found.size() << " violations" << std::endl;
    }
  }
  for (const auto& client : clients) {
    report.operationsAnswered += client->Answered();
    report.roundsVoidedAfterRestart += client->ResumedVoids();
    report.playersDeleted += client->Deletions();
    report.tokensRedeemed += client->TokensRedeemed();
    report.ramClears += client->RamClears();
    report.roundsEnded += client->RoundsEnded();
  }
  program.Kill();
  return report;
}
}  // namespace crash_testing
