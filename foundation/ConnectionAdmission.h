#pragma once

// Admission of a server's connections: how many are open from each source address and in all,
// how many of an address's requests were refused lately, and whether one more may be, and
// when it may be read. A connection that is admitted holds a place until it goes; one over a
// bound of connections is refused. Kept apart from the transport (no websocketpp here), so the
// counting is tested on its own and costs nothing to include.
//
// Threads: every member may be called from any thread; a place may be given back from any
// thread, also after the admission object itself has gone.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class ConnectionAdmission
{
 public:
  using Clock = std::chrono::steady_clock;
  // A refusal is logged at most this often per source address: a client that retries in a
  // loop would otherwise fill the log.
  static constexpr std::chrono::minutes RefusalReportInterval{1};
  // The addresses whose last report is kept: past them, a refused address is not reported on
  // its own but counted with the others until PruneReports. A refusal costs the same however
  // many addresses were refused.
  static constexpr std::size_t ReportedAddressesMax = 4096;

  struct FLimits
  {
    // 0 is no bound.
    std::size_t perAddressMax = 0;
    std::size_t totalMax = 0;
    // Requests (WebSocket handshakes included) of one source address refused within a second
    // (RefusalWindow) past which its new connections are held unread until that second ends: a
    // client that connects, is refused and connects again in a loop would otherwise keep the
    // server's threads answering it. They are held, not refused: one address may stand for
    // many clients (a NAT, a proxy, a node that relays), whose requests are answered once the
    // second has ended.
    std::size_t refusedRequestsPerSecondMax = 0;
  };

  // The window in which an address's refused requests are counted.
  static constexpr std::chrono::seconds RefusalWindow{1};

  enum class ERefusal
  {
    None,
    // The source address has perAddressMax connections open.
    Address,
    // The server has totalMax connections open.
    Total,
  };

  // What Admit decided. An admitted connection keeps `place` for its whole life.
  struct FDecision
  {
    std::shared_ptr<void> place;
    ERefusal refusal = ERefusal::None;
    // An admitted connection of an address that had refusedRequestsPerSecondMax requests
    // refused in this window: nothing of it is read before the window ends.
    std::optional<Clock::time_point> heldUntil;
    // The connections open from the address, and in all, when it was decided.
    std::size_t openFromAddress = 0;
    std::size_t open = 0;
    // The address's requests refused in the window, when its connection is held.
    std::size_t requestsRefused = 0;
    // True when this refusal or hold is to be reported: the first for its address, or the
    // first after RefusalReportInterval. `refusedUnreported` counts the refusals and holds of
    // that address since its last report, this one included.
    bool report = false;
    std::size_t refusedUnreported = 0;
  };

  ConnectionAdmission();
  // A copy would share the counts; none is needed.
  ConnectionAdmission(const ConnectionAdmission&) = delete;
  ConnectionAdmission& operator=(const ConnectionAdmission&) = delete;

  // Set before the server accepts; a change counts for the connections that come after it.
  void SetLimits(const FLimits& limits);
  FLimits Limits() const;

  // Admits a connection from the address (its text form), holding it when due, or refuses it.
  FDecision Admit(const std::string& address, Clock::time_point now = Clock::now());

  // Counts a request of the address that the server refused. The addresses counted are
  // bounded as the reports are; past it an address is not counted until the windows of others
  // have ended.
  void NoteRefusedRequest(const std::string& address, Clock::time_point now = Clock::now());

  // The refusals and holds that PruneReports found unreported.
  struct FPruned
  {
    std::size_t refused = 0;
    std::size_t addresses = 0;
  };
  // Forgets the addresses last reported RefusalReportInterval ago or longer (the next refusal
  // of each is reported again) and the refused requests of ended windows, and returns their
  // refusals since that report with those of the addresses that found the reports full: the
  // caller reports them. Called on a timer.
  FPruned PruneReports(Clock::time_point now);
  std::size_t ReportedAddresses() const;

  std::size_t Open() const;
  std::size_t OpenFrom(const std::string& address) const;

 private:
  struct FState;
  class FPlace;
  std::shared_ptr<FState> state;
};

// Raises this process's limit of open descriptors to at least `wanted` where it is lower:
// the soft limit up to the hard one, and the hard one too where the process may (as root).
// The limit in effect afterwards, which may stay below `wanted`.
std::size_t RaiseDescriptorLimit(std::size_t wanted);
