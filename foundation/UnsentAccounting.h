#pragma once

// What a server holds for its clients until it has been sent, and who gives way when that is
// too much: each connection's account of the messages held for it (its own, and its holds of
// messages made once for many connections, each counted once in the total however many hold
// it) and of its HTTP answer, what each source's connections hold, the total of all
// connections, the deadlines of the answers, and the choice of the connections that give way
// when the total passes its bound. No socket here: the server tells it what the transport does
// (a message held for a connection and let go, an answer's room asked for and handed over and
// its client's progress, a connection closing or gone) and does what it decides (closes a
// stream, cuts an answer). Kept apart from the transport, so its rules are tested on their own.
//
// What it costs: a message held or let go changes a few counts (its connection's, its source's,
// the total, and for a message of many its count of holders) and walks nothing. Who gives way
// is decided only when the total passes its bound, from each connection's sums, and what a
// connection that gives way frees is found by a look at its own holds: a decision costs in
// proportion to the connections and to what it frees, never to all that is held, and holds no
// lock that a send takes while it looks.
//
// Threads: every member may be called from any thread. Accounts and holds may go on any thread,
// also after the accounting itself has gone. Its locks are taken after anything of the
// server's and nothing of the transport is called under them (the decisions' look at whether
// a connection is still open runs outside them). Their order: a decision's, then the list of
// accounts, then an account's, then a shared message's.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class UnsentAccounting
{
 public:
  using Clock = std::chrono::steady_clock;

  struct FLimits
  {
    // Bytes one connection may hold (each message it shares with others counted in full) past
    // which it is over its bound; 0 is no bound.
    std::size_t connectionBytesMax = 0;
    // Bytes all the connections may hold together (a message shared by many counted once) past
    // which connections give way; 0 is no bound.
    std::size_t totalBytesMax = 0;
    // An HTTP answer of which its client takes nothing for this long is due to be cut; zero:
    // no deadline.
    std::chrono::milliseconds answerStallMax{0};
    // The least rate (bytes a second) at which a client must take its HTTP answer: one not
    // taken whole within answerStallMax plus its size at this rate is due to be cut, and one
    // that its client takes slower than this (less than the rate for the time past
    // answerStallMax) gives way to another answer that would not fit. 0: no floor.
    std::size_t answerBytesPerSecondMin = 0;
    // The share of totalBytesMax (percent) that the answers of one source may hold while
    // another source's answer finds no room: past it, that source's answers give way to the
    // other's, and an answer of its own that does not fit is refused. 0: no share.
    std::size_t answersSharePercent = 0;
  };

  // What a hold of a message shared by many connections costs each connection beside the
  // message, which counts once: the pointer the library keeps in the connection's queue and
  // then in its write (with the write's buffers), and the hold itself with its allocation.
  // Counted as the connection's own: thousands of streams that do not read each hold one for
  // every message sent to all of them.
  static constexpr std::size_t SharedSlotBytes = 160;
  // The sweep turns last to a connection that holds less than this (each message it shares
  // counted in full), or less than this part of the bound of all (when that is smaller): a
  // stream that reads holds a frame or two for a moment, and closing it frees next to nothing.
  // An answer passes over none: thousands of small streams that do not read hold the bound as
  // well as a few large ones.
  static constexpr std::size_t GiveWayBytesMin = 64 * 1024;
  static constexpr std::size_t GiveWayPartsOfTotal = 64;
  // An answer of which its client took nothing for this long gives way before the answers being
  // taken: a few seconds, well past the sweep's look at each answer's progress (every second).
  static constexpr std::chrono::milliseconds AnswerIdleBeforeGivingWay{3000};
  // An answer of at most this many bytes for which the connections going already (or given way
  // to it) make room is counted at once, not once they have gone: the bound of all is over by no
  // more than what is on its way out, and a client asking for a balance does not wait for the
  // closes of streams that filled the bound.
  static constexpr std::size_t AnswerCountedAheadBytesMax = 64 * 1024;

  // One connection's account; the server keeps it with the connection.
  class FAccount;
  // A message made once for many connections.
  class FShare;

  // A message held for a connection: counted against it, its source and in the total from its
  // making until it goes. The server keeps it where the message is kept for the connection.
  // Made in place: it is neither copied nor moved.
  class FHold
  {
   public:
    // A message of the connection's own of this many bytes.
    FHold(const std::shared_ptr<FAccount>& account, std::size_t bytes);
    // The connection's hold of a message made for many.
    FHold(const std::shared_ptr<FAccount>& account, const std::shared_ptr<FShare>& share);
    ~FHold();
    FHold(const FHold&) = delete;
    FHold& operator=(const FHold&) = delete;

   private:
    friend class UnsentAccounting;
    const std::shared_ptr<FAccount> account;
    const std::shared_ptr<FShare> share;
    const std::size_t bytes;
    // A hold of a shared message is in its account's list, in the order they were made, and
    // counted among the share's closing holds once its account was marked closing; under the
    // account's lock.
    FHold* previous = nullptr;
    FHold* next = nullptr;
    bool closingCounted = false;
  };

  UnsentAccounting();
  ~UnsentAccounting();
  UnsentAccounting(const UnsentAccounting&) = delete;
  UnsentAccounting& operator=(const UnsentAccounting&) = delete;

  void SetLimits(const FLimits& limits);
  FLimits Limits() const;

  // The account of a new connection from the source (an address, or a network), which
  // `connection` names in the decisions. It goes with the last of its holders (the server's
  // note of the connection, and its holds).
  std::shared_ptr<FAccount> Open(std::weak_ptr<void> connection, const std::string& source);
  // A message of this many bytes to be sent to many connections of this accounting.
  static std::shared_ptr<FShare> Share(std::size_t bytes);

  // What the connection holds, each message it shares counted in full: what its bound counts.
  static std::size_t Held(const FAccount& account);
  static bool OverItsBound(const FAccount& account);
  // What all the connections hold, a shared message once; and of that, what the connections
  // marked closing are to free once they have gone (counted until then).
  std::size_t Total() const;
  std::size_t PendingRelease() const;
  bool OverTotal() const;
  // What the connections of the source alone hold (their own bytes, and the shared messages
  // that only one of them holds): what they would free; and what its HTTP answers hold.
  std::size_t SourceHeld(const std::string& source) const;
  std::size_t SourceAnswers(const std::string& source) const;

  // One connection that gives way: a stream to be closed, or an answer to be cut.
  struct FGiveWay
  {
    enum class EWhy
    {
      // A stream holding most (its source first).
      Stream,
      // An answer of a source whose answers held more than their share.
      AnswerOverShare,
      // An answer of which its client took nothing for AnswerIdleBeforeGivingWay.
      AnswerIdle,
      // An answer that its client takes slower than the floor rate.
      AnswerBelowFloor,
      // An answer holding most, to bring all connections within their bound.
      Answer,
    };
    std::weak_ptr<void> connection;
    EWhy why = EWhy::Stream;
    bool Answer() const { return why != EWhy::Stream; }
    std::string source;
    // What it holds (as its bound counts it), and what its going frees, with which it is
    // credited: its own, and the shared messages that only it (and those already going)
    // held.
    std::size_t held = 0;
    std::size_t credited = 0;
  };
  // Whether the connection is not on its way out: a stream still open, or a request still to be
  // answered; asked outside the accounting's locks.
  using FIsOpen = std::function<bool(const std::weak_ptr<void>& connection)>;

  enum class EAnswerRoom
  {
    // Counted: the answer holds its bytes from now on.
    Reserved,
    // Not yet: the connections given way (and those going already) free enough once they have
    // gone. Ask again once they have (WaitForRelease). A small answer
    // (AnswerCountedAheadBytesMax) is Reserved instead.
    Wait,
    // Its source's answers hold their share of the bound and it does not fit.
    RefusedShare,
    // Even all the connections that may give way to it gone would leave no room: none gives
    // way.
    RefusedRoom,
  };
  struct FAnswerRoom
  {
    EAnswerRoom room = EAnswerRoom::RefusedRoom;
    // What all the connections held when it was decided.
    std::size_t total = 0;
    // In the order they give way; each is marked closing.
    std::vector<FGiveWay> giveWay;
  };
  // Room for the connection's HTTP answer, which will hold this many bytes until its
  // connection goes (the answer, and the request it answers): decided and, when it fits,
  // counted in one step, so two answers never both take the room of one. What a connection
  // held counts as freed only once it has gone: when the answer does not fit, connections give
  // way to it and it waits. Streams of any size give way first (those of the source whose
  // connections free most first, then the streams that free most); then the
  // answers of sources holding more than their share; then the answers that took nothing for
  // AnswerIdleBeforeGivingWay, their source first; then those taken slower than the floor
  // rate, the slowest first. A connection's earlier room is given back first: an answer made
  // again replaces it.
  FAnswerRoom ReserveAnswer(FAccount& account, std::size_t bytes, Clock::time_point now, const FIsOpen& isOpen);
  // Waits until a connection marked closing has gone, or until then; false at the deadline.
  bool WaitForRelease(Clock::time_point until);

  // An HTTP answer handed over to be written: its client is to take `writtenBytes` of it, and
  // its deadlines run from now. It holds what its room counted, or `bytes` when it had none (an
  // answer without a body). False, with nothing changed, for an answer noted already.
  static bool NoteAnswer(FAccount& account, std::size_t bytes, std::size_t writtenBytes, Clock::time_point now);
  // What the client of the connection's answer has taken of it so far, as seen now: the
  // answer's deadline runs again from now when it has grown.
  static void AnswerTaken(FAccount& account, uint64_t bytesTaken, Clock::time_point now);
  enum class EAnswerDue
  {
    No,
    // Its client took nothing of it for answerStallMax.
    Stalled,
    // Its client did not take it whole within answerStallMax and its size at the floor rate.
    BelowFloor,
  };
  struct FAnswerDue
  {
    EAnswerDue due = EAnswerDue::No;
    // What its client took of it, of how much, since it was handed over.
    uint64_t taken = 0;
    std::size_t written = 0;
    Clock::duration since{};
  };
  static FAnswerDue AnswerDue(const FAccount& account, Clock::time_point now);

  // The connection is being closed (for a bound or a deadline): it is never chosen to give way
  // again, and what it alone holds is to be freed once it has gone (PendingRelease). False when
  // it was marked closing already (by this, or by a decision of who gives way).
  static bool Closing(FAccount& account);

  struct FRoom
  {
    // What all the connections hold is within the bound once those given way (and those
    // going already) have gone.
    bool made = false;
    // What all the connections held, less what those already going free.
    std::size_t total = 0;
    // In the order they give way; each is marked closing.
    std::vector<FGiveWay> giveWay;
  };
  // While the connections hold more than the total bound, with what those going free counted
  // as gone: the streams holding most give way until the rest hold no more (their source first,
  // those holding less than GiveWayBytesMin passed over), then the answers that took nothing
  // for a while, then those taken slower than the floor rate, the slowest first, then the
  // answers holding most, and last the streams passed over. Within the bound it looks at
  // nothing.
  FRoom Sweep(Clock::time_point now, const FIsOpen& isOpen);

  // Every account's connection that is still listed (the server's sweep looks at each).
  std::vector<std::weak_ptr<void>> Connections() const;
  // Whether the connection's account has an answer that is not cut.
  static bool HasAnswer(const FAccount& account);

 private:
  struct FState;
  struct FSource;
  struct FDecision;
  const std::shared_ptr<FState> state;
};
