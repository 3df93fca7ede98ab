// The jackpot's work queue: work handed to the wallet's task runner in order, the retries
// that queue it again later, and the stop that waits for it.
#include "wallet/jackpot/TNanoJackpot.h"

#include "wallet/accounts/JackpotWallet.h"
#include "wallet/jackpot/JackpotParts.h"
#include "wallet/records/WalletConstants.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cinttypes>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <utility>

using logs::EVerbosity;
using logs::Logger;

namespace
{
// Sixteen hex digits drawn at random: a run's part of its works' names, so that no two runs
// (nor two wallets sharing a jackpot database) name a work alike.
std::string RandomTag()
{
  std::random_device device;
  const uint64_t drawn = (static_cast<uint64_t>(device()) << 32) ^ device();
  char text[17];
  std::snprintf(text, sizeof text, "%016" PRIx64, drawn);
  return text;
}

// One pending work item: released once when its task has run, or when the task is destroyed
// unrun (a runner that shut down drops its queue), so no waiter of the jackpot hangs.
template <typename Lifetime>
class FPendingTicket
{
 public:
  // `onDropped` runs when the ticket ends without its task having run.
  FPendingTicket(std::shared_ptr<Lifetime> lifetime, std::function<void()> onDropped) :
      life(std::move(lifetime)),
      dropped(std::move(onDropped))
  {
  }
  ~FPendingTicket()
  {
    if (!released.load() && dropped) dropped();
    Release();
  }
  FPendingTicket(const FPendingTicket&) = delete;
  FPendingTicket& operator=(const FPendingTicket&) = delete;

  void Release()
  {
    if (released.exchange(true)) return;
    bool idle = false;
    {
      std::lock_guard<std::mutex> lock(life->mutex);
      assert(life->pending > 0);
      idle = --life->pending == 0;
    }
    if (idle) life->idle.notify_all();
  }

 private:
  std::shared_ptr<Lifetime> life;
  std::function<void()> dropped;
  std::atomic<bool> released{false};
};
}  // namespace

TNanoJackpot::TNanoJackpot(IJackpotWallet& walletAccounts, IJackpotHost& jackpotHost, TDBManager& jackpotDatabase,
                           duziv_sdl2::TTaskMan& taskManager, const FJackpotSettings& given) :
    wallet(walletAccounts),
    host(jackpotHost),
    database(jackpotDatabase),
    tasks(taskManager),
    settings(given),
    lifetime(std::make_shared<FLifetime>()),
    runTag(RandomTag())
{
}

TNanoJackpot::~TNanoJackpot() { Stop(); }

void TNanoJackpot::Stop()
{
  std::map<std::shared_ptr<duziv_sdl2::TTimedTaskHandler>, std::shared_ptr<FWork>> retries;
  std::vector<std::shared_ptr<ICommitInDoubt>> kept;
  {
    std::unique_lock<std::mutex> lock(lifetime->mutex);
    lifetime->stopping = true;
    // Queued work still runs to its end: its contributions reach the database and its wins
    // are paid while the modules are open. So does a verdict being followed.
    lifetime->idle.wait(lock, [this] { return lifetime->pending == 0; });
    retries.swap(lifetime->retries);
    kept.swap(lifetime->kept);
  }
  for (const auto& [retry, work] : retries) retry->Remove();
  // Settled by the next start from what the store keeps: nothing of the owner may reach this
  // jackpot after it.
  for (const auto& doubt : kept) wallet.CommitsInDoubt().Drop(*doubt);
  RemoveTimedTasks();
  DeleteRowsLeft();
  // The works of the retries given up go here, with the queued passes their payments held. A
  // kept contribution among them stays in the store for the next start, as do the wins
  // recorded before a commit nobody heard answered.
}

std::size_t TNanoJackpot::WorkInDoubt() const
{
  std::lock_guard<std::mutex> lock(lifetime->mutex);
  return lifetime->inDoubt;
}

std::string TNanoJackpot::NewWorkId() { return runTag + "-" + std::to_string(++lastWorkNumber); }

