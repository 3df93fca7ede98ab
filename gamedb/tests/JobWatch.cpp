#include "gamedb/tests/JobWatch.h"

#include "ground/TestPoints.h"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace gamedb::testing
{
struct JobWatch::FWatched
{
  const TDBManager* module;
  FHeard submitting;
  FHeard running;
  int calls = 0;  // under the watches' mutex
};

namespace
{
class FWatches
{
 public:
  // Never destroyed: a module may still pass its points on its DB thread while the process
  // exits.
  static FWatches& All()
  {
    static FWatches* const all = new FWatches;
    return *all;
  }

  void Add(std::shared_ptr<JobWatch::FWatched> watch)
  {
    std::lock_guard<std::mutex> lock(mutex);
    watches.push_back(std::move(watch));
  }
  void Remove(const JobWatch::FWatched& watch)
  {
    std::unique_lock<std::mutex> lock(mutex);
    for (auto at = watches.begin(); at != watches.end(); ++at) {
      if (at->get() == &watch) {
        watches.erase(at);
        break;
      }
    }
    idle.wait(lock, [&watch] { return watch.calls == 0; });
  }

 private:
  FWatches() :
      submitting(TDBManager::JobPoints::Submitting,
                 [this](const TDBManager::FJobStep& step) { Hear(step, &JobWatch::FWatched::submitting); }),
      running(TDBManager::JobPoints::Running,
              [this](const TDBManager::FJobStep& step) { Hear(step, &JobWatch::FWatched::running); })
  {
  }

  // Calls the step's module's watches, outside the mutex: a call may wait for what another
  // module's job does.
  void Hear(const TDBManager::FJobStep& step, JobWatch::FHeard JobWatch::FWatched::*heard)
  {
    std::vector<std::shared_ptr<JobWatch::FWatched>> hearing;
    {
      std::lock_guard<std::mutex> lock(mutex);
      for (const std::shared_ptr<JobWatch::FWatched>& watch : watches) {
        if (watch->module != &step.module || !((*watch).*heard)) continue;
        ++watch->calls;
        hearing.push_back(watch);
      }
    }
    // Also when a call throws: a watch's end waits for its calls.
    struct FEnd
    {
      FWatches& all;
      const std::vector<std::shared_ptr<JobWatch::FWatched>>& ended;
      ~FEnd()
      {
        {
          std::lock_guard<std::mutex> lock(all.mutex);
          for (const std::shared_ptr<JobWatch::FWatched>& watch : ended) --watch->calls;
        }
        all.idle.notify_all();
      }
    } end{*this, hearing};
    for (const std::shared_ptr<JobWatch::FWatched>& watch : hearing) ((*watch).*heard)(step.queued);
  }

  // Guards `watches` and every watch's calls; taken alone, never while a watch is called.
  std::mutex mutex;
  std::condition_variable idle;
  std::vector<std::shared_ptr<JobWatch::FWatched>> watches;
  const test_points::TAttachment submitting;
  const test_points::TAttachment running;
};
}  // namespace

JobWatch::JobWatch(const TDBManager& module, FHeard submitting, FHeard running) :
    watched(std::make_shared<FWatched>(FWatched{&module, std::move(submitting), std::move(running)}))
{
  FWatches::All().Add(watched);
}

JobWatch::~JobWatch() { FWatches::All().Remove(*watched); }
}  // namespace gamedb::testing
