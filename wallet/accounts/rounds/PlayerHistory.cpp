/*
 * Keeps one player's game history as a JSON array in a file, and writes it from a background
 * thread so that adding a round needs no disk access. Add and Clear change only memory under
 * dataMutex; Write later merges that with the file under fileMutex, and Entries reads both
 * together. Where both mutexes are held, fileMutex is taken first. THistoryWriter has a mutex of
 * its own over the due times and each history's queued and lastWrite; it lets go of it before
 * calling Write. A caller adds first and queues the history after, and Stop writes what is still
 * queued before the thread ends.
 */
#include "wallet/accounts/rounds/PlayerHistory.h"

#include "ground/Logger.h"
#include "ground/ThreadName.h"
#include "ground/Timing.h"
#include "wallet/accounts/base/DurableFiles.h"
#include "wallet/records/WalletConstants.h"

#include <json/reader.h>
#include <json/writer.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <list>
#include <memory>
#include <sstream>

namespace
{
const char* const WriterThreadName = "history";
const char* const EmptyHistory = "[]";

// The depth limit bounds the parser's recursion, so a deeply nested file ends as a parse error and
// not as a stack overflow.
std::unique_ptr<Json::CharReader> FileReader()
{
  Json::CharReaderBuilder builder;
  builder.settings_["stackLimit"] = FPlayerHistory::FileDepthMax;
  return std::unique_ptr<Json::CharReader>(builder.newCharReader());
}

// Parses one value; the reader throws past its depth limit, which counts as not JSON.
bool ParseValue(Json::CharReader& reader, const std::string& text, Json::Value& value, std::string& errors)
{
  try {
    return reader.parse(text.data(), text.data() + text.size(), &value, &errors);
  } catch (const std::exception& error) {
    errors = error.what();
    return false;
  }
}

// The history file's one-line form: "[]", or "[" e1 "\n" "," e2 "\n" ... "]". Its entries
// (without the separators) in `lines`; false when the text is not in that form.
bool SplitLines(const std::string& text, std::vector<std::string>& lines)
{
  lines.clear();
  if (text == EmptyHistory) return true;
  // Four characters are the shortest non-empty form: bracket, one-character entry, newline,
  // bracket.
  if (text.size() < 4 || text.front() != '[' || text.compare(text.size() - 2, 2, "\n]") != 0) return false;
  const std::size_t end = text.size() - 1;  // the closing bracket
  for (std::size_t start = 0; start < end;) {
    // Always finds a newline: the text ends in newline and bracket, so one lies at or after each
    // start below `end`. For "[1\n,2\n]" the starts are 0 and 3, and the entries "1" and "2".
    const std::size_t lineEnd = text.find('\n', start);
    // The opening bracket before the first entry, a comma before every other one.
    if (text[start] != (lines.empty() ? '[' : ',') || lineEnd == start + 1) return false;
    lines.emplace_back(text, start + 1, lineEnd - start - 1);
    start = lineEnd + 1;
  }
  return true;
}

// The file's text of the entries, in the one-line form.
std::string JoinLines(const std::vector<std::string>& lines)
{
  if (lines.empty()) return EmptyHistory;
  // Each entry costs its length plus a separator and a newline. Entries "1" and "2" reserve 8
  // characters for the 7 written, so the text never grows while it is built.
  std::size_t size = 2;
  for (const std::string& line : lines) size += line.size() + 2;
  std::string text;
  text.reserve(size);
  for (const std::string& line : lines) {
    text += text.empty() ? '[' : ',';
    text += line;
    text += '\n';
  }
  text += ']';
  return text;
}

// Entries run from oldest to newest, so the surplus is cut from the front.
void KeepNewest(std::vector<std::string>& lines)
{
  if (lines.size() > FPlayerHistory::HistoryEntriesMax)
    lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(FPlayerHistory::HistoryEntriesMax));
}
}  // namespace

