#pragma once

// A player's history file and the one thread that writes every player's.
//
// The history (the contexts of the player's last HistoryEntriesMax finished games) lives in
// its file, storage-dir/<player folder>/"gamerounds.hist": memory holds only the entries not
// yet written, so a wallet's memory grows with the players that are playing, not with every
// player that ever played. The file is a JSON array written one entry per line, each in its
// compact form ("[" e1 "\n" "," e2 "\n" ... "]", "[]" when empty), so a write adds the new
// lines to the file's without parsing its entries.
//
// One writer thread for all players ("history"): a player's writes are queued by the time
// they are due, at most one queued write per player, so the thread count does not grow with
// the players and the queue does not grow with the rounds. While rounds keep ending a file is
// written at most once per WriteIntervalMs (each write costs the disk the flushes the bets'
// commits wait behind); a game end after a quiet time is written at once.
//
// Locks: FPlayerHistory's fileMutex (one write of its file at a time) before its dataMutex
// (the entries not yet written); THistoryWriter's mutex is taken alone. All are taken after
// any lock of the wallet the caller holds (a player's, a session's).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <json/value.h>

// A history entry's text: the value in its compact one-line form, without the line end
// (nothing inside a compact value is a line end: strings carry theirs escaped).
std::string HistoryEntryText(const Json::Value& entry);

class FPlayerHistory
{
 public:
  // The newest entries a history keeps; the oldest go beyond it.
  static constexpr std::size_t HistoryEntriesMax = 200;
  // The largest history file of entries of at most that many bytes: HistoryEntriesMax of them
  // with their separators.
  static constexpr std::uintmax_t FileBytesFor(std::size_t entryBytesMax)
  {
    return HistoryEntriesMax * (std::uintmax_t(entryBytesMax) + 2) + 2;
  }
  // Nesting the reader of a history file follows before it gives the file up: the JSON
  // library's own default, which a request body passed to become an entry.
  static constexpr int FileDepthMax = 1000;

  // `fileBytesMax`: a larger file is not read (FileBytesFor the longest entry a GameEnd may
  // store).
  FPlayerHistory(std::string username, std::filesystem::path directory, std::uintmax_t fileBytesMax);
  FPlayerHistory(const FPlayerHistory&) = delete;
  FPlayerHistory& operator=(const FPlayerHistory&) = delete;

  // Adds one entry, in its compact one-line form without a line end.
  void Add(const std::string& compactEntry);
  // Forgets every entry (a RAM clear): the file follows at the next write.
  void Clear();
  // Reads the file at the player's load; forgets entries not yet written. A file that cannot
  // be read (not JSON, too deep, larger than fileBytesMax, not an array) is kept aside under
  // a name of its own ("gamerounds.hist.unreadable-<ms>", logged Critical) and an empty one
  // is started: a history is not money and never stops a start. A file of more than
  // HistoryEntriesMax entries, or not in the one-line form, is written again at once with
  // the newest entries in that form. Each line is read on its own: an entry as deep as a
  // request body may be is read, however deep the array makes it.
  void Load();
  // Writes the entries not yet written into the file, on the calling thread; false when
  // there was nothing to write or it failed (the entries then wait for the next write).
  bool Write();
  // The player is gone: nothing is written any more (a write running now ends first).
  void Retire();
  // The history as it stands: the file's entries and those not yet written, oldest first.
  std::list<Json::Value> Entries() const;
  // Entries waiting to be written.
  std::size_t Unwritten() const;

  const std::string username;
  const std::filesystem::path directory;
  const std::uintmax_t fileBytesMax;

 private:
  friend class THistoryWriter;

  // How a read of the file ended.
  enum : int
  {
    ReadDone,
    ReadCannotOpen,
    ReadNotJson,  // or too deep, or too large: `errors` says which
    ReadNotArray,
  };
  // The file's entries as lines (no line end). `normal`: it is in the one-line form with at
  // most HistoryEntriesMax entries.
  int ReadLines(std::vector<std::string>& lines, bool& normal, std::string& errors) const;
  // Moves an unreadable file aside and starts an empty one.
  void KeepAside(const std::string& reason);
  bool WriteLines(const std::vector<std::string>& lines) const;

  // One write of the file at a time (the writer thread, a flush, a retirement); before
  // dataMutex.
  mutable std::mutex fileMutex;
  // Guards the fields below; taken alone or after fileMutex.
  mutable std::mutex dataMutex;
  // Entries not yet written, oldest first, at most HistoryEntriesMax.
  std::list<std::string> unwritten;
  // The file's entries are all older than the newest HistoryEntriesMax (or were cleared):
  // the next write replaces them.
  bool replaceFile = false;
  bool retired = false;

  // Under THistoryWriter's mutex: queued for a write, and when its last write started.
  bool queued = false;
  std::chrono::steady_clock::time_point lastWrite = std::chrono::steady_clock::time_point::min();
};

class THistoryWriter
{
 public:
  // How often one player's file is written at most while its rounds keep ending.
  static constexpr unsigned WriteIntervalMs = 1000;

  // Starts the thread at once: the program runs the same threads idle as with every player
  // playing.
  explicit THistoryWriter(unsigned writeIntervalMs = WriteIntervalMs);
  // Stop().
  ~THistoryWriter();
  THistoryWriter(const THistoryWriter&) = delete;
  THistoryWriter& operator=(const THistoryWriter&) = delete;

  // Has the history written: at once after a quiet interval, else once the interval since
  // its last write has passed, with every entry added meanwhile. After Stop the write is
  // done at once on the calling thread.
  void Queue(const std::shared_ptr<FPlayerHistory>& history);
  // Writes every queued history now, due or not, and ends the thread (joined). Later
  // writes are done by their callers. Called by the owner, one call at a time.
  void Stop();
  // Histories queued and not yet taken by the thread (tests, the load driver).
  std::size_t Queued() const;

 private:
  using Clock = std::chrono::steady_clock;
  void Run();

  const std::chrono::milliseconds interval;
  // Guards the fields below and the histories' `queued` and `lastWrite`; taken alone.
  mutable std::mutex mutex;
  std::condition_variable changed;
  // By the time each is due; a history is in it at most once.
  std::multimap<Clock::time_point, std::shared_ptr<FPlayerHistory>> due;
  bool stopping = false;
  std::thread thread;  // last: joined before the fields above go
};
