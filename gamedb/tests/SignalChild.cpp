// Test helper program: holds a live connection to a test database while the process meets
// what the Firebird client library does on its own, and reports on standard output.
//
//   gamedb_signal_child sigterm <database path>
//     Handles SIGTERM the way the programs do (the handler only writes to a pipe), connects,
//     prints "connected", waits for the signal, meets the client library's shutdown on that
//     signal and prints whether it was refused, then writes a counter through the same
//     connection, prints "written", closes the connection and exits with the signal's number.
//   gamedb_signal_child shutdown <database path>
//     Connects, has the client library shut every attachment down (as it does on a signal
//     when nothing refuses), closes the connection, prints the log lines about it and
//     "closed", and exits 0.
//
// The server and its login come from the environment, as for every database test.
#include "gamedb/FirebirdClientWorkarounds.h"
#include "gamedb/FirebirdSession.h"
#include "gamedb/TGameDBSrv.h"
#include "gamedb/tests/FreshDatabase.h"
#include "gamedb/tests/GameDBSrvFixture.h"

#include <ibase.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

namespace
{
using Clock = std::chrono::steady_clock;
constexpr auto DEADLINE = std::chrono::seconds(60);

int signalPipe[2] = {-1, -1};

void OnSignal(int signal)
{
  const char byte = static_cast<char>(signal);
  const ssize_t ignored = write(signalPipe[1], &byte, 1);
  (void)ignored;
}

// The logger writes to standard output too: the child's own lines carry a mark.
void Say(const std::string& line)
{
  std::printf("child: %s\n", line.c_str());
  std::fflush(stdout);
}

bool Connect(TGameDBSrv& srv, const std::string& path)
{
  const auto server = gamedb::testing::FirebirdServer::FromEnvironment();
  srv.alias = path;
  return srv.Load(server.host, gamedb::testing::CredentialText(server.user),
                  gamedb::testing::CredentialText(server.password)) == 0;
}

int HoldThroughSigterm(const std::string& path)
{
  if (pipe(signalPipe) != 0) return 2;
  struct sigaction action
  {
  };
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);

  TGameDBSrv srv;
  if (!Connect(srv, path)) return 3;
  Say("connected");
  const Clock::time_point until = Clock::now() + DEADLINE;
  for (;;) {
    pollfd watched{signalPipe[0], POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    const int ready = poll(&watched, 1, static_cast<int>(std::max<long long>(left, 0)));
    if (ready == 1) break;
    if (ready == 0 || errno != EINTR) return 4;  // the handler's own wake-up interrupts the wait
  }
  // The library runs its shutdown on a thread of its own, which it does not always start:
  // on a loaded machine about one process in four was seen without it, and then nothing at
  // all acts on the signal. That thread's work is done here as well, so that every run
  // meets a shutdown to refuse; where the library's own thread runs too, it meets the same
  // refusal.
  const unsigned long before = gamedb::RefusedSignalShutdowns();
  const int outcome = fb_shutdown(0, fb_shutrsn_signal);
  const bool refused = outcome != 0 && gamedb::RefusedSignalShutdowns() > before;
  Say(refused ? "refused" : "not refused");
  try {
    if (srv.IncCounter("SIGNALLED", 1, 1) != 0) return 5;
    srv.session.commit();
  } catch (const std::exception& e) {
    Say(std::string("write failed: ") + e.what());
    return 6;
  }
  Say("written");
  srv.DBDisconnect();
  return SIGTERM;
}

int CloseAfterShutdown(const std::string& path)
{
  TGameDBSrv srv;
  if (!Connect(srv, path)) return 3;
  Say("connected");
  fb_shutdown(0, fb_shutrsn_app_stopped);
  srv.DBDisconnect();
  for (const std::string& line : gamedb::testing::LinesHolding("released without detaching")) Say("log: " + line);
  Say(srv.isConnected() ? "still connected" : "closed");
  return 0;
}
}  // namespace

int main(int argc, char** argv)
{
  if (argc != 3) return 2;
  const std::string mode = argv[1];
  if (mode == "sigterm") return HoldThroughSigterm(argv[2]);
  if (mode == "shutdown") return CloseAfterShutdown(argv[2]);
  return 2;
}
