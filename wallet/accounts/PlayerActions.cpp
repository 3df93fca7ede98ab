// What a player's session asks of the wallet, each one operation whose result its caller
// answers: a game's bet, win or bonus and its rollback, a round's start and its void, a payout
// by hand, a logout, an authentication, a transfer token's redemption and a counters' update.
// On a request worker; the caller holds the player and the session's data.
#include "wallet/accounts/OffDBThreads.h"
#include "wallet/accounts/TNanoWallet.h"
#include "wallet/accounts/players/NanoPlayer.h"

#include "foundation/Cryptography.h"
#include "ground/Timing.h"
#include "wallet/records/WalletConstants.h"

#include <cassert>

namespace
{
// A result that says no more than its outcome.
template <typename Result>
Result Only(typename Result::EOutcome outcome)
{
  Result result;
  result.outcome = outcome;
  return result;
}

// Types a game may book or take back through its session; the others belong to the cashier.
bool IsGameType(ENanoTransactionType type)
{
  return type == +ENanoTransactionType::Bet || type == +ENanoTransactionType::Win ||
         type == +ENanoTransactionType::Bonus;
}
}  // namespace

TNanoWallet::FGameTransfer TNanoWallet::GameTransfer(Session& session, PlayerView& view, ENanoTransactionType type,
                                                     const credit::CreditArray& amount, const std::string& tag)
{
  NanoPlayer& player = AsPlayer(view);
  AssertOffDBThreads();
  assert(player.HeldHere());
  using EOutcome = FGameTransfer::EOutcome;
  SessionData& data = session.data;
  if (!IsGameType(type)) return Only<FGameTransfer>(EOutcome::NotAGameType);
  if (type != +ENanoTransactionType::Bonus && !data.HasActiveGameround()) return Only<FGameTransfer>(EOutcome::NoRound);
  if (amount.IsEmpty()) return Only<FGameTransfer>(EOutcome::Empty);
  const bool bet = type == +ENanoTransactionType::Bet;
  if (bet && !player.Balance().Covers(amount)) return Only<FGameTransfer>(EOutcome::NotCovered);
  const std::string& from = bet ? player.username : machineParameters.machineName;
  const std::string& to = bet ? machineParameters.machineName : player.username;
  FGameTransfer result;
  const FTransferResult moved = NanoCreditTransfer(player.username, type, from, to, amount, data.GameroundID(), tag);
  result.transaction = moved.transaction;
  result.inDoubt = moved.inDoubt;
  if (!result.transaction) {
    result.outcome = result.inDoubt != 0 ? EOutcome::InDoubt : EOutcome::Failed;
    return result;
  }
  SaveSession(session, /*archive=*/false);
  const NanoTransaction& booked = *result.transaction;
  if (booked.amount != amount) {
    // Booked, but not as asked: taken back at once, and the balance in memory never sees it.
    ReverseTransfer(player.username, booked.trid, booked.to, booked.from, booked.amount, booked.gid);
    player.SetActive(true);
    result.outcome = EOutcome::NotAsAsked;
    return result;
  }
  player.OnTransaction(booked, session.id, session.StreamGame());
  data.lastActive = ytime::GetSystemTimeMsec();
  player.SetActive(true);
  result.outcome = EOutcome::Booked;
  return result;
}

