#pragma once

// Test support: transfers in doubt. A wallet whose transfers' module reaches the database
// through a relay that can lose the answer of a commit it carried out, and the window between
// that lost answer and the transfer's settling held open for as long as a test needs.

#include "gamedb/tests/TcpRelay.h"
#include "ground/TestPoints.h"
#include "wallet/accounts/tests/WalletFixture.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace wallet_testing
{
class InDoubt
{
 public:
  explicit InDoubt(const gamedb::testing::FreshDatabase& database);
  // Releases a held settling (a wallet may be waiting on it).
  ~InDoubt();
  InDoubt(const InDoubt&) = delete;
  InDoubt& operator=(const InDoubt&) = delete;

  // Which of a wallet's database modules go through the relay.
  enum class ERelayed
  {
    Transfers,
    Both,
  };
  // A wallet over the database whose transfers' module (or both modules) goes through the
  // relay, its storage in a folder of its own, for the calls below. The relay and this object
  // outlive it: its modules' last work needs the link.
  std::unique_ptr<TestWallet> NewWallet(ERelayed relayed = ERelayed::Transfers);
  // The commit of the wallet's next transfer that reaches it is carried out, and its answer
  // lost: the transfer ends in doubt (and proves committed).
  void LoseTheNextCommitsAnswer();
  // The same, but the commit never reaches the server: in doubt, and never committed.
  void LoseTheNextCommit();
  // The store refuses the next write of a settling (the record of a transfer found committed,
  // or the removal of the pending record of one never committed), once.
  void FailTheNextSettlingWrite();
  // The store refuses every write of the trid floor of the next transfer in doubt.
  void FailTheNextFloorWrites();
  // The settling of the wallet's transfers in doubt waits (behind a task of its queue) until
  // ReleaseSettling.
  void HoldSettling(TestWallet& wallet);
  void ReleaseSettling();
  // The link is back, and both modules serve the calling thread again; false when they did
  // not within the deadline.
  bool RestoreTheLink(TestWallet& wallet);
  // Waits until the wallet has no transfer in doubt left; false when the deadline passed.
  static bool WaitUntilSettled(TestWallet& wallet);

  gamedb::testing::TcpRelay relay;

 private:
  const gamedb::testing::FreshDatabase& database;
  // What the next transfer's commit meets.
  enum class ELoss
  {
    None,
    Answer,
    Commit,
  };
  std::atomic<ELoss> nextLoss{ELoss::None};
  std::atomic<bool> settlingWriteFails{false};
  std::atomic<int> floorWritesFailing{0};
  std::mutex holdMutex;  // guards holding; taken alone
  std::condition_variable released;
  bool holding = false;
  // Last: released before the state their actions use.
  const test_points::TAttachment pendingWritten;
  const test_points::TAttachment settlingWrite;
  const test_points::TAttachment floorWrite;
};
}  // namespace wallet_testing
