// The module's life: its start (the attempts of Load and the waits a quit ends), its close, the
// start attempts it gave up on, and its connection settings.
#include "gamedb/TDBManager.h"

#include "config/TParamMan.h"
#include "gamedb/BlockedWait.h"
#include "ground/ThreadName.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>

DEFINE_LOG_CATEGORY(LogDBManager, "DB manager", Normal);

namespace
{
// How often the start's quit watch looks whether it is still wanted; also the longest its
// end waits for it.
constexpr std::chrono::milliseconds QUIT_WATCH_SLICE{50};

// Calls `onQuit` once, from a thread of its own, as soon as `quit` is stopped (at once when it
// was stopped already) while the watch lives. Without a token (a module whose owner handed it
// none, as in a test) it watches nothing.
class FQuitWatch
{
 public:
  FQuitWatch(const std::optional<TStopToken>& quit, std::function<void()> onQuitCall) : onQuit(std::move(onQuitCall))
  {
    if (quit) thread = std::thread([this, token = *quit] { Watch(token); });
  }
  // Stops and joins the thread: first, before onQuit goes.
  ~FQuitWatch()
  {
    done.store(true);
    if (thread.joinable()) thread.join();
  }
  FQuitWatch(const FQuitWatch&) = delete;
  FQuitWatch& operator=(const FQuitWatch&) = delete;

 private:
  void Watch(const TStopToken& quit)
  {
    ythread::SetCurrentThreadName("DB quit watch");
    while (!done.load()) {
      if (quit.WaitFor(QUIT_WATCH_SLICE)) {
        onQuit();
        return;
      }
    }
  }

  const std::function<void()> onQuit;
  std::atomic<bool> done{false};
  std::thread thread;  // last: started once the fields above exist
};

// Pauses, ended at once when `quit` is stopped: true then. Without a token, the whole pause.
bool QuitDuring(const std::optional<TStopToken>& quit, std::chrono::milliseconds pause)
{
  if (quit) return quit->WaitFor(pause);
  std::this_thread::sleep_for(pause);
  return false;
}

// The parameter domains a missing connection setting is looked up in: cache, global, group
// and own address.
constexpr int SETTING_DOMAIN_MASK = 15;

std::string SettingFromParameter(const char* name)
{
  duziv_sdl2::TParamMan* manager = duziv_sdl2::AppParamMan();
  if (manager == nullptr) return {};
  const std::shared_ptr<duziv_sdl2::TAppParam> param = manager->GetParam(name, SETTING_DOMAIN_MASK);
  return param ? param->AsString() : std::string();
}
}  // namespace

// ---- Module -------------------------------------------------------------------------------

TDBManager::TDBManager(bool ownedByApplication) :
    TAppModule(ownedByApplication),
    provider([] { return new TGameDBSrv(); })
{
}

TDBManager::~TDBManager() { TDBManager::RequestClose(); }

int TDBManager::Load(void* argument)
{
  if (worker.joinable()) {
    Log(logs::EVerbosity::Warning, "DB manager %s is already loaded!", Name().c_str());
    return -1;
  }
  TAppModule::Load(argument);
  if (server.empty()) server = SettingFromParameter("DBServer");
  if (user.empty()) user = SettingFromParameter("DBUser");
  if (password.empty()) password = SettingFromParameter("DBPass");
  if (tries == 0) {
    // Nothing will ever serve what was queued before: its waiters learn it now.
    CloseQueue();
    return -1;
  }
  std::string unread;
  if (!attachments.Open(attachmentsFile, unread)) {
    // Without them, nothing the last run's connections sent could be known to have ended.
    Log(logs::EVerbosity::Critical,
        "DB manager %s cannot know the attachments its last run left on the database: %s. Remove the file once no "
        "connection of that run is left on the database.",
        Name().c_str(), unread.c_str());
    CloseQueue();
    return -2;
  }

  {
    ScopedLock lock(queue);
    queueClosed = false;
  }
  const FConnectionSettings settings = CurrentSettings();
  int result = -1;
  for (uint32_t attempt = 0; attempt < tries; ++attempt) {
    // A quit signal ends the start whatever attempt it is at: the program's stop does not
    // wait for a database that does not answer.
    if (QuitDuring(quitToken, std::chrono::milliseconds(attempt > 0 ? START_RETRY_PAUSE_MS : 0))) {
      result = -1;
      break;
    }
    currentConnection.store(nullptr);
    workerData = std::make_shared<WorkThreadData>();
    worker = std::thread(&TDBManager::DBWorkerThread, this, workerData, settings);
    if (!persistent.load()) return 0;

    const std::shared_ptr<WorkThreadData> data = workerData;
    // Ends the wait below at once; the attempt is then given up.
    const FQuitWatch quit(quitToken, [data] {
      {
        ScopedLock lock(data->status);
        data->quitRequested = true;
      }
      data->statusSignal.notify_all();
    });
    std::unique_lock<std::mutex> lock(data->status.GetMutex());
    data->statusSignal.wait_for(lock, std::chrono::milliseconds(connectTimeout.load()),
                                [&data] { return *data->status != EWorkerStatus::Starting || data->quitRequested; });
    const EWorkerStatus status = *data->status;
    const bool quitting = data->quitRequested;
    if (status == EWorkerStatus::Starting || quitting) {
      // Set under the status mutex: a worker that connects later sees it before it waits.
      data->abort = true;
      lock.unlock();
      // Not detached: it ends once its connect returns (or is broken off), and is joined at
      // close.
      KeepAbandonedThread(std::move(worker), data);
      Log(logs::EVerbosity::Warning, "Cannot load DB manager in try %u/%u!", attempt, tries);
      result = -1;
      if (quitting) break;
    } else if (status == EWorkerStatus::Connected) {
      *workerData->status = EWorkerStatus::Serving;
      lock.unlock();
      Log(logs::EVerbosity::Info, "DB manager connected to %s!", server.c_str());
      workerData->statusSignal.notify_all();
      return 0;
    } else {
      lock.unlock();
      worker.join();
      result = -2;
    }
  }
  workerData.reset();
  // Nothing will serve what was queued for this start: its waiters must not wait forever.
  CloseQueue();
  return result;
}

