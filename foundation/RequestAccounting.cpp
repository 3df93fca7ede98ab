#include "foundation/RequestAccounting.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <map>
#include <mutex>

namespace
{
using Clock = RequestAccounting::Clock;

int64_t Ms(Clock::time_point at)
{
  return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

enum class EPhase : int
{
  // Its head or body is being read.
  Reading,
  // Whole: it waits for its answer (a worker, a shared making).
  Waiting,
  // Answered, or cut: it counts nothing more, or is going.
  Done,
  Cut,
};
}  // namespace

struct RequestAccounting::FState
{
  struct FSource
  {
    std::size_t held = 0;
    // The requests of the source open: it leaves the map with its last.
    std::size_t requests = 0;
  };
  // Guards the counts below (every request's count among them) and the sources; taken for
  // each read, and nothing is walked under it. Taken last.
  mutable std::mutex mutex;
  FLimits limits;
  std::size_t total = 0;
  std::map<std::string, FSource> sources;
  // Guards `requests`, the list the cuts are chosen from; taken before `mutex`, alone by the
  // requests that come and go.
  std::mutex listMutex;
  std::vector<FRequest*> requests;
  // Held by the one choice of cuts that runs: two reads never cut for the same excess.
  std::mutex cutMutex;
};

class RequestAccounting::FRequest
{
 public:
  FRequest(std::shared_ptr<FState> state_, std::weak_ptr<void> connection_, std::string source_,
           Clock::time_point now) :
      state(std::move(state_)),
      connection(std::move(connection_)),
      source(std::move(source_)),
      openedMs(Ms(now)),
      progressMs(Ms(now))
  {
  }
  ~FRequest()
  {
    {
      std::lock_guard<std::mutex> lock(state->listMutex);
      FRequest* const moved = state->requests.back();
      state->requests[index] = moved;
      moved->index = index;
      state->requests.pop_back();
    }
    std::lock_guard<std::mutex> lock(state->mutex);
    ReleaseCount_AssumesLocked();
    const auto found = state->sources.find(source);
    assert(found != state->sources.end());
    if (--found->second.requests == 0) state->sources.erase(found);
  }
  FRequest(const FRequest&) = delete;
  FRequest& operator=(const FRequest&) = delete;

  // What it held leaves its source's count and the total.
  void ReleaseCount_AssumesLocked()
  {
    const std::size_t bytes = counted;
    counted = 0;
    state->total -= bytes;
    state->sources.at(source).held -= bytes;
  }

  const std::shared_ptr<FState> state;
  const std::weak_ptr<void> connection;
  const std::string source;
  const int64_t openedMs;
  // Its place in the list; under listMutex.
  std::size_t index = 0;
  // Under the accounting's mutex: what its source's and the total count of it.
  std::size_t counted = 0;
  // Written by its reads (one at a time) and by Done and Cut; read by the choice of cuts and
  // the deadlines' look.
  std::atomic<EPhase> phase{EPhase::Reading};
  std::atomic<std::size_t> held{0};
  std::atomic<std::size_t> read{0};
  std::atomic<int64_t> progressMs;
  std::atomic<bool> headDone{false};
  std::atomic<int64_t> headEndMs{0};
  std::atomic<std::size_t> bodyBytes{0};
  // What of the body has come.
  std::atomic<std::size_t> bodyRead{0};

