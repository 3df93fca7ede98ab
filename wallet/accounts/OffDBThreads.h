#pragma once

// The face's thread contract (Wallet.h, JackpotWallet.h): its operations wait for database
// jobs, or take locks that a job's waiter holds, so none runs on a thread serving a database
// module's jobs, where such a wait would wait for that thread itself. Each out-of-line operation
// asserts it first, as the database module asserts its own thread rules (plain asserts: on in
// the test builds, compiled out of the release ones).

#include "gamedb/TDBManager.h"

#include <cassert>

inline void AssertOffDBThreads() { assert(!TDBManager::OnADBThread()); }
