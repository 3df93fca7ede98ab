// Foundation helpers on the request path: query-value decoding (ours against the literal
// regex-and-replace form), the scrambler, splitting and identifiers.
#include "foundation/Cryptography.h"
#include "foundation/THash.h"
#include "foundation/WebUtils.h"

#include <benchmark/benchmark.h>

// GCC 12 reports false maybe-uninitialized warnings inside <regex> at low optimisation.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#include <string>
#include <vector>

namespace
{
// Baseline: match "%[0-9A-F]{2}" at every position of a working copy and replace in place.
std::string DecodeWithRegex(const std::string& text)
{
  // Built once, on the first call, so the timed loop pays for matching and not for compiling the
  // pattern. Only upper-case hex digits match: "%2F" is decoded, "%2f" stays as it is.
  static const std::regex urlDecodeRegex("%[0-9A-F]{2}", std::regex::ECMAScript);
  if (text.size() <= 2) return text;
  std::string work(text);
  // The bound is read again on each pass because a replacement shortens the string by two. The
  // last position tried is size - 3, the last one with room for a whole escape.
  for (size_t p = 0; p + 2 < work.size(); ++p) {
    if (std::regex_match(work.begin() + p, work.begin() + p + 3, urlDecodeRegex)) {
      const char byte = static_cast<char>(std::stoi(work.substr(p + 1, 2), nullptr, 16));
      // The scan moves on past the byte just written, so decoded output is not decoded again:
      // "%2541" becomes "%41" and stays that way.
      work.replace(p, 3, 1, byte);
    }
  }
  return work;
}

std::string QueryValue(size_t len)
{
  std::string text;
  while (text.size() < len) text += "player%20name%3Dx%2Fy-";
  // The repeated unit has 22 characters, so length 32 is one unit plus "player%20n". Other lengths
  // can cut an escape in half, for example 29, which ends in "player%".
  return text.substr(0, len);
}

void BM_DecodeOurs(benchmark::State& state)
{
  const std::string text = QueryValue(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(QueryString::decodeURIComponent(text));
}
BENCHMARK(BM_DecodeOurs)->Arg(32)->Arg(1024);

void BM_DecodeRegexBaseline(benchmark::State& state)
{
  const std::string text = QueryValue(static_cast<size_t>(state.range(0)));
  // Checked once before timing starts, since the two rates compare only if both decoders give the
  // same result; after SkipWithError the loop below runs no iterations.
  if (DecodeWithRegex(text) != QueryString::decodeURIComponent(text)) state.SkipWithError("baseline and ours differ");
  for (auto _ : state) benchmark::DoNotOptimize(DecodeWithRegex(text));
}
BENCHMARK(BM_DecodeRegexBaseline)->Arg(32)->Arg(1024);

void BM_HashKey(benchmark::State& state)
{
  std::vector<unsigned char> bytes(static_cast<size_t>(state.range(0)), 0x5A);
  for (auto _ : state) {
    HashKey(bytes.data(), bytes.size());
    // Makes the compiler treat the buffer's memory as observed, so writes to it are not optimised
    // away. The buffer is not refilled, so whatever one call leaves there is the next call's
    // input.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_HashKey)->Arg(8)->Arg(64)->Arg(511)->Arg(512)->Arg(4096);

void BM_Split(benchmark::State& state)
{
  const std::string path = "jackpot.levels.3.pot-increment";
  for (auto _ : state) benchmark::DoNotOptimize(yutils::Split(path, ".", false));
}
BENCHMARK(BM_Split);

void BM_GenRandIDUnseeded(benchmark::State& state)
{
  for (auto _ : state) benchmark::DoNotOptimize(crypto::GenRandID(12));
}
BENCHMARK(BM_GenRandIDUnseeded);

void BM_GenRandIDSeeded(benchmark::State& state)
{
  const std::string seed = "subnode-name";
  for (auto _ : state) benchmark::DoNotOptimize(crypto::GenRandID(8, seed.data(), seed.size()));
}
BENCHMARK(BM_GenRandIDSeeded);

void BM_HashSHA256(benchmark::State& state)
{
  const std::string body(static_cast<size_t>(state.range(0)), 'b');
  for (auto _ : state) benchmark::DoNotOptimize(crypto::HashSHA256(body, "01234567890123456789"));
}
BENCHMARK(BM_HashSHA256)->Arg(256)->Arg(4096);
}  // namespace

BENCHMARK_MAIN();
