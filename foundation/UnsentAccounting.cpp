#include "foundation/UnsentAccounting.h"

#include <algorithm>
#include <cassert>
#include <mutex>

struct UnsentAccounting::FState
{
  // Held by the one decision of who gives way that runs: two answers, or an answer and the
  // sweep, never close connections for the same excess. Taken before `mutex`.
  std::mutex roomMutex;
  // Guards everything below, every account's counts and holds and every share's count of
  // holds. Taken last: nothing is called under it that could take another lock or let a
  // connection go.
  mutable std::mutex mutex;
  FLimits limits;
  // The accounts' own bytes (their own messages, their slots of shared ones, their answers),
  // and the shared messages held by any, each once.
  std::size_t ownTotal = 0;
  std::size_t sharedTotal = 0;
  // Every account open, each at its index.
  std::vector<FAccount*> accounts;
  // Decisions of who gives way made so far: the shares' counts of holds left are each
  // decision's own.
  uint64_t decisions = 0;
};

class UnsentAccounting::FShare
{
 public:
  explicit FShare(std::size_t bytes_) : bytes(bytes_) {}
  const std::size_t bytes;
  // Under the accounting's lock: the holds of it by any connection, and of those the ones left
  // in the decision being made, once the connections given way so far have gone.
  std::size_t holds = 0;
  uint64_t decision = 0;
  std::size_t holdsLeft = 0;
};

class UnsentAccounting::FAccount : public std::enable_shared_from_this<FAccount>
{
 public:
  FAccount(std::shared_ptr<FState> state_, std::weak_ptr<void> connection_) :
      state(std::move(state_)),
      connection(std::move(connection_))
  {
  }
  ~FAccount()
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    // Every hold holds its account: none is left.
    assert(!first);
    state->ownTotal -= own;
    FAccount* const moved = state->accounts.back();
    state->accounts[index] = moved;
    moved->index = index;
    state->accounts.pop_back();
  }
  FAccount(const FAccount&) = delete;
  FAccount& operator=(const FAccount&) = delete;

  const std::shared_ptr<FState> state;
  const std::weak_ptr<void> connection;
  // The rest under the accounting's lock. Its place in the list of accounts.
  std::size_t index = 0;
  // Its own messages, its slots of shared ones and its answer; the shared ones it holds, each
  // hold in full.
  std::size_t own = 0;
  std::size_t shared = 0;
  FHold* first = nullptr;
  FHold* last = nullptr;
  bool closing = false;
  bool answer = false;
  // The answer's hand-over, what its client is to take, and the client's last progress and
  // what it had taken then.
  Clock::time_point answerHandedOver;
  std::size_t answerWritten = 0;
  Clock::time_point answerProgress;
  uint64_t answerTaken = 0;

  // The rate at which its client took its answer so far (bytes a second).
  double AnswerRate_AssumesLocked(Clock::time_point now) const
  {
    const double seconds = std::chrono::duration<double>(now - answerHandedOver).count();
    return seconds > 0 ? double(answerTaken) / seconds : 0;
  }
  // Its client takes its answer slower than the floor: less than the floor rate for the time
  // past the stall deadline (the whole answer is due by then plus its size at that rate).
  bool BelowFloor_AssumesLocked(const FLimits& limits, Clock::time_point now) const
  {
    if (!answer || closing || limits.answerBytesPerSecondMin == 0 || answerTaken >= answerWritten) return false;
    const double past = std::chrono::duration<double>(now - answerHandedOver - limits.answerStallMax).count();
    return past > 0 && double(answerTaken) < past * double(limits.answerBytesPerSecondMin);
  }

  std::size_t Held_AssumesLocked() const { return own + shared; }
  // What it holds, each message it shares with others counted as its part of it, and the
  // largest of those messages (the first of those as large), if any: streams that hold the same
  // messages hold the same largest one. One look at its holds.
  struct FPart
  {
    double bytes = 0;
    const FShare* largestShare = nullptr;
  };
  FPart Part_AssumesLocked() const
  {
    FPart part{double(own), nullptr};
    for (const FHold* hold = first; hold; hold = hold->next) {
      if (!hold->share) continue;
      part.bytes += double(hold->bytes) / double(hold->share->holds);
      if (!part.largestShare || hold->share->bytes > part.largestShare->bytes) part.largestShare = hold->share.get();
    }
    return part;
  }
  // What its going frees in the decision: its own, and the shared messages that no connection
  // left in the decision holds besides it. Counted once per decision.
  std::size_t Frees_AssumesLocked(uint64_t decision) const
  {
    std::size_t freed = own;
    for (const FHold* hold = first; hold; hold = hold->next) {
      if (!hold->share) continue;
      FShare& share = *hold->share;
      if (share.decision != decision) {
        share.decision = decision;
        share.holdsLeft = share.holds;
      }
      if (--share.holdsLeft == 0) freed += share.bytes;
    }
    return freed;
  }
};

