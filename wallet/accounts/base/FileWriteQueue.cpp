#include "wallet/accounts/base/FileWriteQueue.h"

#include <condition_variable>
#include <map>
#include <mutex>

struct TFileWriteQueue::FCounts
{
  std::mutex mutex;  // guards pending and pendingByQueue; taken alone
  // Notified when the writes of a queue, or all of them, have ended.
  std::condition_variable idle;
  unsigned pending = 0;
  // Per queue name, the writes queued and not yet ended (queued or running); no entry: none.
  std::map<std::string, unsigned> pendingByQueue;
};

namespace
{
// Counts one queued write, in all and under its queue's name, until its task has run, or is
// destroyed unrun, so a waiter never hangs.
template <typename Counts>
class FFileWriteTicket
{
 public:
  FFileWriteTicket(std::shared_ptr<Counts> counted, std::string queueName_) :
      counts(std::move(counted)),
      queueName(std::move(queueName_))
  {
    std::lock_guard<std::mutex> lock(counts->mutex);
    ++counts->pending;
    ++counts->pendingByQueue[queueName];
  }
  ~FFileWriteTicket()
  {
    bool ended = false;
    {
      std::lock_guard<std::mutex> lock(counts->mutex);
      ended = --counts->pending == 0;
      const auto queue = counts->pendingByQueue.find(queueName);
      if (--queue->second == 0) {
        counts->pendingByQueue.erase(queue);
        ended = true;
      }
    }
    if (ended) counts->idle.notify_all();
  }
  FFileWriteTicket(const FFileWriteTicket&) = delete;
  FFileWriteTicket& operator=(const FFileWriteTicket&) = delete;

 private:
  std::shared_ptr<Counts> counts;
  const std::string queueName;
};
}  // namespace

TFileWriteQueue::TFileWriteQueue(std::function<AsyncTaskRunner&()> runner_) :
    runner(std::move(runner_)),
    counts(std::make_shared<FCounts>())
{
}

void TFileWriteQueue::Queue(std::function<void()> write, const std::string& queueName)
{
  auto ticket = std::make_shared<FFileWriteTicket<FCounts>>(counts, queueName);
  runner().DoAsyncTask(
    [write = std::move(write), ticket]() mutable {
      write();
      // Ended here, not when the runner lets go of the task: a waiter sees the file written.
      ticket.reset();
    },
    queueName);
}

void TFileWriteQueue::WaitForQueue(const std::string& queueName)
{
  std::unique_lock<std::mutex> lock(counts->mutex);
  counts->idle.wait(lock, [&] { return counts->pendingByQueue.count(queueName) == 0; });
}

void TFileWriteQueue::WaitForAll()
{
  std::unique_lock<std::mutex> lock(counts->mutex);
  counts->idle.wait(lock, [this] { return counts->pending == 0; });
}
