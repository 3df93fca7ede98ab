#pragma once

// Test support: a program of ours started as a subprocess (posix_spawn, no shell), with its
// standard output and error in one pipe that the test reads (or appended to a file), signals
// sent to it, and its end waited for under a deadline. Tests of whole programs (the
// framework's life-cycle program, ekvarnano, ekvarnode) start them through this.
//
// One test thread uses an object. Nothing here sleeps: every wait is a poll on the pipe that
// ends when the text arrives, the output ends or the deadline passes.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fwtest
{
// How often the wanted text occurs in a program's output or log.
std::size_t CountOf(const std::string& text, const std::string& wanted);

class ChildProgram
{
 public:
  // Environment changes over this process's environment: a value sets the variable, nullopt
  // removes it.
  using EnvChanges = std::map<std::string, std::optional<std::string>>;
  // Generous: CI machines are busy, and a program under the sanitizers starts slowly.
  static constexpr std::chrono::seconds DEADLINE_DEFAULT{60};

  // Starts the program with the arguments that follow its name. Started() tells whether it
  // runs; each wait below gives up after the deadline. With an output file the program's
  // output is appended to it instead: nothing it writes then waits for a reader, and the
  // output is never in Output().
  ChildProgram(const std::string& path, const std::vector<std::string>& args, const EnvChanges& changes = {},
               std::chrono::milliseconds deadline = DEADLINE_DEFAULT, const std::string& outputFile = std::string());
  // A program still running is killed (SIGKILL) and reaped.
  ~ChildProgram();
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;

  bool Started() const { return pid > 0; }
  pid_t Pid() const { return pid; }
  void Signal(int signal);

  // Reads until the text has appeared in the output; false when the output ended or the
  // deadline passed first.
  bool WaitForText(const std::string& text);
  // False once the program has ended (it is then reaped, as by Finish); never waits.
  bool Running();
  // Reads the rest of the output and reaps the program. False when it did not end in time
  // (it is then still running, and the destructor kills it).
  bool Finish();
  // After Finish: the exit status (-1 when it was killed by a signal), or the signal that
  // killed it (0 when it exited).
  int ExitCode() const { return exitCode; }
  int KilledBy() const { return killedBy; }

  const std::string& Output() const { return text; }
  bool Has(const std::string& wanted) const { return text.find(wanted) != std::string::npos; }
  std::size_t CountOf(const std::string& wanted) const { return fwtest::CountOf(text, wanted); }

 private:
  // False at the end of the output or past the deadline.
  bool ReadSome(std::chrono::steady_clock::time_point until);

  std::chrono::milliseconds deadline;
  pid_t pid = -1;
  int output = -1;
  bool reaped = false;
  int exitCode = -1;
  int killedBy = 0;
  std::string text;
};
}  // namespace fwtest