UnsentAccounting::FHold::FHold(const std::shared_ptr<FAccount>& account_, std::size_t bytes_) :
    account(account_),
    bytes(bytes_)
{
  Enter();
}

UnsentAccounting::FHold::FHold(const std::shared_ptr<FAccount>& account_, const std::shared_ptr<FShare>& share_) :
    account(account_),
    share(share_),
    bytes(share_->bytes)
{
  Enter();
}

void UnsentAccounting::FHold::Enter()
{
  FState& state = *account->state;
  std::lock_guard<std::mutex> lock(state.mutex);
  previous = account->last;
  (previous ? previous->next : account->first) = this;
  account->last = this;
  if (share) {
    account->shared += bytes;
    account->own += SharedSlotBytes;
    state.ownTotal += SharedSlotBytes;
    if (share->holds++ == 0) state.sharedTotal += bytes;
  } else {
    account->own += bytes;
    state.ownTotal += bytes;
  }
}

UnsentAccounting::FHold::~FHold()
{
  FState& state = *account->state;
  std::lock_guard<std::mutex> lock(state.mutex);
  (previous ? previous->next : account->first) = next;
  (next ? next->previous : account->last) = previous;
  if (share) {
    account->shared -= bytes;
    account->own -= SharedSlotBytes;
    state.ownTotal -= SharedSlotBytes;
    if (--share->holds == 0) state.sharedTotal -= bytes;
  } else {
    account->own -= bytes;
    state.ownTotal -= bytes;
  }
}

UnsentAccounting::UnsentAccounting() : state(std::make_shared<FState>()) {}

UnsentAccounting::~UnsentAccounting() = default;

void UnsentAccounting::SetLimits(const FLimits& limits)
{
  std::lock_guard<std::mutex> lock(state->mutex);
  state->limits = limits;
}

UnsentAccounting::FLimits UnsentAccounting::Limits() const
{
  std::lock_guard<std::mutex> lock(state->mutex);
  return state->limits;
}

std::shared_ptr<UnsentAccounting::FAccount> UnsentAccounting::Open(std::weak_ptr<void> connection)
{
  auto account = std::make_shared<FAccount>(state, std::move(connection));
  std::lock_guard<std::mutex> lock(state->mutex);
  account->index = state->accounts.size();
  state->accounts.push_back(account.get());
  return account;
}

std::shared_ptr<UnsentAccounting::FShare> UnsentAccounting::Share(std::size_t bytes)
{
  return std::make_shared<FShare>(bytes);
}

std::size_t UnsentAccounting::Held(const FAccount& account)
{
  std::lock_guard<std::mutex> lock(account.state->mutex);
  return account.Held_AssumesLocked();
}

bool UnsentAccounting::OverItsBound(const FAccount& account)
{
  std::lock_guard<std::mutex> lock(account.state->mutex);
  const std::size_t max = account.state->limits.connectionBytesMax;
  return max != 0 && account.Held_AssumesLocked() > max;
}

std::size_t UnsentAccounting::Total() const
{
  std::lock_guard<std::mutex> lock(state->mutex);
  return state->ownTotal + state->sharedTotal;
}

