/*
 * Reads a port and a thread count from the configuration and runs a transport's event loop on that
 * many worker threads. InitServer prepares the transport, Start creates the workers, each of which
 * sits in WorkerMain around the derived RunServer, and Stop lets them finish within a grace time,
 * aborts them if they do not, and joins them. Both sides meet in runningWorkers under
 * runningMutex: Start raises it, a worker lowers it when it ends, and Stop waits for zero. The
 * workers vector has no lock, which is why one controlling thread must make these calls.
 */
#include "foundation/WSServerBase.h"

#include "ground/ThreadName.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

namespace
{
// Set on a server's workers.
thread_local bool serverThread = false;

// A larger value would be cut to 16 bits when the server listens, on another port than the
// one configured.
constexpr unsigned kPortMax = 65535;

JsonSchema BuildWSServerBaseSchema()
{
  JsonSchema port(Json::uintValue, "The port to run the server on");
  port.AddConstraint(ValueLimit(ELimitType::LessThanOrEqual, Json::Value(kPortMax)));
  JsonSchema threads(Json::uintValue, "Number of HTTP listener threads to start", Json::Value(1u),
                     /*required=*/false);
  threads.AddConstraint(ValueLimit(ELimitType::MoreThanOrEqual, Json::Value(1u)));
  return JsonSchema({{"port-wss", port}, {"threads", threads}}, "", /*required=*/true);
}
}  // namespace

const JsonSchema& WSServerBaseSchema()
{
  // Built at the first call, which C++ guards against concurrent callers, so no order of static
  // initialisation matters.
  static const JsonSchema schema = BuildWSServerBaseSchema();
  return schema;
}

WSServerBase::WSServerBase() { Schema() += WSServerBaseSchema(); }

WSServerBase::~WSServerBase()
{
  // Destroying a std::thread that is still joinable calls std::terminate, so workers left over
  // without a Stop are joined here.
  if (!workers.empty()) {
    Log(logs::EVerbosity::Critical, "Server destroyed while %zu threads run; waiting for them", workers.size());
    for (std::thread& worker : workers)
      if (worker.joinable()) worker.join();
  }
}

void WSServerBase::OnConfigLoaded(const std::filesystem::path& path)
{
  port = GetConfigOptional("port-wss", Json::Value(port)).asInt();
  threads = GetConfig("threads").asUInt();
  if (threads == 1)
    Log(logs::EVerbosity::Info, "Server will run in SINGLE threaded mode.");
  else if (threads == 0)
    throw ConfigError("Server cannot work on 0 threads!", Json::Value());
  else
    Log(logs::EVerbosity::Info, "Server will use %u threads.", threads);
}

std::error_code WSServerBase::pre_tcp_bind(std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor)
{
  std::error_code ec;
  if (!acceptor || !acceptor->is_open()) {
    ec = std::error_code(EBADF, std::system_category());
  } else {
    const int on = 1;
    if (::setsockopt(acceptor->native_handle(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0)
      ec = std::error_code(errno, std::system_category());
  }
  if (ec) {
    const std::system_error error(ec);
    Log(logs::EVerbosity::Error, "Error code %d setting up socket: %s (%s)", ec.value(), error.what(),
        ec.message().c_str());
  }
  return ec;
}

bool WSServerBase::ValidateHandshake(std::weak_ptr<void>) { return true; }

int WSServerBase::InitServer()
{
  if (initialized) return 1;
  // A non-zero result leaves the flag clear, so the next call tries Initialize again.
  const int result = Initialize();
  if (result == 0) initialized = true;
  return result;
}

void WSServerBase::Start(const std::string& name)
{
  PreRun();
  for (unsigned i = 0; i < threads; ++i) {
    {
      std::lock_guard<std::mutex> lock(runningMutex);
      // Counted before the thread exists: a worker that ends at once then never lowers the count
      // below zero. If the thread cannot be created, the handler below takes the count back.
      ++runningWorkers;
    }
    try {
      workers.emplace_back([this] { WorkerMain(); });
    } catch (const std::system_error&) {
      std::lock_guard<std::mutex> lock(runningMutex);
      --runningWorkers;
      throw;
    }
    if (!name.empty()) ythread::SetThreadName(workers.back(), name);  // cut to 15 characters
  }
}

bool WSServerBase::OnServerThread() { return serverThread; }

void WSServerBase::WorkerMain()
{
  serverThread = true;
  for (;;) {
    try {
      RunServer();
      break;
    } catch (const std::exception& e) {
      Log(logs::EVerbosity::Error, "Exception escaped a server handler: %s", e.what());
    } catch (...) {
      Log(logs::EVerbosity::Error, "Unknown exception escaped a server handler");
    }
  }
  std::lock_guard<std::mutex> lock(runningMutex);
  --runningWorkers;
  runningChanged.notify_all();
}

void WSServerBase::Stop()
{
  PreStop();
  bool drained;
  {
    std::unique_lock<std::mutex> lock(runningMutex);
    // The predicate is tested before sleeping, so workers that ended earlier are not missed; false
    // means some still ran at the deadline.
    drained = runningChanged.wait_for(lock, stopGrace, [this] { return runningWorkers == 0; });
  }
  if (!drained) {
    Log(logs::EVerbosity::Warning, "Connections still open %lld ms after stop; closing them",
        static_cast<long long>(stopGrace.count()));
    AbortServer();
  }
  // The lock is released by now, as it must be: an ending worker takes runningMutex to lower the
  // count, and joining it with the mutex held would deadlock.
  for (std::thread& worker : workers)
    if (worker.joinable()) worker.join();
  workers.clear();
  PostStop();
  initialized = false;
}

unsigned WSServerBase::RunningWorkers()
{
  std::lock_guard<std::mutex> lock(runningMutex);
  return runningWorkers;
}
