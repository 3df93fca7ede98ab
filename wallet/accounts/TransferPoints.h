#pragma once

// The steps of a credit transfer's write order where tests act (ground/TestPoints.h): stop
// the process, lose the commit's answer, or make the store refuse a write. The wallet names
// them TNanoWallet::TransferPoints.

#include "ground/TestPoints.h"

struct FTransferPoints
{
  // On the DB thread, a run of the transfer returned with its trid reserved, its pending
  // record not yet stored (its action must not throw here).
  static constexpr test_points::FPoint Reserved{"transfer.reserved"};
  // On the DB thread, the pending records of the transfer (or of the transfers sharing its
  // commit) stored, the commit not yet run; a throw fails that step.
  static constexpr test_points::FPoint PendingWritten{"transfer.pending-written"};
  // On the DB thread, the commit done, the record not yet written.
  static constexpr test_points::FPoint Committed{"transfer.committed"};
  // Off the DB thread, at the settling of a transfer in doubt, before the store's write of
  // what the database told: a throw stands for a store that refused the write.
  static constexpr test_points::FPoint SettlingWrite{"transfer.settling-write"};
  // On the DB thread, before each write of the trid floor that keeps a transfer in doubt's
  // number out of use: a throw stands for a store that refused it.
  static constexpr test_points::FPoint FloorWrite{"transfer.floor-write"};
};
