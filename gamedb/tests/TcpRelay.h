#pragma once

// Test support: network trouble between a database module and the shared Firebird server,
// made without touching the server other tests use.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace gamedb::testing
{
// Listens on 127.0.0.1 (a free port) and relays every connection to the Firebird server,
// until Cut() breaks every relayed connection at once and stops accepting: to the client
// the server has gone away.
class TcpRelay
{
public:
  TcpRelay(const std::string& targetHost, uint16_t targetPort);
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  uint16_t Port() const { return port; }
  // The address a TGameDBSrv connects to through the relay ("127.0.0.1/<port>").
  std::string ServerAddress() const;
  void Cut();
  // Connections relayed so far.
  unsigned Accepted() const { return accepted.load(); }

private:
  void Loop();

  std::string host;
  uint16_t targetPort;
  int listener = -1;
  uint16_t port = 0;
  int wakeRead = -1;
  int wakeWrite = -1;
  std::atomic<unsigned> accepted{0};
  std::thread thread;  // last: joined before the fields above go
};

// Accepts connections and never answers: a server that hangs. Close() (or the destructor)
// closes every socket, which ends a client's wait with an error.
class SilentListener
{
public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  std::string ServerAddress() const;
  void Close();

private:
  void Loop();

  int listener = -1;
  uint16_t port = 0;
  int wakeRead = -1;
  int wakeWrite = -1;
  std::thread thread;
};

// A port on 127.0.0.1 where nothing listens (bound once, then released).
uint16_t UnusedPort();
}  // namespace gamedb::testing
