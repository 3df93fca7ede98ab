#pragma once

// What a server holds for its clients until it has been sent, and who gives way when that is
// too much: each connection's account of the messages held for it (its own, and its holds of
// messages made once for many connections, each counted once in the total however many hold
// it) and of its HTTP answer, the total of all connections, the deadlines of the answers, and
// the choice of the connections that give way when the total passes its bound. No socket here:
// the server tells it what the transport does (a message held for a connection and let go, an
// answer handed over and its client's progress, a connection closing or gone) and does what it
// decides (closes a stream, cuts an answer). Kept apart from the transport, so its rules are
// tested on their own.
//
// Threads: every member may be called from any thread. Accounts and holds may go on any thread,
// also after the accounting itself has gone. The accounting's lock is taken last: nothing of
// the transport is called under it (the decisions' look at whether a connection is still open
// runs outside it).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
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
    // which the streams holding most give way; 0 is no bound.
    std::size_t totalBytesMax = 0;
    // An HTTP answer of which its client takes nothing for this long is due to be cut; zero:
    // no deadline.
    std::chrono::milliseconds answerStallMax{0};
    // The least rate (bytes a second) at which a client must take its HTTP answer: one not
    // taken whole within answerStallMax plus its size at this rate is due to be cut, and one
    // that its client takes slower than this (less than the rate for the time past
    // answerStallMax) gives way to another answer that would not fit. 0: no floor.
    std::size_t answerBytesPerSecondMin = 0;
  };

  // What a hold of a message shared by many connections costs each connection beside the
  // message, which counts once: the pointer the library keeps in the connection's queue and
  // then in its write (with the write's buffers), and the hold itself with its allocation.
  // Counted as the connection's own: thousands of streams that do not read each hold one for
  // every message sent to all of them.
  static constexpr std::size_t SharedSlotBytes = 160;
  // The HTTP answers whose bodies are no larger than this are always made (the replies of
  // single actions, which the sweep bounds with the streams).
  static constexpr std::size_t SmallAnswerBytes = 64 * 1024;

  // One connection's account; the server keeps it with the connection.
  class FAccount;
  // A message made once for many connections.
  class FShare;

  // A message held for a connection: counted against it and in the total from its making until
  // it goes. The server keeps it where the message is kept for the connection. Made in place:
  // it is neither copied nor moved.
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
    void Enter();
    const std::shared_ptr<FAccount> account;
    const std::shared_ptr<FShare> share;
    const std::size_t bytes;
    // The account's holds, in the order they were made; guarded by the accounting's lock.
    FHold* previous = nullptr;
    FHold* next = nullptr;
  };

  UnsentAccounting();
  ~UnsentAccounting();
  UnsentAccounting(const UnsentAccounting&) = delete;
  UnsentAccounting& operator=(const UnsentAccounting&) = delete;

  void SetLimits(const FLimits& limits);
  FLimits Limits() const;

  // The account of a new connection, which `connection` names in the decisions. It goes with
  // the last of its holders (the server's note of the connection, and its holds).
  std::shared_ptr<FAccount> Open(std::weak_ptr<void> connection);
  // A message of this many bytes to be sent to many connections of this accounting.
  static std::shared_ptr<FShare> Share(std::size_t bytes);

  // What the connection holds, each message it shares counted in full: what its bound counts.
  static std::size_t Held(const FAccount& account);
  static bool OverItsBound(const FAccount& account);
  // What all the connections hold, a shared message once.
  std::size_t Total() const;
  bool OverTotal() const;

  // An HTTP answer handed over to be written: it holds this many bytes until its connection
  // goes, its client is to take `writtenBytes` of it, and its deadlines run from now. False,
  // with nothing changed, for an answer noted already.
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

  // The connection is being closed (by the server for a bound or a deadline): it is never
  // chosen to give way again, and what it holds is counted as gone when room is made. False
  // when it was marked closing already (by this, or by a decision of who gives way).
  static bool Closing(FAccount& account);

  // One connection that gives way: a stream to be closed, or an answer to be cut.
  struct FGiveWay
  {
    std::weak_ptr<void> connection;
    bool answer = false;
    // An answer that its client takes slower than the floor rate.
    bool belowFloor = false;
    // What it holds (as its bound counts it), and what its going frees, with which it is
    // credited: its own, and the shared messages that only it (and those that went before it)
    // held.
    std::size_t held = 0;
    std::size_t credited = 0;
  };
  struct FRoom
  {
    // The bytes asked for fit within the total bound (with what the connections given way and
    // those already closing free counted as gone).
    bool made = false;
    // What all the connections held, less what those already closing free.
    std::size_t total = 0;
    // In the order they give way; each is marked closing.
    std::vector<FGiveWay> giveWay;
  };
  // Whether the connection is still open; asked outside the accounting's lock.
  using FIsOpen = std::function<bool(const std::weak_ptr<void>& connection)>;
  // Room for an HTTP answer that will hold this many bytes: the streams holding most give way
  // until it fits, holding most by their part of each message they share (a message shared by n
  // counts as its n-th for each), so that a stream that alone holds a large message goes before
  // many that hold one together; then the answers that their clients take slower than the
  // floor rate, the slowest first. A small answer always fits, and nothing gives way for it
  // (the sweep bounds it with the streams); nothing gives way either when even all of those
  // gone would leave no room (made false).
  FRoom MakeRoomForAnswer(std::size_t bodyBytes, std::size_t answerBytes, Clock::time_point now, const FIsOpen& isOpen);
  // While the connections hold more than the total bound: the streams holding most give way
  // until the rest hold no more, then the answers taken slower than the floor rate, the slowest
  // first, then the answers holding most.
  FRoom Sweep(Clock::time_point now, const FIsOpen& isOpen);

  // Every account's connection that is still listed (the server's sweep looks at each).
  std::vector<std::weak_ptr<void>> Connections() const;
  // Whether the connection's account has an answer that is not cut.
  static bool HasAnswer(const FAccount& account);

 private:
  struct FState;
  enum class EFor
  {
    Answer,
    Sweep,
  };
  FRoom Evict(std::size_t needBytes, EFor why, Clock::time_point now, const FIsOpen& isOpen);
  const std::shared_ptr<FState> state;
};
