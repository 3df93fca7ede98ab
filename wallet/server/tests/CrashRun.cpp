#include "wallet/server/tests/CrashRun.h"

#include "foundation/THash.h"
#include "gamedb/tests/CommitGate.h"
#include "gamedb/tests/FreshDatabase.h"
#include "gamedb/tests/TcpRelay.h"
#include "ground/Timing.h"
#include "wallet/accounts/tests/MoneyBooks.h"
#include "wallet/http/HttpSignature.h"
#include "wallet/http/tests/HttpFixture.h"
#include "wallet/records/CreditJson.h"
#include "wallet/records/WalletConstants.h"
#include "wallet/server/tests/CrashJackpot.h"
#include "wallet/server/tests/ProgramConfig.h"

#include <json/reader.h>
#include <json/writer.h>
#include <soci/soci.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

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

// What a cycle tells its clients: the kill is coming, the load ends without one, the link to
// the database is in trouble. A client's pause before it asks again ends early at the kill.
class FCycle
{
 public:
  void Kill() { Raise(killing); }
  void Stop() { Raise(stopping); }
  void LinkTrouble() { linkTrouble = true; }
  // True to the first client that asks once the link is in trouble: that client clears the
  // meters then, under the fault.
  bool TakeClearInTrouble() { return linkTrouble.load() && !clearInTroubleTaken.exchange(true); }
  // The RAM clears of the cycle: each clears every player's meters, so a client tells what its
  // own clear did only when no other ran beside it. Started returns how many started before
  // (this one not counted) and how many ran then.
  std::pair<unsigned, unsigned> ClearStarted()
  {
    const unsigned running = clearsRunning.fetch_add(1);
    return {clearsStarted.fetch_add(1), running};
  }
  void ClearEnded() { clearsRunning.fetch_sub(1); }
  unsigned ClearsStarted() const { return clearsStarted.load(); }
  bool Killing() const { return killing.load(); }
  // No new step starts once the load ends, by a kill or without one.
  bool Ended() const { return killing.load() || stopping.load(); }
  bool InTrouble() const { return linkTrouble.load(); }
  // Waits that long; false when the kill came first.
  bool Pause(Clock::duration pause)
  {
    std::unique_lock<std::mutex> lock(mutex);
    return !changed.wait_for(lock, pause, [this] { return killing.load(); });
  }

 private:
  void Raise(std::atomic<bool>& flag)
  {
    {
      std::lock_guard<std::mutex> lock(mutex);
      flag = true;
    }
    changed.notify_all();
  }

  std::atomic<bool> killing{false};
  std::atomic<bool> stopping{false};
  std::atomic<bool> linkTrouble{false};
  std::atomic<bool> clearInTroubleTaken{false};
  std::atomic<unsigned> clearsStarted{0};
  std::atomic<unsigned> clearsRunning{0};
  // Guards nothing but the waits on the flags above; taken alone.
  std::mutex mutex;
  std::condition_variable changed;
};

// What the program's logs say of the transfers whose commit it never heard answered, and of
// what it settled.
struct FLogFacts
{
  // Whatever became of them.
  std::set<uint64_t> unanswered;
  // Settled by the program itself once the database answered again: found committed and
  // booked, or never committed and dropped.
  std::set<uint64_t> booked;
  std::set<uint64_t> dropped;
  // Left for the operator: neither (the database did not match the transfer).
  std::set<uint64_t> leftForOperator;
  // Written at a start from its pending row or record: committed before the stop.
  std::set<uint64_t> committedBeforeStop;
  // Lines that say the books need the operator: a transfer left pending, or one booked at its
  // settling outside its round.
  std::set<std::string> faults;
  // The attachments of lost connections the program ended on the server, and those it could
  // not end; the transfers whose transaction was still open on a lost connection (their
  // settling, or the start, waited for it to end).
  std::set<uint64_t> attachmentsEnded;
  std::set<uint64_t> attachmentsNotEnded;
  // The attachments of calls the program found on a dead (frozen) link.
  std::set<uint64_t> deadLinks;
  std::set<uint64_t> waitedForLostConnection;
  // Jackpot contributions that a start found kept (a kill came before the jackpot database
  // counted them), and of those settled, the ones found counted and those counted then.
  std::set<std::string> jackpotKept;
  std::set<std::string> jackpotFoundCounted;
  std::set<std::string> jackpotCountedAgain;

  // The unanswered transfers the program has not settled yet.
  std::set<uint64_t> Unsettled() const
  {
    std::set<uint64_t> open;
    for (const uint64_t trid : unanswered)
      if (!booked.count(trid) && !dropped.count(trid) && !leftForOperator.count(trid)) open.insert(trid);
    return open;
  }
};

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

  explicit FRequest(EKind what, uint64_t round = 0, uint64_t taken = 0) :
      kind(what),
      gid(round),
      target(taken),
      retried(what == EKind::Rollback || what == EKind::Void || what == EKind::Deposit),
      failureReturned(what == EKind::Bet || what == EKind::Win || what == EKind::TransferToken ||
                      what == EKind::RamClear)
  {
  }

  bool Handles(int answered) const { return std::find(handled.begin(), handled.end(), answered) != handled.end(); }

  EKind kind;
  uint64_t gid;
  uint64_t target;  // Rollback: the trid taken back; RedeemToken: the token
  CreditArray amount;
  // Withdraw: the whole balance, whatever it is (amount unknown until answered).
  bool all = false;
  // A 500 is asked again at once, as real clients do with a reversal, a void and a pay-in:
  // the first may have been carried out with its answer lost, which the program settles.
  bool retried;
  // A 500 the step decides on: a bet or a win ends its round with a void, a token whose
  // transfer is in doubt is redeemed once settled, a RAM clear checks that it cleared nothing. Any other failure while
  // the link is in trouble stops the client for the cycle.
  bool failureReturned;
  // Refusals the step expects and handles, also while the link is in trouble.
  std::vector<int> handled;
  // The answer to this attempt; 0 while none came.
  int status = 0;
};

// A jackpot win's payment: no client asked for it (the jackpot's books check it).
bool IsJackpotWin(const NanoTransaction& transaction)
{
  return transaction.type == +ENanoTransactionType::Bonus && transaction.desc.rfind("Jackpot won (", 0) == 0;
}

// The requests that move money when they are answered 200.
bool MovesMoney(FRequest::EKind kind)
{
  using EKind = FRequest::EKind;
  return kind != EKind::Login && kind != EKind::GameStart && kind != EKind::GameEnd && kind != EKind::Register &&
         kind != EKind::Delete && kind != EKind::RamClear;
}

// The meter a round's end moves (the clients' rounds end lost: 300 and 302), which a RAM clear
// of the meters resets.
constexpr int GameMeter = 300;

