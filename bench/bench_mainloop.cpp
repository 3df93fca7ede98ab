// CPU cost of an idle program: the main loop at CPU_FPS=1000 with the programs' 2 ms logic
// interval and two loaded modules that do nothing, after the framework's Init (eight idle
// workers, the log writer). Measured with getrusage over 5 s of wall time, as a share of
// one core. Target: under 5%.
//
// Baseline in the same process: a bare loop that sleeps the same 1 ms period with
// nanosleep and does nothing else, the least any loop at this rate can cost.
#include "framework/TAppModule.h"
#include "framework/TApplication.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace
{
using Clock = std::chrono::steady_clock;
constexpr auto kMeasureTime = std::chrono::seconds(5);
constexpr int kFrameRate = 1000;
constexpr uint32_t kProgramsLogicIntervalMs = 2;

double CpuSeconds()
{
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

class IdleModule : public duziv_sdl2::TAppModule
{
 public:
  IdleModule() : TAppModule(/*ownedByApplication=*/true) {}
};

class IdleApp : public duziv_sdl2::TApplication
{
 public:
  IdleApp() : TApplication("BENCH") { SetLogicInterval(kProgramsLogicIntervalMs); }
  int RunOnce() override { return Clock::now() >= mEnd ? 1 : 0; }
  void StartMeasuring() { mEnd = Clock::now() + kMeasureTime; }

 private:
  Clock::time_point mEnd = Clock::time_point::max();
};

class ScratchDir
{
 public:
  ScratchDir()
  {
    std::string pattern = (std::filesystem::temp_directory_path() / "ekvar-bench-XXXXXX").string();
    mPath = mkdtemp(pattern.data());
  }
  ~ScratchDir()
  {
    std::error_code ignored;
    std::filesystem::remove_all(mPath, ignored);
  }
  const std::filesystem::path& Path() const { return mPath; }

 private:
  std::filesystem::path mPath;
};

void BM_IdleMainLoop(benchmark::State& state)
{
  ScratchDir logs;
  setenv("OLD_GAMES_DIR", logs.Path().c_str(), 1);
  setenv("CPU_FPS", std::to_string(kFrameRate).c_str(), 1);
  // No host command at exit (it would only be refused: the benchmark installs no host control).
  setenv("DISABLE_REBOOT_ON_EXIT", "1", 1);
  for (auto _ : state) {
    state.PauseTiming();
    auto* app = new IdleApp();
    duziv_sdl2::SetGlobalApplication(app);
    if (app->Init({}) != 0) {
      state.SkipWithError("Init failed");
      break;
    }
    app->SetConsoleEcho(false);
    (new IdleModule())->InitAndLoad("idle-1", nullptr, 10);
    (new IdleModule())->InitAndLoad("idle-2", nullptr, 20);
    app->setStatus(duziv_sdl2::TApplication::EApplicationState(6));
    state.ResumeTiming();

    const double cpuBefore = CpuSeconds();
    const Clock::time_point wallBefore = Clock::now();
    app->StartMeasuring();
    app->MainLoop();
    const double wall = std::chrono::duration<double>(Clock::now() - wallBefore).count();
    const double cpu = CpuSeconds() - cpuBefore;

    state.PauseTiming();
    const auto passes = app->FrameDurationSnapshot(duziv_sdl2::EFrameType::Total).count;
    state.counters["cpu_percent"] = 100.0 * cpu / wall;
    state.counters["passes_per_s"] = double(passes) / wall;
    app->OnExitMainLoop();
    app->Destroy();
    delete app;
    state.ResumeTiming();
  }
}
BENCHMARK(BM_IdleMainLoop)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true)->Unit(benchmark::kSecond);

void BM_BareSleepLoop(benchmark::State& state)
{
  for (auto _ : state) {
    const double cpuBefore = CpuSeconds();
    const Clock::time_point wallBefore = Clock::now();
    const Clock::time_point end = wallBefore + kMeasureTime;
    uint64_t passes = 0;
    while (Clock::now() < end) {
      timespec period{0, 1000000000L / kFrameRate};
      nanosleep(&period, nullptr);
      ++passes;
    }
    const double wall = std::chrono::duration<double>(Clock::now() - wallBefore).count();
    state.counters["cpu_percent"] = 100.0 * (CpuSeconds() - cpuBefore) / wall;
    state.counters["passes_per_s"] = double(passes) / wall;
  }
}
BENCHMARK(BM_BareSleepLoop)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true)->Unit(benchmark::kSecond);
}  // namespace

BENCHMARK_MAIN();
