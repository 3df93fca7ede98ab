/*
 * Keeps a player's history in memory as one string of JSON lines and mirrors it to a JSON array
 * file in the player's directory. LoadHistory fills the string through AddToHistory, which marks
 * it unsaved; SaveHistory only asks for a write, and a background thread carries it out through
 * WriteHistory, then waits out an interval unless hurried. The history lock guards the text, its
 * count and historySaved, while historyWriterMutex guards the flags shared with the thread.
 * JoinHistoryWriter ends that thread and has to run before the player or its directory goes away.
 */
#include "wallet/accounts/NanoPlayer.h"

#include "framework/ThreadName.h"
#include "wallet/accounts/DurableFiles.h"
#include "wallet/accounts/TNanoWallet.h"
#include "wallet/records/WalletConstants.h"

#include <json/reader.h>
#include <json/writer.h>

#include <fstream>
#include <list>
#include <memory>

namespace
{
// Writes an empty array rather than an empty file, so the next LoadHistory parses it as zero
// entries. The error text is dropped: the caller learns only whether the write succeeded.
bool WriteEmptyHistory(const std::filesystem::path& file)
{
  std::string error;
  return durable::WriteFile(file, "[]", error);
}

// FastWriter puts the whole value on one line, escapes line breaks inside strings and ends with a
// newline. The methods below cut the text at these newlines, so each entry must bring exactly one.
std::string CompactLine(const Json::Value& value)
{
  Json::FastWriter writer;
  return writer.write(value);
}
}  // namespace

void NanoPlayer::AddToHistory(const Json::Value& entry)
{
  const std::string line = CompactLine(entry);
  ScopedLock lock(history);
  // Drops the oldest lines until there is room for one more: at the limit one line goes and one
  // comes, so count stays at HistoryEntriesMax. Text and count must change together, as count is
  // not recomputed from the text.
  while (history->count >= HistoryEntriesMax) {
    history->text.erase(0, history->text.find('\n') + 1);
    --history->count;
  }
  history->text += line;
  ++history->count;
  historySaved = false;
}

std::list<Json::Value> NanoPlayer::HistoryCopy() const
{
  // Parsing works on a copy, so the history lock is not held for it.
  const std::string text = history.getCopy().text;
  std::list<Json::Value> entries;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    Json::Value entry;
    std::string errors;
    // Our own compact lines: they always parse.
    reader->parse(text.data() + start, text.data() + end, &entry, &errors);
    entries.push_back(std::move(entry));
    start = end + 1;
  }
  return entries;
}

void NanoPlayer::JoinHistoryWriter()
{
  {
    std::lock_guard<std::mutex> lock(historyWriterMutex);
    // Cuts the writer's wait short. A write already asked for is still tried unless the player is
    // deleted: the thread goes round once more, finds this flag still set and leaves.
    historyWriterHurry = true;
  }
  historyWriterWake.notify_all();
  // Joined without the mutex, which the thread itself needs in order to finish.
  if (historyWriter.joinable()) historyWriter.join();
  // The writer cleared its running flag itself; a writer started meanwhile keeps its own.
  std::lock_guard<std::mutex> lock(historyWriterMutex);
  historyWriterHurry = false;
}

void NanoPlayer::SaveHistory()
{
  std::lock_guard<std::mutex> lock(historyWriterMutex);
  // This flag and historyWriterRunning change under one mutex, so a request either reaches the
  // running thread or starts a new one; none falls in between.
  historyWriteWanted = true;
  // The running writer writes again at the end of its interval.
  if (historyWriterRunning) return;
  // A finished thread stays joinable, and assigning over a joinable std::thread terminates the
  // program. Joining under the mutex cannot deadlock here: the thread made its last use of it when
  // it cleared the running flag.
  if (historyWriter.joinable()) historyWriter.join();
  historyWriterRunning = true;
  historyWriter = std::thread([this] {
    ythread::SetCurrentThreadName("history");
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(historyWriterMutex);
        // Cleared before the write, not after: a request that arrives during the write sets it
        // again and gets another round.
        historyWriteWanted = false;
      }
      // An exception leaving the thread function would terminate the whole process.
      try {
        // WriteHistory creates a missing directory, so running it for a deleted player could bring
        // the directory back.
        if (!deleted.load()) WriteHistory();
      } catch (const std::exception& error) {
        logs::Logger::Log(LogNano, logs::EVerbosity::Error, "Could not save player %s history: %s", username.c_str(),
                          error.what());
      }
      std::unique_lock<std::mutex> lock(historyWriterMutex);
      historyWriterWake.wait_for(lock, std::chrono::milliseconds(HistoryWriteIntervalMs),
                                 [this] { return historyWriterHurry; });
      if (!historyWriteWanted || deleted.load()) {
        historyWriterRunning = false;
        return;
      }
    }
  });
}

