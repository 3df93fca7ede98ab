/*
 * Starts a child with its standard output on a pipe, collects what it writes and then reaps it.
 * The order matters: the parent closes its write end before reading, and reads to the end before
 * waiting. The exit status is not passed on, so an empty result can also mean a program that
 * printed nothing.
 */
#include "framework/ExecProgram.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

extern char** environ;

namespace yprocess
{
namespace
{
constexpr std::size_t kReadBufferBytes = 1024;

// Closes what it holds when the scope ends.
class FSpawnActions
{
 public:
  FSpawnActions() { mValid = posix_spawn_file_actions_init(&mActions) == 0; }
  ~FSpawnActions()
  {
    if (mValid) posix_spawn_file_actions_destroy(&mActions);
  }
  FSpawnActions(const FSpawnActions&) = delete;
  FSpawnActions& operator=(const FSpawnActions&) = delete;
  bool Valid() const { return mValid; }
  posix_spawn_file_actions_t* Get() { return &mActions; }

 private:
  posix_spawn_file_actions_t mActions;
  bool mValid = false;
};
}  // namespace

std::vector<std::string> RunForOutput(const std::vector<std::string>& argv)
{
  std::vector<std::string> lines;
  if (argv.empty()) return lines;

  int output[2];
  if (pipe2(output, O_CLOEXEC) != 0) return lines;
  FSpawnActions actions;
  // The child's standard output is the pipe (dup2 clears close-on-exec on the copy).
  if (!actions.Valid() || posix_spawn_file_actions_adddup2(actions.Get(), output[1], STDOUT_FILENO) != 0 ||
      posix_spawn_file_actions_addopen(actions.Get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0) != 0) {
    close(output[0]);
    close(output[1]);
    return lines;
  }
  // The array must end in a null pointer, and it borrows the strings of argv, which outlive the
  // spawn call.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  pid_t child = -1;
  const int spawned = posix_spawnp(&child, args[0], actions.Get(), nullptr, args.data(), environ);
  // With this copy of the write end still open, the reads below would never see end of file.
  close(output[1]);
  if (spawned != 0) {
    close(output[0]);
    return lines;
  }

  // The stream takes over the descriptor, so fclose closes it.
  if (FILE* stream = fdopen(output[0], "r")) {
    char buffer[kReadBufferBytes];
    while (std::fgets(buffer, sizeof(buffer), stream) != nullptr) {
      std::size_t length = std::strlen(buffer);
      if (length > 0 && buffer[length - 1] == '\n') --length;
      lines.emplace_back(buffer, length);
    }
    std::fclose(stream);
  } else {
    close(output[0]);
  }
  int status = 0;
  // Only an interrupted wait is repeated; reaping leaves no zombie behind.
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return lines;
}
}  // namespace yprocess
