#pragma once

#include "config/TConfiguration.h"
#include "ground/Logger.h"

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

// The settings every WebSocket server reads from its owner's configuration: "port-wss"
// (required) and "threads" (default 1, at least 1).
const JsonSchema& WSServerBaseSchema();

// Common base of the WebSocket servers: it is itself the configuration document that holds
// their two settings, and it runs the transport's event loop on `threads` worker threads. A
// concrete server supplies the transport.
//
// Life cycle, driven from one controlling thread: construct, load the configuration
// (OnConfigLoaded fills port and threads), InitServer, install handlers and listen (the
// derived server's step), Start, Stop, destroy. Handlers run concurrently on the worker
// threads and lock what they share. A derived server whose handlers use its own members calls
// Stop at the start of its own destructor, so no worker runs a handler of a destroyed object.
class WSServerBase : public TConfiguration, public logs::LoggingComponent
{
 public:
  WSServerBase();
  // Joins what is still running; see above for who must have stopped first.
  virtual ~WSServerBase();
  WSServerBase(const WSServerBase&) = delete;
  WSServerBase& operator=(const WSServerBase&) = delete;

  void OnConfigLoaded(const std::filesystem::path& path) override;

  // Runs the transport's event loop on the calling thread until it runs out of work.
  virtual void RunServer() = 0;
  // Called once by Start before the threads; may throw, and then no thread is started.
  virtual void PreRun() {}
  // Called once by Stop before the threads are waited for: let the event loop run dry.
  virtual void PreStop() {}
  // Called once by Stop after every worker has been joined: no handler runs any more.
  virtual void PostStop() {}
  // Prepares the transport; 0 means success.
  virtual int Initialize() = 0;
  // Called by the transport once the acceptor socket is open and before it is bound: sets
  // TCP_NODELAY. A non-empty result makes the transport abandon its listen call.
  virtual std::error_code pre_tcp_bind(std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor);
  // The derived server's check of a WebSocket handshake (the transport's connection handle),
  // asked only for an RFC 6455 handshake: the transport refuses every other version itself,
  // since the WebSocket library's processors of the older drafts bound no message and answer
  // no ping. True opens the stream. Runs on the server's threads. A derived server checks its
  // handshakes here, never through the endpoint's own validate handler, which the transport
  // holds. Default: every handshake is taken.
  virtual bool ValidateHandshake(std::weak_ptr<void> connection);

  void SetPort(int value) { port = value; }
  int Port() const { return port; }
  void SetThreads(unsigned value) { threads = value; }
  unsigned Threads() const { return threads; }
  bool Initialized() const { return initialized; }

  // 1 when already initialized; else the result of Initialize(), and 0 makes it initialized.
  int InitServer();
  // PreRun(), then `threads` workers each running RunServer(), all named with the first 15
  // characters of name (unnamed when it is empty). Returns once every worker exists.
  void Start(const std::string& name);
  // PreStop(), then waits for the workers; those still busy after the stop grace (open
  // connections that do not close) are ended with AbortServer(). Joins every worker, calls
  // PostStop(), empties the set and clears the initialized flag.
  void Stop();

  void SetStopGrace(std::chrono::milliseconds grace) { stopGrace = grace; }
  std::chrono::milliseconds StopGrace() const { return stopGrace; }
  size_t WorkerCount() const { return workers.size(); }
  // Workers still inside RunServer.
  unsigned RunningWorkers();
  // Whether the calling thread is a worker of a server (any): it must never wait for what the
  // workers themselves do.
  static bool OnServerThread();

 protected:
  // Ends the event loop at once, open connections or not. Called by Stop after the grace.
  virtual void AbortServer() {}

  int port = 443;
  unsigned threads = 1;
  bool initialized = false;

 private:
  // Runs RunServer on a worker; an exception escaping a handler is logged and the loop goes
  // on, so one failing handler neither ends the process nor silently loses a server thread.
  void WorkerMain();

  // How long Stop lets open connections finish before it ends the event loop.
  static constexpr std::chrono::milliseconds kStopGraceDefault{5000};
  std::chrono::milliseconds stopGrace = kStopGraceDefault;

  // Guards runningWorkers; taken alone.
  std::mutex runningMutex;
  std::condition_variable runningChanged;
  unsigned runningWorkers = 0;
  std::vector<std::thread> workers;  // last: joined before the fields above die
};
