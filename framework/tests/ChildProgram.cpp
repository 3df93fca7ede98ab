/*
 * Runs a program as a child process and gathers its output for a test. The constructor builds the
 * environment and arguments and spawns the child; ReadSome then moves pipe data into text, and
 * WaitForText and Finish loop over it with an end time fixed at their start. pid, output and
 * reaped carry the state: once reaped is set, no more signals are sent.
 */
#include "framework/tests/ChildProgram.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>

extern char** environ;

namespace fwtest
{
ChildProgram::ChildProgram(const std::string& path, const std::vector<std::string>& args, const EnvChanges& changes,
                           std::chrono::milliseconds deadline_, const std::string& outputFile) :
    deadline(deadline_)
{
  std::map<std::string, std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string line = *entry;
    // Splits at the first '=', so A=b=c keeps the value b=c.
    const std::size_t equals = line.find('=');
    if (equals != std::string::npos) env[line.substr(0, equals)] = line.substr(equals + 1);
  }
  for (const auto& [name, value] : changes) {
    if (value)
      env[name] = *value;
    else
      env.erase(name);
  }
  std::vector<std::string> envText;
  for (const auto& [name, value] : env) envText.push_back(name + "=" + value);
  std::vector<char*> envp;
  // These pointers lead into envText, which must not grow afterwards and must live until the
  // spawn.
  for (std::string& each : envText) envp.push_back(each.data());
  envp.push_back(nullptr);

  std::vector<std::string> argText = {path};
  argText.insert(argText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& each : argText) argv.push_back(each.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int ends[2] = {-1, -1};
  if (!outputFile.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  } else {
    // O_CLOEXEC drops both pipe ends in the child at exec; the dup2 copies lack the flag and
    // survive.
    if (pipe2(ends, O_CLOEXEC) != 0) {
      // pid and output are still -1 here, so Started() is false and the destructor has nothing to
      // do.
      posix_spawn_file_actions_destroy(&actions);
      return;
    }
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDERR_FILENO);
  }
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  // While this process held a write end, read would not report the end of the output.
  if (ends[1] >= 0) close(ends[1]);
  output = ends[0];
}

ChildProgram::~ChildProgram()
{
  // After reaping, the system may give the number to another process, so it must not be signalled.
  if (pid > 0 && !reaped) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  if (output >= 0) close(output);
}

void ChildProgram::Signal(int signal)
{
  if (pid > 0 && !reaped) kill(pid, signal);
}

bool ChildProgram::WaitForText(const std::string& wanted)
{
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (text.find(wanted) == std::string::npos)
    if (!ReadSome(until)) return false;
  return true;
}

bool ChildProgram::Running()
{
  if (pid <= 0 || reaped) return false;
  int status = 0;
  if (waitpid(pid, &status, WNOHANG) != pid) return true;
  reaped = true;
  if (WIFEXITED(status)) exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) killedBy = WTERMSIG(status);
  return false;
}

bool ChildProgram::Finish()
{
  if (pid <= 0) return false;
  const auto until = std::chrono::steady_clock::now() + deadline;
  // Drains the pipe first: a child blocked on writing to a full pipe could not exit.
  while (ReadSome(until)) {
  }
  if (reaped) return true;
  if (std::chrono::steady_clock::now() > until) return false;
  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited != pid) return false;
  reaped = true;
  if (WIFEXITED(status)) exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) killedBy = WTERMSIG(status);
  return true;
}

std::size_t CountOf(const std::string& text, const std::string& wanted)
{
  std::size_t count = 0;
  // Stepping by one counts overlaps: "aa" occurs twice in "aaa".
  for (std::size_t at = text.find(wanted); at != std::string::npos; at = text.find(wanted, at + 1)) ++count;
  return count;
}

bool ChildProgram::ReadSome(std::chrono::steady_clock::time_point until)
{
  if (output < 0) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd entry{output, POLLIN, 0};
  const int ready = poll(&entry, 1, static_cast<int>(left.count()));
  // An interrupted call returns true with no new text; the caller tries again with the same end
  // time.
  if (ready < 0 && errno == EINTR) return true;
  if (ready <= 0) return false;
  char buffer[4096];
  // poll also reports a closed write end; read then gives what is left and finally 0.
  const ssize_t got = read(output, buffer, sizeof(buffer));
  if (got < 0 && errno == EINTR) return true;
  if (got <= 0) return false;
  text.append(buffer, static_cast<std::size_t>(got));
  return true;
}
}  // namespace fwtest
