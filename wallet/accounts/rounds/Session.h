#pragma once

// A player's login session and the game rounds played in it.
//
// Lock order on the request path: the player, then the session's data (one lock for all the
// sessions of a player), then the round, all recursive; the credit transfer's own locks come
// after them.

#include "ground/Lockable.h"
#include "wallet/accounts/base/StreamSink.h"
#include "wallet/records/CreditArray.h"
#include "wallet/records/NanoTransaction.h"

#include <json/value.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class NanoPlayer;

// One game: its transactions from the game start to its end or void. Fields other than the
// ones fixed at construction are guarded by the round's own lock.
class Gameround : public Lockable<std::recursive_mutex>
{
 public:
  Gameround(uint64_t gid, const std::string& player, const std::string& session);
  Gameround(uint64_t gid, const std::string& player, const std::string& session, uint64_t started);

  // {gid, player, session, started, ended, void, transactions, total-change}; takes the lock.
  Json::Value ToJSON() const;
  // Missing members read as empty values; a member of the wrong type throws the JSON
  // library's error. Trids not in the map leave an empty entry.
  static std::shared_ptr<Gameround> FromJSON(const Json::Value& record, const TransactionMap& transactions);
  // The sum of what the round's transactions did to its player's balance; takes the lock.
  credit::CreditArray TotalChange() const;

  const uint64_t gid;         // 0: no round
  const std::string player;   // user name of the player
  const std::string session;  // session the round was started in
  const uint64_t started;     // ms since the epoch
  // Under the round's lock:
  uint64_t ended = 0;  // 0 while in progress
  bool isVoid = false;
  TransactionMap transactions;  // an entry may be empty (a trid the store no longer has)
};

// The game-end contexts of a session's finished rounds, oldest first: the newest ones, up to
// a bound that the caller gives (a session at a terminal can finish many thousands of rounds).
// Memory must not hold them as parsed values (many times their text) nor even as plain text:
// the newest entries are kept as compact JSON text, and every full block of that text is kept
// deflated (a game's contexts repeat their names and mostly their values, so a block shrinks
// many times over). Parsed only when asked for.
class FSessionHistory
{
 public:
  // Text gathered before it is deflated as one block: large enough for the repetition to pay,
  // small enough that a session's uncompressed part stays a few kilobytes.
  static constexpr std::size_t PlainBlockBytesMax = 4096;

  // Appends the entry (in its compact one-line form, no line end); the oldest go beyond
  // `entriesMax` (0: none is kept).
  void Append(const std::string& compactEntry, std::size_t entriesMax);
  void Append(const Json::Value& entry, std::size_t entriesMax);
  void Clear();
  // The array, equal to the one the newest entries would have made.
  Json::Value ToJSON() const;
  // Bytes held for the entries (deflated blocks and the plain text), for tests.
  std::size_t HeldBytes() const;
  std::size_t DeflatedBlocks() const { return blocks.size(); }

 private:
  struct FBlock
  {
    std::string deflated;
    std::size_t plainBytes = 0;
    std::size_t entries = 0;
  };
  // The entries of each block, compact, each followed by a comma.
  std::deque<FBlock> blocks;
  // The newest entries, in the same form.
  std::string plain;
  std::size_t plainEntries = 0;
  // Entries held (blocks and plain), and how many of the oldest of them are no longer part
  // of the history (a block goes only once all its entries are).
  std::size_t held = 0;
  std::size_t dropped = 0;
};

// The lock of a session's data: a recursive mutex that all the sessions of one player share.
// An action on one session reaches the player's other sessions while it holds its own (an
// event to all of them, a look for a round in progress); with one lock there is no order
// among a player's sessions to keep. A session without a player (restored before its player
// is known, or archived for a player that is gone) has a mutex of its own.
class FSessionMutex
{
 public:
  void lock() { mutex->lock(); }
  bool try_lock() { return mutex->try_lock(); }
  void unlock() { mutex->unlock(); }
  // Takes the other's mutex from now on. Only while neither is held or waited for.
  void Share(const FSessionMutex& other) { mutex = other.mutex; }

 private:
  std::shared_ptr<std::recursive_mutex> mutex = std::make_shared<std::recursive_mutex>();
};

// The mutable part of a session, under the session's lock.
class SessionData : public Lockable<FSessionMutex>
{
 public:
  bool HasActiveGameround() const { return gameround && gameround->gid != 0; }
  uint64_t GameroundID() const { return gameround ? gameround->gid : 0; }

  std::shared_ptr<Gameround> gameround;
  FSessionHistory history;
  std::string lastIp;
  std::string lastAgent;
  uint64_t lastActive = 0;  // ms since the epoch
};

class Session
{
 public:
  // A session of no player yet: NanoPlayer::NewSession and NanoPlayer::AdoptSession give it
  // its player.
  Session(const std::string& id, bool timeout);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The caller holds the session's data lock.
  Json::Value ToJSON() const;
  // The player is not read: start-up attaches it from the round.
  static std::shared_ptr<Session> FromJSON(const Json::Value& record, const TransactionMap& transactions);
  // Sends one event on the session's own stream (when open and the player still exists).
  void TriggerEvent(const std::string& event, const Json::Value& context) const;

  // The stream bound to the session (a "session" stream of its id) and the game it named.
  struct FStreamBinding
  {
    StreamHandle connection;
    int32_t gameID = 0;  // 0 to 999
  };
  // The binding has a lock of its own, a leaf (taken alone or after any other lock, none
  // under it): the server's threads bind and unbind streams without waiting for the
  // session's data, which a request holds across its database work.
  FStreamBinding Stream() const;
  int32_t StreamGame() const { return Stream().gameID; }
  // Binds the stream with its game; what it replaced goes to `previous` when given. False
  // (nothing bound) once the session has ended.
  bool BindStream(const StreamHandle& stream, int32_t gameID, FStreamBinding* previous = nullptr);
  // Unbinds the stream when it is the one bound (a stream taken over leaves its successor);
  // true when it was.
  bool UnbindStream(const StreamHandle& stream);
  // The session has ended: no stream binds to it any more. The one bound is returned.
  StreamHandle EndStreams();

  const std::string id;  // 24 lowercase hex characters
  const bool timeout;    // the idle check may end it
  std::weak_ptr<NanoPlayer> player;
  mutable SessionData data;

 private:
  friend class NanoPlayer;
  // The player gives the session itself, its name (for the stored form), the lock of its
  // sessions and the streams its events go on. Before the session is reachable from any
  // other thread; never changed after.
  void JoinPlayer(std::weak_ptr<NanoPlayer> owner, const std::string& ownerName, const FSessionMutex& sessionsMutex,
                  IStreamSink& ownerStreams);
  std::string playerName;
  IStreamSink* streams = nullptr;
  // Guards binding and streamsEnded; a leaf.
  mutable std::mutex bindingMutex;
  FStreamBinding binding;
  bool streamsEnded = false;
};
