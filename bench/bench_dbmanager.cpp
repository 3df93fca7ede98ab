// Cost of a database job through the database module (queue, hand-over to the DB thread,
// transaction handling, wake-up of the caller) against the same SELECT run directly on a
// SOCI session on the calling thread, on loopback to the local Firebird server.
// Target: ExecuteSync at most 1.3x the direct cost, median.
//
// Two pairs, each like for like:
//  - transactional: a job in its own transaction (what the wallet's jobs are) against the
//    SELECT with a commit after it;
//  - plain: a job without transaction handling against the SELECT alone (one transaction
//    stays open on both sides).
// And one pair without a target: grouped jobs from many callers at once (ExecuteJob), that
// cannot undo a run (each job behind a savepoint) against jobs that can (the group runs
// without savepoints unless a job fails), to show what a savepoint costs.
// Needs the Firebird server at EKVAR_FB_HOST (default 127.0.0.1) with FB_PASSWORD.
#include "gamedb/TDBManager.h"
#include "gamedb/tests/DBManagerFixture.h"
#include "gamedb/tests/FreshDatabase.h"
#include "gamedb/tests/GameDBSrvFixture.h"

#include <benchmark/benchmark.h>

#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace
{
const char* const kSelect = "select 1 from rdb$database";

// Made in main: Google Benchmark runs every benchmark on the main thread.
TGameDBSrv* direct = nullptr;
TDBManager* module = nullptr;

int SelectOne(soci::session& sql)
{
  int one = 0;
  sql << kSelect, soci::into(one);
  return one;
}

void BM_DirectTransactional(benchmark::State& state)
{
  for (auto _ : state) {
    benchmark::DoNotOptimize(SelectOne(direct->session));
    direct->session.commit();
  }
}

void BM_ExecuteSyncTransactional(benchmark::State& state)
{
  for (auto _ : state) {
    int one = 0;
    module->ExecuteSync([&one](TGameDBSrv*, soci::session& sql) { one = SelectOne(sql); }, /*timeoutMs=*/0,
                        /*shareable=*/false, /*transactional=*/true, {});
    benchmark::DoNotOptimize(one);
  }
}

void BM_DirectPlain(benchmark::State& state)
{
  for (auto _ : state) benchmark::DoNotOptimize(SelectOne(direct->session));
  direct->session.commit();
}

void BM_ExecuteSyncPlain(benchmark::State& state)
{
  for (auto _ : state) {
    int one = 0;
    module->ExecuteSync([&one](TGameDBSrv*, soci::session& sql) { one = SelectOne(sql); }, /*timeoutMs=*/0,
                        /*shareable=*/false, /*transactional=*/false, {});
    benchmark::DoNotOptimize(one);
  }
}

// A grouped SELECT job that leaves nothing outside its transaction, and says whether it can
// undo a run (then a group needs no savepoint).
class FSelectJob final : public gamedb::IDBJob
{
 public:
  explicit FSelectJob(bool canUndo) : undoable(canUndo) {}
  void Run(TGameDBSrv&, soci::session& sql, gamedb::FGroupContext&) override { one = SelectOne(sql); }
  bool Undoable() const override { return undoable; }

  int one = 0;

 private:
  const bool undoable;
};

// Grouped SELECT jobs from every benchmark thread; state.range(0): the jobs can undo a run.
void BM_GroupedJobs(benchmark::State& state)
{
  TDBManager::FJobOptions grouped;
  grouped.grouped = true;
  for (auto _ : state) {
    const auto job = std::make_shared<FSelectJob>(state.range(0) != 0);
    benchmark::DoNotOptimize(module->ExecuteJob(job, grouped));
  }
  state.SetItemsProcessed(state.iterations());
}

// Many short repetitions, interleaved at random (see main), so both medians of a pair come
// from the same stretch of a machine that may be busy with other work.
BENCHMARK(BM_DirectTransactional)->Repetitions(15)->MinTime(0.2)->ReportAggregatesOnly(true);
BENCHMARK(BM_ExecuteSyncTransactional)->Repetitions(15)->MinTime(0.2)->ReportAggregatesOnly(true);
BENCHMARK(BM_DirectPlain)->Repetitions(15)->MinTime(0.2)->ReportAggregatesOnly(true);
BENCHMARK(BM_ExecuteSyncPlain)->Repetitions(15)->MinTime(0.2)->ReportAggregatesOnly(true);
BENCHMARK(BM_GroupedJobs)
  ->ArgName("undoable")
  ->Arg(0)
  ->Arg(1)
  ->Threads(50)
  ->UseRealTime()
  ->Repetitions(15)
  ->MinTime(0.2)
  ->ReportAggregatesOnly(true);

class MedianReporter : public benchmark::ConsoleReporter
{
 public:
  std::map<std::string, double> medianNs;
  void ReportRuns(const std::vector<Run>& runs) override
  {
    for (const Run& run : runs) {
      if (run.aggregate_name == "median") medianNs[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

void PrintRatio(MedianReporter& reporter, const char* name, const char* base, const char* ours)
{
  const double baseNs = reporter.medianNs[base];
  const double oursNs = reporter.medianNs[ours];
  if (baseNs > 0 && oursNs > 0)
    std::cout << "median ratio ExecuteSync / direct, " << name << " = " << oursNs / baseNs << " (target <= 1.3)\n";
}
}  // namespace

int main(int argc, char** argv)
{
  using namespace gamedb::testing;
  FreshDatabase db;
  auto srv = std::make_unique<TGameDBSrv>();
  srv->alias = db.Path();
  if (srv->Load(db.Server().host, CredentialText(db.Server().user), CredentialText(db.Server().password)) != 0) {
    std::cerr << "cannot connect to " << db.Service() << "\n";
    return 1;
  }
  auto manager = std::make_unique<TDBManager>(/*ownedByApplication=*/false);
  Configure(*manager, db);
  if (manager->Load(nullptr) != 0) {
    std::cerr << "the database module did not start\n";
    return 1;
  }
  direct = srv.get();
  module = manager.get();

  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int count = int(args.size());
  benchmark::Initialize(&count, args.data());
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  manager->RequestClose();
  manager.reset();
  srv.reset();
  PrintRatio(reporter, "transactional", "BM_DirectTransactional", "BM_ExecuteSyncTransactional");
  PrintRatio(reporter, "plain", "BM_DirectPlain", "BM_ExecuteSyncPlain");
  return 0;
}
