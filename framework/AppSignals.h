#pragma once

// Signals of the application process.
//
// The installed handler does only what is safe inside an asynchronous signal handler: it
// hands the signal's number through a pipe to the "signal-watch" thread, which does the
// work on a normal thread (TApplication::SignalHandler):
//  - HUP, INT, QUIT, TERM: the watcher logs the signal and requests the exit (state 7);
//    the main thread's loop closes the modules by priority group and runs
//    OnExitMainLoop, and mainMethod ends the process with the signal's number without
//    destroying the application (TApplication::FinishQuit).
//  - ILL, ABRT, FPE, SEGV: the faulting thread records its backtrace and waits; the
//    watcher logs the crash report (addresses resolved by addr2line, started without a
//    shell), sets state 8, runs OnExitMainLoop, reboots the host when reboot on exit is
//    enabled, and ends the process with the signal's number. Should the watcher not get
//    that far, the faulting thread ends the process itself after CrashReportWaitMs.
//  - A signal that arrives while one is being handled ends the process at once with its
//    own number.

#include <mutex>
#include <vector>

namespace duziv_sdl2
{
// The faulting thread gives the watcher this long to report a crash.
constexpr int CrashReportWaitMs = 30000;
constexpr int BacktraceFramesMax = 48;

// Installs the handler for SIGHUP, SIGINT, SIGQUIT, SIGILL, SIGABRT, SIGFPE, SIGSEGV and
// SIGTERM, and starts the watcher thread once. Call before the application exists.
void RegisterSignalHandlers();
// The installed handler.
void QuitSignalHandler(int signal);
// The quit signal the watcher took, 0 when none. Process-wide.
int ReceivedQuitSignal();

namespace detail
{
// Held by the watcher while it works on pApp, and by the application's destructor while
// it clears pApp: a signal's work never touches a destroyed application.
std::mutex& SignalAppMutex();
// The frames the faulting thread recorded; empty when there are none (the report then
// takes its own).
std::vector<void*> TakeCrashFrames();
}  // namespace detail
}  // namespace duziv_sdl2