void TDBManager::RequestClose()
{
  if (worker.joinable() && workerData) {
    if (IsInDBThread()) {
      // A job cannot wait for its own thread to end.
      Log(logs::EVerbosity::Error, "DB manager %s cannot be closed from its own DB thread!", Name().c_str());
      return;
    }
    WaitForIssuedRequests();
    {
      ScopedLock lock(queue);
      workerData->abort = true;
    }
    queueSignal.notify_all();
    worker.join();
    workerData.reset();
  }
  CloseQueue();
  JoinAbandonedThreads();
}

int TDBManager::Unload()
{
  RequestClose();
  TAppModule::Unload();
  return 0;
}

void TDBManager::WaitForIssuedRequests()
{
  unsigned long last = 0;
  {
    ScopedLock lock(queue);
    last = lastRequestID;
  }
  // Requests run in ID order, so once the highest queued one issued so far has ended every
  // lower one has too, unless that one was cancelled: then look again.
  for (;;) {
    std::shared_ptr<DBTransaction> highest;
    {
      ScopedLock lock(queue);
      auto it = queue->upper_bound(last);
      if (it == queue->begin()) return;
      highest = std::prev(it)->second;
    }
    highest->Wait(/*timeoutMs=*/0);
  }
}

void TDBManager::CloseQueue()
{
  {
    ScopedLock lock(queue);
    if (!queueClosed) {
      queueClosed = true;
      firstDroppedID = queue->empty() ? lastRequestID + 1 : queue->begin()->first;
    }
  }
  DropQueued();
}

void TDBManager::DropQueued()
{
  std::map<unsigned long, std::shared_ptr<DBTransaction>> dropped;
  {
    ScopedLock lock(queue);
    dropped.swap(*queue);
  }
  // Held-back producers see the close or the outage and go on (their requests are dropped).
  queueSpaceSignal.notify_all();
  for (auto& [id, request] : dropped) request->Finish(ERequestOutcome::Dropped, /*committed=*/false);
}

TDBManager::FConnectionSettings TDBManager::CurrentSettings() const
{
  constexpr unsigned MS_PER_S = 1000;
  const unsigned timeoutS = std::max(1u, (connectTimeout.load() + MS_PER_S - 1) / MS_PER_S);
  return FConnectionSettings{provider, server, alias, user, password, timeoutS, quitToken, onRunTimed};
}

void TDBManager::KeepAbandonedThread(std::thread thread, std::shared_ptr<WorkThreadData> attempt)
{
  std::lock_guard<std::mutex> lock(abandonedMutex);
  abandonedThreads.push_back({std::move(thread), std::move(attempt)});
}

void TDBManager::JoinAbandonedThreads()
{
  std::vector<FAbandoned> threads;
  {
    std::lock_guard<std::mutex> lock(abandonedMutex);
    threads.swap(abandonedThreads);
  }
  for (FAbandoned& abandoned : threads) {
    if (const std::shared_ptr<WorkThreadData>& attempt = abandoned.attempt) {
      // Its connect may wait on a server that took the connection and never answers: broken
      // off, it fails at once, and the attempt ends (its status leaves Starting).
      std::unique_lock<std::mutex> lock(attempt->status.GetMutex());
      while (!attempt->statusSignal.wait_for(lock, std::chrono::milliseconds(ABANDONED_BREAK_OFF_MS),
                                             [&] { return *attempt->status != EWorkerStatus::Starting; })) {
        if (const pid_t thread = attempt->threadId.load()) gamedb::BreakOffSocketWait(thread);
      }
    }
    if (abandoned.thread.joinable()) abandoned.thread.join();
  }
}

// ---- Connection settings ------------------------------------------------------------------

void TDBManager::SetProvider(std::function<TGameDBSrv*()> newProvider) { provider = std::move(newProvider); }

int TDBManager::ConnectWith(const FConnectionSettings& settings, TGameDBSrv* srv)
{
  if (srv == nullptr) return -1;
  if (!settings.alias.empty()) srv->alias = settings.alias;
  srv->connectTimeoutS = settings.connectTimeoutS;
  return srv->Load(settings.server, settings.user, settings.password);
}

int TDBManager::LoadProvider(TGameDBSrv* srv) const { return ConnectWith(CurrentSettings(), srv); }

void TDBManager::UpdateConnectionChanges()
{
  if (!persistent.load()) return;
  const FConnectionSettings settings{{}, server, alias, user, password};
  ExecuteSync(
    [settings](TGameDBSrv* srv, soci::session&) {
      srv->server = settings.server;
      srv->user = settings.user;
      srv->password = settings.password;
      if (!settings.alias.empty()) srv->alias = settings.alias;
    },
    /*timeoutMs=*/0, /*shareable=*/false, /*transactional=*/false, {});
}
