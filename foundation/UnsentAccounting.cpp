#include "foundation/UnsentAccounting.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

namespace
{
using Clock = UnsentAccounting::Clock;

// A shared message's holders are kept as their count and the sum of their accounts' addresses:
// with one holder left the sum is that holder, found without a list of them.
uintptr_t Key(const void* account) { return reinterpret_cast<uintptr_t>(account); }
}  // namespace

struct UnsentAccounting::FSource
{
  // What its connections alone hold (their own bytes, and the shared messages only one of them
  // holds), and what its answers hold: what its going would free, and what the share counts.
  std::atomic<std::size_t> held{0};
  std::atomic<std::size_t> answers{0};
  // Under the list's lock: its accounts; the source leaves the map with its last.
  std::size_t accounts = 0;
};

struct UnsentAccounting::FState
{
  // Held by the one decision of who gives way that runs: two answers, or an answer and the
  // sweep, never close connections for the same excess. First in the order.
  std::mutex roomMutex;
  // Guards the list of accounts, the sources and the limits; taken by connections that come
  // and go and by a decision's look at the accounts, never by a send.
  mutable std::mutex listMutex;
  FLimits limits;
  // The bounds a send looks at, kept apart: no send takes the list's lock.
  std::atomic<std::size_t> connectionBytesMax{0};
  std::atomic<std::size_t> totalBytesMax{0};
  std::vector<FAccount*> accounts;
  std::map<std::string, std::unique_ptr<FSource>> sources;
  // The accounts' own bytes (their own messages, their slots of shared ones, their answers),
  // and the shared messages held by any, each once.
  std::atomic<std::size_t> total{0};
  // What the accounts marked closing were credited with, until they go.
  std::atomic<std::size_t> pending{0};
  // Notified when an account marked closing has gone; a leaf.
  std::mutex releasedMutex;
  std::condition_variable released;
  // Decisions made so far (under roomMutex): the shares' counts left are each decision's own.
  uint64_t decisions = 0;

  FLimits Limits() const
  {
    std::lock_guard<std::mutex> lock(listMutex);
    return limits;
  }
};

class UnsentAccounting::FShare
{
 public:
  explicit FShare(std::size_t bytes_) : bytes(bytes_) {}
  const std::size_t bytes;
  // Guards the rest; taken last (after its holders' accounts).
  std::mutex mutex;
  // Its holds by any connection, and the sum of their accounts; of those, the holds of
  // accounts marked closing and their sum.
  std::size_t holds = 0;
  uintptr_t holderSum = 0;
  std::size_t closingHolds = 0;
  uintptr_t closingSum = 0;
  // The account marked closing that was credited with it, all its holders being marked: a
  // connection that holds it later takes that credit back.
  FAccount* creditedTo = nullptr;
  // The holds left in the decision being made, once the connections given way so far have
  // gone, and their sum.
  uint64_t decision = 0;
  std::size_t left = 0;
  uintptr_t sumLeft = 0;
};

class UnsentAccounting::FAccount : public std::enable_shared_from_this<FAccount>
{
 public:
  FAccount(std::shared_ptr<FState> state_, std::weak_ptr<void> connection_, std::string sourceKey_, FSource* source_) :
      state(std::move(state_)),
      connection(std::move(connection_)),
      sourceKey(std::move(sourceKey_)),
      source(source_)
  {
  }
  ~FAccount()
  {
    // Every hold holds its account: none is left, only its answer's bytes.
    assert(!first);
    Remove(own);
    source->answers -= answerBytes;
    {
      std::lock_guard<std::mutex> lock(state->listMutex);
      FAccount* const moved = state->accounts.back();
      state->accounts[index] = moved;
      moved->index = index;
      state->accounts.pop_back();
      if (--source->accounts == 0) state->sources.erase(sourceKey);
    }
    if (!closing) return;
    state->pending -= credited;
    std::lock_guard<std::mutex> lock(state->releasedMutex);
    state->released.notify_all();
  }
  FAccount(const FAccount&) = delete;
  FAccount& operator=(const FAccount&) = delete;

  void Add(std::size_t bytes)
  {
    own += bytes;
    source->held += bytes;
    state->total += bytes;
  }
  void Remove(std::size_t bytes)
  {
    own -= bytes;
    source->held -= bytes;
    state->total -= bytes;
  }
  void AddAlone(std::size_t bytes)
  {
    alone += bytes;
    source->held += bytes;
  }
  void RemoveAlone(std::size_t bytes)
  {
    alone -= bytes;
    source->held -= bytes;
  }

