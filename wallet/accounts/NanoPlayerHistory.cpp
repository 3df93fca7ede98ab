#include "wallet/accounts/NanoPlayer.h"

#include "framework/ThreadName.h"
#include "wallet/accounts/DurableFiles.h"
#include "wallet/accounts/TNanoWallet.h"
#include "wallet/records/WalletConstants.h"

#include <json/reader.h>
#include <json/writer.h>

#include <fstream>
#include <memory>

namespace
{
bool WriteEmptyHistory(const std::filesystem::path& file)
{
  std::string error;
  return durable::WriteFile(file, "[]", error);
}

std::string CompactLine(const Json::Value& value)
{
  Json::FastWriter writer;
  return writer.write(value);
}
}  // namespace

void NanoPlayer::AddToHistory(const Json::Value& entry)
{
  ScopedLock lock(history);
  while (history->size() >= HistoryEntriesMax) history->pop_front();
  history->push_back(entry);
  historySaved = false;
}

void NanoPlayer::JoinHistoryWriter()
{
  if (historyWriter.joinable()) historyWriter.join();
  historyWriterRunning = false;
}

void NanoPlayer::SaveHistory()
{
  if (historyWriterRunning.load()) return;
  if (historyWriter.joinable()) historyWriter.join();
  historyWriterRunning = true;
  historyWriter = std::thread([this] {
    ythread::SetCurrentThreadName("history");
    try {
      WriteHistory();
    } catch (const std::exception& error) {
      logs::Logger::Log(LogNano, logs::EVerbosity::Error, "Could not save player %s history: %s", username.c_str(),
                        error.what());
    }
    historyWriterRunning = false;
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
  std::list<Json::Value> entries;
  {
    ScopedLock lock(history);
    if (historySaved) return;
    entries = *history;
    historySaved = true;
  }
  std::string text = "[";
  bool first = true;
  for (const Json::Value& entry : entries) {
    if (!first) text += ",";
    first = false;
    text += CompactLine(entry);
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
                    static_cast<unsigned long>(entries.size()));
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
