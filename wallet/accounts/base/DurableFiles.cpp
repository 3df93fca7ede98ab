#include "wallet/accounts/base/DurableFiles.h"

#include "ground/SharedSync.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace durable
{
namespace
{
std::string SystemError(const std::string& what, const std::filesystem::path& path)
{
  return what + " " + path.string() + ": " + std::strerror(errno);
}

// Unique among the writers of this process and of an earlier one that crashed (its pid
// differs), so two writes of one name never share a temporary file.
std::filesystem::path TemporaryPathFor(const std::filesystem::path& target)
{
  static std::atomic<unsigned long> counter{0};
  return target.parent_path() / (target.filename().string() + "." + std::to_string(::getpid()) + "-" +
                                 std::to_string(++counter) + TemporaryFileSuffix);
}

bool WriteAll(int fd, const std::string& text)
{
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  return true;
}

// fsync, resumed when a signal interrupts it.
bool Flush(int fd)
{
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// The file's data and what reading it back needs (its size and blocks), without the times
// that fsync writes as well; resumed when a signal interrupts it. Its name is the folder's.
bool FlushData(int fd)
{
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// The flushes of the folders being written to, each shared by the writers that renamed or
// removed a file in it at about the same time: a flush that starts after a writer's change
// carries that change to the disk, so the writer waits for such a flush instead of running one
// of its own (TSharedSync, which also says what a writer hears when a flush failed). Under load
// (many sessions' files in one folder) one flush serves many writers; alone, a writer flushes
// at once. Each folder's is kept while a writer uses it, so the table holds the few folders in
// use, not every player's folder ever written.
bool FlushFolderShared(const std::filesystem::path& folder, std::string& error)
{
  struct FEntry
  {
    std::unique_ptr<TSharedSync> flushes;
    unsigned users = 0;
  };
  static std::mutex registryMutex;  // guards registry; taken alone
  static std::map<std::filesystem::path, FEntry> registry;
  TSharedSync* flushes = nullptr;
  {
    std::lock_guard<std::mutex> lock(registryMutex);
    FEntry& entry = registry[folder];
    if (!entry.flushes)
      entry.flushes =
        std::make_unique<TSharedSync>([folder](std::string& flushError) { return SyncFolder(folder, flushError); });
    ++entry.users;
    flushes = entry.flushes.get();
  }
  const bool done = flushes->Sync(error);
  std::lock_guard<std::mutex> lock(registryMutex);
  const auto found = registry.find(folder);
  if (--found->second.users == 0) registry.erase(found);
  return done;
}
}  // namespace

bool SyncFolder(const std::filesystem::path& folder, std::string& error)
{
  const std::filesystem::path name = folder.empty() ? std::filesystem::path(".") : folder;
  const int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    error = SystemError("cannot open folder", name);
    return false;
  }
  const bool flushed = Flush(fd);
  if (!flushed) error = SystemError("cannot flush folder", name);
  ::close(fd);
  return flushed;
}

bool WriteFile(const std::filesystem::path& target, const std::string& text, std::string& error)
{
  const std::filesystem::path temporary = TemporaryPathFor(target);
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = SystemError("cannot create", temporary);
    return false;
  }
  bool done = WriteAll(fd, text);
  if (!done) error = SystemError("cannot write", temporary);
  if (done && !FlushData(fd)) {
    error = SystemError("cannot flush", temporary);
    done = false;
  }
  if (::close(fd) != 0 && done) {
    error = SystemError("cannot close", temporary);
    done = false;
  }
  if (done && ::rename(temporary.c_str(), target.c_str()) != 0) {
    error = SystemError("cannot rename over", target);
    done = false;
  }
  if (!done) {
    ::unlink(temporary.c_str());
    return false;
  }
  // The rename is on the disk only once the folder is.
  return FlushFolderShared(target.parent_path(), error);
}

bool RemoveFile(const std::filesystem::path& target, std::string& error)
{
  if (::unlink(target.c_str()) != 0) {
    if (errno != ENOENT) {
      error = SystemError("cannot remove", target);
      return false;
    }
    return true;
  }
  return FlushFolderShared(target.parent_path(), error);
}

unsigned RemoveStrayTemporaryFiles(const std::filesystem::path& folder, unsigned depth,
                                   const std::filesystem::path& skipped)
{
  unsigned removed = 0;
  std::vector<std::filesystem::path> inner;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    std::error_code kind;
    if (entry.is_directory(kind) && !entry.is_symlink(kind)) {
      if (depth > 0 && entry.path() != skipped) inner.push_back(entry.path());
      continue;
    }
    if (entry.path().extension() != TemporaryFileSuffix || !entry.is_regular_file(kind)) continue;
    std::error_code removeError;
    if (std::filesystem::remove(entry.path(), removeError)) ++removed;
  }
  for (const auto& each : inner) removed += RemoveStrayTemporaryFiles(each, depth - 1, skipped);
  return removed;
}
}  // namespace durable
