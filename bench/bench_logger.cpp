// Caller-side cost of one log call (through the log manager's file output, echo off)
// against snprintf of the same text into a buffer. Target: at most 3x snprintf, median.
// Beside it, for comparison between builds: a call with the console echo on (the program's
// queued console, on /dev/null), and a call until its line is in the file (the writer's
// work included, in batches of 1000).
#include "framework/TLogManager.h"
#include "ground/Console.h"
#include "ground/Logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

DECLARE_LOG_CATEGORY(LogBench, VeryVerbose);
DEFINE_LOG_CATEGORY(LogBench, "bench", Normal);

namespace
{
const char* const kFormat = "Player %s bet %lld credits in game %d, round %llu: balance %lld";
const char* const kPlayer = "PLAYER_000123";

void BM_Snprintf(benchmark::State& state)
{
  char buffer[logs::LogBufferSize];
  long long round = 0;
  for (auto _ : state) {
    ++round;
    const int n = std::snprintf(buffer, sizeof(buffer), kFormat, kPlayer, 25LL, 17, round, 100000LL - round);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(buffer);
  }
}

void BM_LoggerLog(benchmark::State& state)
{
  long long round = 0;
  for (auto _ : state) {
    ++round;
    logs::Logger::Log(LogBench, logs::EVerbosity::Info, kFormat, kPlayer, 25LL, 17, round, 100000LL - round);
  }
}

duziv_sdl2::TLogManager* gManager = nullptr;

void BM_LoggerLogEcho(benchmark::State& state)
{
  gManager->SetConsoleEcho(true);
  long long round = 0;
  for (auto _ : state) {
    ++round;
    logs::Logger::Log(LogBench, logs::EVerbosity::Info, kFormat, kPlayer, 25LL, 17, round, 100000LL - round);
  }
  gManager->SetConsoleEcho(false);
}

constexpr int kWrittenBatch = 1000;
constexpr uint32_t kWrittenDeadlineMs = 60000;

void BM_LoggerLogWritten(benchmark::State& state)
{
  long long round = 0;
  for (auto _ : state) {
    for (int i = 0; i < kWrittenBatch; ++i) {
      ++round;
      logs::Logger::Log(LogBench, logs::EVerbosity::Info, kFormat, kPlayer, 25LL, 17, round, 100000LL - round);
    }
    if (!gManager->WaitWritten(kWrittenDeadlineMs)) state.SkipWithError("the writer did not keep up");
  }
  state.SetItemsProcessed(state.iterations() * kWrittenBatch);
}

// Many short repetitions, interleaved at random (see main), so both medians come from the
// same stretch of a machine that may be busy with other work.
BENCHMARK(BM_Snprintf)->Repetitions(15)->MinTime(0.05)->ReportAggregatesOnly(true);
BENCHMARK(BM_LoggerLog)->Repetitions(15)->MinTime(0.05)->ReportAggregatesOnly(true);
BENCHMARK(BM_LoggerLogEcho)->Repetitions(15)->MinTime(0.05)->ReportAggregatesOnly(true);
BENCHMARK(BM_LoggerLogWritten)->Repetitions(15)->MinTime(0.05)->ReportAggregatesOnly(true);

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
  std::string pattern = (std::filesystem::temp_directory_path() / "ekvar-bench-logs-XXXXXX").string();
  const std::filesystem::path dir = mkdtemp(pattern.data());
  duziv_sdl2::TLogManager manager;
  manager.Init(dir, "BENCH");
  gManager = &manager;
  // The echo's console is /dev/null, queued as in the program; the results go to stderr.
  const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  logs::StartQueuedConsole(devNull);

  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int count = int(args.size());
  benchmark::Initialize(&count, args.data());
  MedianReporter reporter;
  reporter.SetOutputStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);

  manager.Close();
  logs::StopQueuedConsole();
  close(devNull);
  std::error_code error;
  std::filesystem::remove_all(dir, error);

  const double base = reporter.medianNs["BM_Snprintf"];
  const double ours = reporter.medianNs["BM_LoggerLog"];
  if (base > 0 && ours > 0) std::cout << "median ratio Logger::Log / snprintf = " << ours / base << " (target <= 3)\n";
  const double echo = reporter.medianNs["BM_LoggerLogEcho"];
  const double writtenPerLine = reporter.medianNs["BM_LoggerLogWritten"] / kWrittenBatch;
  if (base > 0 && echo > 0 && writtenPerLine > 0)
    std::cout << "median ratio with the echo on / snprintf = " << echo / base
              << "; until written / snprintf = " << writtenPerLine / base << "\n";
  return 0;
}
