#pragma once

// The wallet's accounts: players, sessions, game rounds, transactions and transfer tokens,
// with the operations that move money between them.
//
// TNanoWallet is the part of the wallet application object (Tekvarnano) that these records
// need: the application derives from it, supplies through the pure virtual operations below
// what only it has (its WebSocket endpoint and general streams, its asynchronous task
// runner), and sets the two database modules it creates. Players reach the application
// through it.
//
// Locks, one order everywhere: the players map (reader-writer) before one player (recursive)
// before that player's session data (recursive) before a game round (recursive). The credit
// transfer's locks (a transaction's rolled-back flag, then the transaction cache, then the
// active rounds) and the other maps' locks (sessions, tokens, rounds) come after them, each
// taken alone. Code that holds a player never takes the players map's lock: a deleted player
// leaves the map once its deleter has let it go, and CreatePlayer is called with no player
// held. Walkers of the map copy it first and then lock one player at a time. No lock is held
// while waiting for a database job that needs it: jobs work on copies and lock no player.

#include "framework/AsyncTaskRunner.h"
#include "framework/Lockable.h"
#include "framework/Logger.h"
#include "wallet/accounts/Session.h"
#include "wallet/records/CreditArray.h"
#include "wallet/records/NanoTransaction.h"
#include "wallet/records/NanoTypes.h"
#include "wallet/records/PlayerCreateInfo.h"
#include "wallet/records/TransferToken.h"

#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <system_error>

class NanoPlayer;
class TDBManager;
class TGameDBSrv;
namespace soci
{
class session;
}
namespace rocksdb
{
class DB;
}

// The database modules of the wallet: the first runs every job of a player and the voiding of
// a round ("DBManager1"), the second every credit transfer ("DBManager2").
enum class EWalletDB
{
  Players = 1,
  Transfers = 2
};

// A database job: runs on the module's DB thread inside one Firebird transaction. Throwing
// WalletJobRetry rolls the work back and runs the job again from the start; any other
// exception rolls it back and gives it up. A job must stay correct when run again.
using WalletDBJob = std::function<void(TGameDBSrv& db, soci::session& sql)>;

class WalletJobRetry : public std::runtime_error
{
 public:
  explicit WalletJobRetry(const std::string& reason) : std::runtime_error(reason) {}
};

// A broken money invariant found by a job: logged Critical by whoever throws it; the job's
// work is rolled back and not run again.
class MoneyInvariantError : public std::logic_error
{
 public:
  explicit MoneyInvariantError(const std::string& what) : std::logic_error(what) {}
};

class TNanoWallet
{
 public:
  TNanoWallet();
  virtual ~TNanoWallet();
  TNanoWallet(const TNanoWallet&) = delete;
  TNanoWallet& operator=(const TNanoWallet&) = delete;

  // ---- Supplied by the application ---------------------------------------------------
  // Sends {"player", "event", "context", "time"} to every general ("all") stream; failures
  // are not reported.
  virtual void BroadcastPlayerEvent(const std::string& player, const std::string& event,
                                    const Json::Value& context) = 0;
  // One text frame on a stream; a failure sets the error (a gone connection included).
  virtual void SendStreamText(const StreamHandle& stream, const std::string& text, std::error_code& error) = 0;
  virtual void CloseStream(const StreamHandle& stream, uint16_t code, const std::string& reason,
                           std::error_code& error) = 0;
  virtual bool IsStreamOpen(const StreamHandle& stream) const = 0;
  // Where session and round files are written (queues named by session id).
  virtual AsyncTaskRunner& TaskRunner() = 0;
  // Runs the job on the module (dbManager1 or dbManager2: not shareable, transactional,
  // waiting without limit) and waits for it. True only when a run returned and its commit
  // succeeded; false without a module.
  virtual bool RunDBJobSync(EWalletDB module, const WalletDBJob& job, bool readOnly);
  // Queues the job on the module (shareable, transactional) and returns at once.
  virtual void RunDBJobAsync(EWalletDB module, const WalletDBJob& job);
  // Lines that the wallet logs "as the server" (its logging component); LogNano by default.
  virtual void ServerLog(logs::EVerbosity level, const std::string& text) const;

  // ---- Storage ----------------------------------------------------------------------
  // Creates storage-dir/"Gamerounds"/"Archive" and storage-dir/"Tokens" and opens (creating
  // when missing) the RocksDB store in storage-dir/"Transactions". Throws ConfigError
  // "Unable to open or create transaction database at " + path.
  void OpenStorage(const std::filesystem::path& storageDirectory);
  // Reads every stored transaction into the cache, sets the transaction counter past the
  // largest stored id and marks the targets of stored Rollbacks as reversed.
  void LoadStoredTransactions();
  rocksdb::DB* TransactionStore() const { return transactionStore.get(); }
  std::filesystem::path PlayerDirectory(const std::string& username) const;

