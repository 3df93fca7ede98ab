#pragma once

// What the program gives the jackpot (TNanoJackpot) when it makes it: how many levels the
// installation has and where their database is. The level count is fixed for the jackpot's
// life; the database is the one thing an operator changes at run time, as one value
// (TNanoJackpot::Reconfigure: another address and login, its name kept).

#include "wallet/accounts/WalletSettings.h"

#include <cstdint>

struct FJackpotSettings
{
  // "jackpot.available": the levels loaded, at most TNanoJackpot::LEVEL_COUNT_MAX; 0: none.
  uint32_t levelCount = 0;
  // The jackpot database as its module connects: the user and password are credential texts,
  // as the module takes them.
  FJackpotDatabase database;
};