TNanoWallet::FGameRollback TNanoWallet::GameRollback(Session& session, PlayerView& view, uint64_t trid, uint64_t gid)
{
  NanoPlayer& player = AsPlayer(view);
  AssertOffDBThreads();
  assert(player.HeldHere());
  using EOutcome = FGameRollback::EOutcome;
  if (gid == 0 || gid != session.data.GameroundID()) return Only<FGameRollback>(EOutcome::OtherRound);
  const std::shared_ptr<NanoTransaction> target = FindTransaction(trid);
  if (!target) return Only<FGameRollback>(EOutcome::NotFound);
  if (target->rolledBack.getCopy()) return Only<FGameRollback>(EOutcome::AlreadyRolledBack);
  // A game takes back only its player's own bets, wins and bonuses: another player's money,
  // pay-ins and payouts (a game taking back a payout would pay the player twice) and
  // reversals are refused like a reversal that finds nothing to move.
  const bool own = target->from == player.username || target->to == player.username;
  if (!own || !IsGameType(target->type)) return Only<FGameRollback>(EOutcome::Refused);
  // Refused too (nothing stored, nothing marked) when the target's rows are not in this round.
  FGameRollback result;
  const FTransferResult reversed =
    ReverseTransfer(player.username, trid, target->to, target->from, target->amount, gid);
  const std::shared_ptr<NanoTransaction>& reversal = reversed.transaction;
  result.inDoubt = reversed.inDoubt;
  if (!reversal) {
    result.outcome = result.inDoubt != 0 ? EOutcome::InDoubt : EOutcome::Refused;
    return result;
  }
  SaveSession(session, /*archive=*/false);
  player.OnTransaction(*reversal, session.id, session.StreamGame());
  result.outcome = EOutcome::RolledBack;
  return result;
}

TNanoWallet::FGameStarted TNanoWallet::StartGame(Session& session, PlayerView& view)
{
  NanoPlayer& player = AsPlayer(view);
  AssertOffDBThreads();
  assert(player.HeldHere());
  using EOutcome = FGameStarted::EOutcome;
  if (session.data.HasActiveGameround()) return Only<FGameStarted>(EOutcome::InProgress);
  const std::shared_ptr<Gameround> round = StartRound(session, player);
  if (!round) return Only<FGameStarted>(EOutcome::Failed);
  Json::Value context(Json::objectValue);
  context["gid"] = Json::UInt64(round->gid);
  context["started"] = Json::UInt64(round->started);
  player.TriggerEvent(session.id, "game-start", context, ToSession);
  BroadcastPlayerEvent(player.username, "game-start", context);
  player.SetActive(true);
  FGameStarted started = Only<FGameStarted>(EOutcome::Started);
  started.gid = round->gid;
  return started;
}

TNanoWallet::FGameVoided TNanoWallet::VoidSessionGame(Session& session, PlayerView& view)
{
  NanoPlayer& player = AsPlayer(view);
  AssertOffDBThreads();
  assert(player.HeldHere());
  using EOutcome = FGameVoided::EOutcome;
  if (!session.data.HasActiveGameround()) return Only<FGameVoided>(EOutcome::NoRound);
  const FGameVoided voided = VoidGame(session);
  player.SetActive(true);
  return voided;
}

TNanoWallet::FPayoutRequested TNanoWallet::RequestPayout(PlayerView& view)
{
  NanoPlayer& player = AsPlayer(view);
  AssertOffDBThreads();
  assert(player.HeldHere());
  using EOutcome = FPayoutRequested::EOutcome;
  // player.payoutEnabled is not consulted here: the resource "config" tells clients whether
  // to offer the payout, and the handpay still needs the operator to pay it.
  if (player.IsInGame()) return Only<FPayoutRequested>(EOutcome::InGame);
  if (player.Instance().status == HANDPAY_STATUS) return Only<FPayoutRequested>(EOutcome::AlreadyInHandpay);
  player.SetStatus(HANDPAY_STATUS);
  FPayoutRequested requested = Only<FPayoutRequested>(EOutcome::Requested);
  requested.afterAnswer = [&player] { player.SetActive(true); };
  return requested;
}

void TNanoWallet::LogOut(PlayerView& view, const Session& session)
{
  NanoPlayer& player = AsPlayer(view);
  AssertOffDBThreads();
  assert(player.HeldHere());
  const auto listed = player.sessions.find(session.id);
  if (listed != player.sessions.end()) player.EndSession(listed);
}