  // ---- Money --------------------------------------------------------------------------
  // Moves credits in one database transaction; empty when refused or failed.
  std::shared_ptr<NanoTransaction> NanoCreditTransfer(const std::string& owner, ENanoTransactionType type,
                                                      const std::string& from, const std::string& to,
                                                      const credit::CreditArray& amount, long gid,
                                                      const std::string& desc);
  // Changes one database counter of a client by a signed amount; on a DB thread, in a job.
  static bool IncrementCounter(TGameDBSrv* db, const std::string& client, int counterID, long delta);
  // Reverses every transaction of the session's round that is neither a Rollback nor reversed
  // already, and archives the round as void, ended now. False when a reversal could not be
  // made: the round stays active with the reversals made so far (logged Critical); true also
  // when there is no round. The caller holds the player's and the session's locks.
  bool VoidGame(Session& session);
  void BalanceUpdate(ENanoTransactionType type, const NanoPlayer& player);

  // ---- Players and sessions ---------------------------------------------------------
  // The new player, locked by the calling thread (which unlocks it), or empty: refused for a
  // reserved user name and for an account the database holds (in memory or not), which is
  // never overwritten or cleared; a numbered player then gets another number. The caller
  // holds no player's lock: the players map's lock is taken here.
  std::shared_ptr<NanoPlayer> CreatePlayer(PlayerCreateInfo info);
  bool CreateSession(NanoPlayer& player, const std::shared_ptr<Session>& session);
  // Queues the session file (or, archiving, the round's archive file).
  void SaveSession(Session& session, bool archive);
  // Start-up: re-creates the sessions of the session files whose round's player exists
  // (archiving the others), and reads the archive files younger than the lifetime (deleting
  // the older ones). Call after the players and the transactions are loaded.
  void RestoreGamerounds(uint32_t archiveLifetimeDays);
  // Its two halves: the open sessions of storage-dir/"Gamerounds", and the finished rounds
  // of its "Archive".
  void RestoreOpenSessions();
  void RestoreArchive(uint32_t archiveLifetimeDays);
  // Transfer token files: storage-dir/"Tokens"/<id>".token", the token's JSON in the styled
  // form. LoadTokenFiles gives each token to its owner and enters it in the token map,
  // re-creates the session that a token names for its (web) player, and deletes the files
  // of tokens whose player is gone.
  std::filesystem::path TokenFilePath(uint64_t token) const;
  bool SaveTokenFile(const TransferToken& token) const;
  void RemoveTokenFile(uint64_t token) const;
  void LoadTokenFiles();
  // Keeps the game-round counter above a round number in use.
  void RaiseNextGameroundId(uint64_t usedGid);

  // ---- State (the application fills the settings at start-up) ------------------------
  // "DBManager1" and "DBManager2"; owned by the application (as modules), not by the wallet.
  TDBManager* dbManager1 = nullptr;
  TDBManager* dbManager2 = nullptr;
  std::string machineName;
  bool manageKioskPassword = false;
  std::string currency;
  std::string jurisdiction;
  std::string locale;
  std::filesystem::path storageDir;
  std::filesystem::path gameroundsDir;

  // Token id to token; the owning player holds the strong reference.
  ThreadSafeProperty<std::map<uint64_t, std::weak_ptr<TransferToken>>, std::mutex> tokens;
  ThreadSafeProperty<std::map<uint64_t, std::shared_ptr<Gameround>>, std::shared_mutex> archivedGamerounds;
  ThreadSafeProperty<std::map<uint64_t, std::shared_ptr<Gameround>>, std::shared_mutex> activeGamerounds;
  ThreadSafeProperty<TransactionMap, std::shared_mutex> transactions;
  std::atomic<uint64_t> nextGameroundId{1};
  // The trid of the next transaction; after start-up changed only by the transfer job, which
  // runs on the one DB thread of the transfer module.
  uint64_t nextTransactionId = 1;
  ThreadSafeProperty<std::map<std::string, std::shared_ptr<NanoPlayer>>, std::shared_mutex> players;
  // Session id to session; the player holds the strong reference.
  ThreadSafeProperty<std::map<std::string, std::weak_ptr<Session>>, std::shared_mutex> sessions;

 private:
  enum class ECreation
  {
    Created,
    Exists,
    Failed
  };
  // The lowest number no player in the map, no reservation and no excluded number holds,
  // reserved in the map; 0 when none is free.
  int ReservePlayerNumber(const std::set<int>& excluded);
  void DropReservation(int number);
  // The database holds an account of that name: a registry row, counters or transfers.
  static bool AccountExists(soci::session& sql, const std::string& name);

  std::unique_ptr<rocksdb::DB> transactionStore;
};