bool UnsentAccounting::OverTotal() const
{
  std::lock_guard<std::mutex> lock(state->mutex);
  const std::size_t max = state->limits.totalBytesMax;
  return max != 0 && state->ownTotal + state->sharedTotal > max;
}

bool UnsentAccounting::NoteAnswer(FAccount& account, std::size_t bytes, std::size_t writtenBytes, Clock::time_point now)
{
  FState& state = *account.state;
  std::lock_guard<std::mutex> lock(state.mutex);
  if (account.answer) return false;
  account.answer = true;
  account.own += bytes;
  state.ownTotal += bytes;
  account.answerHandedOver = now;
  account.answerWritten = writtenBytes;
  account.answerProgress = now;
  return true;
}

void UnsentAccounting::AnswerTaken(FAccount& account, uint64_t bytesTaken, Clock::time_point now)
{
  std::lock_guard<std::mutex> lock(account.state->mutex);
  if (!account.answer || bytesTaken == account.answerTaken) return;
  account.answerTaken = bytesTaken;
  account.answerProgress = now;
}

UnsentAccounting::FAnswerDue UnsentAccounting::AnswerDue(const FAccount& account, Clock::time_point now)
{
  std::lock_guard<std::mutex> lock(account.state->mutex);
  const FLimits& limits = account.state->limits;
  FAnswerDue due;
  due.taken = account.answerTaken;
  due.written = account.answerWritten;
  due.since = now - account.answerHandedOver;
  if (!account.answer || account.closing || limits.answerStallMax.count() <= 0) return due;
  if (now - account.answerProgress >= limits.answerStallMax) {
    due.due = EAnswerDue::Stalled;
  } else if (limits.answerBytesPerSecondMin != 0 && account.answerTaken < account.answerWritten) {
    // Due whole by then.
    const auto floorTime = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(double(account.answerWritten) / double(limits.answerBytesPerSecondMin)));
    if (due.since >= limits.answerStallMax + floorTime) due.due = EAnswerDue::BelowFloor;
  }
  return due;
}

bool UnsentAccounting::Closing(FAccount& account)
{
  std::lock_guard<std::mutex> lock(account.state->mutex);
  const bool was = account.closing;
  account.closing = true;
  return !was;
}

bool UnsentAccounting::HasAnswer(const FAccount& account)
{
  std::lock_guard<std::mutex> lock(account.state->mutex);
  return account.answer && !account.closing;
}

std::vector<std::weak_ptr<void>> UnsentAccounting::Connections() const
{
  std::lock_guard<std::mutex> lock(state->mutex);
  std::vector<std::weak_ptr<void>> connections;
  connections.reserve(state->accounts.size());
  for (const FAccount* account : state->accounts) connections.push_back(account->connection);
  return connections;
}

UnsentAccounting::FRoom UnsentAccounting::MakeRoomForAnswer(std::size_t bodyBytes, std::size_t answerBytes,
                                                            Clock::time_point now, const FIsOpen& isOpen)
{
  FRoom room;
  room.made = true;
  if (bodyBytes <= SmallAnswerBytes) return room;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    const std::size_t max = state->limits.totalBytesMax;
    room.total = state->ownTotal + state->sharedTotal;
    if (max == 0 || room.total + answerBytes <= max) return room;
  }
  return Evict(answerBytes, EFor::Answer, now, isOpen);
}

UnsentAccounting::FRoom UnsentAccounting::Sweep(Clock::time_point now, const FIsOpen& isOpen)
{
  return Evict(0, EFor::Sweep, now, isOpen);
}

