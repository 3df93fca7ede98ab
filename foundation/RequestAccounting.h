#pragma once

// What a server holds of its clients' requests while it reads them and until it answers them:
// each connection's request (its head and body as read so far, or whole and waiting for its
// answer), what each source holds of requests and what all of them hold, the deadlines of a
// request being read, and the choice of the requests that are cut when all together hold too
// much. No socket here: the server tells it what it read and when a request is answered, and
// does what it decides (refuses a request, cuts a connection). Kept apart from the transport,
// so its rules are tested on their own.
//
// Threads: every member may be called from any thread; a request may go on any thread, also
// after the accounting itself has gone. Its locks are leaves: nothing of the transport is
// called under them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class RequestAccounting
{
 public:
  using Clock = std::chrono::steady_clock;

  struct FLimits
  {
    // Bytes the requests of one source may hold, and all of them together; 0 is no bound.
    std::size_t sourceBytesMax = 0;
    std::size_t totalBytesMax = 0;
    // A request whose head has not been read this long after its connection was accepted is
    // due to be cut; zero: no deadline.
    std::chrono::milliseconds headWaitMax{0};
    // A body of which nothing comes for this long (from the end of its head, then from its last
    // byte) is due to be cut; zero: no deadline.
    std::chrono::milliseconds bodyStallMax{0};
    // The least rate (bytes a second) at which a body must come: one not whole within
    // bodyStallMax plus its size at this rate from the end of its head is due to be cut. 0: no
    // floor. A head of which some bytes came has the same floor: one not whole within
    // bodyStallMax and what came of it at this rate from the accept is due to be cut.
    std::size_t bodyBytesPerSecondMin = 0;
    // The share of totalBytesMax (percent) that the requests of one source may hold: past it,
    // as past sourceBytesMax, a request is refused. 0: no share.
    std::size_t sourceSharePercent = 0;
  };

  // A request being read that took no byte for this long has made no progress: within the
  // sources that give way it is cut before the others, and of the other sources' requests only
  // those are cut. A few seconds: a client that sends its request sends it in one go, and the
  // look is made when another request is read.
  static constexpr std::chrono::milliseconds IdleBeforeCut{3000};

  // One connection's request; the server keeps it with the connection. Its bytes count until
  // it is answered (Done) or the request goes.
  class FRequest;

  RequestAccounting();
  ~RequestAccounting();
  RequestAccounting(const RequestAccounting&) = delete;
  RequestAccounting& operator=(const RequestAccounting&) = delete;

  void SetLimits(const FLimits& limits);
  FLimits Limits() const;

  // The request of a connection accepted now from the source; `connection` names it in the
  // decisions.
  std::shared_ptr<FRequest> Open(std::weak_ptr<void> connection, const std::string& source, Clock::time_point now);

  enum class ERefusal
  {
    None,
    // The requests of its source would hold more than sourceBytesMax.
    Source,
    // All requests would hold more than totalBytesMax, even with those cut for it gone.
    Total,
  };
  // A request cut for the requests of all: it held the most of those without progress.
  struct FCut
  {
    std::weak_ptr<void> connection;
    std::string source;
    std::size_t held = 0;
    // Since its last byte.
    Clock::duration idle{};
  };
  struct FRead
  {
    ERefusal refusal = ERefusal::None;
    // What its source's requests, and all requests, hold with it.
    std::size_t sourceHeld = 0;
    std::size_t total = 0;
    std::vector<FCut> cuts;
  };
  // What a request holds as read so far.
  struct FProgress
  {
    // What it holds in all (its head and its body, as they are kept), and what of it has been
    // read: progress is what was read, not what the strings it is read into reserved (a body
    // grows by doublings, and between two it holds the same).
    std::size_t heldBytes = 0;
    std::size_t readBytes = 0;
    // Its head has been read; its body announced then, and what of it has come.
    bool headDone = false;
    std::size_t bodyBytes = 0;
    std::size_t bodyRead = 0;
    // Whole: no more of it is read, it waits for its answer.
    bool complete = false;
  };
  // What the request holds now that more of it was read. Counted whatever is decided: a
  // request refused holds what it read until it goes. When its source's requests grow past
  // their bound or their share of the total it is refused (and counts nothing more). Past the
  // total, requests are cut until it fits, each marked cut: those of the sources holding more
  // than its own, the source holding most first, whatever their progress (within a source those
  // without progress first, then those holding most), and then the other sources' requests
  // without progress (no byte for IdleBeforeCut, or slower than the floor), those holding most
  // first: trickling a byte at a time keeps no source's hold. A request cut or done counts
  // nothing more. Called for each read, one at a time for a request.
  FRead Read(FRequest& request, const FProgress& progress, Clock::time_point now);
  // The request is answered (its bytes now count with its answer), refused or taken as a
  // stream's handshake: it holds nothing from here on.
  static void Done(FRequest& request);
  // The request is being cut: it counts until it goes, but is not cut, due or counted again.
  // False when it was cut already.
  static bool Cut(FRequest& request);

  enum class EDue
  {
    No,
    // Its head did not come within headWaitMax of the accept.
    Head,
    // Its head came slower than the floor: not whole within bodyStallMax and what came of it
    // at bodyBytesPerSecondMin from the accept.
    HeadBelowFloor,
    // Nothing of its body came for bodyStallMax.
    BodyStalled,
    // Its body did not come whole within bodyStallMax and its size at the floor rate.
    BodyBelowFloor,
  };
  struct FDue
  {
    EDue due = EDue::No;
    // What of its body came, of how much, since the end of its head (for a head: what of it
    // came, since the accept).
    std::size_t bodyRead = 0;
    std::size_t bodyBytes = 0;
    Clock::duration since{};
  };
  // Whether the request being read is past a deadline; a request waiting for its answer, done
  // or cut is not.
  FDue Due(const FRequest& request, Clock::time_point now) const;

  // What the request holds, what its source's requests hold, and all of them.
  static std::size_t Held(const FRequest& request);
  std::size_t SourceHeld(const std::string& source) const;
  std::size_t Total() const;

 private:
  struct FState;
  const std::shared_ptr<FState> state;
};
