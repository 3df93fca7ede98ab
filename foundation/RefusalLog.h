#pragma once

// How much a server's log says of what it refuses (the wallet's refused requests, the node's
// refused requests of the hub, by the reference they name). Anyone on the network can send them
// in a loop, and each logged in full costs about a kilobyte on the file system that usually
// holds the program's storage and its databases. So each source (an address, a reference) has
// its first few refusals logged in full; past those its refusals are only counted, and Counts
// reports them at most once a minute per source. A source quiet for a minute has its first few
// again. The sources kept apart are bounded too: while the table is full of sources refused
// within the last minute, a further one is counted with "other addresses", whose refusals are
// only ever counted. And the lines of all sources together are bounded: past linesPerMinuteMax
// lines (in full or counts) within a minute, refusals are only counted, and the counts due are
// logged together with "other addresses". So the log gets at most (inFullPerAddress + 1) lines a
// minute per source, and at most linesPerMinuteMax + 1 lines a minute in all.
//
// Threads: any thread; one mutex (a leaf) guards the table.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

class TRefusalLog
{
 public:
  using Clock = std::chrono::steady_clock;
  // The least time between two counts of one address, and the quiet after which an address
  // has its refusals logged in full again.
  static constexpr std::chrono::minutes ReportInterval{1};
  // How the refusals of the addresses left out of the table are named in their count.
  static constexpr const char* OtherAddresses = "other addresses";

  struct FLimits
  {
    // Refusals of one address logged in full before they are only counted.
    std::size_t inFullPerAddress = 0;
    // Addresses whose refusals are counted apart.
    std::size_t addressesMax = 0;
    // Lines (in full, and counts of an address) of all addresses within a minute; 0 is no
    // bound.
    std::size_t linesPerMinuteMax = 0;
  };

  // Refusals of an address that were not logged one by one.
  struct FCount
  {
    std::string address;
    std::size_t refused = 0;
  };

  explicit TRefusalLog(const FLimits& limits);
  TRefusalLog(const TRefusalLog&) = delete;
  TRefusalLog& operator=(const TRefusalLog&) = delete;

  // Notes a refusal; true when it is to be logged in full, false when it was counted.
  bool Refused(const std::string& address, Clock::time_point now = Clock::now());
  // The counts due: of each address with refusals counted and no count reported within the
  // last ReportInterval. Those counts start again from zero; addresses quiet for an
  // interval, with nothing left to report, leave the table.
  std::vector<FCount> Counts(Clock::time_point now = Clock::now());

  const FLimits& Limits() const { return limits; }

 private:
  struct FAddress
  {
    Clock::time_point lastRefused;
    Clock::time_point lastReported;
    std::size_t loggedInFull = 0;
    std::size_t unlogged = 0;
  };
  // Counts a refusal that is not logged in full.
  static void Count(FAddress& entry, Clock::time_point now);
  // Makes room for one more address if an address of the table has been quiet for an
  // interval: the quiet ones leave, and what they had not reported goes to `others`.
  void DropQuiet_AssumesLocked(Clock::time_point now);
  // Takes one line of this minute's total; false when none is left.
  bool TakeLine_AssumesLocked(Clock::time_point now);

  const FLimits limits;
  std::mutex mutex;  // guards addresses, others and the minute's lines; a leaf
  std::unordered_map<std::string, FAddress> addresses;
  FAddress others;
  // The minute whose lines are counted against linesPerMinuteMax, from its first line.
  Clock::time_point linesFrom;
  std::size_t lines = 0;
};