void TNanoJackpot::WaitForWork()
{
  std::unique_lock<std::mutex> lock(lifetime->mutex);
  lifetime->idle.wait(lock, [this] { return lifetime->pending == 0; });
}

// ---- The jackpot task queue ---------------------------------------------------------------

bool TNanoJackpot::QueueWork(const std::shared_ptr<FWork>& work)
{
  {
    std::lock_guard<std::mutex> lock(lifetime->mutex);
    if (lifetime->stopping) return false;
    ++lifetime->pending;
  }
  // Taken when queued: a RAM clear closed from now on starts only once this work has run, so
  // a win it pays lands before the clear, not on the books it cleared.
  if (!work->pass) work->pass = wallet.ClearGate().PassForQueue();
  // A runner that shut down drops its queue: the operator still learns what was lost.
  auto ticket = std::make_shared<FPendingTicket<FLifetime>>(lifetime, [work] {
    Logger::Log(LogNano, work->kind == FWork::EKind::Payment ? EVerbosity::Critical : EVerbosity::Error,
                "Jackpot work for player %s in game round %lu was dropped unrun (%ld cents bet, %lu credits won)!",
                work->username.c_str(), static_cast<unsigned long>(work->gid), static_cast<long>(work->betCents),
                static_cast<unsigned long>(work->credits));
  });
  wallet.QueueTask(
    [this, work, ticket] {
      {
        // This run's pass: the work queued again later (a retry) takes a pass of its own.
        const TClearGate::QueuedPass pass = std::move(work->pass);
        try {
          RunWork(work, pass);
        } catch (const std::exception& e) {
          Logger::Log(LogNano, EVerbosity::Error, "Jackpot work for player %s failed: %s", work->username.c_str(),
                      e.what());
        }
      }
      // Last: once released, Stop may return and the jackpot be gone.
      ticket->Release();
    },
    JACKPOT_TASK_QUEUE);
  return true;
}

void TNanoJackpot::HoldClearGate(FWork& work, const TClearGate::QueuedPass& running)
{
  if (work.pass) return;
  // Through the run's pass a queued pass is had even while a clear waits for that run.
  const TClearGate::Pass entered = running ? running.Enter() : TClearGate::Pass();
  work.pass = wallet.ClearGate().PassForQueue();
}

bool TNanoJackpot::ScheduleRetry(const std::string& name, const std::shared_ptr<FWork>& work, uint32_t delayMs)
{
  std::lock_guard<std::mutex> lock(lifetime->mutex);
  if (lifetime->stopping) return false;
  // Filled before the task can run: its run takes the lifetime lock first.
  auto self = std::make_shared<std::weak_ptr<duziv_sdl2::TTimedTaskHandler>>();
  auto handler = tasks.Delay(
    [this, life = lifetime, self] {
      std::shared_ptr<FWork> due;
      {
        std::lock_guard<std::mutex> runLock(life->mutex);
        if (life->stopping) return;
        const auto found = life->retries.find(self->lock());
        if (found == life->retries.end()) return;
        due = std::move(found->second);
        life->retries.erase(found);
      }
      QueueWork(due);
    },
    delayMs, name, duziv_sdl2::TimedTaskNormal);
  *self = handler;
  if (!handler) return false;
  lifetime->retries.emplace(handler, work);
  return true;
}

std::vector<std::shared_ptr<duziv_sdl2::TTimedTaskHandler>> TNanoJackpot::PendingRetries() const
{
  std::lock_guard<std::mutex> lock(lifetime->mutex);
  std::vector<std::shared_ptr<duziv_sdl2::TTimedTaskHandler>> pending;
  for (const auto& [retry, work] : lifetime->retries) pending.push_back(retry);
  return pending;
}

void TNanoJackpot::CheckRetryEnded()
{
  bool none = false;
  {
    std::lock_guard<std::mutex> lock(lifetime->mutex);
    if (lifetime->checksAwaited > 0) --lifetime->checksAwaited;
    none = lifetime->checksAwaited == 0;
  }
  // The check that disabled the synchronisation has ended without a win (a win runs it at
  // once anyway): left disabled, the levels would never be refreshed again.
  if (none) {
    if (auto sync = SyncTask()) sync->Enable();
  }
}