TNanoWallet::FAuthentication TNanoWallet::Authenticate(Session& session, PlayerView& view,
                                                       const FCredentials& credentials, bool required)
{
  NanoPlayer& player = AsPlayer(view);
  AssertOffDBThreads();
  assert(player.HeldHere());
  if (player.Claimed() && !credentials.passHash.empty() &&
      !crypto::SecretsEqual(credentials.passHash, player.Instance().scpFolder))
    return Only<FAuthentication>(FAuthentication::EOutcome::BadPassword);
  if (!player.Claimed() && credentials.claim && !credentials.passHash.empty()) player.SetPassword(credentials.passHash);
  SessionData& data = session.data;
  if (!credentials.agent.empty()) data.lastAgent = credentials.agent;
  if (!credentials.ip.empty()) data.lastIp = credentials.ip;
  data.lastActive = ytime::GetSystemTimeMsec();
  FAuthentication result;
  result.outcome = FAuthentication::EOutcome::Answered;
  result.authenticated = !(player.Claimed() && credentials.passHash.empty() && required);
  // What the answer shows is the player as the authentication found it.
  result.descriptor = player.Descriptor(/*withCounters=*/false);
  result.balance = player.Balance();
  if (data.HasActiveGameround()) result.gameround = data.gameround->ToJSON();
  player.SetActive(false);
  if (result.authenticated) player.SetLastAccessFrom(credentials.agent, credentials.ip);
  player.UpdateDBInstance();
  Json::Value context(Json::objectValue);
  context["player"] = player.username;
  context["session"] = session.id;
  host.BroadcastEvent("player-authenticated", context);
  return result;
}

TNanoWallet::FRedeemed TNanoWallet::RedeemToken(PlayerView& view, const Session& session, uint64_t id,
                                                const std::shared_ptr<PlayerView>& webView)
{
  NanoPlayer& player = AsPlayer(view);
  const std::shared_ptr<NanoPlayer> web = AsPlayer(webView);
  AssertOffDBThreads();
  assert(player.HeldHere());
  using EOutcome = FRedeemed::EOutcome;
  const std::shared_ptr<TransferToken> token = player.RedeemTransferToken(id);
  if (!token) return Only<FRedeemed>(EOutcome::NotFound);
  FRedeemed result;
  if (token->player != token->owner) {
    // Found before the locks were taken: no player is held while the map is looked at.
    if (!web || web->username != token->player) return Only<FRedeemed>(EOutcome::WebPlayerGone);
    ScopedLock webLock(*web);
    if (web->Deleted()) return Only<FRedeemed>(EOutcome::WebPlayerGone);
    if (web->Balance().IsEmpty()) {
      result.outcome = EOutcome::NothingToPayIn;
      result.webPlayerDeleted = web->DeletePlayer(/*removeFromDatabase=*/true);
      return result;
    }
    const FTransferResult moved =
      NanoCreditTransfer(machineParameters.machineName, ENanoTransactionType::Deposit, web->username, token->owner,
                         web->Balance(), 0, "Web token deposit");
    const std::shared_ptr<NanoTransaction>& transaction = moved.transaction;
    result.inDoubt = moved.inDoubt;
    if (!transaction) {
      result.outcome = result.inDoubt != 0 ? EOutcome::InDoubt : EOutcome::Failed;
      return result;
    }
    player.OnTransaction(*transaction, session.id, session.StreamGame());
    web->OnTransaction(*transaction, token->session, 0);
    // When its deletion fails the empty web player stays; the dead-player removal takes it.
    result.webPlayerDeleted = web->DeletePlayer(/*removeFromDatabase=*/true);
    result.moved = transaction->amount;
  }
  ForgetRedeemedToken(player, token->token);
  result.outcome = EOutcome::Redeemed;
  return result;
}

TNanoWallet::FCountersUpdated TNanoWallet::UpdateCounters(PlayerView& view, const std::set<int32_t>& ids, int64_t value,
                                                          bool incremental, int32_t gameID, const std::string& source)
{
  NanoPlayer& player = AsPlayer(view);
  AssertOffDBThreads();
  assert(player.HeldHere());
  using EOutcome = FCountersUpdated::EOutcome;
  FCountersUpdated result;
  for (int32_t id : ids)
    if (RESERVED_COUNTER_IDS.count(id)) result.reserved.insert(id);
  if (!result.reserved.empty()) {
    result.outcome = EOutcome::Reserved;
    return result;
  }
  if (!incremental) return CountersReset(player.ResetCounters(ids, value, gameID, source, "", std::nullopt));
  result.counters = player.IncrementCounters(ids, value, gameID, source, "");
  result.outcome = EOutcome::Updated;
  return result;
}