// The player's game meter as the program's memory holds it ("counters"); nullopt when it was
// not answered 200.
std::optional<int64_t> MemoryMeter(const ProgramRun& program, const std::string& player)
{
  const HttpAnswer answer =
    program.Send("/counters", R"({"username": ")" + player + R"(", "counterID": [)" + std::to_string(GameMeter) + "]}");
  if (answer.status != 200) return std::nullopt;
  try {
    return answer.Json()[std::to_string(GameMeter)]["v"].asInt64();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The player's game meter as the database holds it (0 without its row); nullopt when the
// database could not be read.
std::optional<int64_t> StoredMeter(const gamedb::testing::FreshDatabase& database, const std::string& player)
{
  try {
    wallet_testing::Books connection(database);
    long long value = 0;
    std::string name = player;
    int id = GameMeter;
    connection.sql << "SELECT COALESCE(MAX(COUNTER_VALUE), 0) FROM DIGITAL_COUNTERS WHERE CLIENT_IP = ? AND "
                      "COUNTER_INDEX = ?",
      soci::use(name), soci::use(id), soci::into(value);
    return value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The start of the names of a client's (kiosk) players.
std::string ClientLabel(unsigned index) { return "c" + std::to_string(index) + "n"; }

// How long a client goes on asking while the answers are 503 or 500: the link comes back long
// before (or the cycle reports that the program did not book again), so the cycle ends.
constexpr auto RetryDeadline = std::chrono::seconds(120);
// A 500 is asked again at once; while the answers stay 500 (the link still away) the client
// waits between its tries, longer each time up to the most.
constexpr auto RetryPauseFirst = std::chrono::milliseconds(100);
constexpr auto RetryPauseMost = std::chrono::milliseconds(1000);
const char* const SettlingReason = "Transaction ([0-9]+) is being settled";
// A deletion of a player whose balance is not empty is refused so.
const char* const NonZeroBalance = "Cannot delete a player that has a non-zero balance!";
// A leave pays out and deletes at most this many times (each time a jackpot win came between).
constexpr unsigned LeaveTriesMax = 5;
const char* const DeletionSettlingReason = "Deletion of player (.+) is being settled";
const char* const ClearGateReason = "RAM clear in progress";
const char* const AlreadyRolledBack = "This transaction was already rolled back!";
const char* const DeleteRefusedForBalance = "Cannot delete a player that has a non-zero balance!";
const char* const TokenTransferFailed = "Could not transfer credits for the token!";
const char* const TokenMoveDesc = "Transfer to web token";
const char* const TokenRedeemDesc = "Web token deposit";

// One client and the player it plays (a new one after each deletion); a thread of its own
// while the program runs.
class FClient
{
 public:
  FClient(const ProgramRun& running, const gamedb::testing::FreshDatabase& books, std::string name, unsigned index,
          uint64_t seed, unsigned leaves, unsigned transfers, unsigned clears) :
      program(running),
      database(books),
      player(std::move(name)),
      label(ClientLabel(index)),
      leavePerMille(leaves),
      tokenPerMille(transfers),
      ramClearPerMille(clears),
      random(seed)
  {
    names.insert(player);
  }

  // How the client's play of a cycle ended.
  enum class EEnd
  {
    // At the end of the load, between two steps.
    Played,
    // On a failure while the link was in trouble, or a request given up after its deadline:
    // the client waits for the next cycle.
    Stopped,
    // On a request that got no answer (the kill, or a violation when it came before).
    Unanswered,
  };

  // Plays until the cycle ends. A request answered 503 "being settled" is asked again after
  // the pause it names; a Rollback, a VoidGame and a deposit answered 500 again at once (and,
  // while the answers stay 500, after a growing pause), each attempt answered 500 kept for the
  // checker as one that may have been carried out. A bet or a win answered 500 ends its round
  // with a void. Any other failure while the link is in trouble stops the play for the cycle;
  // that request may or may not have been carried out, which is known when the books are
  // checked. A request unanswered before the kill is a violation; after it, it is the one in
  // flight.
  void Play(FCycle& state)
  {
    cycle = &state;
    end = EEnd::Played;
    inFlight.reset();
    try {
      if (!resumeSession.empty()) {
        // The round the last cycle left in progress, voided through its own session.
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
      while (!cycle->Ended()) {
        while (needsPlayer)
          if (!NewPlayer()) return;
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
        if (cycle->TakeClearInTrouble())
          ClearMeters();
        else if (pick < leavePerMille)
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
      end = EEnd::Unanswered;
      if (!cycle->Killing()) Violation("a request got no answer while the program ran");
    } catch (const FStopped&) {
      end = EEnd::Stopped;
    } catch (const FKilled&) {
    }
  }

  // Before the books are checked: what the store says of the tokens whose transfer was in
  // doubt when they were answered. A committed one paid a web player the client learns only
  // now; one never committed paid nobody.
  void ResolveSettlingTokens(const money_testing::Books& books, const FLogFacts& logs)
  {
    for (auto it = settling.begin(); it != settling.end();) {
      const uint64_t id = it->first;
      FSettlingToken& token = it->second;
      std::shared_ptr<NanoTransaction> move;
      for (const auto& [trid, transaction] : books.stored)
        if (transaction->type == +ENanoTransactionType::Withdraw && transaction->desc == TokenMoveDesc &&
            transaction->from == token.owner && logs.unanswered.count(trid) && !explained.count(trid) &&
            !answered.count(trid)) {
          move = transaction;
          break;
        }
      const std::string what = "token " + std::to_string(id) + ", answered 500 while its transfer was in doubt, ";
      if (move) {
        // Committed: its web player is known from here, and the token's moves are the client's.
        explained.insert(move->trid);
        webs.insert(move->to);
        answeredWebs.insert(move->to);
        for (FToken& kept : tokens)
          if (kept.id == id) kept.web = move->to;
        if (token.outcome == FSettlingToken::EOutcome::Redeemed) {
          redeemedWebs.insert(move->to);
          webPlayersGone.insert(move->to);
        } else if (token.outcome == FSettlingToken::EOutcome::Gone) {
          Violation(what + "was refused its redemption, yet its transfer " + std::to_string(move->trid) +
                    " is booked: the credits are left on web player " + move->to);
        }
        if (inFlight && inFlight->kind == FRequest::EKind::RedeemToken && inFlight->target == id) redeemWeb = move->to;
        it = settling.erase(it);
        continue;
      }
      // Not booked: its transfer never committed.
      if (token.outcome == FSettlingToken::EOutcome::Redeemed)
        Violation(what + "was redeemed (answered 200, " + Text(token.moved) +
                  "), yet no transfer to its web player is booked");
      if (token.outcome == FSettlingToken::EOutcome::Open)
        ++it;
      else
        it = settling.erase(it);
    }
  }

  // After the restart, or once the program settled its transfers in doubt by itself: what the
  // books hold for this player against what the client was told.
  // `accounts`: the players' accounts in the database.
  void Check(const money_testing::Books& books, const std::set<std::string>& accounts,
             const std::map<uint64_t, Json::Value>& activeRounds,
             const std::function<int(const std::string&)>& sessionWorks, const FLogFacts& logs)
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
    // round's last file write and those settled after their answer was lost included.
    std::set<std::string> reversed;
    for (const auto& [trid, transaction] : mine)
      if (transaction->type == +ENanoTransactionType::Rollback) reversed.insert(transaction->desc);
    for (const auto& [trid, transaction] : mine) {
      // A jackpot win is paid after its round ended, and belongs to no round's books.
      const bool game = transaction->type == +ENanoTransactionType::Bet ||
                        transaction->type == +ENanoTransactionType::Win ||
                        (transaction->type == +ENanoTransactionType::Bonus && !IsJackpotWin(*transaction));
      if (game && voided.count(transaction->gid) && !reversed.count(std::to_string(trid)))
        Violation("round " + std::to_string(transaction->gid) + " was voided, but its transaction " +
                  std::to_string(trid) + " was not reversed");
    }
    // A new player the cashier could not give up (406: not empty) holds the pay-in that was
    // answered 500.
    for (const std::string& name : fundedInDoubt) {
      bool found = false;
      for (const auto& [trid, transaction] : mine)
        found = found || (transaction->type == +ENanoTransactionType::Deposit && transaction->to == name);
      if (!found)
        Violation("the deletion of player " + name + " was refused for its balance, but no pay-in of it is booked");
    }
    fundedInDoubt.clear();
    // Each 503 named a transfer whose commit was not answered, and so did each 500 in doubt.
    for (const uint64_t trid : heldBy)
      if (!logs.unanswered.count(trid))
        Violation("a request was held (503) for transaction " + std::to_string(trid) +
                  ", which is no transfer whose commit went unanswered");
    heldBy.clear();
    for (const uint64_t trid : namedInDoubt)
      if (!logs.unanswered.count(trid))
        Violation("a 500 named transaction " + std::to_string(trid) +
                  " in doubt, which is no transfer whose commit went unanswered");
    namedInDoubt.clear();
    // What "transaction/N" said of a 500 in doubt is what the books hold: one read as booked is
    // answered (checked above), one read as not booked is stored neither now nor ever, by it or
    // by another transfer given its ID.
    for (const uint64_t trid : readNotBookedIds)
      if (books.stored.count(trid))
        Violation("transaction " + std::to_string(trid) +
                  " was read as not booked after its 500 in doubt, but the store holds it");
    CheckTokens(mine);
    MatchUncertain(mine, logs);
    TokenInFlightSettled();

    // Players: a deletion answered 200 is for good; the one in flight may have gone either way.
    using EKind = FRequest::EKind;
    const bool inMemory = books.memory && books.memory->count(player) != 0;
    const bool present = inMemory && accounts.count(player) != 0;
    if (inMemory && !present) {
      // Deleted in the database alone (its deletion's answer lost): the run reports it; the
      // client goes on with a new player, as the next start would have it.
      deletedInDatabase.insert(player);
      needsPlayer = true;
    }
    for (const std::string& name : deleted) {
      if (books.memory && books.memory->count(name))
        Violation("player " + name + " was deleted (answered 200), but is back in memory");
      if (books.counters.count(name))
        Violation("player " + name + " was deleted (answered 200), but still has counters in the database");
    }
    if (!needsPlayer && !present) {
      if ((inFlight && inFlight->kind == EKind::Delete) || deletionsUnknown.count(player)) {
        deleted.insert(player);
        deletionsUnknown.erase(player);
        needsPlayer = true;
      } else {
        Violation("player " + player + " is gone, but no deletion of it was asked or it was refused");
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
    asked.insert(deletedInDatabase.begin(), deletedInDatabase.end());
    asked.insert(deletionsUnknown.begin(), deletionsUnknown.end());
    if (inFlight && inFlight->kind == FRequest::EKind::Delete) asked.insert(player);
    return asked;
  }
  // The request whose outcome the client does not know at the end of the cycle: no answer came
  // (the kill), or its failure stopped the play.
  bool HadInFlight() const { return inFlight.has_value(); }
  EEnd End() const { return end; }
  uint64_t RoundsEnded() const { return roundsEnded; }
  // What the request in flight was (empty when none was), with the answer that stopped the
  // play when one came.
  std::string InFlightName() const
  {
    if (!inFlight) return "";
    static const char* const kindNames[] = {"Login",  "GameStart",     "Bet",         "Win",      "Rollback",
                                            "Void",   "GameEnd",       "Deposit",     "Withdraw", "Register",
                                            "Delete", "TransferToken", "RedeemToken", "RamClear"};
    const std::string kind = kindNames[static_cast<int>(inFlight->kind)];
    return inFlight->status == 0 ? kind : kind + " answered " + std::to_string(inFlight->status);
  }
  const std::string& Player() const { return player; }
  // What the client knows of the rounds it ended, added to `ends`: an end in flight is one that
  // may or may not have been done, for good.
  void RoundEnds(FRoundEnds& ends)
  {
    if (inFlight && inFlight->kind == FRequest::EKind::GameEnd) endsUnknown[player].insert(inFlight->gid);
    for (const auto& [name, rounds] : endsAnswered) ends.answered[name].insert(rounds.begin(), rounds.end());
    for (const auto& [name, rounds] : endsUnknown) ends.unknown[name].insert(rounds.begin(), rounds.end());
  }
  // The web players of the client's tokens that a redemption (answered or in flight) deleted:
  // their transfer rows went with them.
  std::set<std::string> WebPlayersGone() const
  {
    std::set<std::string> gone = webPlayersGone;
    // The redemption in flight may have gone through.
    if (inFlight && inFlight->kind == FRequest::EKind::RedeemToken && !redeemWeb.empty()) gone.insert(redeemWeb);
    return gone;
  }
  uint64_t TokensRedeemed() const { return tokensRedeemed; }
  // RAM clears answered 200 (those asked while the link was in trouble among them), and those
  // answered 500 in the trouble.
  uint64_t RamClears() const { return ramClears; }
  uint64_t RamClearsInTrouble() const { return ramClearsInTrouble; }
  uint64_t RamClearsNotCleared() const { return ramClearsNotCleared; }
  // Requests asked again after a 500, and the 503 answers honoured.
  uint64_t Retries() const { return retries; }
  uint64_t Held() const { return held; }
  // New players the cashier gave up after their funding answered 500, and those it could not
  // (their pay-in proved booked); tokens answered while their transfer was in doubt.
  uint64_t GivenUp() const { return givenUp; }
  uint64_t KeptAfterDoubt() const { return keptAfterDoubt; }
  uint64_t TokensInDoubt() const { return tokensInDoubt; }
  // What the client met of transfers and deletions in doubt.
  const FDoubtCounts& Doubt() const { return doubt; }

 private:
  struct FNoAnswer
  {
  };
  struct FStopped
  {
  };
  // The kill came while the client waited to ask again: nothing of it is in flight.
  struct FKilled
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

  // The answer's body as JSON; null when it is none.
  static Json::Value JsonOf(const HttpAnswer& answer)
  {
    if (answer.body.empty()) return Json::Value();
    try {
      return answer.Json();
    } catch (const std::exception&) {
      return Json::Value();
    }
  }

  unsigned Draw(unsigned low, unsigned high) { return std::uniform_int_distribution<unsigned>(low, high)(random); }

  void Violation(const std::string& text) { violations.push_back(player + ": " + text); }

  // Sends a request as the client model says (Play); throws FNoAnswer when no answer came,
  // FStopped when the play stops for the cycle, and FKilled when the kill came while it waited
  // to ask again. An answer is remembered as such.
  HttpAnswer Send(const FRequest& request, const std::string& target, const std::string& body)
  {
    const auto giveUpAt = Clock::now() + RetryDeadline;
    unsigned failures = 0;
    lastFailures = 0;
    for (;;) {
      inFlight = request;
      HttpAnswer answer;
      try {
        answer = program.Send(target, body);
      } catch (const std::exception&) {
        throw FNoAnswer();
      }
      if (answer.status == 0) throw FNoAnswer();
      inFlight->status = answer.status;
      if (answer.status == 503) {
        // Held while a transfer in doubt is settled: nothing was done, and it is asked again
        // after the pause the answer names.
        inFlight.reset();
        ++held;
        const std::chrono::seconds pause = HeldFor(answer);
        if (Clock::now() > giveUpAt) throw FStopped();
        if (!cycle->Pause(pause)) throw FKilled();
        continue;
      }
      if (answer.status == 500) {
        const uint64_t named = NamedInDoubt(answer);
        if (named != 0) {
          ++doubt.answeredInDoubt;
          namedInDoubt.insert(named);
          // Its outcome is read rather than asked for again, which would book it twice once
          // the hold ends: booked, the request is done, answered as the transaction it became;
          // never committed, nothing moved, and it is sent again as a new request. A void's
          // reversal is one of its round's: booked or not, the void stopped there and the round
          // is still in progress, so the void is asked again (it reverses exactly the rest).
          const std::optional<HttpAnswer> booked = Outcome(request, named, giveUpAt);
          if (booked && request.kind != FRequest::EKind::Void) return *booked;
          inFlight.reset();
          if (booked) {
            ++retries;
            if (Clock::now() > giveUpAt) throw FStopped();
            continue;
          }
          ++doubt.resentAfterNotBooked;
          if (Clock::now() > giveUpAt) throw FStopped();
          continue;
        }
        // A 500 that names no transaction in doubt is a transfer that failed before its
        // commit, or a request that is no transfer (a void, a deletion). A transfer may yet
        // turn out booked if the program is wrong about that: the checker accounts for it. A
        // token answered 500 says itself whether its transfer is in doubt.
        const bool mayBeDone = MovesMoney(request.kind) && request.kind != FRequest::EKind::TransferToken;
        if (mayBeDone) uncertain.push_back(*inFlight);
        // Outside link trouble a 500 is asked again once: a refusal stays a refusal.
        if (request.retried && (failures == 0 || cycle->InTrouble())) {
          inFlight.reset();
          ++retries;
          lastFailures = ++failures;
          if (Clock::now() > giveUpAt) throw FStopped();
          if (!cycle->Pause(RetryPause(failures))) throw FKilled();
          continue;
        }
        if (request.failureReturned || !cycle->InTrouble()) {
          inFlight.reset();
          return answer;
        }
        // Stops the play with it in flight.
        if (mayBeDone) uncertain.pop_back();
        throw FStopped();
      }
      if (answer.status != 200 && !request.Handles(answer.status) && cycle->InTrouble()) throw FStopped();
      inFlight.reset();
      if (answer.status == 200 && MovesMoney(request.kind)) ++operations;
      return answer;
    }
  }

  // The pause before the next try after that many 500s in a row: none after the first, then
  // doubling up to the most.
  static Clock::duration RetryPause(unsigned failures)
  {
    Clock::duration pause = Clock::duration::zero();
    if (failures > 1) pause = RetryPauseFirst;
    for (unsigned i = 2; i < failures && pause < RetryPauseMost; ++i) pause *= 2;
    return std::min<Clock::duration>(pause, RetryPauseMost);
  }

  // A 503 is a hold while a transfer is settled, in these words, or while a RAM clear runs,
  // with "Retry-After: 1"; the pause it asks for. Anything else stops the play.
  std::chrono::seconds HeldFor(const HttpAnswer& answer)
  {
    static const std::regex settlingReason(SettlingReason);
    static const std::regex deletionReason(DeletionSettlingReason);
    std::smatch match;
    const std::string retryAfter = answer.Header("retry-after");
    // Met a RAM clear's closed gate for longer than a request waits there: nothing was done.
    if (answer.reason == ClearGateReason && retryAfter == "1") return std::chrono::seconds(1);
    if (std::regex_match(answer.reason, match, deletionReason) && retryAfter == "1") {
      // Held by the deletion in doubt of one of the request's players.
      ++doubt.heldByDeletion;
      return std::chrono::seconds(1);
    }
    if (!std::regex_match(answer.reason, match, settlingReason) || retryAfter != "1") {
      Violation("a request was answered 503 \"" + answer.reason + "\" with Retry-After \"" + retryAfter + "\"");
      throw FStopped();
    }
    heldBy.insert(std::stoull(match[1].str()));
    return std::chrono::seconds(1);
  }

  // The transfer a 500 names as in doubt: a signed body {"transaction": N, "settling": true};
  // 0 when it names none.
  uint64_t NamedInDoubt(const HttpAnswer& answer)
  {
    const Json::Value body = JsonOf(answer);
    if (!body.isObject() || !body.isMember("transaction")) return 0;
    if (!answer.Signed() || !body["transaction"].isUInt64() || body["settling"] != true || body.size() != 2) {
      Violation("a 500 answered \"" + answer.reason + "\" with the body " + answer.body +
                (answer.Signed() ? "" : ", unsigned"));
      return 0;
    }
    return body["transaction"].asUInt64();
  }

  // Reads "transaction/N" until it is no longer being settled: booked, the request is answered
  // as the transaction it became (which must be what was asked); never committed (404), empty.
  // A transfer left for the operator (409) leaves the client nothing it may do. The request
  // stays in flight while it is read: a kill or a stop leaves its outcome unknown.
  std::optional<HttpAnswer> Outcome(const FRequest& request, uint64_t trid, Clock::time_point giveUpAt)
  {
    const std::string target = "/transaction/" + std::to_string(trid);
    HttpAnswer read;
    for (;;) {
      try {
        read = program.Send(target);
      } catch (const std::exception&) {
        throw FNoAnswer();
      }
      if (read.status == 0) throw FNoAnswer();
      ++doubt.outcomeReads;
      if (read.status != 503) break;
      ++doubt.outcomeReadsHeld;
      const std::chrono::seconds pause = HeldFor(read);
      if (Clock::now() > giveUpAt) throw FStopped();
      if (!cycle->Pause(pause)) throw FKilled();
    }
    if (read.status == 404) {
      ++doubt.readNotBooked;
      readNotBookedIds.insert(trid);
      return std::nullopt;
    }
    if (read.status == 409) ++doubt.leftForOperator;
    if (read.status != 200) {
      Violation(target + ", named by a 500 in doubt, answered " + std::to_string(read.status) + " " + read.reason);
      throw FStopped();
    }
    ++doubt.readBooked;
    std::shared_ptr<NanoTransaction> transaction;
    try {
      transaction = NanoTransaction::FromJSON(read.Json());
    } catch (const std::exception&) {
    }
    if (!read.Signed() || !transaction || transaction->trid != trid || !Fits(request, *transaction))
      Violation(target + ", named by a 500 in doubt, reads as what was not asked: " + read.body);
    inFlight.reset();
    ++operations;
    HttpAnswer booked;
    booked.status = 200;
    if (request.kind == FRequest::EKind::RedeemToken) {
      // A redemption answers what it brought back.
      booked.body = Compact(read.Json()["amount"]);
      return booked;
    }
    Json::Value reply(Json::objectValue);
    reply["transaction"] = read.Json();
    booked.body = Compact(reply);
    return booked;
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
    // A round ended feeds the jackpot; one whose end failed may have.
    if (request.kind == EKind::GameEnd && answer.status == 200) endsAnswered[player].insert(request.gid);
    if (request.kind == EKind::GameEnd && answer.status != 200 && answer.status != 406)
      endsUnknown[player].insert(request.gid);
    if (request.kind == EKind::Rollback) {
      if (answer.status == 200) rolledBack.insert(request.target);
      if (answer.status == 406 && answer.reason == AlreadyRolledBack) {
        // Only a retry may hear it: the attempt answered 500 was carried out.
        if (lastFailures == 0)
          Violation("the rollback of transaction " + std::to_string(request.target) + " answered \"" + answer.reason +
                    "\" the first time it was asked");
        rolledBack.insert(request.target);
      }
    }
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
    // A bet or a win answered 500 may yet be booked (its commit's answer lost): the round is
    // voided, which waits until it is settled and then takes it back if it was.
    bool failed = false;
    const unsigned bets = Draw(1, BetsPerRoundMax);
    for (unsigned i = 0; i < bets && !failed; ++i) {
      FRequest bet(EKind::Bet, gid);
      bet.amount = CreditArray(credit::CreditType(0), Draw(1, 20));
      if (!balance.Covers(bet.amount)) break;
      const HttpAnswer answer = Request(bet, session, "Transaction",
                                        R"({"type": "Bet", "amount": )" + Compact(CreditJSON(bet.amount)) +
                                          R"(, "gameround": )" + std::to_string(gid) + "}");
      if (answer.status == 200) lastBet = Booked(answer, bet);
      failed = answer.status == 500;
    }
    if (!failed && Draw(0, 1) == 0) {
      FRequest win(EKind::Win, gid);
      win.amount = SomeCredits(30);
      const HttpAnswer answer = Request(win, session, "Transaction",
                                        R"({"type": "Win", "amount": )" + Compact(CreditJSON(win.amount)) +
                                          R"(, "gameround": )" + std::to_string(gid) + "}");
      if (answer.status == 200) Booked(answer, win);
      failed = answer.status == 500;
    }
    if (!failed && lastBet != 0 && Draw(0, 4) == 0) {
      FRequest rollback(EKind::Rollback, gid, lastBet);
      rollback.handled = {406};
      Request(rollback, session, "Rollback",
              R"({"trid": )" + std::to_string(lastBet) + R"(, "gid": )" + std::to_string(gid) + "}");
    }
    if (failed || Draw(0, 4) == 0)
      Request(FRequest(EKind::Void, gid), session, "VoidGame", "");
    else
      Request(FRequest(EKind::GameEnd, gid), session, "GameEnd", R"({"void": false, "totalWin": [0, 0, 0, 0, 0, 0]})");
    const HttpAnswer now = Request(FRequest(EKind::Login), session, "Balance", "");
    if (now.status == 200) balance = CreditFromJSON(now.Json());
  }

  HttpAnswer Deposit(const FRequest& deposit)
  {
    return Send(deposit, "/deposit",
                R"({"username": ")" + player + R"(", "source": ")" + Cashier + R"(", "time": 1, "credits": )" +
                  Compact(CreditJSON(deposit.amount)) + "}");
  }

  void PayIn()
  {
    FRequest deposit(FRequest::EKind::Deposit);
    deposit.amount = SomeCredits(200);
    const HttpAnswer answer = Deposit(deposit);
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

  HttpAnswer DeletePlayer(FRequest request)
  {
    Json::Value body;
    body["username"] = player;
    body["source"] = Cashier;
    return Send(request, "/delete-player", Compact(body));
  }

  // The player's whole balance paid out; false when that was not answered 200.
  bool PayOutAll()
  {
    const HttpAnswer now = Request(FRequest(FRequest::EKind::Login), session, "Balance", "");
    if (now.status != 200) return false;
    balance = CreditFromJSON(now.Json());
    if (balance.IsEmpty()) return true;
    FRequest withdraw(FRequest::EKind::Withdraw);
    withdraw.all = true;
    const HttpAnswer answer = Send(withdraw, "/withdraw",
                                   R"({"username": ")" + player + R"(", "source": ")" + Cashier +
                                     R"(", "time": 1, "credits": [0, 0, 0, 0, 0, 0], )"
                                     R"("handpay-behavior": "AdjustHandpayAndDoTransfer"})");
    if (answer.status != 200) {
      Violation("the payout of the whole balance answered " + std::to_string(answer.status) + " " + answer.reason);
      return false;
    }
    Booked(answer, withdraw);
    balance = CreditArray();
    return true;
  }

  // The player leaves: paid out in full, then deleted; the client goes on with a new player.
  void Leave()
  {
    if (!PayOutAll()) return;
    // Half the time the cashier pays into the player at once after its deletion, whatever the
    // deletion answered.
    const bool depositAtOnce = Draw(0, 1) == 0;
    FRequest deletion(FRequest::EKind::Delete);
    deletion.failureReturned = depositAtOnce;
    deletion.handled = {406};
    HttpAnswer answer = DeletePlayer(deletion);
    // A jackpot the player's last round won may be paid between the payout and the deletion,
    // which then refuses a balance that is not empty: the cashier pays that out too.
    for (unsigned tries = 1; answer.status == 406 && answer.reason == NonZeroBalance && tries < LeaveTriesMax;
         ++tries) {
      if (!PayOutAll()) return;
      answer = DeletePlayer(deletion);
    }
    if (depositAtOnce) {
      DepositAfterDeletion(answer);
      return;
    }
    if (answer.status != 200) {
      Violation("the deletion answered " + std::to_string(answer.status) + " " + answer.reason);
      return;
    }
    deleted.insert(player);
    needsPlayer = true;
  }

  // A deposit to the player just asked to be deleted. After a deletion answered 200 it is
  // refused for the player gone (404). After one answered 500 (which may have been done, its
  // answer lost) it is held (503) until the program knows, then refused for the player gone,
  // or booked onto the player, which stays.
  void DepositAfterDeletion(const HttpAnswer& deletion)
  {
    ++doubt.deletionsThenDeposit;
    if (deletion.status == 200) {
      deleted.insert(player);
      needsPlayer = true;
    } else if (deletion.status == 500) {
      // Only the link's trouble may leave a deletion unanswered.
      if (!cycle->InTrouble()) Violation("the deletion answered 500 " + deletion.reason + " outside link trouble");
      deletionsUnknown.insert(player);
    } else {
      Violation("the deletion answered " + std::to_string(deletion.status) + " " + deletion.reason);
      return;
    }
    FRequest deposit(FRequest::EKind::Deposit);
    deposit.amount = SomeCredits(50);
    deposit.handled = {404};
    const HttpAnswer paid = Deposit(deposit);
    if (paid.status == 404) {
      ++doubt.depositsFoundGone;
      deletionsUnknown.erase(player);
      deleted.insert(player);
      needsPlayer = true;
      return;
    }
    if (deletion.status == 200) {
      Violation("a deposit to player " + player + ", whose deletion was answered 200, answered " +
                std::to_string(paid.status) + " " + paid.reason);
      needsPlayer = true;
      return;
    }
    if (paid.status == 200) {
      // The deletion was not done: the player stays, with the deposit.
      ++doubt.depositsBookedAfterDeletion;
      deletionsUnknown.erase(player);
      Booked(paid, deposit);
    } else if (paid.status != 500) {
      Violation("a deposit to player " + player + " after its deletion answered 500 answered " +
                std::to_string(paid.status) + " " + paid.reason);
    }
  }

  // ---- Transfer tokens and RAM clears -------------------------------------------------
  // A token answered 200 that the client has not redeemed yet: its id, and the web player
  // that holds its credits (unknown for a token whose transfer was in doubt until the books
  // show it).
  struct FToken
  {
    uint64_t id = 0;
    std::string owner;
    std::string web;
  };
  // A token answered 500 while its transfer was in doubt, until the books show what became of
  // its transfer: its redemption answered 200, or refused as of a token that is gone (its
  // transfer never committed), or not answered yet.
  struct FSettlingToken
  {
    enum class EOutcome
    {
      Open,
      Redeemed,
      Gone,
    };
    std::string owner;
    EOutcome outcome = EOutcome::Open;
    CreditArray moved;
  };

  // The whole balance handed to a new web player through a token, and brought back at once.
  // A token answered 200 is redeemable whatever happens next, also after a kill; one answered
  // 500 while its transfer is in doubt is redeemable once the transfer proves committed.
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
    if (made.status == 500) {
      const Json::Value body = JsonOf(made);
      if (body.isObject() && body["settling"].asBool() && body["token"].isUInt64()) {
        if (made.reason != TokenTransferFailed || !made.Signed())
          Violation("a token in doubt was answered 500 \"" + made.reason + "\"" + (made.Signed() ? "" : ", unsigned"));
        const uint64_t id = body["token"].asUInt64();
        tokens.push_back({id, player, ""});
        settling[id] = {player, FSettlingToken::EOutcome::Open, CreditArray()};
        ++tokensInDoubt;
        balance = CreditArray();
        RedeemTokensLeft();
        return;
      }
      // Refused with a known outcome: nothing moved.
      if (cycle->InTrouble()) throw FStopped();
    }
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
      // A token whose transfer never committed is gone, or (after a kill) leads to an empty
      // web player; once the books showed its transfer committed, it is a token like any.
      const auto inDoubt = settling.find(token.id);
      if (inDoubt != settling.end()) redeem.handled = {204, 404};
      redeemWeb = token.web;
      const HttpAnswer back = Send(redeem, "/action/" + session + "/RedeemTransferToken", std::to_string(token.id));
      tokens.erase(tokens.begin());
      if (back.status != 200) {
        if (inDoubt != settling.end() && (back.status == 204 || back.status == 404)) {
          if (inDoubt != settling.end()) inDoubt->second.outcome = FSettlingToken::EOutcome::Gone;
          continue;
        }
        Violation("redeeming token " + std::to_string(token.id) + " answered " + std::to_string(back.status) + " " +
                  back.reason);
        continue;
      }
      ++tokensRedeemed;
      const Json::Value movedJson = JsonOf(back);
      const CreditArray moved = movedJson.isNull() ? CreditArray() : CreditFromJSON(movedJson);
      if (inDoubt != settling.end()) {
        inDoubt->second.outcome = FSettlingToken::EOutcome::Redeemed;
        inDoubt->second.moved = moved;
      } else {
        redeemedWebs.insert(token.web);
        webPlayersGone.insert(token.web);
      }
      balance += moved;
    }
  }

  // The counters-only clear: the meters go, no money moves, every session stays. The client's
  // player is idle meanwhile (nobody else plays it), so its game meter tells what the clear
  // did: answered 200, it reads 0 in memory and in the database; answered 500 (only while the
  // link is in trouble), it cleared nothing, neither at once nor later (the checks at the end
  // of the cycle: memory's meters are the database's) when no other client's clear ran beside
  // it.
  void ClearMeters()
  {
    const std::optional<int64_t> before = MemoryMeter(program, player);
    const bool inTrouble = cycle->InTrouble();
    const auto [startedBefore, runningBefore] = cycle->ClearStarted();
    HttpAnswer cleared;
    try {
      cleared = Send(FRequest(FRequest::EKind::RamClear), "/ram-clear", R"({"mode": "ClearCounters"})");
    } catch (...) {
      cycle->ClearEnded();
      throw;
    }
    cycle->ClearEnded();
    if (cleared.status == 500 && cycle->InTrouble()) {
      ++ramClearsNotCleared;
      const std::optional<int64_t> after = MemoryMeter(program, player);
      const bool alone = runningBefore == 0 && cycle->ClearsStarted() == startedBefore + 1;
      if (alone && before && after && *after != *before)
        Violation("a RAM clear answered 500 " + cleared.reason + ", but the game meter of player " + player +
                  " went from " + std::to_string(*before) + " to " + std::to_string(*after));
      return;
    }
    if (cleared.status != 200) {
      Violation("a RAM clear answered " + std::to_string(cleared.status) + " " + cleared.reason);
      return;
    }
    ++ramClears;
    if (inTrouble) ++ramClearsInTrouble;
    const std::optional<int64_t> memory = MemoryMeter(program, player);
    if (memory && *memory != 0)
      Violation("a RAM clear answered 200, but memory's game meter of player " + player + " reads " +
                std::to_string(*memory));
    const std::optional<int64_t> stored = StoredMeter(database, player);
    if (stored && *stored != 0)
      Violation("a RAM clear answered 200, but the database's game meter of player " + player + " reads " +
                std::to_string(*stored));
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
  bool InFlightTokenMove(const FRequest& request, const NanoTransaction& transaction) const
  {
    return request.kind == FRequest::EKind::TransferToken && transaction.type == +ENanoTransactionType::Withdraw &&
           names.count(transaction.from) && transaction.desc == TokenMoveDesc;
  }

  // Whether the transaction is what the request would have booked.
  bool Fits(const FRequest& request, const NanoTransaction& transaction) const
  {
    using EKind = FRequest::EKind;
    const std::string type = transaction.type._to_string();
    switch (request.kind) {
      case EKind::Bet:
      case EKind::Win:
        return type == KindName(request.kind) && transaction.amount == request.amount && transaction.gid == request.gid;
      case EKind::Deposit:
        return type == KindName(request.kind) && transaction.amount == request.amount && transaction.from == Cashier;
      case EKind::Withdraw:
        return type == KindName(request.kind) && (request.all || transaction.amount == request.amount) &&
               transaction.to == Cashier;
      case EKind::Rollback:
        return transaction.type == +ENanoTransactionType::Rollback &&
               transaction.desc == std::to_string(request.target);
      case EKind::Void: return transaction.type == +ENanoTransactionType::Rollback && transaction.gid == request.gid;
      case EKind::TransferToken: return InFlightTokenMove(request, transaction);
      case EKind::RedeemToken:
        return transaction.type == +ENanoTransactionType::Deposit && names.count(transaction.to) &&
               transaction.desc == TokenRedeemDesc;
      default: return false;
    }
  }

  // What no answered request booked: only a request whose outcome the client does not know
  // may have done it, each at most once (a void any reversal of its round). One answered 500
  // only if its commit's answer was lost: the program settled it as committed.
  void MatchUncertain(const std::map<uint64_t, std::shared_ptr<NanoTransaction>>& mine, const FLogFacts& logs)
  {
    std::vector<FRequest> candidates = uncertain;
    uncertain.clear();
    if (inFlight) candidates.push_back(*inFlight);
    // The whole balance fits any amount: tried last.
    std::stable_partition(candidates.begin(), candidates.end(), [](const FRequest& request) { return !request.all; });
    std::vector<bool> used(candidates.size(), false);
    using EKind = FRequest::EKind;
    for (const auto& [trid, transaction] : mine) {
      if (answered.count(trid) || explained.count(trid) || IsJackpotWin(*transaction)) continue;
      const bool reversal = transaction->type == +ENanoTransactionType::Rollback;
      if (reversal && (voided.count(transaction->gid) || rolledBack.count(std::stoull("0" + transaction->desc))))
        continue;
      // A transfer whose commit went unanswered goes first to an attempt answered 500 (which
      // may have booked nothing else), any other to a request that had no answer; an attempt
      // answered 500 that booked it although its commit was answered is a fault.
      const bool unanswered = logs.unanswered.count(trid) != 0;
      const auto preferred = [unanswered](const FRequest& request) { return (request.status == 500) == unanswered; };
      const auto allowed = [unanswered](const FRequest& request) {
        return request.status != 500 || request.kind == EKind::Void || unanswered;
      };
      std::size_t fit = candidates.size();
      for (const auto& acceptable : std::initializer_list<std::function<bool(const FRequest&)>>{
             [&](const FRequest& request) { return preferred(request) && allowed(request); }, allowed,
             [](const FRequest&) { return true; }})
        for (std::size_t i = 0; i < candidates.size() && fit == candidates.size(); ++i)
          if (!used[i] && acceptable(candidates[i]) && Fits(candidates[i], *transaction)) fit = i;
      if (fit == candidates.size()) {
        Violation("transaction " + std::to_string(trid) + " (" + transaction->type._to_string() + " " +
                  Text(transaction->amount) + " in round " + std::to_string(transaction->gid) +
                  ") was booked by no request");
        continue;
      }
      const FRequest& request = candidates[fit];
      if (request.kind != EKind::Void) used[fit] = true;
      if (!allowed(request))
        Violation("transaction " + std::to_string(trid) + " (" + transaction->type._to_string() + " " +
                  Text(transaction->amount) + ") is booked by a request answered 500, yet its commit was answered");
      if (request.kind == EKind::Rollback) rolledBack.insert(request.target);
      explained.insert(trid);
    }
  }

  // After the books of a kill were checked: a redemption in flight that went through deleted
  // its web player and its token; one that did not leaves the token to redeem again.
  void TokenInFlightSettled()
  {
    if (!inFlight || inFlight->kind != FRequest::EKind::RedeemToken || redeemWeb.empty() ||
        !broughtBackFrom.count(redeemWeb))
      return;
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
    // Half the time a cashier whose funding was answered 500 gives the new player up rather
    // than paying in again.
    const bool mayGiveUp = Draw(0, 1) == 0;
    deposit.retried = !mayGiveUp;
    deposit.failureReturned = mayGiveUp;
    const HttpAnswer funded = Deposit(deposit);
    if (funded.status == 500 && mayGiveUp) return GiveUpNewPlayer();
    if (funded.status != 200) {
      Violation("a new player's funding answered " + std::to_string(funded.status) + " " + funded.reason);
      return false;
    }
    Booked(funded, deposit);
    return true;
  }

  // The new player's funding was answered 500: its deletion waits while the pay-in is in
  // doubt, and is refused once it proves booked; then the player plays with it.
  bool GiveUpNewPlayer()
  {
    FRequest deletion(FRequest::EKind::Delete);
    deletion.handled = {406};
    const HttpAnswer answer = DeletePlayer(deletion);
    if (answer.status == 200) {
      ++givenUp;
      deleted.insert(player);
      needsPlayer = true;
      return true;
    }
    if (answer.status == 406 && answer.reason == DeleteRefusedForBalance) {
      ++keptAfterDoubt;
      fundedInDoubt.insert(player);
      return true;
    }
    Violation("the deletion of a new player whose funding answered 500 answered " + std::to_string(answer.status) +
              " " + answer.reason);
    return false;
  }

  const ProgramRun& program;
  const gamedb::testing::FreshDatabase& database;
  std::string player;
  const std::string label;  // the start of the client's kiosk player names
  unsigned registrations = 0;
  const unsigned leavePerMille;
  const unsigned tokenPerMille;
  const unsigned ramClearPerMille;
  std::set<std::string> names;    // every player the client played
  std::set<std::string> deleted;  // players whose deletion was answered 200 (or went through in flight)
  // Players whose account the database deleted while memory kept them.
  std::set<std::string> deletedInDatabase;
  bool needsPlayer = false;
  std::mt19937_64 random;
  std::string session;
  CreditArray balance;
  FCycle* cycle = nullptr;
  EEnd end = EEnd::Played;
  // Everything below is the client's own view, kept across cycles.
  std::map<uint64_t, FAnswered> answered;
  std::set<uint64_t> rolledBack;  // targets whose rollback was answered (or booked in flight)
  std::set<uint64_t> voided;      // rounds whose void was answered
  std::set<uint64_t> started;     // rounds whose start was answered
  std::set<uint64_t> ended;       // rounds whose end or void was answered
  std::set<uint64_t> explained;   // stored transactions of requests that were in flight or in doubt
  // By player: the rounds whose end was answered 200, and those whose end was asked and may or
  // may not have been done.
  std::map<std::string, std::set<uint64_t>> endsAnswered;
  std::map<std::string, std::set<uint64_t>> endsUnknown;
  std::optional<FRequest> inFlight;
  // Attempts answered 500 that the client went past (asked again, or a void after a failed
  // bet), since the books were last checked: each may have been carried out.
  std::vector<FRequest> uncertain;
  // The transfers the 503 answers named, since the books were last checked.
  std::set<uint64_t> heldBy;
  // The transfers that answers 500 named in doubt, since the books were last checked; those
  // read as not booked (never to be stored, under that ID or by another transfer).
  std::set<uint64_t> namedInDoubt;
  std::set<uint64_t> readNotBookedIds;
  // Players whose deletion was answered 500 (it may have been done) until the client learnt.
  std::set<std::string> deletionsUnknown;
  // Failures of the request last sent before its answer (500s asked again).
  unsigned lastFailures = 0;
  // New players whose deletion was refused for the pay-in answered 500.
  std::set<std::string> fundedInDoubt;
  // Tokens answered and not redeemed yet; the web players of the tokens answered, of those
  // redeemed, and of those whose moves the store holds; the web player of the redemption
  // last sent.
  std::vector<FToken> tokens;
  std::map<uint64_t, FSettlingToken> settling;
  std::set<std::string> webs;
  std::set<std::string> answeredWebs;
  std::set<std::string> redeemedWebs;
  std::set<std::string> madeTo;
  std::set<std::string> broughtBackFrom;
  std::set<std::string> webPlayersGone;
  std::string redeemWeb;
  uint64_t tokensRedeemed = 0;
  uint64_t tokensInDoubt = 0;
  uint64_t ramClears = 0;
  uint64_t ramClearsInTrouble = 0;
  uint64_t ramClearsNotCleared = 0;
  std::string resumeSession;
  uint64_t resumeGid = 0;
  uint64_t operations = 0;
  uint64_t resumedVoids = 0;
  uint64_t roundsEnded = 0;
  uint64_t retries = 0;
  uint64_t held = 0;
  FDoubtCounts doubt;
  uint64_t givenUp = 0;
  uint64_t keptAfterDoubt = 0;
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

// A client of little patience, as a terminal whose player presses again: each of its bets
// carries an Expires a moment ahead, and it waits for the answer only a little longer; with no
// answer by then it gives up and sends the same bet (the same tag) again, with a new Expires.
// Whatever the program does with a try (it waited at a RAM clear's gate, for a worker, behind a
// flush or a lock, across a cut), it never books one after that try's Expires: each stored bet
// of its player was booked (its time) while one of the tries of its tag was within its time.
// Its own player, in one round it never ends (the jackpot's books count the rounds the other
// clients end); a round a kill left it is played on.
class FExpiringClient
{
 public:
  FExpiringClient(const ProgramRun& running, std::string name, uint64_t seed) :
      program(running),
      player(std::move(name)),
      random(seed)
  {
  }

  void Play(FCycle& state)
  {
    cycle = &state;
    while (!cycle->Ended()) {
      if (session.empty()) {
        const HttpAnswer login =
          program.Send("/session", R"({"username": ")" + player + R"(", "pass": ""})", AnswerPatience);
        if (login.status != 200) {
          if (!cycle->Pause(FailurePause)) return;
          continue;
        }
        session = login.body;
      }
      if (!inRound) {
        const HttpAnswer started = program.Send("/action/" + session + "/GameStart", "", AnswerPatience);
        // A round a kill left open on this session is played on.
        if (started.status == 200 || started.status == 405) {
          inRound = true;
        } else {
          if (started.status == 410 || started.status == 404) session.clear();
          if (!cycle->Pause(FailurePause)) return;
          continue;
        }
      }
      Bet();
    }
  }

  // Every bet of its player booked after the Expires of each try of its tag sent before it.
  std::vector<std::string> Check(const money_testing::Books& books)
  {
    std::vector<std::string> found;
    std::map<std::string, unsigned> bookedPerTag;
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& [trid, transaction] : books.stored) {
      if (transaction->type != +ENanoTransactionType::Bet || transaction->from != player) continue;
      const auto ofTag = tries.find(transaction->desc);
      if (ofTag == tries.end()) {
        found.push_back("bet " + std::to_string(trid) + " of player " + player + " has a tag no try was sent with: \"" +
                        transaction->desc + "\"");
        continue;
      }
      ++bookedPerTag[transaction->desc];
      const uint64_t at = transaction->time;
      const bool inTime = std::any_of(ofTag->second.begin(), ofTag->second.end(), [at](const FTry& one) {
        return one.sentMs <= at + ClockSlackMs && at <= one.expiresMs;
      });
      if (!inTime) {
        std::string triesText;
        for (const FTry& one : ofTag->second)
          triesText +=
            (triesText.empty() ? "" : ", ") + std::to_string(one.sentMs) + ".." + std::to_string(one.expiresMs);
        found.push_back("bet " + std::to_string(trid) + " (" + transaction->desc + ") was booked at " +
                        std::to_string(at) + ", after the Expires of every try sent before it (" + triesText + ")");
      }
    }
    for (const auto& [tag, count] : bookedPerTag)
      if (count > 1 && countedTwice.insert(tag).second) ++bookedTwice;
    return found;
  }

  uint64_t Tries() const { return triesSent; }
  uint64_t GaveUp() const { return gaveUp; }
  uint64_t RefusedExpired() const { return refusedExpired; }
  uint64_t Booked() const { return booked; }
  uint64_t BookedTwice() const { return bookedTwice; }

 private:
  struct FTry
  {
    uint64_t sentMs = 0;
    uint64_t expiresMs = 0;
  };

  // One bet, tried until it is answered (or the cycle ends): each try with a new Expires.
  void Bet()
  {
    const std::string tag = player + "-" + std::to_string(++bets);
    const std::string body = R"({"type": "Bet", "amount": [1, 0, 0, 0, 0, 0], "gameround": 0, "tag": ")" + tag + "\"}";
    while (!cycle->Ended()) {
      const uint64_t aheadMs = std::uniform_int_distribution<uint64_t>(ExpiresAheadMinMs, ExpiresAheadMaxMs)(random);
      const uint64_t sentMs = ytime::GetSystemTimeMsec();
      const std::string expires = std::to_string(sentMs + aheadMs);
      {
        std::lock_guard<std::mutex> lock(mutex);
        tries[tag].push_back({sentMs, sentMs + aheadMs});
      }
      ++triesSent;
      HttpAnswer answer;
      try {
        answer = wallet_testing::SendHttp(
          static_cast<uint16_t>(program.port), "POST", "/action/" + session + "/Transaction",
          {{"Expires", expires}, {"Authorization", nano_http::Signature(program.salt, expires, body)}}, body,
          std::chrono::milliseconds(aheadMs + GiveUpAfterExpiresMs));
      } catch (const std::exception&) {
      }
      if (answer.status == 200) {
        ++booked;
        return;
      }
      if (answer.status == 0) {
        // Given up: the same bet again.
        ++gaveUp;
        continue;
      }
      if (answer.status == 401 && answer.reason == "Request expired!") {
        ++refusedExpired;
        continue;
      }
      // The session or its round gone (a kill's restart keeps both; a deletion takes neither),
      // money short, a hold or an in-doubt answer: the bet is left, the next one made anew.
      if (answer.status == 410 || answer.status == 404) session.clear();
      if (answer.status == 406 || answer.status == 410 || answer.status == 404) inRound = false;
      cycle->Pause(FailurePause);
      return;
    }
  }

  // A request's Expires and the server's booking time are read from one clock; a booking is
  // never before its request was sent, give or take the clock's step.
  static constexpr uint64_t ClockSlackMs = 5;
  // How far ahead each try's Expires lies, and how long after it the client still waits.
  static constexpr uint64_t ExpiresAheadMinMs = 200;
  static constexpr uint64_t ExpiresAheadMaxMs = 2000;
  static constexpr uint64_t GiveUpAfterExpiresMs = 300;
  static constexpr std::chrono::milliseconds AnswerPatience{15000};
  static constexpr std::chrono::milliseconds FailurePause{200};

  const ProgramRun& program;
  const std::string player;
  std::mt19937_64 random;
  FCycle* cycle = nullptr;
  std::string session;
  bool inRound = false;
  uint64_t bets = 0;
  uint64_t triesSent = 0;
  uint64_t gaveUp = 0;
  uint64_t refusedExpired = 0;
  uint64_t booked = 0;
  uint64_t bookedTwice = 0;
  std::set<std::string> countedTwice;
  std::mutex mutex;  // guards tries; taken alone
  // The tries of each tag, in the order sent.
  std::map<std::string, std::vector<FTry>> tries;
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
    // A jackpot won by a player deleted before its payment is paid to the dead players' pool:
    // a game result too.
    if (IsJackpotWin(*transaction) && transaction->to == DEAD_PLAYER_CLIENT_IP)
      expected.deadPlayersBalanceChange += transaction->amount;
  }
  expected.gameResult = players + expected.deadPlayersBalanceChange - expected.paidIn + expected.paidOut;
  return expected;
}

// The kinds drawn for the cuts past the options' first ones: a link that holds what it was
// sent, and delivers it late, twice as often as the others, as the faults it can show (a commit
// that lands after its connection was given up) depend on the moment the cut catches.
constexpr ECut DrawnCuts[] = {ECut::Reset,
                              ECut::SilentThenReset,
                              ECut::AnswersLostThenReset,
                              ECut::HeldThenDelivered,
                              ECut::HeldThenDelivered,
                              ECut::Flapping,
                              ECut::Flapping,
                              ECut::Frozen,
                              ECut::Frozen};

// How long the link stays away, drawn in [min, max] ms. A silence long enough for the program's
// watch on a waiting call to find the link dead (its stall check, then a probe's connect
// time-out: some 5 s) breaks the program's calls off, and a commit sent meanwhile goes
// unanswered while the link holds it; a shorter one only delays them until the held packets
// are delivered. A held link's silences are drawn across both, mostly long. A flapping link
// comes back for a fraction of a second between its silences, about as long as a reconnect
// takes.
constexpr unsigned OutageMinMs = 300;
constexpr unsigned OutageMaxMs = 3000;
constexpr unsigned HeldSilenceMinMs = 1000;
constexpr unsigned HeldSilenceMaxMs = 9000;
constexpr unsigned FlapSilenceMinMs = 300;
constexpr unsigned FlapSilenceMaxMs = 6000;
constexpr unsigned FlapBackMinMs = 100;
constexpr unsigned FlapBackMaxMs = 500;
// What a held link kept reaches the server this long after the link came back: sometimes
// before the program settled what it lost, mostly after, and now and then after a kill.
constexpr unsigned DeliveryMinMs = 500;
constexpr unsigned DeliveryMaxMs = 5000;
// A commit held at the server as the link froze goes on this long after the freeze: mostly
// before the program's bound on its request's wait (15 s) breaks the call off, sometimes after.
constexpr unsigned FrozenCommitGoesOnMinMs = 500;
constexpr unsigned FrozenCommitGoesOnMaxMs = 20000;

// A relay on the loopback passes a commit on within microseconds, and the server then takes
// milliseconds to carry it out: a silence that falls at a random moment catches the commit's
// answer, hardly ever the commit itself. So most links that hold what they were sent first
// hold a commit at the server (the commit gate), of a kind drawn, and go silent once it is held:
// a commit sent and not carried out, whose transaction stays open on the connection the
// program then loses. It ends when the held packets are delivered, landing then unless the
// program ended its attachment first. Of this many such cuts, one holds no commit.
constexpr unsigned CommitHoldOneIn = 4;
// The kinds of the commits held: a transfer's moves (CLIENT_IP) or a player's deletion.
const char* const HeldCommitKinds[] = {"Bet",     "Bet",      "Win",
                                       "Deposit", "Withdraw", gamedb::testing::CommitGate::RegistryDeletion};
// Under load a commit of each kind comes within moments; one that does not is not waited for.
constexpr auto CommitHoldDeadline = std::chrono::seconds(3);

// A cut as it was made: its text for the progress line, and, for a link that held what it was
// sent, how long after the cut's end that is delivered, and the kind of the commit held at the
// server (empty: none).
struct FCutMade
{
  std::string text;
  std::optional<std::chrono::milliseconds> deliverAfter;
  // A frozen link's commit held at the server goes on after this (nothing is delivered).
  std::optional<std::chrono::milliseconds> commitGoesOnAfter;
  std::string commitHeld;
};

// Makes the cut, from its start until the link is back.
FCutMade CutTheLink(gamedb::testing::TcpRelay& relay, gamedb::testing::CommitGate& gate, ECut cut,
                    std::mt19937_64& random)
{
  const auto draw = [&random](unsigned minMs, unsigned maxMs) {
    return std::chrono::milliseconds(std::uniform_int_distribution<unsigned>(minMs, maxMs)(random));
  };
  const auto ms = [](std::chrono::milliseconds duration) { return std::to_string(duration.count()) + " ms"; };
  FCutMade made;
  made.text = CutName(cut);
  if ((cut == ECut::HeldThenDelivered || cut == ECut::Flapping || cut == ECut::Frozen) &&
      std::uniform_int_distribution<unsigned>(1, CommitHoldOneIn)(random) != 1) {
    const std::string kind =
      HeldCommitKinds[std::uniform_int_distribution<std::size_t>(0, std::size(HeldCommitKinds) - 1)(random)];
    gate.Arm(kind);
    if (gate.WaitUntilHeld(CommitHoldDeadline)) {
      made.commitHeld = kind;
      made.text += ", a commit of " + kind + " held";
    } else {
      gate.Open();
      made.text += ", no commit of " + kind + " came to be held";
    }
  }
  switch (cut) {
    case ECut::Reset:
    case ECut::SilentThenReset:
    case ECut::AnswersLostThenReset: {
      const auto outage = draw(OutageMinMs, OutageMaxMs);
      if (cut == ECut::Reset) relay.Cut();
      if (cut == ECut::SilentThenReset) relay.DropSilently();
      if (cut == ECut::AnswersLostThenReset) relay.DropAnswers();
      std::this_thread::sleep_for(outage);
      if (cut != ECut::Reset) relay.Cut();
      relay.Restore();
      made.text += ", " + ms(outage);
      return made;
    }
    case ECut::HeldThenDelivered: {
      const auto silence = draw(HeldSilenceMinMs, HeldSilenceMaxMs);
      relay.DropSilently();
      std::this_thread::sleep_for(silence);
      relay.RestoreHoldingInFlight();
      made.text += ", silent " + ms(silence);
      break;
    }
    case ECut::Frozen: {
      relay.Freeze();
      if (!made.commitHeld.empty()) {
        made.commitGoesOnAfter = draw(FrozenCommitGoesOnMinMs, FrozenCommitGoesOnMaxMs);
        made.text += ", going on " + ms(*made.commitGoesOnAfter) + " later";
      }
      return made;
    }
    case ECut::Flapping: {
      const auto first = draw(FlapSilenceMinMs, FlapSilenceMaxMs);
      const auto back = draw(FlapBackMinMs, FlapBackMaxMs);
      const auto second = draw(FlapSilenceMinMs, FlapSilenceMaxMs);
      relay.DropSilently();
      std::this_thread::sleep_for(first);
      relay.RestoreHoldingInFlight();
      std::this_thread::sleep_for(back);
      relay.DropSilently();
      std::this_thread::sleep_for(second);
      relay.RestoreHoldingInFlight();
      made.text += ", silent " + ms(first) + ", back " + ms(back) + ", silent " + ms(second);
      break;
    }
  }
  made.deliverAfter = draw(DeliveryMinMs, DeliveryMaxMs);
  made.text += ", held delivered " + ms(*made.deliverAfter) + " later";
  return made;
}

// Delivers what a held link kept once its moment comes, and lets a commit held at the server
// go on, on a thread of its own: a call of the program may wait for it meanwhile, and so may
// the test's own requests. No other command reaches the relay or the gate until it is
// delivered (Wait).
class FLateDelivery
{
 public:
  // `deliver`: what the link held is delivered; otherwise only the held commit goes on.
  FLateDelivery(gamedb::testing::TcpRelay& relay, gamedb::testing::CommitGate& gate, Clock::time_point at,
                bool deliver = true) :
      thread([this, &relay, &gate, at, deliver] {
        std::this_thread::sleep_until(at);
        if (deliver) relay.DeliverHeld();
        gate.Open();
        delivered = Clock::now();
      })
  {
  }
  ~FLateDelivery() { Wait(); }
  FLateDelivery(const FLateDelivery&) = delete;
  FLateDelivery& operator=(const FLateDelivery&) = delete;

  // Returns once it is delivered: when that was.
  Clock::time_point Wait()
  {
    if (thread.joinable()) thread.join();
    return delivered;
  }

 private:
  Clock::time_point delivered;
  std::thread thread;  // last: joined before `delivered` goes
};

constexpr uint16_t FirebirdPort = 3050;
// The program must serve again this soon after the link came back: its reconnect pause grows
// between attempts, and a busy machine slows it further.
constexpr auto ServeAgainDeadline = std::chrono::seconds(60);
// Between the payments that look whether it books again: each one that goes through is booked.
constexpr auto ServeAgainPause = std::chrono::milliseconds(100);
// In a cycle without a kill, the program must have settled its transfers in doubt this soon
// after the clients stopped (the link came back before), and memory must show them.
constexpr auto SettleDeadline = std::chrono::seconds(120);
// Between the looks at its logs and books meanwhile: each reads the whole books.
constexpr auto SettlePollPause = std::chrono::milliseconds(200);
// The jackpot's books must add up this soon after the clients stopped: a start counts the
// contributions it finds kept one after another, behind those of the load. Without a kill every
// win is paid this soon, but for one whose payment went in doubt (the next start pays it).
constexpr auto JackpotSettleDeadline = std::chrono::seconds(120);
constexpr auto JackpotPaidDeadline = std::chrono::seconds(20);
const char* const LinkProbePlayer = "linkprobe";
// Of the cycles that cut the link, one in this many ends without a kill (the first of each).
constexpr unsigned CutsPerCycleWithoutKill = 3;

// What the program wrote to its logs, read on as they grow: what became of the transfers whose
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

  // Reads what was added since the last call. The program writes each line to its dated log
  // file and to its console file: the facts are sets.
  void Read()
  {
    for (const std::filesystem::path& file : program.LogFiles()) {
      std::ifstream in(file, std::ios::binary);
      in.seekg(static_cast<std::streamoff>(readUpTo[file]));
      std::string line;
      std::streamoff at = static_cast<std::streamoff>(readUpTo[file]);
      while (std::getline(in, line)) {
        if (in.eof()) break;  // a line still being written: read it whole next time
        at += static_cast<std::streamoff>(line.size() + 1);
        Take(line, all);
        Take(line, since);
        if (line.find("the start waits") != std::string::npos) startsWaited.insert(starts);
      }
      readUpTo[file] = static_cast<uint64_t>(at);
    }
  }

  // The program starts again: what is read from here on of a start is that start's.
  void Started() { ++starts; }
  // The starts that waited for a transaction of the run before, still open on a connection it
  // lost, to end.
  uint64_t StartsWaited() const { return startsWaited.size(); }

  // Everything read so far, and what was read since the program last started and its books
  // were checked (NewRun).
  const FLogFacts& All() const { return all; }
  const FLogFacts& SinceStart() const { return since; }
  void NewRun() { since = FLogFacts(); }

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
  static void Take(const std::string& line, FLogFacts& facts)
  {
    static const std::regex ended("Ended attachment ([0-9]+)");
    static const std::regex notEnded("Could not end attachment ([0-9]+)");
    // The watch on a call whose link froze.
    static const std::regex dead("shows attachment ([0-9]+) idle while a call waits on it: the link is dead");
    std::smatch found;
    if (std::regex_search(line, found, ended)) facts.attachmentsEnded.insert(std::stoull(found[1].str()));
    if (std::regex_search(line, found, notEnded)) facts.attachmentsNotEnded.insert(std::stoull(found[1].str()));
    if (std::regex_search(line, found, dead)) facts.deadLinks.insert(std::stoull(found[1].str()));
    static const std::regex kept("Jackpot contribution ([0-9a-f-]+) .* was kept at the stop");
    static const std::regex counted("Jackpot contribution ([0-9a-f-]+) .* was committed in the jackpot database");
    static const std::regex again("Jackpot contribution ([0-9a-f-]+) .* was never committed in the jackpot database");
    if (std::regex_search(line, found, kept)) facts.jackpotKept.insert(found[1].str());
    if (std::regex_search(line, found, counted)) facts.jackpotFoundCounted.insert(found[1].str());
    if (std::regex_search(line, found, again)) facts.jackpotCountedAgain.insert(found[1].str());
    if (line.find("Transaction ") == std::string::npos) return;
    // The warning of the commit itself, and the settling's line of it.
    static const std::regex unanswered("Transaction ([0-9]+) \\(.*commit was not answered");
    static const std::regex couldNotSay("Transaction ([0-9]+): the database could not say whether it was committed");
    static const std::regex booked(
      "Transaction ([0-9]+) \\(.*\\), whose commit was not answered, was committed: it is "
      "booked now");
    static const std::regex dropped(
      "Transaction ([0-9]+) \\(.*\\), whose commit was not answered, was never committed");
    static const std::regex beforeStop("Transaction ([0-9]+) \\(.*\\) was committed before the stop");
    static const std::regex leftForOperator("Transaction ([0-9]+) .*left for the operator");
    static const std::regex stillOpen("Transaction ([0-9]+) \\(.* is still open on a connection that was lost");
    std::smatch match;
    const auto trid = [&match] { return std::stoull(match[1].str()); };
    if (std::regex_search(line, match, unanswered) || std::regex_search(line, match, couldNotSay))
      facts.unanswered.insert(trid());
    if (std::regex_search(line, match, booked))
      facts.booked.insert(trid());
    else if (std::regex_search(line, match, dropped))
      facts.dropped.insert(trid());
    else if (std::regex_search(line, match, beforeStop))
      facts.committedBeforeStop.insert(trid());
    if (std::regex_search(line, match, stillOpen)) facts.waitedForLostConnection.insert(trid());
    if (std::regex_search(line, match, leftForOperator)) {
      facts.leftForOperator.insert(trid());
      facts.faults.insert(Fault(line));
    }
    if (line.find("which is no longer in progress: the round's record lacks it") != std::string::npos)
      facts.faults.insert(Fault(line));
  }

  // The line from its text on (without the time and thread that differ between the files).
  static std::string Fault(const std::string& line) { return line.substr(line.find("Transaction ")); }

  static uint64_t Size(const std::filesystem::path& file)
  {
    std::error_code error;
    const auto size = std::filesystem::file_size(file, error);
    return error ? 0 : static_cast<uint64_t>(size);
  }

  const ProgramRun& program;
  unsigned starts = 0;
  std::set<unsigned> startsWaited;
  std::map<std::filesystem::path, uint64_t> cycleStart;
  std::map<std::filesystem::path, uint64_t> readUpTo;
  FLogFacts all;
  FLogFacts since;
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

// What the program said of its transfers in doubt since it last started, against the books:
// one it booked is stored, one it dropped is not, and one it never settled is stored only if
// a start found it committed. Each line that leaves the books to the operator is a violation.
std::vector<std::string> CheckSettled(const money_testing::Books& books, const FLogFacts& facts)
{
  std::vector<std::string> found;
  for (const uint64_t trid : facts.booked)
    if (!books.stored.count(trid))
      found.push_back("transaction " + std::to_string(trid) +
                      " was settled as committed and booked, but the store lacks it");
  for (const uint64_t trid : facts.dropped)
    if (books.stored.count(trid))
      found.push_back("transaction " + std::to_string(trid) + " was settled as never committed, but it is stored");
  for (const uint64_t trid : facts.Unsettled())
    if (books.stored.count(trid) && !facts.committedBeforeStop.count(trid))
      found.push_back("transaction " + std::to_string(trid) +
                      ", whose commit was not answered, is stored, but nothing settled it");
  for (const std::string& line : facts.faults) found.push_back("the program logged: " + line);
  return found;
}

// Each transaction is reversed once at most, by a Rollback or by a void, retried or not.
std::vector<std::string> CheckReversedOnce(const money_testing::Books& books)
{
  std::map<std::string, std::vector<uint64_t>> reversals;
  for (const auto& [trid, transaction] : books.stored)
    if (transaction->type == +ENanoTransactionType::Rollback) reversals[transaction->desc].push_back(trid);
  std::vector<std::string> found;
  for (const auto& [target, by] : reversals) {
    if (by.size() < 2) continue;
    std::string list;
    for (const uint64_t trid : by) list += (list.empty() ? "" : ", ") + std::to_string(trid);
    found.push_back("transaction " + target + " is reversed " + std::to_string(by.size()) + " times: " + list);
  }
  return found;
}

// The players' accounts in the database (INSTANCES).
std::set<std::string> ReadAccounts(const gamedb::testing::FreshDatabase& database)
{
  wallet_testing::Books connection(database);
  const soci::rowset<std::string> ids = (connection.sql.prepare << "SELECT INSTANCE_ID FROM INSTANCES");
  return std::set<std::string>(ids.begin(), ids.end());
}

// Every player in memory has the balance its counters hold: memory shows every transfer that
// was booked.
bool MemoryShowsCounters(const money_testing::Books& books)
{
  if (!books.memory) return false;
  for (const auto& [name, balance] : *books.memory)
    if (balance != books.BalanceCounters(name)) return false;
  return true;
}

// Memory serves no player whose account the database no longer has (a deletion whose commit
// went unanswered is ended in memory by the program's next pass over its players).
bool MemoryKeepsNoDeletedAccount(const money_testing::Books& books, const gamedb::testing::FreshDatabase& database)
{
  const std::set<std::string> accounts = ReadAccounts(database);
  for (const auto& [name, balance] : *books.memory)
    if (!accounts.count(name)) return false;
  return true;
}

// Memory's game meters are the database's, for every player in memory: a RAM clear answered
// 500 cleared nothing (not later either), one answered 200 cleared both, no meter counted twice.
// The player writes reach the database a moment after memory: asked again until they agree,
// within the deadline. The first player that still differs then; empty when all agree.
std::string MetersDiffer(const ProgramRun& program, const gamedb::testing::FreshDatabase& database)
{
  const auto until = Clock::now() + SettleDeadline;
  for (;;) {
    const money_testing::Books books = wallet_testing::ReadMoneyBooks(program, database);
    std::string differ = books.memory ? "" : "the players in memory could not be listed";
    if (books.memory) {
      for (const auto& [name, balance] : *books.memory) {
        const std::optional<int64_t> meter = MemoryMeter(program, name);
        const auto account = books.counters.find(name);
        int64_t stored = 0;
        if (account != books.counters.end() && account->second.count(GameMeter)) stored = account->second.at(GameMeter);
        if (meter && *meter == stored) continue;
        differ = "memory's game meter of player " + name + " reads " + (meter ? std::to_string(*meter) : "nothing") +
                 ", the database's " + std::to_string(stored);
        break;
      }
    }
    if (differ.empty() || Clock::now() > until) return differ;
    std::this_thread::sleep_for(SettlePollPause);
  }
}

// In a cycle without a kill, once the clients stopped: until the program has settled by itself
// every transfer whose commit went unanswered since it started (each has its settled line),
// neither the store nor the database holds a pending record without its record, and memory
// shows what was settled. The books as they are then; what is still open when the deadline
// passes first.
std::string WaitSettledByItself(const ProgramRun& program, const gamedb::testing::FreshDatabase& database,
                                FLogReader& logs, money_testing::Books& books)
{
  const auto until = Clock::now() + SettleDeadline;
  for (;;) {
    logs.Read();
    const std::set<uint64_t> open = logs.SinceStart().Unsettled();
    books = wallet_testing::ReadMoneyBooks(program, database);
    const std::set<uint64_t> pending = books.InDoubt();
    const bool memory = MemoryShowsCounters(books) && MemoryKeepsNoDeletedAccount(books, database);
    if (open.empty() && pending.empty() && memory) return "";
    if (Clock::now() > until) {
      std::string left;
      for (const uint64_t trid : open) left += " " + std::to_string(trid);
      std::string pendingList;
      for (const uint64_t trid : pending) pendingList += " " + std::to_string(trid);
      return "the program did not settle its transfers in doubt by itself within " +
             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(SettleDeadline).count()) +
             " s: unsettled in its log:" + (left.empty() ? " none" : left) +
             "; pending in the books:" + (pendingList.empty() ? " none" : pendingList) +
             (memory ? "" : "; memory differs from the balance counters or keeps an account the database deleted");
    }
    std::this_thread::sleep_for(SettlePollPause);
  }
}
}  // namespace

std::unique_ptr<wallet_testing::ProgramRun> CrashProgram(const std::filesystem::path& program,
                                                         const std::filesystem::path& folder,
                                                         gamedb::testing::FreshDatabase& database,
                                                         const std::string& databaseAddress, const Json::Value& jackpot)
{
  wallet_testing::ProgramSettings settings;
  settings.databaseAddress = databaseAddress;
  settings.serverThreads = ServerThreads;
  settings.keepPlayers = true;
  // What the program may do about a connection it lost (end the attachment the server still
  // holds, with its transaction) depends on the rights of its login.
  settings.extra["db"]["username"] = CredentialConfigValue(database.ProgramsUser().user);
  settings.extra["db"]["password"] = CredentialConfigValue(database.ProgramsUser().password);
  if (!jackpot.isNull()) settings.extra["jackpot"] = jackpot;
  wallet_testing::ProgramOptions options;
  options.program = program;
  options.consoleToFile = true;
  return std::make_unique<wallet_testing::ProgramRun>(
    folder, wallet_testing::ProgramConfig(database, folder / "storage", settings), options);
}

const char* CutName(ECut cut)
{
  switch (cut) {
    case ECut::Reset: return "reset";
    case ECut::SilentThenReset: return "silent, then reset";
    case ECut::AnswersLostThenReset: return "answers lost, then reset";
    case ECut::HeldThenDelivered: return "silent, back holding what it was sent";
    case ECut::Flapping: return "flapping";
    case ECut::Frozen: return "frozen";
  }
  return "";
}

void StartServing(wallet_testing::ProgramRun& program)
{
  program.Start();
  program.WaitServing("/list", OnlineDeadline);
}

FDoubtCounts& FDoubtCounts::operator+=(const FDoubtCounts& other)
{
  answeredInDoubt += other.answeredInDoubt;
  outcomeReads += other.outcomeReads;
  outcomeReadsHeld += other.outcomeReadsHeld;
  readBooked += other.readBooked;
  readNotBooked += other.readNotBooked;
  heldByDeletion += other.heldByDeletion;
  deletionsThenDeposit += other.deletionsThenDeposit;
  depositsFoundGone += other.depositsFoundGone;
  depositsBookedAfterDeletion += other.depositsBookedAfterDeletion;
  resentAfterNotBooked += other.resentAfterNotBooked;
  leftForOperator += other.leftForOperator;
  return *this;
}

FReport Run(const FOptions& options)
{
  FReport report;
  report.seed = options.seed != 0 ? options.seed : static_cast<uint64_t>(Clock::now().time_since_epoch().count());
  std::mt19937_64 random(report.seed);
  gamedb::testing::FreshDatabase database;
  // Made before the programs' user, which is given the rights on its table.
  gamedb::testing::CommitGate gate(database);
  if (options.withoutEndingAttachments) database.RevokeAttachmentEnding();
  wallet_testing::TempDir dir;
  gamedb::testing::TcpRelay relay(database.Server().host, FirebirdPort);
  if (options.jackpot) FJackpotBooks::SetUpLevels(database);
  const std::unique_ptr<wallet_testing::ProgramRun> running =
    CrashProgram(options.program, dir.Path(), database, relay.ServerAddress(),
                 options.jackpot ? FJackpotBooks::Settings(database, database.ProgramsUser()) : Json::Value());
  wallet_testing::ProgramRun& program = *running;
  StartServing(program);
  // Once the program made the levels' live rows.
  std::optional<FJackpotBooks> jackpot;
  if (options.jackpot) jackpot.emplace(database);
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
    clients.push_back(std::make_unique<FClient>(program, database, name, i, random(), options.leavePerMille,
                                                options.tokenPerMille, options.ramClearPerMille));
    clients.back()->Funded(funded, CreditArray(credit::CreditType(0), InitialCredits));
  }
  // The clients of little patience, each with a player of its own.
  std::vector<std::unique_ptr<FExpiringClient>> expiring;
  for (unsigned i = 0; i < options.expiringClients; ++i) {
    const std::string name = "x" + std::to_string(i);
    const HttpAnswer created =
      program.Send("/register", R"({"type": "Kiosk", "pass": "", "username": ")" + name + "\"}");
    if (created.status != 200) throw std::runtime_error("a player could not be registered: " + created.reason);
    const HttpAnswer funded = program.Send("/deposit", R"({"username": ")" + name + R"(", "source": ")" + Cashier +
                                                         R"(", "time": 1, "credits": [)" +
                                                         std::to_string(InitialCredits) + ", 0, 0, 0, 0, 0]}");
    if (funded.status != 200) throw std::runtime_error("a player could not be funded: " + funded.reason);
    expiring.push_back(std::make_unique<FExpiringClient>(program, name, random()));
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
  // A cycle that follows a cut without a kill starts in trouble: the program's modules whose
  // connection died in the cut while they were idle learn it only at their next job, which
  // fails (the probe that saw the program book again used the transfers' module alone).
  bool troubleCarried = false;
  for (unsigned cycle = 1; cycle <= options.cycles; ++cycle) {
    logs.StartCycle();
    FCycle state;
    if (troubleCarried) state.LinkTrouble();
    troubleCarried = false;
    std::vector<std::thread> threads;
    for (auto& client : clients) threads.emplace_back([&client, &state] { client->Play(state); });
    for (auto& client : expiring) threads.emplace_back([&client, &state] { client->Play(state); });
    // The random waits: the moment of the kill (or of the end of the load), and in a cycle with
    // a cut its moment, kind and length.
    const auto runFor = std::chrono::milliseconds(
      std::uniform_int_distribution<unsigned>(options.runMinMs, std::max(options.runMinMs, options.runMaxMs))(random));
    const auto loadStart = Clock::now();
    std::vector<std::string> found;
    std::string cutText;
    std::optional<ECut> cut;
    std::optional<FLateDelivery> delivery;
    const std::size_t unansweredBefore = logs.All().unanswered.size();
    bool kill = true;
    if (std::uniform_int_distribution<unsigned>(0, 99)(random) < options.cutPerCent) {
      // Past the clients' logins, while their transfers run.
      cut = report.cuts < options.firstCuts.size()
              ? options.firstCuts[report.cuts]
              : DrawnCuts[std::uniform_int_distribution<std::size_t>(0, std::size(DrawnCuts) - 1)(random)];
      std::this_thread::sleep_for(runFor * std::uniform_int_distribution<unsigned>(40, 70)(random) / 100);
      state.LinkTrouble();
      const FCutMade made = CutTheLink(relay, gate, *cut, random);
      if (made.deliverAfter) {
        delivery.emplace(relay, gate, Clock::now() + *made.deliverAfter);
        ++report.lateDeliveries;
      }
      if (made.commitGoesOnAfter)
        delivery.emplace(relay, gate, Clock::now() + *made.commitGoesOnAfter, /*deliver=*/false);
      if (!made.commitHeld.empty()) ++report.commitsHeldAtCuts[made.commitHeld];
      ++report.cuts;
      ++report.cutsByKind[CutName(*cut)];
      kill = (report.cuts - 1) % CutsPerCycleWithoutKill != 0;
      troubleCarried = !kill;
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
      const auto bookingAgain = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - restored);
      report.bookingAgainMs[CutName(*cut)].push_back(static_cast<uint64_t>(bookingAgain.count()));
      cutText = ", link cut (" + made.text + ", booking again after " + std::to_string(bookingAgain.count()) + " ms)";
    }
    std::this_thread::sleep_until(std::max(Clock::now(), loadStart + runFor));
    money_testing::Books books;
    std::string endText;
    // The jackpot's queue works on after the clients stopped (a start counts the contributions
    // it finds kept and pays the wins it finds unpaid, the load's last rounds are counted): the
    // books are read once the jackpot's add up, so that no payment lands while they are read.
    // `everyWinPaid` for `waitMost`, then (a payment in doubt is made only by the next start)
    // with wins left unpaid.
    const auto awaitJackpot = [&](Clock::duration waitMost) {
      if (!jackpot) return;
      FRoundEnds ends;
      for (auto& client : clients) client->RoundEnds(ends);
      const auto until = Clock::now() + waitMost;
      while (!jackpot->Check(wallet_testing::ReadMoneyBooks(program, database), ends, /*everyWinPaid=*/true).empty() &&
             Clock::now() < until)
        std::this_thread::sleep_for(SettlePollPause);
    };
    if (kill) {
      state.Kill();
      program.Kill();
      const auto killed = Clock::now();
      for (auto& thread : threads) thread.join();
      logs.Started();
      StartServing(program);
      // Before the books are read: a commit it carried may have landed.
      if (delivery && delivery->Wait() > killed) ++report.lateDeliveriesAfterKill;
      awaitJackpot(JackpotSettleDeadline);
      logs.Read();
      books = wallet_testing::ReadMoneyBooks(program, database);
    } else {
      // The clients finish their steps, each request asked until it is answered; then the
      // program, still running, must settle by itself what is in doubt.
      state.Stop();
      for (auto& thread : threads) thread.join();
      const auto stopped = Clock::now();
      // Before the program is looked at: a commit it carried may have landed.
      if (delivery) delivery->Wait();
      // What the program may not end stays open on a frozen link until the server's keepalive
      // finds it dead (hours in the field), and what it holds stays in doubt meanwhile.
      if (cut == ECut::Frozen && options.withoutEndingAttachments) relay.EndFrozen();
      awaitJackpot(JackpotPaidDeadline);
      const std::string unsettled = WaitSettledByItself(program, database, logs, books);
      if (!unsettled.empty()) found.push_back(unsettled);
      ++report.cyclesWithoutKill;
      endText = ", no kill: settled by the program " +
                std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopped).count()) +
                " ms after the clients stopped";
    }

    const std::string meters = MetersDiffer(program, database);
    if (!meters.empty()) found.push_back(meters);
    const std::set<std::string> accounts = ReadAccounts(database);
    // Memory serves no player whose account the database no longer has: money paid to it would
    // go to counters no player owns.
    for (const auto& [name, balance] : *books.memory)
      if (!accounts.count(name))
        found.push_back("player " + name + " is in memory with " + Text(balance) +
                        ", but the database deleted its account");
    for (auto& client : clients) client->ResolveSettlingTokens(books, logs.All());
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
    const std::set<uint64_t>& unanswered = logs.All().unanswered;
    const std::vector<std::string> gaps = CheckIdsContiguous(books, unanswered, unansweredGaps);
    found.insert(found.end(), gaps.begin(), gaps.end());
    const std::vector<std::string> settled = CheckSettled(books, logs.SinceStart());
    found.insert(found.end(), settled.begin(), settled.end());
    const std::vector<std::string> twice = CheckReversedOnce(books);
    found.insert(found.end(), twice.begin(), twice.end());
    for (auto& client : expiring) {
      const std::vector<std::string> late = client->Check(books);
      found.insert(found.end(), late.begin(), late.end());
    }
    if (cut && unanswered.size() > unansweredBefore) ++report.cutsCatchingCommits[CutName(*cut)];
    report.commitsUnanswered = unanswered.size();
    report.idsOfUnansweredCommits = unansweredGaps;
    report.settledBooked = logs.All().booked.size();
    report.settledDropped = logs.All().dropped.size();
    report.attachmentsEnded = logs.All().attachmentsEnded.size();
    report.deadLinksFound = logs.All().deadLinks.size();
    report.attachmentsNotEnded = 0;
    for (const uint64_t attachment : logs.All().attachmentsNotEnded)
      report.attachmentsNotEnded += logs.All().attachmentsEnded.count(attachment) == 0 ? 1 : 0;
    report.transfersWaitedForLostConnection = logs.All().waitedForLostConnection.size();
    report.startsWaited = logs.StartsWaited();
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
    unsigned unansweredAtKill = 0;
    unsigned stopped = 0;
    uint64_t leaves = 0;
    std::map<std::string, unsigned> inFlightKinds;
    for (auto& client : clients) {
      if (client->End() == FClient::EEnd::Stopped) ++stopped;
      if (client->End() == FClient::EEnd::Unanswered && client->HadInFlight()) ++unansweredAtKill;
      if (client->HadInFlight()) {
        ++inFlight;
        ++inFlightKinds[client->InFlightName()];
      }
      client->Check(books, accounts, active, sessionWorks, logs.All());
      leaves += client->Deletions();
      for (const std::string& line : client->TakeViolations())
        found.push_back("cycle " + std::to_string(cycle) + ": " + line);
      if (books.memory->count(client->Player())) client->SetBalance(books.memory->at(client->Player()));
    }
    if (jackpot) {
      FRoundEnds ends;
      for (auto& client : clients) client->RoundEnds(ends);
      for (const std::string& line : jackpot->Check(books, ends, /*everyWinPaid=*/kill))
        found.push_back("cycle " + std::to_string(cycle) + ": " + line);
      logs.Read();
      report.jackpotWins = jackpot->Wins();
      report.jackpotWinsUnpaid = jackpot->Unpaid();
      report.jackpotContributionsKept = logs.All().jackpotKept.size();
      report.jackpotKeptFoundCounted = logs.All().jackpotFoundCounted.size();
      report.jackpotKeptCountedAgain = logs.All().jackpotCountedAgain.size();
    }
    // A new start settled what the last run left; what its log says from here is the new run's.
    if (kill) logs.NewRun();
    if (!found.empty()) logs.KeepCycle(report.keptLogs / ("cycle-" + std::to_string(cycle)));
    report.cycles = cycle;
    report.requestsFailedByCuts += stopped;
    if (kill) report.inFlightAtKills += unansweredAtKill;
    report.transactionsBooked = books.stored.size();
    report.violations.insert(report.violations.end(), found.begin(), found.end());
    if (options.progress) {
      *options.progress << "cycle " << cycle << ": " << books.stored.size() << " transactions booked, " << inFlight
                        << " requests in flight at the " << (kill ? "kill" : "end") << " (";
      for (const auto& [kind, count] : inFlightKinds)
        *options.progress << kind << " " << count << (kind == inFlightKinds.rbegin()->first ? "" : ", ");
      *options.progress << ")" << cutText;
      if (!cutText.empty()) *options.progress << ", " << stopped << " clients stopped by failures in the trouble";
      *options.progress << endText << ", " << logs.All().unanswered.size() << " commits never answered so far, "
                        << leaves << " players deleted so far, " << found.size() << " violations" << std::endl;
      // As they are found: a long run is stopped early when one shows.
      for (const std::string& line : found) *options.progress << "  " << line << std::endl;
    }
  }
  for (const auto& client : clients) {
    report.operationsAnswered += client->Answered();
    report.roundsVoidedAfterRestart += client->ResumedVoids();
    report.playersDeleted += client->Deletions();
    report.tokensRedeemed += client->TokensRedeemed();
    report.ramClears += client->RamClears();
    report.ramClearsInTrouble += client->RamClearsInTrouble();
    report.ramClearsNotCleared += client->RamClearsNotCleared();
    report.roundsEnded += client->RoundsEnded();
    report.retries += client->Retries();
    report.heldAnswers += client->Held();
    report.playersGivenUp += client->GivenUp();
    report.playersKeptAfterDoubt += client->KeptAfterDoubt();
    report.tokensInDoubt += client->TokensInDoubt();
    report.doubt += client->Doubt();
  }
  for (const auto& client : expiring) {
    report.expiringTries += client->Tries();
    report.expiringGaveUp += client->GaveUp();
    report.expiringRefused += client->RefusedExpired();
    report.expiringBooked += client->Booked();
    report.expiringBookedTwice += client->BookedTwice();
  }
  program.Kill();
  return report;
}
}  // namespace crash_testing