  bool BelowFloor(const FLimits& limits, int64_t nowMs) const
  {
    if (limits.bodyBytesPerSecondMin == 0 || !headDone) return false;
    const int64_t pastMs = nowMs - headEndMs - limits.bodyStallMax.count();
    return pastMs > 0 && double(bodyRead) < double(pastMs) / 1000.0 * double(limits.bodyBytesPerSecondMin);
  }
};

RequestAccounting::RequestAccounting() : state(std::make_shared<FState>()) {}

RequestAccounting::~RequestAccounting() = default;

void RequestAccounting::SetLimits(const FLimits& limits)
{
  std::lock_guard<std::mutex> lock(state->mutex);
  state->limits = limits;
}

RequestAccounting::FLimits RequestAccounting::Limits() const
{
  std::lock_guard<std::mutex> lock(state->mutex);
  return state->limits;
}

std::shared_ptr<RequestAccounting::FRequest> RequestAccounting::Open(std::weak_ptr<void> connection,
                                                                     const std::string& source, Clock::time_point now)
{
  auto request = std::make_shared<FRequest>(state, std::move(connection), source, now);
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    ++state->sources[source].requests;
  }
  std::lock_guard<std::mutex> lock(state->listMutex);
  request->index = state->requests.size();
  state->requests.push_back(request.get());
  return request;
}

RequestAccounting::FRead RequestAccounting::Read(FRequest& request, const FProgress& progress, Clock::time_point now)
{
  FRead read;
  const EPhase phase = request.phase;
  if (phase == EPhase::Done || phase == EPhase::Cut) return read;
  const int64_t nowMs = Ms(now);
  const std::size_t heldBytes = progress.heldBytes;
  if (progress.readBytes != request.read) request.progressMs = nowMs;
  request.read = progress.readBytes;
  if (progress.headDone && !request.headDone) {
    request.headEndMs = nowMs;
    request.bodyBytes = progress.bodyBytes;
    request.headDone = true;
  }
  request.held = heldBytes;
  request.bodyRead = progress.bodyRead;
  if (progress.complete) request.phase = EPhase::Waiting;

  FLimits limits;
  std::size_t growth = 0;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    limits = state->limits;
    FState::FSource& source = state->sources.at(request.source);
    // What it holds is counted whatever is decided: a request refused holds it until it goes.
    growth = heldBytes > request.counted ? heldBytes - request.counted : 0;
    state->total += heldBytes;
    state->total -= request.counted;
    source.held += heldBytes;
    source.held -= request.counted;
    request.counted = heldBytes;
    read.sourceHeld = source.held;
    read.total = state->total;
    if (growth == 0) return read;
    const std::size_t share = limits.totalBytesMax / 100 * limits.sourceSharePercent;
    if ((limits.sourceBytesMax != 0 && source.held > limits.sourceBytesMax) || (share != 0 && source.held > share)) {
      read.refusal = ERefusal::Source;
      Cut(request);
      return read;
    }
    if (limits.totalBytesMax == 0 || state->total <= limits.totalBytesMax) return read;
  }

  // Past the total: the sources holding more than this one's give way first, whatever the
  // progress of their requests, then the requests of others without progress. Chosen from the
  // list, whose lock no read takes.
  std::lock_guard<std::mutex> choosing(state->cutMutex);
  struct FCandidate
  {
    FRequest* request;
    std::size_t held;
    std::size_t sourceHeld;
    int64_t idleMs;
    bool stalled;
  };
  std::vector<FCandidate> candidates;
  {
    std::lock_guard<std::mutex> lock(state->listMutex);
    std::size_t projected = 0;
    std::size_t ownSourceHeld = 0;
    {
      std::lock_guard<std::mutex> counting(state->mutex);
      projected = state->total;
      ownSourceHeld = state->sources.at(request.source).held;
      for (FRequest* other : state->requests) {
        if (other == &request || other->phase != EPhase::Reading) continue;
        const int64_t idleMs = nowMs - other->progressMs;
        const bool stalled = idleMs >= IdleBeforeCut.count() || other->BelowFloor(limits, nowMs);
        const std::size_t sourceHeld = state->sources.at(other->source).held;
        const bool larger = other->source != request.source && sourceHeld > ownSourceHeld;
        if (!larger && !(stalled && other->source != request.source)) continue;
        candidates.push_back({other, other->held, larger ? sourceHeld : 0, idleMs, stalled});
      }
    }
    // The larger sources by what they hold (one source's requests together), the stalled ones of
    // each first; then the other sources' stalled requests, holding most first.
    std::sort(candidates.begin(), candidates.end(), [](const FCandidate& a, const FCandidate& b) {
      if (a.sourceHeld != b.sourceHeld) return a.sourceHeld > b.sourceHeld;
      if (a.sourceHeld != 0 && a.request->source != b.request->source) return a.request->source < b.request->source;
      if (a.stalled != b.stalled) return a.stalled;
      return a.held > b.held;
    });
    for (const FCandidate& candidate : candidates) {
      if (projected <= limits.totalBytesMax) break;
      // Marked while the list holds it: it cannot go meanwhile.
      if (!Cut(*candidate.request)) continue;
      projected -= std::min(projected, candidate.held);
      read.cuts.push_back({candidate.request->connection, candidate.request->source, candidate.held,
                           std::chrono::milliseconds(candidate.idleMs)});
    }
    if (projected > limits.totalBytesMax) {
      read.refusal = ERefusal::Total;
      Cut(request);
    }
  }
  return read;
}