  // Marks it closing: its holds of shared messages count among their holders going, and it is
  // credited with its own bytes and the shared messages that only it and others going held.
  // False when it was marked already.
  bool MarkClosing()
  {
    bool was = false;
    if (!closing.compare_exchange_strong(was, true)) return false;
    Credit(own);
    std::lock_guard<std::mutex> lock(mutex);
    for (FHold* hold = first; hold; hold = hold->next) {
      hold->closingCounted = true;
      FShare& share = *hold->share;
      std::lock_guard<std::mutex> shareLock(share.mutex);
      ++share.closingHolds;
      share.closingSum += Key(this);
      if (share.closingHolds != share.holds) continue;
      // Credited under the share's lock: a connection that holds it later takes it back.
      share.creditedTo = this;
      Credit(share.bytes);
    }
    return true;
  }
  void Credit(std::size_t bytes)
  {
    credited += bytes;
    state->pending += bytes;
  }

  const std::shared_ptr<FState> state;
  const std::weak_ptr<void> connection;
  const std::string sourceKey;
  FSource* const source;
  // Its place in the list of accounts; under the list's lock.
  std::size_t index = 0;
  // Its own messages, its slots of shared ones and its answer; the shared ones it holds, each
  // hold in full; and of those, the ones that it alone holds (each once).
  std::atomic<std::size_t> own{0};
  std::atomic<std::size_t> shared{0};
  std::atomic<std::size_t> alone{0};
  std::atomic<bool> closing{false};
  // What it was credited with when it was marked closing.
  std::atomic<std::size_t> credited{0};
  // Guards its holds of shared messages and its answer; taken after the list's lock and before
  // a share's.
  mutable std::mutex mutex;
  FHold* first = nullptr;
  FHold* last = nullptr;
  // The room counted for its answer, and the answer handed over: what it holds, when it was
  // handed over, what its client is to take, and the client's last progress and what it had
  // taken then.
  std::size_t reserved = 0;
  bool answer = false;
  std::size_t answerBytes = 0;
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
    if (!answer || limits.answerBytesPerSecondMin == 0 || answerTaken >= answerWritten) return false;
    const double past = std::chrono::duration<double>(now - answerHandedOver - limits.answerStallMax).count();
    return past > 0 && double(answerTaken) < past * double(limits.answerBytesPerSecondMin);
  }
};

UnsentAccounting::FHold::FHold(const std::shared_ptr<FAccount>& account_, std::size_t bytes_) :
    account(account_),
    bytes(bytes_)
{
  account->Add(bytes);
}

UnsentAccounting::FHold::FHold(const std::shared_ptr<FAccount>& account_, const std::shared_ptr<FShare>& share_) :
    account(account_),
    share(share_),
    bytes(share_->bytes)
{
  FAccount& holder = *account;
  {
    std::lock_guard<std::mutex> lock(holder.mutex);
    previous = holder.last;
    (previous ? previous->next : holder.first) = this;
    holder.last = this;
    std::lock_guard<std::mutex> shareLock(share->mutex);
    const uintptr_t before = share->holderSum;
    share->holderSum += Key(&holder);
    // Not freed with the connections going after all.
    if (share->creditedTo) {
      share->creditedTo->credited -= bytes;
      holder.state->pending -= bytes;
      share->creditedTo = nullptr;
    }
    if (share->holds++ == 0) {
      holder.state->total += bytes;
      holder.AddAlone(bytes);
    } else if (share->holds == 2) {
      // Held by that one alone until now; alive while its hold is, which waits for this lock.
      reinterpret_cast<FAccount*>(before)->RemoveAlone(bytes);
    }
  }
  holder.shared += bytes;
  holder.Add(SharedSlotBytes);
}

UnsentAccounting::FHold::~FHold()
{
  FAccount& holder = *account;
  if (!share) {
    holder.Remove(bytes);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(holder.mutex);
    (previous ? previous->next : holder.first) = next;
    (next ? next->previous : holder.last) = previous;
    std::lock_guard<std::mutex> shareLock(share->mutex);
    --share->holds;
    share->holderSum -= Key(&holder);
    if (closingCounted) {
      --share->closingHolds;
      share->closingSum -= Key(&holder);
    }
    // Its credit stays with it until it goes; the share no longer names it.
    if (share->creditedTo == &holder) share->creditedTo = nullptr;
    if (share->holds == 0) {
      holder.state->total -= bytes;
      holder.RemoveAlone(bytes);
    } else if (share->holds == 1) {
      reinterpret_cast<FAccount*>(share->holderSum)->AddAlone(bytes);
    }
  }
  holder.shared -= bytes;
  holder.Remove(SharedSlotBytes);
}

