#pragma once

// The wallet's database jobs: the two modules they run on, the job's form and the exceptions
// that decide what becomes of its transaction.

#include "ground/TestPoints.h"

#include <functional>
#include <stdexcept>
#include <string>

class TGameDBSrv;
namespace soci
{
class session;
}

// The database modules of the wallet: the first runs every job of a player, the player writes
// and the round IDs' refills ("DBManager1"), the second every credit transfer, a round's void's
// reversals among them, and the books part of a RAM clear ("DBManager2").
enum class EWalletDB
{
  Players = 1,
  Transfers = 2
};

// A database job: runs on the module's DB thread inside one Firebird transaction. Throwing
// WalletJobRetry rolls the work back and runs the job again from the start; WalletJobRefused
// (or any other exception) rolls it back and gives it up. A job must stay correct when run
// again.
using WalletDBJob = std::function<void(TGameDBSrv& db, soci::session& sql)>;

class WalletJobRetry : public std::runtime_error
{
 public:
  explicit WalletJobRetry(const std::string& reason) : std::runtime_error(reason) {}
};

// A refusal (the payer lacks the credits): the job's work is rolled back and the job is
// answered at once; never run again, as a run again would be refused the same way.
class WalletJobRefused : public std::runtime_error
{
 public:
  explicit WalletJobRefused(const std::string& reason) : std::runtime_error(reason) {}
};

// A broken money invariant found by a job: logged Critical by whoever throws it; the job's
// work is rolled back and not run again.
class MoneyInvariantError : public std::logic_error
{
 public:
  explicit MoneyInvariantError(const std::string& what) : std::logic_error(what) {}
};

// Runs a wallet job inside a job object's run (gamedb/DBJob.h): WalletJobRetry and
// WalletJobRefused become the job runner's run-again and refusal.
void RunWalletJob(const WalletDBJob& job, TGameDBSrv& db, soci::session& sql);

// Changes one database counter of a client by a signed amount; on a DB thread, in a job.
bool IncrementClientCounter(TGameDBSrv* db, const std::string& client, int counterID, long delta);

// A piece of work's name in the database: the parameter `parameter` at `client`'s address,
// written with the work in its own transaction, so that whether that transaction committed can
// be asked afterwards (the name seen committed). Inside a job; WriteWorkName throws
// WalletJobRetry when the name was not written.
void WriteWorkName(TGameDBSrv& db, const std::string& client, const std::string& parameter, const std::string& name);
bool WorkNameSeen(soci::session& sql, const std::string& client, const std::string& parameter, const std::string& name);

// Where tests act on named work (ground/TestPoints.h): on the DB thread, just before the commit
// of a run of a player's creation, a counter reset or a block of round numbers is sent (a test
// loses the commit's answer there); the argument is the work's name ("Creation of player P",
// "Counter reset T of player P", "The round numbers up to N").
inline constexpr test_points::FPointWith<std::string> WorkRanPoint{"wallet.work-ran"};
