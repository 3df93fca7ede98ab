#include "foundation/ConnectionAdmission.h"

#include <sys/resource.h>

#include <cassert>
#include <iterator>

struct ConnectionAdmission::FState
{
  // Guards everything below; taken alone (a place given back takes it from any thread).
  std::mutex mutex;
  FLimits limits;
  std::size_t open = 0;
  // Open connections per source address; an address leaves the map with its last connection.
  std::map<std::string, std::size_t> openFrom;
  struct FReported
  {
    Clock::time_point at;
    std::size_t refusedSince = 0;
  };
  // The last report of each refused (or held) address, and its refusals and holds since; at
  // most ReportedAddressesMax.
  std::map<std::string, FReported> reported;
  // Refusals of addresses that found `reported` full (each counted as an address of its own:
  // telling them apart would need the map that is full).
  std::size_t refusedUnlisted = 0;
  struct FRefusedRequests
  {
    Clock::time_point windowFrom;
    std::size_t refused = 0;
  };
  // Refused requests of each address in its window; at most ReportedAddressesMax.
  std::map<std::string, FRefusedRequests> refusedRequests;
  // When ended windows were last looked for: a full map is searched once a window, not for
  // each request refused (many addresses would make each refusal cost the whole map).
  Clock::time_point windowsForgotten;

  void ForgetEndedWindows_AssumesLocked(Clock::time_point now)
  {
    windowsForgotten = now;
    for (auto it = refusedRequests.begin(); it != refusedRequests.end();)
      it = now - it->second.windowFrom >= RefusalWindow ? refusedRequests.erase(it) : std::next(it);
  }

  // Counts a refusal or hold of the address, and decides whether it is reported.
  void NoteReport_AssumesLocked(const std::string& address, Clock::time_point now, FDecision& decision)
  {
    if (reported.size() >= ReportedAddressesMax && reported.count(address) == 0) {
      ++refusedUnlisted;
      return;
    }
    const auto [entry, first] = reported.try_emplace(address);
    ++entry->second.refusedSince;
    decision.report = first || now - entry->second.at >= RefusalReportInterval;
    if (decision.report) {
      decision.refusedUnreported = entry->second.refusedSince;
      entry->second = {now, 0};
    }
  }

  void Release_AssumesLocked(const std::string& address)
  {
    const auto found = openFrom.find(address);
    assert(found != openFrom.end() && found->second > 0 && open > 0);
    if (--found->second == 0) openFrom.erase(found);
    --open;
  }
};

// The place of one admitted connection: gives its count back when it goes.
class ConnectionAdmission::FPlace
{
 public:
  FPlace(std::shared_ptr<ConnectionAdmission::FState> state_, std::string address_) :
      state(std::move(state_)),
      address(std::move(address_))
  {
  }
  ~FPlace()
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->Release_AssumesLocked(address);
  }
  FPlace(const FPlace&) = delete;
  FPlace& operator=(const FPlace&) = delete;

 private:
  std::shared_ptr<ConnectionAdmission::FState> state;
  std::string address;
};

ConnectionAdmission::ConnectionAdmission() : state(std::make_shared<FState>()) {}

void ConnectionAdmission::SetLimits(const FLimits& limits)
{
  std::lock_guard<std::mutex> lock(state->mutex);
  state->limits = limits;
}

ConnectionAdmission::FLimits ConnectionAdmission::Limits() const
{
  std::lock_guard<std::mutex> lock(state->mutex);
  return state->limits;
}

ConnectionAdmission::FDecision ConnectionAdmission::Admit(const std::string& address, Clock::time_point now)
{
  FDecision decision;
  std::lock_guard<std::mutex> lock(state->mutex);
  const auto from = state->openFrom.find(address);
  decision.openFromAddress = from == state->openFrom.end() ? 0 : from->second;
  decision.open = state->open;
  const FLimits& limits = state->limits;
  if (limits.perAddressMax != 0 && decision.openFromAddress >= limits.perAddressMax)
    decision.refusal = ERefusal::Address;
  else if (limits.totalMax != 0 && decision.open >= limits.totalMax)
    decision.refusal = ERefusal::Total;
  if (decision.refusal != ERefusal::None) {
    state->NoteReport_AssumesLocked(address, now, decision);
    return decision;
  }

  ++state->openFrom[address];
  ++state->open;
  try {
    decision.place = std::make_shared<FPlace>(state, address);
  } catch (...) {
    state->Release_AssumesLocked(address);
    throw;
  }
  const auto refused = state->refusedRequests.find(address);
  if (limits.refusedRequestsPerSecondMax != 0 && refused != state->refusedRequests.end() &&
      now - refused->second.windowFrom < RefusalWindow &&
      refused->second.refused >= limits.refusedRequestsPerSecondMax) {
    decision.heldUntil = refused->second.windowFrom + RefusalWindow;
    decision.requestsRefused = refused->second.refused;
    state->NoteReport_AssumesLocked(address, now, decision);
  }
  return decision;
}

void ConnectionAdmission::NoteRefusedRequest(const std::string& address, Clock::time_point now)
{
  std::lock_guard<std::mutex> lock(state->mutex);
  if (state->limits.refusedRequestsPerSecondMax == 0) return;
  auto found = state->refusedRequests.find(address);
  if (found == state->refusedRequests.end()) {
    if (state->refusedRequests.size() >= ReportedAddressesMax && now - state->windowsForgotten >= RefusalWindow)
      state->ForgetEndedWindows_AssumesLocked(now);
    if (state->refusedRequests.size() >= ReportedAddressesMax) return;
    found = state->refusedRequests.emplace(address, FState::FRefusedRequests{now, 0}).first;
  } else if (now - found->second.windowFrom >= RefusalWindow) {
    found->second = {now, 0};
  }
  ++found->second.refused;
}

ConnectionAdmission::FPruned ConnectionAdmission::PruneReports(Clock::time_point now)
{
  FPruned pruned;
  std::lock_guard<std::mutex> lock(state->mutex);
  state->ForgetEndedWindows_AssumesLocked(now);
  pruned.refused = state->refusedUnlisted;
  pruned.addresses = state->refusedUnlisted;
  state->refusedUnlisted = 0;
  for (auto it = state->reported.begin(); it != state->reported.end();) {
    if (now - it->second.at < RefusalReportInterval) {
      ++it;
      continue;
    }
    if (it->second.refusedSince != 0) {
      pruned.refused += it->second.refusedSince;
      ++pruned.addresses;
    }
    it = state->reported.erase(it);
  }
  return pruned;
}

std::size_t ConnectionAdmission::ReportedAddresses() const
{
  std::lock_guard<std::mutex> lock(state->mutex);
  return state->reported.size();
}

std::size_t ConnectionAdmission::Open() const
{
  std::lock_guard<std::mutex> lock(state->mutex);
  return state->open;
}

std::size_t ConnectionAdmission::OpenFrom(const std::string& address) const
{
  std::lock_guard<std::mutex> lock(state->mutex);
  const auto found = state->openFrom.find(address);
  return found == state->openFrom.end() ? 0 : found->second;
}

std::size_t RaiseDescriptorLimit(std::size_t wanted)
{
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    rlimit raised = limit;
    raised.rlim_cur = wanted;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) raised.rlim_max = wanted;
    // Without the right to raise the hard limit: as far as it goes.
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0 && limit.rlim_max != RLIM_INFINITY) {
      raised = limit;
      raised.rlim_cur = limit.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &raised);
    }
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur == RLIM_INFINITY ? wanted : static_cast<std::size_t>(limit.rlim_cur);
}