UnsentAccounting::UnsentAccounting() : state(std::make_shared<FState>()) {}

UnsentAccounting::~UnsentAccounting() = default;

void UnsentAccounting::SetLimits(const FLimits& limits)
{
  std::lock_guard<std::mutex> lock(state->listMutex);
  state->limits = limits;
  state->connectionBytesMax = limits.connectionBytesMax;
  state->totalBytesMax = limits.totalBytesMax;
}

UnsentAccounting::FLimits UnsentAccounting::Limits() const { return state->Limits(); }

std::shared_ptr<UnsentAccounting::FAccount> UnsentAccounting::Open(std::weak_ptr<void> connection,
                                                                   const std::string& source)
{
  std::lock_guard<std::mutex> lock(state->listMutex);
  std::unique_ptr<FSource>& counted = state->sources[source];
  if (!counted) counted = std::make_unique<FSource>();
  ++counted->accounts;
  auto account = std::make_shared<FAccount>(state, std::move(connection), source, counted.get());
  account->index = state->accounts.size();
  state->accounts.push_back(account.get());
  return account;
}

std::shared_ptr<UnsentAccounting::FShare> UnsentAccounting::Share(std::size_t bytes)
{
  return std::make_shared<FShare>(bytes);
}

std::size_t UnsentAccounting::Held(const FAccount& account) { return account.own + account.shared; }

bool UnsentAccounting::OverItsBound(const FAccount& account)
{
  const std::size_t max = account.state->connectionBytesMax;
  return max != 0 && Held(account) > max;
}

std::size_t UnsentAccounting::Total() const { return state->total; }

std::size_t UnsentAccounting::PendingRelease() const { return state->pending; }

bool UnsentAccounting::OverTotal() const
{
  const std::size_t max = state->totalBytesMax;
  return max != 0 && state->total > max;
}

std::size_t UnsentAccounting::SourceHeld(const std::string& source) const
{
  std::lock_guard<std::mutex> lock(state->listMutex);
  const auto found = state->sources.find(source);
  return found == state->sources.end() ? 0 : found->second->held.load();
}

std::size_t UnsentAccounting::SourceAnswers(const std::string& source) const
{
  std::lock_guard<std::mutex> lock(state->listMutex);
  const auto found = state->sources.find(source);
  return found == state->sources.end() ? 0 : found->second->answers.load();
}

bool UnsentAccounting::NoteAnswer(FAccount& account, std::size_t bytes, std::size_t writtenBytes, Clock::time_point now)
{
  std::size_t counted = 0;
  {
    std::lock_guard<std::mutex> lock(account.mutex);
    if (account.answer) return false;
    account.answer = true;
    if (account.reserved == 0) {
      counted = bytes;
      account.answerBytes = bytes;
    }
    account.answerHandedOver = now;
    account.answerWritten = writtenBytes;
    account.answerProgress = now;
  }
  account.Add(counted);
  account.source->answers += counted;
  return true;
}

void UnsentAccounting::AnswerTaken(FAccount& account, uint64_t bytesTaken, Clock::time_point now)
{
  std::lock_guard<std::mutex> lock(account.mutex);
  if (!account.answer || bytesTaken == account.answerTaken) return;
  account.answerTaken = bytesTaken;
  account.answerProgress = now;
}