// The one-line form depends on this text: FastWriter escapes newlines inside strings and ends with
// a single one, which is removed here, so an entry never holds a raw newline that SplitLines would
// take for its end.
std::string HistoryEntryText(const Json::Value& entry)
{
  Json::FastWriter writer;
  std::string text = writer.write(entry);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

FPlayerHistory::FPlayerHistory(std::string username_, std::filesystem::path directory_, std::uintmax_t fileBytesMax_) :
    username(std::move(username_)),
    directory(std::move(directory_)),
    fileBytesMax(fileBytesMax_)
{
}

// The entry must be a single line of JSON, as HistoryEntryText makes it. Nothing is checked here,
// and the file is not touched until Write.
void FPlayerHistory::Add(const std::string& compactEntry)
{
  std::lock_guard<std::mutex> lock(dataMutex);
  unwritten.push_back(compactEntry);
  // Whatever the file holds is older than these: the newest entries are the history.
  if (unwritten.size() > HistoryEntriesMax) unwritten.pop_front();
}

// The file keeps its old entries until the next Write, which then starts from an empty list.
// Entries added after the clear survive it, and Entries already ignores the file meanwhile.
void FPlayerHistory::Clear()
{
  std::lock_guard<std::mutex> lock(dataMutex);
  unwritten.clear();
  replaceFile = true;
}

std::size_t FPlayerHistory::Unwritten() const
{
  std::lock_guard<std::mutex> lock(dataMutex);
  // A pending clear counts as one, so a cleared history without new entries still shows that a
  // write is due.
  return unwritten.size() + (replaceFile ? 1 : 0);
}

// Taking fileMutex first waits for a Write in progress. Any later Write sees `retired` and returns
// false without touching the file.
void FPlayerHistory::Retire()
{
  std::lock_guard<std::mutex> file(fileMutex);
  std::lock_guard<std::mutex> lock(dataMutex);
  retired = true;
  unwritten.clear();
}

// Called with fileMutex held. Tries the one-line form first, then parses the text as a whole.
// `normal` is true only for the one-line form within the entry limit; Load rewrites the file
// otherwise. `lines` may be partly filled after a failure inside the loop, which is why it is
// cleared before the second attempt.
int FPlayerHistory::ReadLines(std::vector<std::string>& lines, bool& normal, std::string& errors) const
{
  lines.clear();
  normal = false;
  errors.clear();
  const std::filesystem::path file = directory / HistoryFilename;
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(file, error);
  // Checked before reading, so an oversized file is never loaded into memory. If the size can't be
  // had, opening the file decides.
  if (!error && size > fileBytesMax) {
    errors = "the file holds " + std::to_string(size) + " bytes, more than a history of " +
             std::to_string(HistoryEntriesMax) + " entries may (" + std::to_string(fileBytesMax) + ")";
    return ReadNotJson;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return ReadCannotOpen;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return ReadCannotOpen;
  const std::unique_ptr<Json::CharReader> reader = FileReader();
  if (SplitLines(text, lines)) {
    Json::Value entry;
    bool valid = true;
    for (const std::string& line : lines)
      if (!ParseValue(*reader, line, entry, errors)) {
        valid = false;
        break;
      }
    if (valid) {
      normal = lines.size() <= HistoryEntriesMax;
      return ReadDone;
    }
    errors.clear();
  }
  // Not in the one-line form (or a line of it is not JSON): the whole text decides.
  lines.clear();
  Json::Value parsed;
  if (!ParseValue(*reader, text, parsed, errors)) return ReadNotJson;
  if (!parsed.isArray()) return ReadNotArray;
  text.clear();
  // Brings a file of any layout to one line per entry: "[1, 2]" gives "1" and "2". `normal` stays
  // false.
  for (const Json::Value& entry : parsed) lines.push_back(HistoryEntryText(entry));
  return ReadDone;
}

// Writes the entire history each time, since the closing bracket and the entry limit rule out a
// plain append. On false, Write puts its entries back.
bool FPlayerHistory::WriteLines(const std::vector<std::string>& lines) const
{
  std::string failure;
  if (durable::WriteFile(directory / HistoryFilename, JoinLines(lines), failure)) return true;
  logs::Logger::Log(LogNano, logs::EVerbosity::Warning, "Could not save player %s history: can't open file!",
                    username.c_str());
  logs::Logger::Log(LogNano, logs::EVerbosity::Warning, "Player %s history: %s", username.c_str(), failure.c_str());
  return false;
}

// Called with fileMutex held. The time in the name keeps an earlier file that was set aside from
// being overwritten. The empty history is written even when the rename failed, so later writes
// find a form they can add to.
void FPlayerHistory::KeepAside(const std::string& reason)
{
  const std::filesystem::path file = directory / HistoryFilename;
  const std::filesystem::path aside =
    directory / (HistoryFilename.string() + ".unreadable-" + std::to_string(ytime::GetSystemTimeMsec()));
  std::error_code error;
  std::filesystem::rename(file, aside, error);
  if (error)
    logs::Logger::Log(
      LogNano, logs::EVerbosity::Critical,
      "Player %s history file could not be read (%s) nor kept aside (%s); an empty history replaces it!",
      username.c_str(), reason.c_str(), error.message().c_str());
  else
    logs::Logger::Log(LogNano, logs::EVerbosity::Critical,
                      "Player %s history file could not be read (%s); it is kept as %s and an empty history starts!",
                      username.c_str(), reason.c_str(), aside.c_str());
  std::string failure;
  if (!durable::WriteFile(file, EmptyHistory, failure))
    logs::Logger::Log(LogNano, logs::EVerbosity::Warning, "Could not create player %s history file!", username.c_str());
}

// Checks and repairs the file but keeps no entries in memory; Entries reads them again when asked.
// Unwritten entries and a pending clear are dropped, so it belongs before the first Add.
void FPlayerHistory::Load()
{
  std::lock_guard<std::mutex> fileLock(fileMutex);
  {
    std::lock_guard<std::mutex> lock(dataMutex);
    unwritten.clear();
    replaceFile = false;
  }
  std::error_code error;
  if (!std::filesystem::exists(directory, error)) {
    std::filesystem::create_directories(directory, error);
    if (error) {
      logs::Logger::Log(LogNano, logs::EVerbosity::Warning,
                        "Player %s directory does not exist and an attempt to create it failed (%s)!", username.c_str(),
                        directory.c_str());
      // No file is created here; Write tries to create the directory again.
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
    std::string failure;
    if (!durable::WriteFile(file, EmptyHistory, failure))
      logs::Logger::Log(LogNano, logs::EVerbosity::Warning, "Could not create player %s history file!",
                        username.c_str());
    return;
  }
  std::vector<std::string> lines;
  bool normal = false;
  std::string errors;
  switch (ReadLines(lines, normal, errors)) {
    case ReadDone:
      logs::Logger::Log(LogNano, logs::EVerbosity::Debug, "Loaded %lu games from player %s history.",
                        static_cast<unsigned long>(lines.size()), username.c_str());
      // Too many entries, or another form: the newest ones, in the form writes add to.
      if (!normal) {
        KeepNewest(lines);
        WriteLines(lines);
      }
      return;
    case ReadCannotOpen:
      logs::Logger::Log(LogNano, logs::EVerbosity::Warning, "Can't open player %s history file!", username.c_str());
      // A file that can't be opened says nothing about its content, so it is left in place and not
      // replaced.
      return;
    case ReadNotArray:
      logs::Logger::Log(LogNano, logs::EVerbosity::Warning, "Player %s history is not an array!", username.c_str());
      // The text parsed well, so the parser left no message to give as the reason.
      errors = "not an array";
      break;
    default:
      logs::Logger::Log(LogNano, logs::EVerbosity::Warning, "Error parsing player %s history file: %s",
                        username.c_str(), errors.c_str());
      break;
  }
  logs::Logger::Log(LogNano, logs::EVerbosity::Warning,
                    "Because history parsing failed for player %s, will clear the history file!", username.c_str());
  KeepAside(errors);
}

// True only when the file was written; false also when there was nothing to write. fileMutex is
// held from taking the entries until they are stored or put back, so Entries never misses those in
// between.
bool FPlayerHistory::Write()
{
  std::lock_guard<std::mutex> fileLock(fileMutex);
  std::list<std::string> taken;
  bool replace = false;
  {
    std::lock_guard<std::mutex> lock(dataMutex);
    if (retired || (unwritten.empty() && !replaceFile)) return false;
    // Swapping empties the list in one step, so Add can go on during the disk work and its entries
    // wait for the next Write.
    taken.swap(unwritten);
    replace = replaceFile;
    replaceFile = false;
  }
  const auto putBack = [&] {
    std::lock_guard<std::mutex> lock(dataMutex);
    // Put back in front to keep the order: with e1 and e2 taken and e3 added meanwhile, the list
    // becomes e1, e2, e3. Beyond the limit the oldest go.
    unwritten.splice(unwritten.begin(), taken);
    while (unwritten.size() > HistoryEntriesMax) unwritten.pop_front();
    // A clear this call took over must stay pending, or the next Write would add to the old
    // entries.
    replaceFile = replaceFile || replace;
  };
  std::error_code error;
  if (!std::filesystem::exists(directory, error)) {
    logs::Logger::Log(LogNano, logs::EVerbosity::Warning, "Player %s directory does not exist, creating it!",
                      username.c_str());
    std::filesystem::create_directories(directory, error);
    if (error) {
      logs::Logger::Log(LogNano, logs::EVerbosity::Error, "Player %s directory (%s) could not be created!",
                        username.c_str(), directory.c_str());
      putBack();
      return false;
    }
  }
  std::vector<std::string> lines;
  if (!replace && std::filesystem::exists(directory / HistoryFilename, error)) {
    // The file was read whole at the load, and only this object writes it since: its lines
    // are taken as they are, unless it is no longer in the form writes leave.
    std::ifstream in(directory / HistoryFilename, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.is_open() || in.bad()) {
      logs::Logger::Log(LogNano, logs::EVerbosity::Warning, "Can't open player %s history file!", username.c_str());
      putBack();
      return false;
    }
    if (!SplitLines(text, lines)) {
      bool normal = false;
      std::string errors;
      const int read = ReadLines(lines, normal, errors);
      if (read != ReadDone) {
        KeepAside(read == ReadNotArray ? "not an array" : errors);
        lines.clear();
      }
    }
  }
  // Copied: a failed write puts them back.
  lines.insert(lines.end(), taken.begin(), taken.end());
  // Trimmed after the new entries were appended: with a full file and two new entries, the two
  // oldest drop out.
  KeepNewest(lines);
  if (!WriteLines(lines)) {
    putBack();
    return false;
  }
  logs::Logger::Log(LogNano, logs::EVerbosity::Debug, "Saved player %s history (%lu entries)", username.c_str(),
                    static_cast<unsigned long>(lines.size()));
  return true;
}

// Returns the entries oldest first, written or not. An unreadable file yields only the waiting
// ones and is left as it is. The call reads the disk and waits for a running Write.
std::list<Json::Value> FPlayerHistory::Entries() const
{
  std::lock_guard<std::mutex> fileLock(fileMutex);
  std::vector<std::string> lines;
  bool replace = false;
  std::list<std::string> waiting;
  {
    std::lock_guard<std::mutex> lock(dataMutex);
    replace = replaceFile;
    waiting = unwritten;
  }
  if (!replace) {
    bool normal = false;
    std::string errors;
    if (ReadLines(lines, normal, errors) != ReadDone) lines.clear();
  }
  lines.insert(lines.end(), waiting.begin(), waiting.end());
  KeepNewest(lines);
  std::list<Json::Value> entries;
  const std::unique_ptr<Json::CharReader> reader = FileReader();
  for (const std::string& line : lines) {
    Json::Value entry;
    std::string errors;
    // An entry that doesn't parse is left out, and the others are still returned.
    if (ParseValue(*reader, line, entry, errors)) entries.push_back(std::move(entry));
  }
  return entries;
}

THistoryWriter::THistoryWriter(unsigned writeIntervalMs) : interval(writeIntervalMs)
{
  // Started in the body, when all members are initialised, as Run uses them at once.
  thread = std::thread([this] { Run(); });
}

THistoryWriter::~THistoryWriter() { Stop(); }

void THistoryWriter::Queue(const std::shared_ptr<FPlayerHistory>& history)
{
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!stopping) {
      // The write still ahead will take the newly added entries too, so one place in the queue is
      // enough.
      if (history->queued) return;
      history->queued = true;
      // Spaces a history's writes by the interval: at 1000 ms, one last written 400 ms ago is due
      // in 600 ms, and one written 3 s ago is due now.
      due.emplace(std::max(Clock::now(), history->lastWrite + interval), history);
      changed.notify_one();
      return;
    }
  }
  // No thread any more: the caller writes.
  history->Write();
}

std::size_t THistoryWriter::Queued() const
{
  std::lock_guard<std::mutex> lock(mutex);
  return due.size();
}

void THistoryWriter::Stop()
{
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Set under the mutex, so Run can't miss it between its check and its wait.
    stopping = true;
  }
  changed.notify_all();
  if (thread.joinable()) thread.join();
}

