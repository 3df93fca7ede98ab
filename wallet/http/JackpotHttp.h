#pragma once

// The jackpot's resources of the wallet's signed HTTP interface: the operator points the
// wallet at a jackpot database, changes a level's increments and limits, switches a level,
// sets its pot, and reads the target and the levels.
//
// Threads: the handlers run on the server's threads, several at once. They hold the level
// list only while they look a level up, never while they wait for the jackpot database.

#include "wallet/jackpot/TNanoJackpot.h"

#include <string>

class TNanoHttp;

// What the resources need of the server that owns the jackpot.
class IJackpotResourceOwner
{
 public:
  virtual ~IJackpotResourceOwner() = default;
  // The jackpot, or null while the server has none.
  virtual TNanoJackpot* Jackpot() = 0;
  // Stores the target database's address, user and password and reloads the levels.
  virtual TNanoJackpot::FAdminResult Reconfigure(const std::string& address, const std::string& user,
                                                 const std::string& pass) = 0;
  // The jackpot database's address as configured.
  virtual std::string TargetAddress() = 0;
};

// Adds "configure-jackpot", "configure-jackpot-level", "toggle-jackpot-level",
// "set-jackpot-level-value", "get-target-jackpot" and "jackpot". The owner outlives the
// interface's server threads.
void AddJackpotResources(TNanoHttp& http, IJackpotResourceOwner& owner);