void NanoPlayer::WriteHistory()
{
  std::error_code error;
  if (!std::filesystem::exists(directory, error)) {
    logs::Logger::Log(LogNano, logs::EVerbosity::Warning, "Player %s directory does not exist, creating it!",
                      username.c_str());
    std::filesystem::create_directories(directory, error);
    if (error) {
      logs::Logger::Log(LogNano, logs::EVerbosity::Error, "Player %s directory (%s) could not be created!",
                        username.c_str(), directory.c_str());
      return;
    }
  }
  std::string lines;
  std::size_t count = 0;
  {
    ScopedLock lock(history);
    if (historySaved) return;
    // Copied out so that the slow file write runs without the lock and does not hold up
    // AddToHistory.
    lines = history->text;
    count = history->count;
    // Set as the copy is taken: an entry added during the file write clears it again, so the next
    // write does not skip that entry.
    historySaved = true;
  }
  // The entries' lines, each newline-ended, separated by commas.
  std::string text = "[";
  // Room for the lines, two brackets and the commas. Lines "1\n2\n" (size 4, count 2) reserve 8
  // and give "[1\n,2\n]", 7 characters; an empty history gives "[]".
  text.reserve(lines.size() + count + 2);
  for (std::size_t start = 0; start < lines.size();) {
    const std::size_t end = lines.find('\n', start) + 1;
    if (start != 0) text += ",";
    text.append(lines, start, end - start);
    start = end;
  }
  text += "]";
  std::string failure;
  if (!durable::WriteFile(directory / HistoryFilename, text, failure)) {
    logs::Logger::Log(LogNano, logs::EVerbosity::Warning, "Could not save player %s history: can't open file!",
                      username.c_str());
    logs::Logger::Log(LogNano, logs::EVerbosity::Warning, "Player %s history: %s", username.c_str(), failure.c_str());
    return;
  }
  logs::Logger::Log(LogNano, logs::EVerbosity::Debug, "Saved player %s history (%lu entries)", username.c_str(),
                    static_cast<unsigned long>(count));
}

void NanoPlayer::LoadHistory()
{
  std::error_code error;
  if (!std::filesystem::exists(directory, error)) {
    std::filesystem::create_directories(directory, error);
    if (error) {
      logs::Logger::Log(LogNano, logs::EVerbosity::Warning,
                        "Player %s directory does not exist and an attempt to create it failed (%s)!", username.c_str(),
                        directory.c_str());
      return;
    }
    logs::Logger::Log(LogNano, logs::EVerbosity::Important,
                      "Player %s directory did not exist and was newly created (%s)!", username.c_str(),
                      directory.c_str());
  }
  const std::filesystem::path file = directory / HistoryFilename;
  if (!std::filesystem::exists(file, error)) {
    logs::Logger::Log(LogNano, logs::EVerbosity::Info, "Player %s history file does not exist - creating a new one!",
                      username.c_str());
    if (!WriteEmptyHistory(file))
      logs::Logger::Log(LogNano, logs::EVerbosity::Warning, "Could not create player %s history file!",
                        username.c_str());
    return;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    logs::Logger::Log(LogNano, logs::EVerbosity::Warning, "Can't open player %s history file!", username.c_str());
    return;
  }
  Json::CharReaderBuilder builder;
  Json::Value parsed;
  std::string errors;
  bool failed = false;
  if (!Json::parseFromStream(builder, in, &parsed, &errors)) {
    logs::Logger::Log(LogNano, logs::EVerbosity::Warning, "Error parsing player %s history file: %s", username.c_str(),
                      errors.c_str());
    failed = true;
  } else if (!parsed.isArray()) {
    logs::Logger::Log(LogNano, logs::EVerbosity::Warning, "Player %s history is not an array!", username.c_str());
    failed = true;
  } else {
    ScopedLock lock(history);
    // The file is ordered oldest first, so one with more than HistoryEntriesMax entries keeps its
    // last ones. AddToHistory takes the history lock again inside the one held here, so that lock
    // must let its holder re-enter.
    for (const Json::Value& entry : parsed) AddToHistory(entry);
    logs::Logger::Log(LogNano, logs::EVerbosity::Debug, "Loaded %lu games from player %s history.",
                      static_cast<unsigned long>(parsed.size()), username.c_str());
  }
  if (!failed) return;
  in.close();
  logs::Logger::Log(LogNano, logs::EVerbosity::Warning,
                    "Because history parsing failed for player %s, will clear the history file!", username.c_str());
  WriteEmptyHistory(file);
}