UnsentAccounting::FAnswerDue UnsentAccounting::AnswerDue(const FAccount& account, Clock::time_point now)
{
  const FLimits limits = account.state->Limits();
  std::lock_guard<std::mutex> lock(account.mutex);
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

bool UnsentAccounting::Closing(FAccount& account) { return account.MarkClosing(); }

bool UnsentAccounting::HasAnswer(const FAccount& account)
{
  std::lock_guard<std::mutex> lock(account.mutex);
  return account.answer && !account.closing;
}

std::vector<std::weak_ptr<void>> UnsentAccounting::Connections() const
{
  std::lock_guard<std::mutex> lock(state->listMutex);
  std::vector<std::weak_ptr<void>> connections;
  connections.reserve(state->accounts.size());
  for (const FAccount* account : state->accounts) connections.push_back(account->connection);
  return connections;
}

bool UnsentAccounting::WaitForRelease(Clock::time_point until)
{
  const std::size_t pendingBefore = state->pending;
  std::unique_lock<std::mutex> lock(state->releasedMutex);
  return state->released.wait_until(lock, until, [&] { return state->pending < pendingBefore; });
}

// One decision of who gives way: the connections that may, each as its sums show it when
// looked at, in the order they give way; what each frees is found by a look at its holds of
// shared messages once it is chosen, with those chosen before it counted as gone.
struct UnsentAccounting::FDecision
{
  struct FCandidate
  {
    std::shared_ptr<FAccount> account;
    bool answer = false;
    // What it holds as its bound counts it; what its going frees as far as its sums tell
    // (raised as others that share its messages are chosen); its source's.
    std::size_t held = 0;
    std::size_t frees = 0;
    std::size_t sourceHeld = 0;
    std::size_t sourceAnswers = 0;
    // Streams that hold the same oldest message are taken together among those holding as
    // much: each frees it only with the last of them.
    const FShare* group = nullptr;
    // For an answer: how long its client has taken nothing, and the rate it takes it at.
    Clock::duration idle{};
    double rate = 0;
    bool belowFloor = false;
    bool chosen = false;
  };

  FDecision(FState& state_, Clock::time_point now_) :
      state(state_),
      now(now_),
      limits(state_.Limits()),
      decision(++state_.decisions)
  {
  }

  // The accounts that may give way, held here so that none goes while a lock is held (an
  // account's going takes the list's), and the streams no longer open marked closing.
  void Look(const FIsOpen& isOpen)
  {
    {
      std::lock_guard<std::mutex> lock(state.listMutex);
      candidates.reserve(state.accounts.size());
      for (FAccount* account : state.accounts) {
        if (account->closing) continue;
        std::shared_ptr<FAccount> held = account->weak_from_this().lock();
        if (!held) continue;
        // An answer being made (its room counted, not yet handed over) is not given way.
        {
          std::lock_guard<std::mutex> accountLock(account->mutex);
          if (account->reserved != 0 && !account->answer) continue;
        }
        FCandidate candidate;
        candidate.account = std::move(held);
        candidate.held = Held(*account);
        candidate.frees = account->own + account->alone;
        candidate.sourceHeld = account->source->held;
        candidate.sourceAnswers = account->source->answers;
        std::lock_guard<std::mutex> accountLock(account->mutex);
        candidate.answer = account->answer;
        candidate.group = account->first ? account->first->share.get() : nullptr;
        if (candidate.answer) {
          candidate.idle = now - account->answerProgress;
          candidate.rate = account->AnswerRate_AssumesLocked(now);
          candidate.belowFloor = account->BelowFloor_AssumesLocked(limits, now);
        }
        candidates.push_back(std::move(candidate));
      }
    }
    // Asked outside the locks; a stream that is no longer open is going already.
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      FCandidate& candidate = candidates[i];
      byAccount[Key(candidate.account.get())] = i;
      if (candidate.answer || isOpen(candidate.account->connection)) continue;
      candidate.account->MarkClosing();
      candidate.chosen = true;
    }
    projected = state.total;
    projected -= std::min(projected, state.pending.load());
    total = projected;
  }

  bool Fits(std::size_t needBytes) const
  {
    return limits.totalBytesMax == 0 || projected + needBytes <= limits.totalBytesMax;
  }
  // Whether a connection holds enough that its going is worth it (GiveWayBytesMin).
  bool WorthGivingWay(const FCandidate& candidate) const
  {
    return candidate.held >= std::min(GiveWayBytesMin, limits.totalBytesMax / GiveWayPartsOfTotal);
  }

  // Gives way from the candidates the filter takes, in the order `before` sorts them, until the
  // bytes asked for fit.
  template <typename Filter, typename Before>
  void GiveWay(std::size_t needBytes, FGiveWay::EWhy reason, Filter filter, Before before)
  {
    // Sorted by what they free now: a stream whose sharers went before it frees more, and is
    // put in its place again.
    const auto order = [&](std::size_t a, std::size_t b) {
      return before(candidates[a], candidates[b]) ||
             (!before(candidates[b], candidates[a]) && candidates[a].account.get() < candidates[b].account.get());
    };
    std::set<std::size_t, decltype(order)> waiting(order);
    for (std::size_t i = 0; i < candidates.size(); ++i)
      if (!candidates[i].chosen && filter(candidates[i])) waiting.insert(i);
    const auto raise = [&](uintptr_t account, std::size_t bytes) {
      const auto found = byAccount.find(account);
      if (found == byAccount.end()) return;
      const bool listed = waiting.erase(found->second) != 0;
      candidates[found->second].frees += bytes;
      if (listed) waiting.insert(found->second);
    };
    while (!Fits(needBytes) && !waiting.empty()) {
      const std::size_t next = *waiting.begin();
      waiting.erase(waiting.begin());
      FCandidate& candidate = candidates[next];
      candidate.chosen = true;
      const std::size_t freed = Frees(*candidate.account, raise);
      chosen.push_back({candidate.account->connection, reason, candidate.account->sourceKey, candidate.held, freed});
      accounts.push_back(candidate.account.get());
      projected -= std::min(projected, freed);
    }
  }

  // What the account's going frees once those chosen before it have gone: its own, and the
  // shared messages whose holders left in the decision it is the last of. A holder left alone
  // with a message is raised by it.
  template <typename Raise>
  std::size_t Frees(FAccount& account, const Raise& raise)
  {
    std::size_t freed = account.own;
    std::lock_guard<std::mutex> lock(account.mutex);
    for (FHold* hold = account.first; hold; hold = hold->next) {
      if (hold->closingCounted) continue;
      FShare& share = *hold->share;
      std::size_t left = 0;
      uintptr_t sumLeft = 0;
      {
        std::lock_guard<std::mutex> shareLock(share.mutex);
        if (share.decision != decision) {
          share.decision = decision;
          share.left = share.holds - share.closingHolds;
          share.sumLeft = share.holderSum - share.closingSum;
        }
        left = --share.left;
        sumLeft = share.sumLeft -= Key(&account);
      }
      if (left == 0)
        freed += share.bytes;
      else if (left == 1)
        raise(sumLeft, share.bytes);
    }
    return freed;
  }

  // Those chosen are marked closing, in the order they were chosen: each is credited with what
  // its going frees.
  void Mark(std::vector<FGiveWay>& giveWay)
  {
    for (std::size_t i = 0; i < accounts.size(); ++i) {
      if (!accounts[i]->MarkClosing()) continue;
      chosen[i].credited = accounts[i]->credited;
      giveWay.push_back(std::move(chosen[i]));
    }
  }

  FState& state;
  const Clock::time_point now;
  const FLimits limits;
  const uint64_t decision;
  std::vector<FCandidate> candidates;
  std::unordered_map<uintptr_t, std::size_t> byAccount;
  // What all hold, less what those going and those chosen free; and as first looked at.
  std::size_t projected = 0;
  std::size_t total = 0;
  std::vector<FGiveWay> chosen;
  std::vector<FAccount*> accounts;
};

