// A game round's life: its start, its end, its void (every transaction still standing
// reversed, all or nothing), and its archiving, which the end and the void share.
#include "wallet/accounts/OffDBThreads.h"
#include "wallet/accounts/TNanoWallet.h"
#include "wallet/accounts/players/NanoPlayer.h"

#include "gamedb/TGameDBSrv.h"
#include "ground/Timing.h"
#include "wallet/records/CreditJson.h"
#include "wallet/records/WalletConstants.h"

#include <cassert>
#include <map>
#include <string>
#include <vector>

// Whether the database balances cover the reversals of the transactions (those a void of a
// round of `owner` makes), made one after the other in that order; false also when the
// balances could not be read.
bool TNanoWallet::ReversalsCovered(const std::string& owner,
                                   const std::vector<std::shared_ptr<NanoTransaction>>& reversed)
{
  // The reversal of a transaction runs it the other way, and moves the counters of the side
  // that is not the owner's only when the owner is on the other side (see the job's moves):
  // the transaction's payee pays unless the owner paid it, and its payer is paid back unless
  // the owner was paid.
  std::map<std::string, credit::CreditArray> balances;
  for (const std::shared_ptr<NanoTransaction>& transaction : reversed)
    if (owner != transaction->from) balances.emplace(transaction->to, credit::CreditArray());
  if (balances.empty()) return true;
  const bool read = RunDBJobSync(
    EWalletDB::Transfers,
    [&balances](TGameDBSrv& db, soci::session&) {
      for (auto& [account, balance] : balances) {
        balance.Clear();
        for (int slot = 0; slot < credit::CreditTypeCount; ++slot) {
          int64_t value = 0;
          // A missing counter holds nothing, and the debit's procedure refuses any amount.
          if (db.GetCounter(account, CREDIT_TYPE_COUNTER_IDS[slot], value, nullptr) != -4) balance[slot] = value;
        }
      }
    },
    /*readOnly=*/true);
  if (!read) return false;
  for (const std::shared_ptr<NanoTransaction>& transaction : reversed) {
    if (owner != transaction->from) {
      credit::CreditArray& payer = balances[transaction->to];
      if (!payer.Covers(transaction->amount)) return false;
      payer -= transaction->amount;
    }
    if (owner != transaction->to) {
      const auto paidBack = balances.find(transaction->from);
      if (paidBack != balances.end()) paidBack->second += transaction->amount;
    }
  }
  return true;
}

TNanoWallet::FGameVoided TNanoWallet::VoidGame(Session& session)
{
  AssertOffDBThreads();
  using EOutcome = FGameVoided::EOutcome;
  FGameVoided result;
  ScopedLock sessionLock(session.data);
  if (!session.data.HasActiveGameround()) {
    result.outcome = EOutcome::NoRound;
    return result;
  }
  const std::shared_ptr<Gameround> round = session.data.gameround;
  const std::shared_ptr<NanoPlayer> player = session.player.lock();

  TransactionMap entries;
  {
    ScopedLock lock(*round);
    entries = round->transactions;
  }
  // Reversals are not reversed, and what was reversed already stays reversed: voiding a round
  // after a Rollback leaves the player where the round started, never pays the bet back twice.
  // A void cut short (by a crash) so reverses exactly the rest when it runs again.
  std::vector<std::shared_ptr<NanoTransaction>> standing;
  for (const auto& [trid, transaction] : entries)
    if (transaction && transaction->type != +ENanoTransactionType::Rollback && !transaction->rolledBack.getCopy())
      standing.push_back(transaction);
  // All or nothing: the balances must cover every reversal, in the order they are made,
  // before the first is made. Nothing else moves the player's money meanwhile (the caller
  // holds its lock).
  if (!ReversalsCovered(round->player, standing)) {
    logs::Logger::Log(LogNano, logs::EVerbosity::Critical,
                      "Game round %lu of player %s could not be voided: its reversals are not covered; nothing was "
                      "reversed!",
                      static_cast<unsigned long>(round->gid), round->player.c_str());
    return result;
  }
  // Each reversal is a transfer of its own; one that still cannot be made (the database
  // failed, or its commit's answer was lost) stops the void, and the round stays active so that
  // a later void reverses the rest.
  bool complete = true;
  for (const std::shared_ptr<NanoTransaction>& transaction : standing) {
    const uint64_t trid = transaction->trid;
    const FTransferResult reversed =
      ReverseTransfer(round->player, trid, transaction->to, transaction->from, transaction->amount, round->gid);
    const std::shared_ptr<NanoTransaction>& reversal = reversed.transaction;
    if (!reversal) {
      result.inDoubt = reversed.inDoubt;
      complete = false;
      break;
    }
    if (reversal->amount != transaction->amount)
      logs::Logger::Log(LogNano, logs::EVerbosity::Warning,
                        "Recovery: credit check failed for transaction %lu (%ld of %ld recovered)!",
                        static_cast<unsigned long>(trid), reversal->amount.Total(), transaction->amount.Total());
    // The balance in memory follows what the database booked, whatever was asked for.
    if (player) player->balance += reversal->TransferedAmountInContextOf(player->username);
  }
  if (!complete) {
    logs::Logger::Log(LogNano, logs::EVerbosity::Critical,
                      "Game round %lu of player %s could not be voided: a transaction of it could not be reversed!",
                      static_cast<unsigned long>(round->gid), round->player.c_str());
    // The reversals made so far are the round's now; its file lists them.
    SaveSession(session, /*archive=*/false);
    result.outcome = result.inDoubt != 0 ? EOutcome::InDoubt : EOutcome::Refused;
    return result;
  }

  FinishRound(session, player.get(), /*isVoid=*/true);
  result.outcome = EOutcome::Voided;
  return result;
}

