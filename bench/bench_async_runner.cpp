// Rate of DoAsyncTask with unnamed no-op tasks against boost::asio::thread_pool with the
// same number of threads. Target: at least half the thread pool's rate, median.
#include "framework/AsyncTaskRunner.h"
#include "ground/AppLogCategories.h"

#include <benchmark/benchmark.h>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <condition_variable>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace
{
constexpr int kThreads = 8;
constexpr int kTasksPerBatch = 10000;

// Counts a batch down; the last task wakes the submitter.
class BatchLatch
{
 public:
  void Reset(int count) { mRemaining.store(count); }
  void CountDown()
  {
    if (mRemaining.fetch_sub(1) == 1) {
      std::lock_guard lock(mMutex);
      mDone = true;
      mCv.notify_one();
    }
  }
  void Wait()
  {
    std::unique_lock lock(mMutex);
    mCv.wait(lock, [&] { return mDone; });
    mDone = false;
  }

 private:
  std::atomic<int> mRemaining{0};
  std::mutex mMutex;
  std::condition_variable mCv;
  bool mDone = false;
};

void BM_AsyncTaskRunner(benchmark::State& state)
{
  AsyncTaskRunner runner(LogApp);
  runner.SpawnWorkers(kThreads);
  BatchLatch latch;
  for (auto _ : state) {
    latch.Reset(kTasksPerBatch);
    for (int i = 0; i < kTasksPerBatch; ++i) runner.DoAsyncTask([&latch] { latch.CountDown(); });
    latch.Wait();
  }
  state.SetItemsProcessed(state.iterations() * kTasksPerBatch);
}

void BM_AsioThreadPool(benchmark::State& state)
{
  boost::asio::thread_pool pool(kThreads);
  BatchLatch latch;
  for (auto _ : state) {
    latch.Reset(kTasksPerBatch);
    for (int i = 0; i < kTasksPerBatch; ++i) boost::asio::post(pool, [&latch] { latch.CountDown(); });
    latch.Wait();
  }
  state.SetItemsProcessed(state.iterations() * kTasksPerBatch);
  pool.join();
}

// Interleaved at random (see main), so both medians come from the same stretch of a
// machine that may be busy with other work.
BENCHMARK(BM_AsyncTaskRunner)->Repetitions(15)->MinTime(0.1)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_AsioThreadPool)->Repetitions(15)->MinTime(0.1)->ReportAggregatesOnly(true)->UseRealTime();

class MedianReporter : public benchmark::ConsoleReporter
{
 public:
  std::map<std::string, double> medianNs;
  void ReportRuns(const std::vector<Run>& runs) override
  {
    for (const Run& run : runs)
      if (run.aggregate_name == "median") medianNs[run.run_name.function_name] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};
}  // namespace

int main(int argc, char** argv)
{
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int count = int(args.size());
  benchmark::Initialize(&count, args.data());
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double ours = reporter.medianNs["BM_AsyncTaskRunner"];
  const double pool = reporter.medianNs["BM_AsioThreadPool"];
  // Rates are tasks per time: our rate / the pool's rate = the pool's time / ours.
  if (ours > 0 && pool > 0)
    std::cout << "median rate ratio AsyncTaskRunner / asio::thread_pool = " << pool / ours << " (target >= 0.5)\n";
  return 0;
}