void THistoryWriter::Run()
{
  ythread::SetCurrentThreadName(WriterThreadName);
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    if (due.empty()) {
      if (stopping) return;
      changed.wait(lock);
      continue;
    }
    const auto first = due.begin();
    // Stopping, everything queued is written now.
    if (!stopping && first->first > Clock::now()) {
      // After any wake-up the loop looks again, since an earlier due time may have been queued or
      // the stop requested.
      changed.wait_until(lock, first->first);
      continue;
    }
    // A copy of the pointer, as the erase destroys the queue's own; it keeps the history alive
    // during the write.
    const std::shared_ptr<FPlayerHistory> history = first->second;
    due.erase(first);
    // Cleared before the write: an entry added after Write took its list can then queue the
    // history again. Cleared afterwards, that entry would be left without a queued write.
    history->queued = false;
    history->lastWrite = Clock::now();
    // Released so that Queue doesn't wait for the disk.
    lock.unlock();
    // An exception leaving the thread's function would end the process. Write's result isn't used:
    // entries put back after a failure wait until the history is queued again.
    try {
      history->Write();
    } catch (const std::exception& error) {
      logs::Logger::Log(LogNano, logs::EVerbosity::Error, "Could not save player %s history: %s",
                        history->username.c_str(), error.what());
    }
    lock.lock();
  }
}