std::shared_ptr<Gameround> TNanoWallet::StartRound(Session& session, const NanoPlayer& player)
{
  assert(player.HeldHere());
  ScopedLock dataLock(session.data);
  // Stored before it is handed out: a round number is never handed out twice.
  const uint64_t gid = gameroundIds.Take();
  if (gid == 0) return nullptr;
  auto round = std::make_shared<Gameround>(gid, player.username, session.id);
  session.data.gameround = round;
  SaveRoundStart(session);
  roundStore.PutActiveRound(round);
  return round;
}

credit::CreditArray TNanoWallet::EndRound(Session& session, NanoPlayer& player)
{
  assert(player.HeldHere());
  return FinishRound(session, &player, /*isVoid=*/false);
}

std::optional<TNanoWallet::FGameEnded> TNanoWallet::EndGame(Session& session, PlayerView& view,
                                                            const std::string& historyEntry, bool isVoid, bool won)
{
  NanoPlayer& player = AsPlayer(view);
  AssertOffDBThreads();
  assert(player.HeldHere());
  SessionData& data = session.data;
  if (!data.HasActiveGameround()) return std::nullopt;
  FGameEnded ended;
  ended.gid = data.GameroundID();
  ended.bets = EndRound(session, player);
  data.history.Append(historyEntry, settings.sessionHistoryEntriesMax);
  if (!isVoid)
    player.IncrementCounters({GamesPlayedCounterId, won ? GamesWonCounterId : GamesLostCounterId}, 1,
                             session.StreamGame(), player.username, "");
  player.AddHistoryEntry(historyEntry);
  player.SaveHistory();
  player.SetActive(true);
  if (player.Balance().IsZero() && player.Type() == +ENanoPlayerType::Kiosk) {
    if (settings.manageKioskPassword) player.SetPassword("");
    data.history.Clear();
  }
  // Kept before the end is answered, so that one answered survives a stop; made after it.
  if (IJackpotContributions* contributions = jackpotContributions.load())
    ended.afterAnswer = contributions->KeepJackpotContribution(ended.bets, player.shared_from_this(), ended.gid);
  return ended;
}

// The round's end (EndRound) or its void's: ended now (void), the "game-end" event to the
// player's streams when it has one, archived; what its bets add up to.
credit::CreditArray TNanoWallet::FinishRound(Session& session, NanoPlayer* player, bool isVoid)
{
  ScopedLock dataLock(session.data);
  const std::shared_ptr<Gameround> round = session.data.gameround;
  credit::CreditArray bets;
  if (!round) return bets;
  {
    ScopedLock roundLock(*round);
    round->ended = ytime::GetSystemTimeMsec();
    if (isVoid) round->isVoid = true;
    for (const auto& [trid, transaction] : round->transactions)
      if (transaction && transaction->type == +ENanoTransactionType::Bet) bets += transaction->amount;
    if (player) {
      Json::Value context(Json::objectValue);
      context["gid"] = Json::UInt64(round->gid);
      context["total-change"] = CreditJSON(round->TotalChange());
      context["ended"] = Json::UInt64(round->ended);
      player->TriggerEvent(session.id, "game-end", context, ToSession);
      BroadcastPlayerEvent(player->username, "game-end", context);
    }
  }
  ArchiveRound(session);
  return bets;
}

void TNanoWallet::ArchiveRound(Session& session)
{
  ScopedLock dataLock(session.data);
  const std::shared_ptr<Gameround> round = session.data.gameround;
  if (!round) return;
  {
    // Held across the write: nothing enters the round between its archive file and its leaving
    // the rounds in progress.
    ScopedLock roundLock(*round);
    // Waited for, on this thread, without waiting for a free file-write worker: the round's
    // end is on the disk before it is answered.
    SaveSession(session, /*archive=*/true, /*wait=*/true);
    roundStore.EraseActiveRound(round->gid);
    RememberArchivedGameround(round);
  }
  session.data.gameround.reset();
}
