// A wallet in a process of its own, which a test kills (SIGKILL, here raised by the process
// itself at an exact step) to see what a restart finds.
//
//   wallet_kill_child <database path> <storage dir> transfer <pending|committed> <player> <credits>
//     a Win of the credits (credit type 0) from the machine to the player, the process
//     killed at that step of the transfer's write order
//   wallet_kill_child <database path> <storage dir> group <pending|committed> <player> <credits> <count>
//     that many such Wins queued together, so that they share one commit, the process killed
//     at that step of the group's write order
//   wallet_kill_child <database path> <storage dir> rounds <count>
//     takes that many round IDs, printing each as a line "gid <n>" as it is handed out, then
//     kills itself
//   wallet_kill_child <database path> <storage dir> round-start <player>
//     starts a round in a session "killed-session" of the player (registered in the
//     database) with the session's file writes held up, prints "gid <n>" once the start is
//     durable, then kills itself before the session file is written
//   wallet_kill_child <database path> <storage dir> void <player> <gid> <n>
//     restores the rounds in progress and voids the round of that number of the player
//     (registered in the database), killed once the n-th reversal is committed
// The Firebird server comes from the environment (EKVAR_FB_HOST, FB_PASSWORD). Exits 2 when
// the step was never reached.
#include "gamedb/tests/FreshDatabase.h"
#include "ground/TestPoints.h"
#include "wallet/accounts/tests/WalletFixture.h"

#include <csignal>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s <database> <storage> transfer|rounds ...\n", argv[0]);
    return 1;
  }
  const std::string mode = argv[3];
  wallet_testing::TestWallet wallet(gamedb::testing::FirebirdServer::FromEnvironment(), argv[1], argv[2]);
  wallet.LoadStoredTransactions();
  if (mode == "rounds") {
    wallet.Check().session.commit();
    wallet.gameroundIds.SetStored(
      static_cast<uint64_t>(wallet.Check()._GetParamForIP(wallet.MachineName(), "GAMEROUND_ID", 11).AsInteger(1)));
    const int count = std::stoi(argv[4]);
    for (int i = 0; i < count; ++i) {
      const uint64_t gid = wallet.gameroundIds.Take();
      if (gid == 0) return 2;
      std::printf("gid %lu\n", static_cast<unsigned long>(gid));
      std::fflush(stdout);
    }
    std::raise(SIGKILL);
  }
  if (mode == "round-start") {
    const std::string name = argv[4];
    wallet.Check().session.commit();
    wallet.gameroundIds.SetStored(
      static_cast<uint64_t>(wallet.Check()._GetParamForIP(wallet.MachineName(), "GAMEROUND_ID", 11).AsInteger(1)));
    const auto player = wallet.LoadPlayer(name);
    if (!player) return 2;
    auto session = player->NewSession("killed-session", true);
    wallet.CreateSession(*player, session);
    // Never released: the kill comes first.
    auto held = std::make_shared<std::promise<void>>();
    wallet.fileWrites.Queue([released = held->get_future().share()] { released.wait(); }, session->id);
    const uint64_t gid = wallet.gameroundIds.Take();
    if (gid == 0) return 2;
    {
      ScopedLock lock(session->data);
      session->data.gameround = std::make_shared<Gameround>(gid, name, session->id);
    }
    wallet.SaveRoundStart(*session);
    std::printf("gid %lu\n", static_cast<unsigned long>(gid));
    std::fflush(stdout);
    std::raise(SIGKILL);
  }
  if (mode == "void" && argc >= 7) {
    const std::string name = argv[4];
    const uint64_t gid = std::stoull(argv[5]);
    const int killAt = std::stoi(argv[6]);
    const auto player = wallet.LoadPlayer(name);
    if (!player) return 2;
    wallet.RestoreOpenSessions();
    int committed = 0;
    const test_points::TAttachment kill(TNanoWallet::TransferPoints::Committed, [&committed, killAt] {
      if (++committed == killAt) std::raise(SIGKILL);
    });
    ScopedLock lock(*player);
    for (const auto& [id, session] : player->sessions) {
      ScopedLock sessionLock(session->data);
      if (session->data.GameroundID() == gid) wallet.VoidGame(*session);
    }
    return 2;
  }
  if (mode == "group" && argc >= 8) {
    const std::string step = argv[4];
    const test_points::TAttachment kill(
      step == "pending" ? TNanoWallet::TransferPoints::PendingWritten : TNanoWallet::TransferPoints::Committed,
      [] { std::raise(SIGKILL); });
    const std::string player = argv[5];
    const credit::CreditArray amount(credit::CreditType(0), std::stol(argv[6]));
    const wallet_testing::TestWallet::TransferCall win = [&] {
      return wallet
        .NanoCreditTransfer(player, ENanoTransactionType::Win, wallet.MachineName(), player, amount, 0, "killed")
        .transaction;
    };
    wallet.TransfersQueuedTogether(std::vector<wallet_testing::TestWallet::TransferCall>(std::stoul(argv[7]), win));
  }
  if (mode == "transfer" && argc >= 7) {
    const std::string step = argv[4];
    const test_points::TAttachment kill(
      step == "pending" ? TNanoWallet::TransferPoints::PendingWritten : TNanoWallet::TransferPoints::Committed,
      [] { std::raise(SIGKILL); });
    const std::string player = argv[5];
    wallet
      .NanoCreditTransfer(player, ENanoTransactionType::Win, wallet.MachineName(), player,
                          credit::CreditArray(credit::CreditType(0), std::stol(argv[6])), 0, "killed")
      .transaction;
  }
  return 2;
}