namespace
{
// The orders in which connections give way: the source holding most first, then the connection
// that frees or holds most; the answers taken slowest first.
template <typename Candidate>
bool StreamBefore(const Candidate& a, const Candidate& b)
{
  if (a.sourceHeld != b.sourceHeld) return a.sourceHeld > b.sourceHeld;
  if (a.frees != b.frees) return a.frees > b.frees;
  return std::less<const void*>()(a.group, b.group);
}
template <typename Candidate>
bool AnswerBefore(const Candidate& a, const Candidate& b)
{
  return a.sourceHeld != b.sourceHeld ? a.sourceHeld > b.sourceHeld : a.held > b.held;
}
template <typename Candidate>
bool SlowestBefore(const Candidate& a, const Candidate& b)
{
  return a.rate < b.rate;
}
}  // namespace

UnsentAccounting::FAnswerRoom UnsentAccounting::ReserveAnswer(FAccount& account, std::size_t bytes,
                                                              Clock::time_point now, const FIsOpen& isOpen)
{
  std::lock_guard<std::mutex> deciding(state->roomMutex);
  FAnswerRoom room;
  {
    // An answer made again gives back the room of the one before.
    std::size_t before = 0;
    {
      std::lock_guard<std::mutex> lock(account.mutex);
      std::swap(before, account.reserved);
      account.answerBytes -= before;
    }
    account.Remove(before);
    account.source->answers -= before;
  }
  const FLimits limits = state->Limits();
  const std::size_t max = limits.totalBytesMax;
  // Counted in the step that finds it fits: sends of streams may add meanwhile, never another
  // answer.
  std::size_t total = state->total;
  const auto counted = [&] {
    account.own += bytes;
    account.source->held += bytes;
    account.source->answers += bytes;
    std::lock_guard<std::mutex> lock(account.mutex);
    account.reserved = bytes;
    account.answerBytes = bytes;
    room.room = EAnswerRoom::Reserved;
  };
  while (max == 0 || total + bytes <= max) {
    if (!state->total.compare_exchange_weak(total, total + bytes)) continue;
    counted();
    room.total = total;
    return room;
  }
  // Room that the connections going make: a small answer takes it now (the total over its bound
  // by no more than they free), a larger one once they have gone.
  const auto made = [&] {
    room.room = EAnswerRoom::Wait;
    if (bytes > AnswerCountedAheadBytesMax) return room;
    state->total += bytes;
    counted();
    return room;
  };
  room.total = total;
  const std::size_t share = max / 100 * limits.answersSharePercent;
  if (limits.answersSharePercent != 0 && account.source->answers + bytes > share) {
    room.room = EAnswerRoom::RefusedShare;
    return room;
  }

  FDecision decision(*state, now);
  decision.Look(isOpen);
  // The connections going already free enough.
  if (decision.Fits(bytes)) return made();
  using EWhy = FGiveWay::EWhy;
  using Candidate = FDecision::FCandidate;
  const FSource* const asking = account.source;
  // Streams of any size: an answer is made for a request the server chose to answer, while
  // anyone who reaches the port may hold streams, as many small ones as it likes.
  decision.GiveWay(
    bytes, EWhy::Stream, [](const Candidate& c) { return !c.answer && c.held != 0; }, StreamBefore<Candidate>);
  if (limits.answersSharePercent != 0)
    decision.GiveWay(
      bytes, EWhy::AnswerOverShare,
      [&](const Candidate& c) { return c.answer && c.account->source != asking && c.sourceAnswers > share; },
      [](const Candidate& a, const Candidate& b) {
        return a.sourceAnswers != b.sourceAnswers ? a.sourceAnswers > b.sourceAnswers : a.held > b.held;
      });
  decision.GiveWay(
    bytes, EWhy::AnswerIdle, [](const Candidate& c) { return c.answer && c.idle >= AnswerIdleBeforeGivingWay; },
    AnswerBefore<Candidate>);
  decision.GiveWay(
    bytes, EWhy::AnswerBelowFloor, [](const Candidate& c) { return c.answer && c.belowFloor; },
    SlowestBefore<Candidate>);
  // None gives way for an answer that all of them gone would not make room for.
  if (!decision.Fits(bytes)) {
    room.room = EAnswerRoom::RefusedRoom;
    return room;
  }
  decision.Mark(room.giveWay);
  return made();
}

