/*
 * Drives a wallet's transfers into doubt for tests by cutting its relayed link or making its store
 * writes throw at chosen points. The hooks are attached once, in the constructor, and stay idle
 * until a test arms them through flags that the hooks read and use up. Settling can also be parked
 * behind a blocking task, then released. After a loss, a test restores the link and polls until
 * nothing is left in doubt.
 */
#include "wallet/accounts/tests/InDoubt.h"

#include <chrono>
#include <stdexcept>
#include <thread>

namespace wallet_testing
{
namespace
{
constexpr uint16_t FirebirdPort = 3050;
// A reconnect and a settling on a busy machine under the sanitizers.
constexpr auto Deadline = std::chrono::seconds(60);
constexpr auto PollPause = std::chrono::milliseconds(20);
}  // namespace

InDoubt::InDoubt(const gamedb::testing::FreshDatabase& database_) :
    relay(database_.Server().host, FirebirdPort),
    database(database_),
    // Attached before any transfer runs: what they do is switched by the calls below.
    pendingWritten(TNanoWallet::TransferPoints::PendingWritten,
                   [this] {
                     // Taking the value and clearing it in one step means a single transfer
                     // suffers the loss, even if two reach this point together.
                     const ELoss loss = nextLoss.exchange(ELoss::None);
                     if (loss == ELoss::Answer) relay.DropAnswers();
                     if (loss == ELoss::Commit) relay.DropSilently();
                   }),
    settlingWrite(TNanoWallet::TransferPoints::SettlingWrite,
                  [this] {
                    if (settlingWriteFails.exchange(false)) throw std::runtime_error("the store refused the write");
                  }),
    floorWrite(TNanoWallet::TransferPoints::FloorWrite, [this] {
      // Counts down on each write: armed with 2, the writes that see 2 and 1 throw and the one
      // that sees 0 passes. Unarmed writes take it below zero, which arming overwrites.
      if (floorWritesFailing.fetch_sub(1) > 0) throw std::runtime_error("the store refused the write");
    })
{
}

// A task still held would otherwise wait forever on this object's condition variable.
InDoubt::~InDoubt() { ReleaseSettling(); }

std::unique_ptr<TestWallet> InDoubt::NewWallet(ERelayed relayed)
{
  auto wallet =
    std::make_unique<TestWallet>(database.Server(), database.Path(), std::filesystem::path{}, relay.ServerAddress(),
                                 relayed == ERelayed::Both ? relay.ServerAddress() : std::string());
  return wallet;
}

void InDoubt::LoseTheNextCommitsAnswer() { nextLoss = ELoss::Answer; }

void InDoubt::LoseTheNextCommit() { nextLoss = ELoss::Commit; }

void InDoubt::FailTheNextSettlingWrite() { settlingWriteFails = true; }

void InDoubt::FailTheNextFloorWrites() { floorWritesFailing = TNanoWallet::FloorWriteTries; }

void InDoubt::HoldSettling(TestWallet& wallet)
{
  {
    // Set before the task is queued, or the task could find nothing to wait for and let settling
    // through.
    std::lock_guard<std::mutex> lock(holdMutex);
    holding = true;
  }
  // A settling runs in its queue behind this task.
  wallet.TaskRunner().DoAsyncTask(
    [this] {
      std::unique_lock<std::mutex> lock(holdMutex);
      released.wait(lock, [this] { return !holding; });
    },
    TNanoWallet::SettlingQueue);
}

void InDoubt::ReleaseSettling()
{
  {
    std::lock_guard<std::mutex> lock(holdMutex);
    holding = false;
  }
  released.notify_all();
}

bool InDoubt::RestoreTheLink(TestWallet& wallet)
{
  relay.Restore();
  const auto deadline = std::chrono::steady_clock::now() + Deadline;
  bool transfers = false;
  bool players = false;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto serves = [&wallet](EWalletDB module) {
      return wallet.RunDBJobSync(
        module, [](TGameDBSrv&, soci::session&) {}, /*readOnly=*/true);
    };
    // A module that has answered once is not asked again, so the two may come back in different
    // passes.
    transfers = transfers || serves(EWalletDB::Transfers);
    players = players || serves(EWalletDB::Players);
    if (transfers && players) return true;
    std::this_thread::sleep_for(PollPause);
  }
  return false;
}

bool InDoubt::WaitUntilSettled(TestWallet& wallet)
{
  const auto deadline = std::chrono::steady_clock::now() + Deadline;
  while (wallet.TransfersInDoubt() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(PollPause);
  // Read afresh, so a timeout gives false but a settling that finishes right at the deadline still
  // counts.
  return wallet.TransfersInDoubt() == 0;
}
}  // namespace wallet_testing
