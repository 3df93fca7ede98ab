// The operator's and the attendant's work on players' accounts, each one operation whose
// result the caller answers: a player registered or deleted, a round of a player's voided,
// the attendant's counters reset, and counters summed over every player. On a request worker;
// each operation says which player its caller holds.
#include "wallet/accounts/OffDBThreads.h"
#include "wallet/accounts/PlayerCreation.h"
#include "wallet/accounts/TNanoWallet.h"
#include "wallet/accounts/players/NanoPlayer.h"

#include "ground/Timing.h"
#include "wallet/records/WalletConstants.h"

#include <cassert>

namespace
{
// The attendant counters: in, out, bet and win.
const std::set<int> AttendantCounterIds = {105, 106, 107, 108};
}  // namespace

TNanoWallet::FGameVoided TNanoWallet::VoidRoundOf(PlayerView& view, uint64_t gid)
{
  NanoPlayer& player = AsPlayer(view);
  AssertOffDBThreads();
  assert(player.HeldHere());
  using EOutcome = FGameVoided::EOutcome;
  FGameVoided result;
  result.outcome = EOutcome::NoRound;
  for (const auto& [id, session] : player.sessions) {
    ScopedLock lock(session->data);
    if (session->data.GameroundID() != gid) continue;
    result = VoidGame(*session);
    // Its round ended meanwhile: nothing is left to void.
    if (result.outcome == EOutcome::NoRound) result.outcome = EOutcome::Voided;
    return result;
  }
  return result;
}

TNanoWallet::FPlayerDeleted TNanoWallet::DeletePlayer(PlayerView& view)
{
  NanoPlayer& player = AsPlayer(view);
  AssertOffDBThreads();
  assert(player.HeldHere());
  using EOutcome = FPlayerDeleted::EOutcome;
  FPlayerDeleted result;
  if (!player.Balance().IsEmpty())
    result.outcome = EOutcome::NotEmpty;
  else if (!PlayerWritesWritten())
    result.outcome = EOutcome::Held;
  else
    result.outcome = player.DeletePlayer(/*removeFromDatabase=*/true) ? EOutcome::Deleted : EOutcome::Failed;
  return result;
}

TNanoWallet::FRegistered TNanoWallet::RegisterPlayer(const PlayerCreateInfo& info)
{
  AssertOffDBThreads();
  using EOutcome = FRegistered::EOutcome;
  FRegistered result;
  if (!info.username.empty() && IsReservedAccountName(info.username, machineParameters.machineName)) {
    result.outcome = EOutcome::ReservedName;
    return result;
  }
  const FCreation made = CreatePlayerSettled(info);
  const std::shared_ptr<NanoPlayer>& player = made.player;
  if (!made.inDoubt.empty()) {
    result.outcome = EOutcome::InDoubt;
    result.username = made.inDoubt;
    return result;
  }
  if (!made.heldBy.empty()) {
    result.outcome = EOutcome::Held;
    result.heldBy = made.heldBy;
    return result;
  }
  if (!player) {
    ServerLog(logs::EVerbosity::Debug, "Error creating player " + info.username + "!");
    result.outcome = EOutcome::Failed;
    return result;
  }
  try {
    result.descriptor = player->Descriptor(/*withCounters=*/false);
  } catch (...) {
    player->Unlock();
    throw;
  }
  player->Unlock();
  result.outcome = EOutcome::Registered;
  result.afterAnswer = [this, username = player->username, descriptor = result.descriptor] {
    BroadcastPlayerEvent(username, "created", descriptor);
  };
  return result;
}

TNanoWallet::FCountersUpdated TNanoWallet::ResetAttendantCounters(PlayerView& view, const std::string& source)
{
  NanoPlayer& player = AsPlayer(view);
  AssertOffDBThreads();
  assert(player.HeldHere());
  // The reset time is stored in the reset's own job: a reset that did not commit records no
  // time, and one that did is never without it.
  const auto resetTime = static_cast<int64_t>(ytime::GetSystemTimeMsec());
  return CountersReset(player.ResetCounters(AttendantCounterIds, 0, -1, source, "", resetTime));
}

TNanoWallet::FCountersUpdated TNanoWallet::CountersReset(const NanoPlayer::FCounterReset& reset)
{
  using EOutcome = FCountersUpdated::EOutcome;
  FCountersUpdated result;
  switch (reset.outcome) {
    case NanoPlayer::FCounterReset::EOutcome::Reset: result.outcome = EOutcome::Updated; break;
    case NanoPlayer::FCounterReset::EOutcome::NotReset: result.outcome = EOutcome::NotReset; break;
    case NanoPlayer::FCounterReset::EOutcome::InDoubt: result.outcome = EOutcome::InDoubt; break;
    case NanoPlayer::FCounterReset::EOutcome::Held: result.outcome = EOutcome::Held; break;
  }
  result.counters = reset.written;
  return result;
}

uint64_t TNanoWallet::TransferInDoubtOf(const std::string& player) const
{
  return transfersInDoubt.HoldingAccount(player);
}

std::string TNanoWallet::CountersHeldBy(const std::string& player) const
{
  AssertOffDBThreads();
  const std::shared_ptr<ICommitInDoubt> holder = doubts.HoldingCounters(player);
  return holder ? holder->HeldText() : std::string();
}

std::string TNanoWallet::AccountHeldBy(const std::string& account) const
{
  AssertOffDBThreads();
  const std::shared_ptr<ICommitInDoubt> holder = doubts.HoldingAccount(account);
  return holder ? holder->HeldText() : std::string();
}

std::map<int32_t, int64_t> TNanoWallet::CounterTotals(const std::set<int32_t>& ids) const
{
  AssertOffDBThreads();
  const TPlayerRegistry::FPlayers players = playerRegistry.Snapshot();
  std::map<int32_t, int64_t> totals;
  for (const auto& [name, each] : players) {
    ScopedLock lock(*each);
    const CounterMap& cache = each->AllCounters();
    for (int32_t id : ids) {
      const auto found = cache.find(id);
      if (found != cache.end())
        totals[id] =
          static_cast<int64_t>(static_cast<uint64_t>(totals[id]) + static_cast<uint64_t>(found->second.value));
    }
  }
  return totals;
}