UnsentAccounting::FRoom UnsentAccounting::Sweep(Clock::time_point now, const FIsOpen& isOpen)
{
  FRoom room;
  const std::size_t max = state->totalBytesMax;
  {
    const std::size_t total = state->total;
    room.total = total - std::min(total, state->pending.load());
    room.made = max == 0 || room.total <= max;
    if (room.made) return room;
  }
  std::lock_guard<std::mutex> deciding(state->roomMutex);
  FDecision decision(*state, now);
  decision.Look(isOpen);
  room.total = decision.total;
  using EWhy = FGiveWay::EWhy;
  using Candidate = FDecision::FCandidate;
  // The streams first: HTTP answers are made for requests the server chose to answer, while a
  // stream is anyone's who reaches the port. Then the answers whose clients hold them longest
  // for what they take, then those holding most, and last the streams that hold little.
  decision.GiveWay(
    0, EWhy::Stream, [&](const Candidate& c) { return !c.answer && decision.WorthGivingWay(c); },
    StreamBefore<Candidate>);
  decision.GiveWay(
    0, EWhy::AnswerIdle, [](const Candidate& c) { return c.answer && c.idle >= AnswerIdleBeforeGivingWay; },
    AnswerBefore<Candidate>);
  decision.GiveWay(
    0, EWhy::AnswerBelowFloor, [](const Candidate& c) { return c.answer && c.belowFloor; }, SlowestBefore<Candidate>);
  decision.GiveWay(
    0, EWhy::Answer, [](const Candidate& c) { return c.answer; }, AnswerBefore<Candidate>);
  decision.GiveWay(
    0, EWhy::Stream, [](const Candidate& c) { return !c.answer && c.held != 0; }, StreamBefore<Candidate>);
  room.made = decision.Fits(0);
  decision.Mark(room.giveWay);
  return room;
}
