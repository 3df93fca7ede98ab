#pragma once

// Test support: a commit held at the server. A program under test commits its transfers at the
// server like any other; a test that must lose exactly the answer of one chosen commit (the
// commit carried out, its answer never back) arms the gate for the kind of transfer, waits
// until that transfer's commit is held at the server, breaks the link's answers, and opens
// the gate: the commit ends, and its answer is lost.
//
// The gate is a table and triggers added to a fresh game database (as SYSDBA): a transaction
// that writes a CREDIT_TRANSFERS row of the armed kind (or deletes a registry row, for the
// kind RegistryDeletion, or writes a jackpot level's player, for JackpotWork) is marked, and its
// commit (an ON TRANSACTION COMMIT trigger) says it is held and then waits, reading a sequence
// of the gate's (no transaction), until the test opens it. One commit per arming. A second gate
// holds the commit of a transaction that writes a chosen counter.

#include "gamedb/tests/FreshDatabase.h"

#include <chrono>
#include <string>

namespace gamedb::testing
{
class CommitGate
{
 public:
  // Installs the gate in the database; throws std::runtime_error when it cannot.
  explicit CommitGate(const FreshDatabase& database);
  // Opens a gate still closed, so that no commit is left waiting.
  ~CommitGate();
  CommitGate(const CommitGate&) = delete;
  CommitGate& operator=(const CommitGate&) = delete;

  // The kind of a transaction that deletes an INSTANCES row (a player's deletion).
  static constexpr const char* RegistryDeletion = "DELETE INSTANCES";
  // The kind of a transaction that writes a JACKPOT_CLIENTS row: a jackpot contribution's bet
  // (with its win check and the win it may decide), or a win.
  static constexpr const char* JackpotWork = "JACKPOT WORK";
  // The commit of the next transaction that writes a CREDIT_TRANSFERS row of this kind (its
  // CLIENT_IP: "Bet", "Rollback", "Deposit", ...), or of RegistryDeletion or JackpotWork, is
  // held.
  void Arm(const std::string& kind);
  // Waits until that commit is held at the server; false when none was by the deadline.
  bool WaitUntilHeld(std::chrono::milliseconds deadline);
  // Lets the held commit end (and disarms the gate).
  void Open();

  // A second gate, apart from the first: the commit of the next transaction that writes a
  // DIGITAL_COUNTERS row of the counter (a meter that only the player writes' passes write,
  // such as 53) is held, then let go.
  void ArmCounterWrite(int counter);
  bool WaitUntilCounterWriteHeld(std::chrono::milliseconds deadline);
  void OpenCounterWrite();

 private:
  void Run(const std::string& statement);
  bool WaitUntilSlotHeld(int slot, std::chrono::milliseconds deadline);
  const FreshDatabase& database;
};
}  // namespace gamedb::testing
