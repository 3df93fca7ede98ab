#pragma once

// Test support: network trouble between a database module and the shared Firebird server,
// made without touching the server other tests use.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace gamedb::testing
{
// Listens on 127.0.0.1 (a free port) and relays every connection to the Firebird server. The
// test makes the link fail and come back, each call taking effect before it returns:
//  - Cut(): every relayed connection breaks at once and new ones are refused: to the client
//    the server has gone away (a reset).
//  - DropSilently(): nothing passes any more, but every connection stays open, and new ones
//    are taken and never answered: a link that went silent (packets dropped). What a client
//    sends from now on is dropped unacknowledged, as a router drops packets (a socket filter on
//    the relay's end: the client's TCP keeps it and sends it again, with its growing pauses);
//    what the relay had taken before passes on to the server.
//  - Restore(): what an outage left open is closed, and new connections are relayed again.
//  - DropAnswers(): what the client sends still reaches the server, but nothing the server
//    sends reaches the client, and new connections are taken and never answered: a request
//    is carried out and its answer lost.
//  - RestoreAnswers(): after DropAnswers, what the server sends reaches the client again on
//    the connections that stayed open (an idle one goes on as if nothing happened); those
//    taken meanwhile are closed, and new ones are relayed.
//  - RestoreLeavingTheServerSide(): the same as Restore, except that the server's ends of the
//    connections a silent drop froze stay open (until the relay goes): as after a real
//    outage, the server has heard nothing of their end.
//  - RestoreHoldingInFlight(): after DropSilently, new connections are relayed again, while the
//    connections the silent drop froze stay frozen, both ends open, with what the client sent
//    on them held on the way (a link that held packets and delivers them late, as TCP's
//    retransmissions do); those taken and never answered are closed.
//  - DeliverHeld(): the frozen connections pass again: what the client sent meanwhile reaches
//    the server, in order, as the client's TCP sends it again (at its next try: up to about as
//    long again as it has been held); the client's end, if it ended them, follows once the server
//    answered (the server carries out what it was sent before it hears the end). Returns once
//    the clients' ends have had all they held acknowledged (or are gone), at most
//    HELD_DELIVERY_DEADLINE later.
//  - ForgetServerSide(): the server's end of every relayed connection is closed, while the
//    client's end stays open and hears nothing, not even the end; new connections are relayed
//    as before: as when a router or firewall between them lost the connections' state. The
//    next Cut or Restore closes the client's ends.
//  - Freeze(): every relayed connection goes silent for good in both directions, both of its
//    ends left open, while new connections are relayed as before: as when a firewall or NAT
//    between them lost the connections' state and drops what still comes on them (the server,
//    hearing nothing, keeps their attachments). What a client sends on them from now on is
//    dropped unacknowledged, as by DropSilently. DeliverHeld passes nothing of them; the next
//    Cut or Restore closes them.
//  - EndFrozen(): what a freeze silenced is closed, and nothing else: as when the server's
//    keepalive finds such connections dead (after two hours in the field).
class TcpRelay
{
 public:
  // The longest DeliverHeld waits for the clients' TCP to send again what it held (its pause
  // between two tries doubles, up to two minutes).
  static constexpr std::chrono::seconds HELD_DELIVERY_DEADLINE{150};

  TcpRelay(const std::string& targetHost, uint16_t targetPort);
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  uint16_t Port() const { return port; }
  // The address a TGameDBSrv connects to through the relay ("127.0.0.1/<port>").
  std::string ServerAddress() const;
  void Cut();
  void DropSilently();
  void DropAnswers();
  void Restore();
  void RestoreAnswers();
  void RestoreLeavingTheServerSide();
  void RestoreHoldingInFlight();
  void DeliverHeld();
  void ForgetServerSide();
  void Freeze();
  void EndFrozen();
  // Connections relayed so far (those taken during a silent drop not counted).
  unsigned Accepted() const { return accepted.load(); }

 private:
  enum class EMode
  {
    Relaying,
    Cut,
    Silent,
    AnswersDropped,
  };
  // Hands a command to the relay's thread and waits until it was carried out.
  void Command(char command);
  void Loop();

  std::string host;
  uint16_t targetPort;
  int listener = -1;
  uint16_t port = 0;
  int wakeRead = -1;
  int wakeWrite = -1;
  std::atomic<unsigned> accepted{0};
  // A silent drop could not drop what a client sends unacknowledged (see DropSilently).
  std::atomic<bool> filterRefused{false};
  // The ports of the clients' ends of the connections DeliverHeld let through last (under
  // commandMutex).
  std::vector<uint16_t> delivered;
  std::mutex commandMutex;  // guards commandsDone; taken alone
  std::condition_variable commandDone;
  unsigned long commandsDone = 0;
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
