// Cost of one credit transfer (a bet of one credit type) through the wallet: the refusal
// checks, one job on the transfer module (debit, row id, row insert, commit), the synchronous
// RocksDB write with its read-back, and the cache and round updates, on loopback to the local
// Firebird server. The Parts give no figure to meet; this shows what one transfer costs and
// how it compares with the bare job-round trip of the database module, and how many
// transfers per second the module books when many callers bet at once.
// Needs the Firebird server at EKVAR_FB_HOST (default 127.0.0.1) with FB_PASSWORD.
#include "gamedb/TDBManager.h"
#include "wallet/accounts/tests/WalletFixture.h"
#include "wallet/records/WalletConstants.h"

#include <benchmark/benchmark.h>

#include <iostream>
#include <memory>

namespace
{
wallet_testing::TestWallet* wallet = nullptr;
const std::string Player = "PLAYER_1";

void BM_BetTransfer(benchmark::State& state)
{
  const credit::CreditArray bet(credit::CreditType(0), 1);
  for (auto _ : state) {
    auto transaction =
      wallet->NanoCreditTransfer(Player, ENanoTransactionType::Bet, Player, wallet->MachineName(), bet, 1, "")
        .transaction;
    if (!transaction) state.SkipWithError("transfer refused");
    benchmark::DoNotOptimize(transaction);
  }
  state.SetItemsProcessed(state.iterations());
}

// Bets from several callers at once, as the request workers make them: the transfers' module
// runs those queued together in one transaction on its one connection, so its throughput
// (items per second) shows what grouping gains when transfers queue up.
void BM_ConcurrentBets(benchmark::State& state) { BM_BetTransfer(state); }

void BM_EmptyJob(benchmark::State& state)
{
  for (auto _ : state)
    benchmark::DoNotOptimize(wallet->RunDBJobSync(
      EWalletDB::Transfers, [](TGameDBSrv&, soci::session&) {}, false));
}

BENCHMARK(BM_BetTransfer)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ConcurrentBets)
  ->Threads(1)
  ->Threads(4)
  ->Threads(16)
  ->Threads(50)
  ->UseRealTime()
  ->MinTime(5.0)
  ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EmptyJob)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
}  // namespace

int main(int argc, char** argv)
{
  try {
    gamedb::testing::FreshDatabase database;
    wallet_testing::TestWallet testWallet(database);
    wallet = &testWallet;
    testWallet.Check().IncCounter(Player, CREDIT_TYPE_COUNTER_IDS[0], 1'000'000'000);
    testWallet.Check().session.commit();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    wallet = nullptr;
  } catch (const std::exception& error) {
    std::cerr << "bench_wallet_transfer: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