void RequestAccounting::Done(FRequest& request)
{
  EPhase phase = request.phase;
  while (phase != EPhase::Done && phase != EPhase::Cut && !request.phase.compare_exchange_weak(phase, EPhase::Done)) {
  }
  std::lock_guard<std::mutex> lock(request.state->mutex);
  request.ReleaseCount_AssumesLocked();
}

bool RequestAccounting::Cut(FRequest& request)
{
  EPhase phase = request.phase;
  while (phase != EPhase::Done && phase != EPhase::Cut)
    if (request.phase.compare_exchange_weak(phase, EPhase::Cut)) return true;
  return false;
}

RequestAccounting::FDue RequestAccounting::Due(const FRequest& request, Clock::time_point now) const
{
  FDue due;
  if (request.phase != EPhase::Reading) return due;
  FLimits limits;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    limits = state->limits;
  }
  const int64_t nowMs = Ms(now);
  if (!request.headDone) {
    const int64_t sinceMs = nowMs - request.openedMs;
    due.bodyRead = request.read;
    due.since = std::chrono::milliseconds(sinceMs);
    if (limits.headWaitMax.count() > 0 && sinceMs >= limits.headWaitMax.count()) {
      due.due = EDue::Head;
    } else if (request.read != 0 && limits.bodyBytesPerSecondMin != 0 && limits.bodyStallMax.count() > 0) {
      // A head that comes at all comes in one go: one trickled holds its bytes for the head's
      // whole wait.
      const int64_t pastMs = sinceMs - limits.bodyStallMax.count();
      if (pastMs > 0 && double(request.read) < double(pastMs) / 1000.0 * double(limits.bodyBytesPerSecondMin))
        due.due = EDue::HeadBelowFloor;
    }
    return due;
  }
  due.bodyRead = request.bodyRead;
  due.bodyBytes = request.bodyBytes;
  due.since = std::chrono::milliseconds(nowMs - request.headEndMs);
  if (limits.bodyStallMax.count() <= 0) return due;
  if (nowMs - request.progressMs >= limits.bodyStallMax.count()) {
    due.due = EDue::BodyStalled;
  } else if (limits.bodyBytesPerSecondMin != 0) {
    // Due whole by then.
    const double floorMs = double(request.bodyBytes) * 1000.0 / double(limits.bodyBytesPerSecondMin);
    if (double(nowMs - request.headEndMs) >= double(limits.bodyStallMax.count()) + floorMs)
      due.due = EDue::BodyBelowFloor;
  }
  return due;
}

std::size_t RequestAccounting::Held(const FRequest& request)
{
  std::lock_guard<std::mutex> lock(request.state->mutex);
  return request.counted;
}

std::size_t RequestAccounting::SourceHeld(const std::string& source) const
{
  std::lock_guard<std::mutex> lock(state->mutex);
  const auto found = state->sources.find(source);
  return found == state->sources.end() ? 0 : found->second.held;
}

std::size_t RequestAccounting::Total() const
{
  std::lock_guard<std::mutex> lock(state->mutex);
  return state->total;
}
