// Throughput of the seven-bit codec on oneTBB's threads against the same code confined to one
// thread (a task arena of concurrency 1), at several input sizes. Both run in this process on
// the same input; compare the bytes_per_second of the /parallel and /serial rows.

#include "node/SevenBitCodec.h"

#include <benchmark/benchmark.h>
#include <tbb/task_arena.h>

#include <cstdint>
#include <random>
#include <string>

namespace
{
std::string RandomBytes(std::size_t n)
{
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(byte(rng));
  return s;
}

template <typename Fn>
void RunIn(int concurrency, Fn&& fn)
{
  if (concurrency == 0) {
    fn();
    return;
  }
  tbb::task_arena arena(concurrency);
  arena.execute(fn);
}

// state.range(1): 0 uses oneTBB's default arena, 1 confines the loop to one thread.
void BM_BinToUTF8(benchmark::State& state)
{
  const std::string input = RandomBytes(static_cast<std::size_t>(state.range(0)));
  const int concurrency = static_cast<int>(state.range(1));
  for (auto _ : state) RunIn(concurrency, [&] { benchmark::DoNotOptimize(serverhub::BinToUTF8(input)); });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  state.SetLabel(concurrency == 0 ? "parallel" : "serial");
}

void BM_UTF8ToBin(benchmark::State& state)
{
  const std::string input = serverhub::BinToUTF8(RandomBytes(static_cast<std::size_t>(state.range(0))));
  const int concurrency = static_cast<int>(state.range(1));
  for (auto _ : state) RunIn(concurrency, [&] { benchmark::DoNotOptimize(serverhub::UTF8ToBin(input)); });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(input.size()));
  state.SetLabel(concurrency == 0 ? "parallel" : "serial");
}

void Sizes(benchmark::internal::Benchmark* b)
{
  for (int64_t size : {int64_t(64), int64_t(4) << 10, int64_t(256) << 10, int64_t(16) << 20})
    for (int64_t concurrency : {0, 1}) b->Args({size, concurrency});
  b->UseRealTime();
}
}  // namespace

BENCHMARK(BM_BinToUTF8)->Apply(Sizes);
BENCHMARK(BM_UTF8ToBin)->Apply(Sizes);
BENCHMARK_MAIN();
