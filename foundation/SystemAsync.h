#pragma once

#include <string>

class AsyncTaskRunner;

namespace MyUtils
{
// Hands commandLine to a one-shot worker of the application's task runner and returns at once.
// The worker logs the wait on "app" and runs the line through the shell (/bin/sh -c): as it is
// when direct is set, else as a transient systemd unit ("systemd-run " + commandLine). The exit
// status is not looked at. Needs the application object (pApp); without one the command is
// refused with an error in the log.
//
// The command line is the program's own text: never paste outside input into it unquoted
// (see ShellQuote).
void SystemAsync(const std::string& commandLine, bool direct);

// The same on a given runner.
void SystemAsyncOn(AsyncTaskRunner& runner, const std::string& commandLine, bool direct);

// The line the worker hands to the shell.
std::string SystemAsyncShellLine(const std::string& commandLine, bool direct);

// Runs line with /bin/sh -c and waits for it. Unlike system(3) it leaves the process's
// SIGINT and SIGQUIT dispositions alone (system() ignores them process-wide while the command
// runs, which would swallow a quit signal), and the shell starts with default signal
// dispositions and an empty signal mask whatever the calling thread blocks. Returns the wait
// status, or -1 when the shell could not be started.
int RunShellLine(const std::string& line);
}  // namespace MyUtils
