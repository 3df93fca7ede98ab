/*
 * Runs shell command lines on a worker, so the caller does not wait for them. SystemAsync hands
 * the application as the runner to SystemAsyncOn, which queues a task. That task logs its time in
 * the queue, builds the line with SystemAsyncShellLine and blocks in RunShellLine until the shell
 * ends.
 */
#include "foundation/SystemAsync.h"

#include "framework/AsyncTaskRunner.h"
#include "framework/TApplication.h"
#include "ground/AppLogCategories.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <vector>

extern char** environ;

namespace MyUtils
{
std::string SystemAsyncShellLine(const std::string& commandLine, bool direct)
{
  return direct ? commandLine : "systemd-run " + commandLine;
}

int RunShellLine(const std::string& line)
{
  posix_spawnattr_t attributes;
  if (posix_spawnattr_init(&attributes) != 0) return -1;
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // posix_spawn takes its arguments as char*, so the words live in writable local strings that
  // outlast the call; the nullptr ends the list.
  std::string shell = "sh";
  std::string dashC = "-c";
  std::string command = line;
  std::vector<char*> argv{shell.data(), dashC.data(), command.data(), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, "/bin/sh", nullptr, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return -1;
  int status = 0;
  // A handled signal can interrupt the wait; giving up then would leave the child unreaped.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // The raw wait status: on Linux a command ending with `exit 3` gives 768, not 3.
  return status;
}

void SystemAsyncOn(AsyncTaskRunner& runner, const std::string& commandLine, bool direct)
{
  // Taken before queueing; the task captures by value, as it may run after this call has returned.
  const auto queuedAt = std::chrono::steady_clock::now();
  runner.DoAsyncTask(
    [queuedAt, commandLine, direct] {
      const auto waited =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - queuedAt);
      logs::Logger::Log(LogApp, logs::EVerbosity::Normal,
                        "Executing system command after waiting in queue for %.1fms: %s",
                        static_cast<double>(waited.count()) * 0.001, commandLine.c_str());
      RunShellLine(SystemAsyncShellLine(commandLine, direct));
    },
    /*queueName=*/std::string(), /*dedicated=*/true);
}

void SystemAsync(const std::string& commandLine, bool direct)
{
  duziv_sdl2::TApplication* app = duziv_sdl2::pApp;
  if (!app) {
    logs::Logger::Log(LogApp, logs::EVerbosity::Error, "No application to run the system command: %s",
                      commandLine.c_str());
    return;
  }
  SystemAsyncOn(*app, commandLine, direct);
}
}  // namespace MyUtils