UnsentAccounting::FRoom UnsentAccounting::Evict(std::size_t needBytes, EFor why, Clock::time_point now,
                                                const FIsOpen& isOpen)
{
  std::lock_guard<std::mutex> deciding(state->roomMutex);
  // The accounts that may give way, held here so that none goes while the accounting's lock is
  // held (an account's going takes it), and whether their connections are still open, asked
  // outside it.
  struct FCandidate
  {
    std::shared_ptr<FAccount> account;
    bool answer = false;
    bool open = false;
  };
  std::vector<FCandidate> candidates;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    candidates.reserve(state->accounts.size());
    for (FAccount* account : state->accounts)
      if (std::shared_ptr<FAccount> held = account->weak_from_this().lock())
        candidates.push_back({std::move(held), account->answer});
  }
  for (FCandidate& candidate : candidates) candidate.open = !candidate.answer && isOpen(candidate.account->connection);

  FRoom room;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    const std::size_t max = state->limits.totalBytesMax;
    const uint64_t decision = ++state->decisions;
    struct FHolding
    {
      FAccount* account;
      // What it holds as its bound counts it, and as its part of the total; for an answer, the
      // rate its client takes it at.
      std::size_t held;
      double part;
      double rate = 0;
      // Streams that share their largest message are taken together among those holding as
      // much: each frees it only with the last of them.
      const FShare* group = nullptr;
    };
    // The answers taken slower than the floor rate apart from the others.
    std::vector<FHolding> streams, slowAnswers, answers;
    // What the connections already going free: gone within their close's time-out, the room
    // they leave counts as made.
    std::size_t going = 0;
    for (const FCandidate& candidate : candidates) {
      FAccount& account = *candidate.account;
      // An answer noted since the look is an answer all the same.
      if (account.closing || (!account.answer && !candidate.open)) {
        going += account.Frees_AssumesLocked(decision);
        continue;
      }
      const FAccount::FPart part = account.Part_AssumesLocked();
      const FHolding holding{&account, account.Held_AssumesLocked(), part.bytes, account.AnswerRate_AssumesLocked(now),
                             part.largestShare};
      if (!account.answer)
        streams.push_back(holding);
      else if (account.BelowFloor_AssumesLocked(state->limits, now))
        slowAnswers.push_back(holding);
      else
        answers.push_back(holding);
    }
    const std::size_t total = state->ownTotal + state->sharedTotal;
    room.total = total > going ? total - going : 0;
    std::size_t left = room.total;
    const auto fits = [&] { return max == 0 || left + needBytes <= max; };
    // Holding most: a message shared by many counts as each one's part of it, so a stream that
    // alone holds a large message goes before many that hold one together.
    const auto holdingMost = [](const FHolding& a, const FHolding& b) {
      return a.part != b.part ? a.part > b.part : std::less<const FShare*>()(a.group, b.group);
    };
    const auto slowest = [](const FHolding& a, const FHolding& b) { return a.rate < b.rate; };
    // Each is credited with what its going frees once those before it have gone.
    std::vector<FAccount*> chosen;
    const auto giveWay = [&](const std::vector<FHolding>& holdings, bool answer, bool belowFloor) {
      for (const FHolding& holding : holdings) {
        if (fits()) return;
        if (holding.held == 0) continue;
        const std::size_t freed = holding.account->Frees_AssumesLocked(decision);
        chosen.push_back(holding.account);
        room.giveWay.push_back({holding.account->connection, answer, belowFloor, holding.held, freed});
        left -= std::min(left, freed);
      }
    };
    std::sort(streams.begin(), streams.end(), holdingMost);
    std::sort(slowAnswers.begin(), slowAnswers.end(), slowest);
    std::sort(answers.begin(), answers.end(), holdingMost);
    // The streams first: HTTP answers are made for requests the server chose to answer, while a
    // stream is anyone's who reaches the port. Then the answers whose clients hold them longest
    // for what they take; for another answer, only those.
    giveWay(streams, /*answer=*/false, /*belowFloor=*/false);
    giveWay(slowAnswers, /*answer=*/true, /*belowFloor=*/true);
    if (why == EFor::Sweep) giveWay(answers, /*answer=*/true, /*belowFloor=*/false);
    room.made = fits();
    // An answer that all of them gone would not make room for: none gives way.
    if (why == EFor::Answer && !room.made) {
      chosen.clear();
      room.giveWay.clear();
    }
    for (FAccount* account : chosen) account->closing = true;
  }
  // The candidates' accounts are let go here, outside the lock.
  return room;
}
