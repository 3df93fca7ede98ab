#pragma once

// The wallet's accounts: players, sessions, game rounds, transactions and transfer tokens,
// with the operations that move money between them.
//
// The wallet application object (Tekvarnano) holds one TNanoWallet as a member, gives it at
// construction what only the application has (WalletHost.h: its WebSocket endpoint and
// general streams, its asynchronous task runner, its log lines), and sets the two database
// modules it creates. Players and sessions reach the wallet only through the narrow
// interfaces it implements (PlayerSink.h, StreamSink.h), so they know nothing of this header.
//
// The operations that the handlers call, with their results and their thread and lock
// contracts (the one lock order among them), are the face, IWallet (Wallet.h); this header
// holds the owners, the locks and the steps behind them.

#include "framework/AsyncTaskRunner.h"
#include "ground/Lockable.h"
#include "ground/Logger.h"
#include "ground/StopToken.h"
#include "wallet/accounts/ClearGate.h"
#include "wallet/accounts/JackpotWallet.h"
#include "wallet/accounts/TransferPoints.h"
#include "wallet/accounts/Wallet.h"
#include "wallet/accounts/WalletHost.h"
#include "wallet/accounts/WalletSettings.h"
#include "wallet/accounts/base/FileWriteQueue.h"
#include "wallet/accounts/base/WalletJobs.h"
#include "wallet/accounts/doubt/CommitsInDoubt.h"
#include "wallet/accounts/ledger/Ledger.h"
#include "wallet/accounts/ledger/TransactionJournal.h"
#include "wallet/accounts/ledger/TransfersInDoubt.h"
#include "wallet/accounts/players/NanoPlayer.h"
#include "wallet/accounts/players/PlayerRegistry.h"
#include "wallet/accounts/players/PlayerSink.h"
#include "wallet/accounts/players/PlayerWrites.h"
#include "wallet/accounts/rounds/GameroundIds.h"
#include "wallet/accounts/rounds/RoundStore.h"
#include "wallet/accounts/rounds/Session.h"
#include "wallet/records/CreditArray.h"
#include "wallet/records/NanoTransaction.h"
#include "wallet/records/NanoTypes.h"
#include "wallet/records/PlayerCreateInfo.h"
#include "wallet/records/TransferToken.h"
#include "wallet/records/WalletConfigSchema.h"

#include <json/value.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

// What a RAM clear that did not finish left (ClearLeft.h), and what a player's creation came
// to (PlayerCreation.h).
enum class EClearLeft;
enum class EPlayerCreation;
struct FPlayerCreation;
class FPlayerHistory;
namespace wallet_testing
{
class TestWallet;
struct WalletOwners;
}  // namespace wallet_testing
class TDBManager;
class THistoryWriter;
namespace gamedb
{
class IDBJob;
}
class TPendingRows;
class TSettlingTimer;
class TGameDBSrv;
namespace soci
{
class session;
}
namespace rocksdb
{
class DB;
}

class TNanoWallet : public IWallet, public IPlayerSink, public IJackpotWallet
{
 public:
  // `settings`: the installation's (WalletSettings.h), fixed for the wallet's life.
  TNanoWallet(IWalletHost& host, const FWalletSettings& settings);
  virtual ~TNanoWallet();
  TNanoWallet(const TNanoWallet&) = delete;
  TNanoWallet& operator=(const TNanoWallet&) = delete;

  // ---- The face (Wallet.h: each operation's result and contract) ----------------------
  const std::string& MachineName() const override { return machineParameters.machineName; }
  const std::string& Currency() const override { return machineParameters.currency; }
  const std::string& Jurisdiction() const override { return machineParameters.jurisdiction; }
  const std::string& Locale() const override { return machineParameters.locale; }
  std::size_t HistoryEntryBytesMax() const override { return settings.historyEntryBytesMax; }
  TClearGate& ClearGate() override { return clearGate; }  // also the jackpot's (JackpotWallet.h)
  void SetJackpotContributions(IJackpotContributions* contributions) override { jackpotContributions = contributions; }
  std::shared_ptr<PlayerView> FindPlayer(const std::string& username) override { return Player(username); }
  FPlayers Players() const override;
  std::shared_ptr<PlayerView> PlayerOf(const Session& session) const override { return session.player.lock(); }
  TransactionMap TransactionsInMemory() const override { return ledger.Snapshot(); }
  void ForgetDeletedPlayer(const std::shared_ptr<PlayerView>& player) override;
  std::optional<std::shared_ptr<Session>> FindSession(const std::string& id) const override;
  FRoundMap ActiveRounds() const override { return roundStore.ActiveRounds(); }
  std::vector<std::shared_ptr<Gameround>> NewestArchivedRounds(std::size_t countMax) const override;
  FTransactionAsked AskTransaction(uint64_t trid) override;
  std::shared_ptr<Gameround> FindGameround(uint64_t gid) override;
  uint64_t TransferInDoubtOf(const std::string& player) const override;
  uint64_t TransferInDoubtOfRound(uint64_t gid) const override { return transfersInDoubt.HoldingRound(gid); }
  bool TransferNumberKept(uint64_t trid) const override { return transfersInDoubt.NumberKept(trid); }
  std::string CountersHeldBy(const std::string& player) const override;
  std::string AccountHeldBy(const std::string& account) const override;
  FGameVoided VoidGame(Session& session) override;
  std::optional<FGameEnded> EndGame(Session& session, PlayerView& player, const std::string& historyEntry, bool isVoid,
                                    bool won) override;
  FGameTransfer GameTransfer(Session& session, PlayerView& player, ENanoTransactionType type,
                             const credit::CreditArray& amount, const std::string& tag) override;
  FGameRollback GameRollback(Session& session, PlayerView& player, uint64_t trid, uint64_t gid) override;
  FGameStarted StartGame(Session& session, PlayerView& player) override;
  FGameVoided VoidSessionGame(Session& session, PlayerView& player) override;
  FPayoutRequested RequestPayout(PlayerView& player) override;
  void LogOut(PlayerView& player, const Session& session) override;
  FAuthentication Authenticate(Session& session, PlayerView& player, const FCredentials& credentials,
                               bool required) override;
  FRedeemed RedeemToken(PlayerView& player, const Session& session, uint64_t id,
                        const std::shared_ptr<PlayerView>& web) override;
  FCashierMoved PayIn(PlayerView& player, const FCashierRequest& request) override;
  FCashierMoved PayOut(PlayerView& player, const FCashierRequest& request) override;
  FHandpayCancelled CancelHandpay(PlayerView& player) override;
  FGameVoided VoidRoundOf(PlayerView& player, uint64_t gid) override;
  FPlayerDeleted DeletePlayer(PlayerView& player) override;
  FRegistered RegisterPlayer(const PlayerCreateInfo& info) override;
  FCountersUpdated UpdateCounters(PlayerView& player, const std::set<int32_t>& ids, int64_t value, bool incremental,
                                  int32_t gameID, const std::string& source) override;
  FCountersUpdated ResetAttendantCounters(PlayerView& player, const std::string& source) override;
  std::map<int32_t, int64_t> CounterTotals(const std::set<int32_t>& ids) const override;
  ERamClear RamClear(ERamClearMode mode, const std::function<void(ERamClear)>& answer) override;
  FLoggedIn Login(PlayerView& player, const FLogin& login) override;
  FTokenMade MakeTransferToken(PlayerView& player, const Session& session, const std::string& targetSession,
                               const std::shared_ptr<PlayerView>& web, uint64_t tokenId) override;
  FWebPlayer MakeWebPlayer(PlayerView& player) override;
  std::shared_ptr<PlayerView> WebPlayerOfToken(PlayerView& player, uint64_t token) override;
  bool DiscardWebPlayer(PlayerView& web) override;

  // ---- The jackpot's face (JackpotWallet.h; JackpotWallet.cpp) --------------------------
  std::optional<bool> PlayedRound(const std::string& username, uint64_t gid) override;
  FWinPaid PayJackpotWin(const std::string& payee, const credit::CreditArray& amount, uint64_t gid,
                         const std::string& desc, const std::vector<std::string>& settledKeys) override;
  void WinReached(PlayerView& winner, const NanoTransaction& paid) override;
  void QueueTask(std::function<void()> task, const std::string& queue) override;
  TCommitsInDoubt& CommitsInDoubt() override { return doubts; }
  bool StoreOpen() const override;
  bool WriteJackpotRecord(const std::string& key, const std::string& text, std::string* reason) override;
  bool RemoveJackpotRecords(const std::vector<std::string>& keys, bool sync, std::string* reason) override;
  std::vector<std::pair<std::string, std::string>> JackpotRecords(const std::string& prefix) const override;
  bool SyncStoreLog() override;

  // ---- What the host supplies -------------------------------------------------------
  AsyncTaskRunner& TaskRunner() { return host.TaskRunner(); }
  // Lines that the wallet logs "as the server" (the host's logging component).
  void ServerLog(logs::EVerbosity level, const std::string& text) const override { host.ServerLog(level, text); }
  // The players' and sessions' stream events go to the host's streams.
  void BroadcastPlayerEvent(const std::string& player, const std::string& event, const Json::Value& context) override;
  void SendStreamEvent(const std::string& text, const StreamOwner& player,
                       const std::vector<StreamHandle>& streams) override;
  void QueueStreamClose(const StreamHandle& stream, uint16_t code, const std::string& reason) override;
  bool IsStreamOpen(const StreamHandle& stream) const override;

  // ---- Database jobs ------------------------------------------------------------------
  // Runs the job on the module (dbManager1 or dbManager2: not shareable, transactional) and
  // waits for it, at most DatabaseWaitBoundMs (see there). True only when a run returned and
  // its commit succeeded; false without a module. A job on the players' module runs after the
  // player writes that waited when it was called (FlushPlayerWrites).
  bool RunDBJobSync(EWalletDB module, const WalletDBJob& job, bool readOnly);
  // The same for a job that reads what is committed and must not mistake what a transaction
  // still open holds for absent (the settling of a commit whose answer was lost): a statement
  // that meets a row such a transaction wrote or changed fails at once as a conflict, which
  // the job catches (gamedb::IsTransactionConflict names the holder) or which gives the job up
  // after its re-runs. Read-only.
  bool RunFencedReadSync(EWalletDB module, const WalletDBJob& job);
  // Can what a lost connection of the module sent still commit? Its module ends the attachments
  // its lost connections left and answers (TDBManager::LostCommitsMayLand): false once none may
  // still be listed, true while one may, nullopt when the database could not be asked (or there
  // is no module). Something in doubt on the module is never committed only after a false, by
  // what the database shows from then on.
  std::optional<bool> LostCommitsMayLand(EWalletDB module);
  // Runs a credit transfer's job on the transfers' module and waits for it (at most
  // DatabaseWaitBoundMs, see there): a grouped job
  // (TDBManager::ExecuteJob), so transfers queued together share one transaction and one
  // commit, each refused or booked on its own; `chainable`: the job may read a snapshot as
  // old as a chain of retaining commits (TDBManager::FJobOptions::chainable). True only when
  // a run returned and its commit succeeded; the job has heard how its commit went.
  bool RunTransferJob(const std::shared_ptr<gamedb::IDBJob>& job, bool chainable);
  // Queues the job on the module (shareable, transactional) and returns at once, unless the
  // module has AsyncJobsQueuedMax jobs queued: then it waits for room.
  void RunDBJobAsync(EWalletDB module, const WalletDBJob& job);
  // One pass of the player writes on the players' module; no flush before it, as the pass
  // is what a flush waits for. Tells whether its commit succeeded, never happened, or went
  // unanswered.
  EVerdict RunPlayerWritesJob(const WalletDBJob& job);
  // The job on the module, waited for (at most `boundMs`, 0: without a bound), with no flush
  // before it: how it ended. When its commit went unanswered, `inDoubt` runs first, on the DB
  // thread before any other job (to keep the work in doubt, so that its holds stand at once).
  // `name` (when given) names the work to WorkRanPoint.
  EVerdict RunJobTold(EWalletDB module, const WalletDBJob& job, unsigned boundMs, const std::function<void()>& inDoubt,
                      const std::string& name = {});
  // Work kept awaited whose commit went unanswered, judged by the rule of work in doubt for at
  // most `waitMs` (0: until the stop): Committed or NeverCommitted once decided, InDoubt while
  // its commit may still land (the owner settles it from then on), as for work left for the operator.
  EVerdict AwaitSettled(const std::shared_ptr<ICommitInDoubt>& work, unsigned waitMs);
  // The deadline of work a caller waits for to its verdict (a counter reset, a player's
  // creation), set on its thread (ground/WaitDeadline.h) for its flush, its job and the wait
  // for the verdict together: settleWaitMs from now. Whatever it waited for by then, it is
  // answered (as being settled, when its commit's answer was lost).
  std::chrono::steady_clock::time_point SettledJobDeadline() const;
  std::optional<EVerdict> RunPlayerJobSettled(const WalletDBJob& job, FWorkInDoubt::FParts parts) override;
  // A player's jobs: RunDBJobSync and RunDBJobAsync on the players' module.
  bool RunPlayerJobSync(const WalletDBJob& job, bool readOnly) override;
  bool PlayerWritesWritten() override;
  bool RunPlayerFencedJobSync(const WalletDBJob& job) override;
  std::optional<bool> LostPlayerCommitsMayLand() override { return LostCommitsMayLand(EWalletDB::Players); }
  void RunPlayerJobAsync(const WalletDBJob& job) override;
  // A player's view of the settings below.
  FPlayerSettings PlayerSettings() const override;
  // The bound of queued background jobs the owner gives the players' module (its
  // asyncQueueMax): a status or setting write per request at most, each well under a
  // millisecond, so a full queue is under a second of work.
  static constexpr uint32_t AsyncJobsQueuedMax = 1000;
  // The longest a job that a request (or the wallet's own settling) waits for may keep it
  // waiting, its turn in the queue included (TDBManager::FJobOptions::boundMs). Past it the
  // job ends as a lost connection ends it: never run, or broken off with its commit in doubt
  // when that was sent, and the request is answered as after a lost connection. A link that
  // went dead is found sooner (the database module's watch: two looks STALL_CHECK_MS apart);
  // this bounds the rest, a server that keeps working on a call, and leaves a busy moment of a
  // live server well alone: the wallet's jobs take milliseconds.
  static constexpr unsigned DatabaseWaitBoundMs = 15000;
  static_assert(FWalletSettings().settleWaitMs == DatabaseWaitBoundMs);
  static_assert(RequestWaitBoundMs == DatabaseWaitBoundMs);
  // The settings the wallet was made with.
  const FWalletSettings& Settings() const { return settings; }

  // ---- Storage ----------------------------------------------------------------------
  // Creates storage-dir/"Gamerounds"/"Archive" and storage-dir/"Tokens" and opens (creating
  // when missing) the RocksDB store in storage-dir/"Transactions". Throws ConfigError
  // "Unable to open or create transaction database at " + path.
  void OpenStorage(const std::filesystem::path& storageDirectory);
  // Sets the transaction counter past the largest stored id (found below the store's trid
  // bound, without reading the transactions; see TransactionJournal.h). First settles the
  // pending records a stop left (SettleAtStart, unless the start did); throws
  // std::runtime_error when they could not be settled: the store's truth is then unknown. Memory starts with the newest
  // stored transactions (its window, FWalletSettings::transactionsInMemoryMax); the others enter it with
  // the rounds in progress that hold them, and as they are booked.
  void LoadStoredTransactions();
  // Start-up (SettleAtStart does it first; WalletDBModules.cpp): whether the database has the wallet's
  // own tables, the pending transfers (without it transfers keep their pending records in the
  // store) and the reversed rows (without it a reversal is checked against the store only);
  // false when the database could not be asked.
  bool EnsureWalletTables();

  // ---- Transactions and rounds outside memory (StoredRecords.cpp) --------------------
  // Memory holds the newest transactions and archived rounds up to the settings' bounds
  // (FWalletSettings::transactionsInMemoryMax, archivedGameroundsInMemoryMax).

  // Start-up (PlayerLoading.cpp): the registry's players, in one job with the players map held;
  // false (logged) when a row could not be read, a player not loaded or the job failed.
  bool LoadPlayers();
  // Every session now, by id (the map's lock taken alone; see RoundStore.h).
  TRoundStore::FSessionMap Sessions() const { return roundStore.Sessions(); }
  std::size_t TransactionsInMemoryCount() const { return ledger.Count(); }
  // Start-up (StartParameters.cpp): the last game-round ID the players' database holds; the
  // next round takes one above it. Throws when it cannot be read or is no number.
  void LoadLastGameroundId();
  // The transaction: from memory, else from the store (with the rolled-back flag its round
  // gives it: the round's own object when the round is known). Empty when not stored.
  std::shared_ptr<NanoTransaction> FindTransaction(uint64_t trid);
  // A booked transaction enters memory; the oldest leave it beyond the bound.
  void RememberTransaction(const std::shared_ptr<NanoTransaction>& transaction);
  // An archived round enters memory; the lowest numbers leave it beyond the bound.
  void RememberArchivedGameround(const std::shared_ptr<Gameround>& round);
  // One stored transaction, checked as start-up checks them; empty when absent or unreadable.
  std::shared_ptr<NanoTransaction> ReadStoredTransaction(uint64_t trid) const;
  // From memory, else from the store (for start-up: a transaction keeps one object).
  std::shared_ptr<NanoTransaction> CachedOrStored(uint64_t trid);
  // The transactions of a round file's "transactions" list, from memory or the store.
  TransactionMap ReadStoredTransactions(const Json::Value& trids);
  // The round's archive file as start-up reads it; empty when missing or not a round.
  std::shared_ptr<Gameround> ReadArchivedGameround(uint64_t gid);
  // Marks the targets of the round's Rollbacks as reversed.
  static void MarkReversedInRound(const TransactionMap& round);
  // Settles every pending record of the store by the database's CREDIT_TRANSFERS rows
  // (docs/durability.md), each repair logged Critical. Nothing is taken as never committed
  // while a connection of the transfers' module that was lost (the last run's too) may still
  // commit: the module ends their attachments, and the start waits for one it cannot end (the
  // program's start calls this before it reads the players' balances, which such a commit
  // would change). False when the database could not be asked, or `stop` came while it
  // waited. Settles once: after it succeeded, later calls (LoadStoredTransactions') return true.
  bool SettleAtStart(const TStopToken& stop = TStopToken());
  rocksdb::DB* TransactionStore() const { return ledger.Store(); }
  std::filesystem::path PlayerDirectory(const std::string& username) const;

  // ---- Money --------------------------------------------------------------------------
  // What a transfer came to: the transaction booked (empty when refused or failed) and, when
  // its commit was sent and its answer lost, its trid (else 0). Such a transfer may still
  // prove committed, and is then booked under that trid once the database answers again (see
  // SettleTransfersInDoubt); no other transfer gets it, also after a restart.
  struct FTransferResult
  {
    std::shared_ptr<NanoTransaction> transaction;
    uint64_t inDoubt = 0;
  };
  // Moves credits in one database transaction. `owner` is the
  // account on whose behalf it runs, whose counters it moves: a player's bet, win or
  // deposit changes that player's counters only, and the other party (the machine's account,
  // a cashier) is named in the rows without its counters changing; an owner that is neither
  // party (the machine, for a transfer token's moves) moves both. The store keys
  // in `settledKeys` are removed in the same write that records the transaction (a jackpot
  // win that it pays), so either both happened or neither. Its write order: docs/durability.md.
  FTransferResult NanoCreditTransfer(const std::string& owner, ENanoTransactionType type, const std::string& from,
                                     const std::string& to, const credit::CreditArray& amount, uint64_t gid,
                                     const std::string& desc, const std::vector<std::string>& settledKeys = {});
  // A reversal of transaction `target` (a game's Rollback, a round's void, a transfer booked
  // for another amount than asked): moves back, from `from` to `to`, what the target's rows in
  // round `gid` moved; refused when none are found in that direction there, or another
  // reversal took them. The target is marked reversed once its commit succeeded; the record
  // names the target in its "desc", as every stored reversal does. As NanoCreditTransfer
  // otherwise, which refuses a reversal.
  FTransferResult ReverseTransfer(const std::string& owner, uint64_t target, const std::string& from,
                                  const std::string& to, const credit::CreditArray& amount, uint64_t gid);
  // Transfers in doubt: their commit was sent and its answer lost, and they are not yet settled.
  std::size_t TransfersInDoubt() const;
  // The task runner's queue that their settlings run in, one after the other.
  static constexpr const char* SettlingQueue = "Transfers in doubt";
  // Whether the transfer of that trid is in doubt. Asked before the transaction is looked
  // for: a settling books a committed transfer before its doubt ends.
  bool TransferInDoubt(uint64_t trid) const { return transfersInDoubt.Waits(trid); }
  // Whether a settling left the transfer of that trid for the operator (logged, naming it): its
  // money may have moved, or its number is another record's, so it is neither booked nor known
  // never committed. Asked after TransferInDoubt, before the transaction is looked for.
  bool TransferLeftForOperator(uint64_t trid) const { return transfersInDoubt.LeftForOperator(trid); }
  // Whether the number of a transfer in doubt may be named to its client: the store keeps it
  // Writes of the store's trid floor tried for one transfer in doubt before its number is left
  // unnamed.
  static constexpr int FloorWriteTries = 3;
  // Looks the transfers in doubt up by their CREDIT_TRANSFERS rows, as the start does with
  // pending records: a committed one is recorded and booked (memory, its round, its players'
  // balances and events), one that never committed loses its pending record; each logged
  // Critical. Those the database could not be asked about are asked again at the next
  // reconnect and after a pause (logged); those whose settling stopped short (the store
  // refused its write) and those still held by an open transaction of a lost connection after
  // the pause alone; the next start finds their pending records. Off the transfers' DB thread
  // (asserted); takes a pass (ClearGate.h). True when none is left waiting. Runs by itself
  // after a reconnect and on its timer; a RAM clear runs it first.
  bool SettleTransfersInDoubt();
  // Hands SettleTransfersInDoubt to the task runner's settling queue, one at a time: the
  // reconnect's DB thread and the timer's thread must not wait for players or jobs.
  void SettleTransfersInDoubtLater();
  // While transfers stay in doubt their settling is asked again after a pause that doubles
  // from the owner's first to its longest (TCommitsInDoubt::PauseFirst, PauseMost), and starts
  // again from the first once none is left: a look-up of a few rows a second at first, and a
  // line in the log at most every half a minute while the database stays away.
  // Ends the settlings asked again on the timer (its thread joined); call before the
  // transfers' module and the task runner go. Later calls do nothing.
  void StopSettlingAgain();
  // The steps of a transfer's write order where tests act (TransferPoints.h).
  using TransferPoints = FTransferPoints;

  // ---- Player writes that no request waits for (see PlayerWrites.h) -----------------
  // Adds the change to the player's database counters of the set, soon.
  void QueueCounterChanges(const std::string& username, const std::set<int>& ids, long delta) override;
  // The player's last activity (now) reaches its registry row within a second; with
  // writeNow, at the next pass.
  void NoteActivity(const std::string& username, const std::string& macAddress, bool writeNow) override;
  void WriteActivityNow(const std::string& username) override;
  // Waits until the player writes that waited when called are committed, a pass in doubt
  // settled meanwhile, at most `boundMs`; false when they were not written by then (they are
  // tried again), and at the stop.
  bool FlushPlayerWrites(unsigned boundMs = DatabaseWaitBoundMs);
  // Ends the background work on the players' module: waits for a round-ID refill in flight
  // (none starts after it), then a last pass over the player writes. Call before the players'
  // module closes. What that pass could not write without committing anything is kept in the
  // store for the next start.
  void StopPlayerWrites();
  // Start-up, before the players are loaded (their meters come from the database): writes
  // what the last stop's player writes kept (see TPlayerWrites), each kept record once, also
  // when a stop between its write and its removal from the store left it there (the record's
  // number is committed with it, as the machine's NANO_PLAYER_WRITES_KEPT). A pass kept in
  // doubt (its commit's answer lost before the stop) is written only once the rule of work in
  // doubt says it never committed (the start waits while it may still land). False when the
  // database could not be asked, the store not written or `stop` came; a record that cannot be
  // read is left in the store, logged Critical.
  bool WriteKeptPlayerWrites(const TStopToken& stop = TStopToken());
  // A pass of the player writes names itself in its own transaction (NANO_PLAYER_WRITES_PASS),
  // and one whose commit's answer was lost is settled by that name (see PlayerWrites.h).
  void WritePlayerWritesPassName(TGameDBSrv& db, const std::string& passName);
  EVerdict SettlePlayerWritesPass(const std::string& passName);
  // One pass now, besides those every FWalletSettings::pendingRowsInterval (from
  // LoadStoredTransactions on): false when the store could not be synced or the rows not deleted.
  bool CleanPendingRows();
  // Rows of committed transfers waiting for a pass.
  std::size_t PendingRowsWaiting() const;
  // A last pass over them; call before the transfers' module closes.
  void StopPendingRows();
  std::size_t PendingCounterChanges() const;
  // A round starts in the session, which has none in progress: its number stored before it is
  // handed out (TGameroundIds), its start durable (SaveRoundStart), and it is in progress.
  // Empty when no number could be taken. The caller holds the player and sends the round's
  // "game-start" event once the start is answered.
  std::shared_ptr<Gameround> StartRound(Session& session, const NanoPlayer& player);
  // The session's round in progress ends now: its "game-end" event goes to the session's
  // streams and the general ones, and it is archived (ArchiveRound). What its bets add up to.
  // The caller holds the player.
  credit::CreditArray EndRound(Session& session, NanoPlayer& player);
  // The session's round leaves the rounds in progress for the archive: its archive file on the
  // disk first (the session file goes), then the archived rounds in memory; the session has no
  // round afterwards. Nothing when it has none.
  void ArchiveRound(Session& session);
  void BalanceUpdate(ENanoTransactionType type, const NanoPlayer& player);

  // A player's counter reset as the operations answer it.
  static FCountersUpdated CountersReset(const NanoPlayer::FCounterReset& reset);

  // The books part of a RAM clear, run on the transfer module so that no transfer runs
  // between its steps; the caller holds the clear gate closed. `databaseWork` deletes rows in
  // one Firebird transaction. With `emptyStore`, once that commit succeeded the store is
  // emptied and the transaction cache and the round maps with it; the transaction IDs go on
  // (a floor in the store keeps them above every ID handed out before). A record in the
  // store, written before the commit, lets the next start finish the clear when the process
  // dies in between. A commit whose outcome is unknown is settled before returning, the
  // database asked until it answers or the wallet stops (ClearLeft then); past settleWaitMs
  // with its commit still able to land, `beingSettled` runs once (the clear is answered) and
  // the settling goes on, the gate still closed. False when the database work did not commit
  // (then nothing changed) or the store could not be emptied (logged Critical).
  bool ClearBooks(const WalletDBJob& databaseWork, bool emptyStore, const std::function<void()>& beingSettled = {});
  EClearLeft ClearLeft() const { return clearLeft.load(); }
  // The stop, first of all: every wait for work in doubt ends at once (a clear waiting for its
  // commit's verdict, a request waiting for its job's), a clear still waiting to close the clear
  // gate gives up (answered not cleared, nothing done), the settlings asked again end, and no
  // request waits for room in the player writes or for their flush any more. Later calls do
  // nothing.
  void StopSettling();

  // ---- Players and sessions ---------------------------------------------------------
  // The player of that name, and a copy of the registry, as the accounts hold them.
  std::shared_ptr<NanoPlayer> Player(const std::string& username);
  TPlayerRegistry::FPlayers PlayerSnapshot() const { return playerRegistry.Snapshot(); }
  // The new player, locked by the calling thread (which unlocks it), or empty: refused for a
  // reserved user name and for an account the database holds (in memory or not, never
  // overwritten); a numbered player then gets another. The caller holds no player's lock.
  std::shared_ptr<NanoPlayer> CreatePlayer(PlayerCreateInfo info);
  bool CreateSession(NanoPlayer& player, const std::shared_ptr<Session>& session);
  // Ends the player's sessions idle longest (without a stream or a round in progress) until
  // one more fits within `sessionsMax`; false when none may end. The caller holds the player.
  bool MakeRoomForSession(NanoPlayer& player, std::size_t sessionsMax);
  // Takes the ended session out of the sessions map (its player drops it from its own).
  void ForgetSession(const std::string& sessionId) override;
  // Queues the session file (or, archiving, the round's archive file). Each file is
  // replaced whole (see DurableFiles.h); archiving writes the archive file before it removes
  // the session file, so a crash in between leaves the round's end on the disk (start-up
  // removes a session file whose round is archived); when the archive cannot be written the
  // session file is rewritten with the final round instead, which start-up archives. With `wait`,
  // returns once the write (and those queued before it for the session) is on the disk: a
  // round's end is durable before it is answered (its start too, see SaveRoundStart), so a
  // crash never loses a round in progress (its later transactions are found in the store by
  // its number) nor brings back one that ended. A waited write runs on the calling thread,
  // after the session's queued ones.
  void SaveSession(Session& session, bool archive, bool wait = false);
  // A round's start, durable before it returns: a "round-start" record in the store holding
  // the session file's text, made durable by one sync of the store's log (shared with other
  // sessions' round starts); the session file itself is queued, and the record is removed
  // once the file is on the disk. Start-up writes the session file of a record
  // whose round has neither a session file nor an archive file. When the record cannot be
  // stored, waits for the session file instead.
  void SaveRoundStart(Session& session);
  // A clean stop's last file work, once no request runs: the queued writes, then the history
  // writer's (it stops: later history writes are done by their callers), then every
  // player's history entries not yet written.
  void FinishFileWrites();
  // Has the player's history file written by the one history writer (PlayerHistory.h).
  void QueueHistoryWrite(const std::shared_ptr<FPlayerHistory>& history) override;
  // Histories waiting for the writer (tests, the load driver).
  std::size_t QueuedHistoryWrites() const;
  // Start-up, first thing of RestoreOpenSessions: the session files of the round-start
  // records whose files were not written before the stop, then the records are removed.
  void WriteUnwrittenRoundStarts();
  // Start-up: re-creates the sessions of the session files whose round's player exists
  // (archiving the others), and reads the archive files younger than the lifetime (deleting
  // the older ones). Call after the players and the transactions are loaded.
  void RestoreGamerounds(uint32_t archiveLifetimeDays);
  // Its two halves: the open sessions of storage-dir/"Gamerounds", and the finished rounds
  // of its "Archive".
  void RestoreOpenSessions();
  void RestoreArchive(uint32_t archiveLifetimeDays);
  // Transfer token files (TokenFiles.h). LoadTokenFiles gives each token to its owner and
  // enters it in the token map, re-creates the session that a token names for its (web) player,
  // and deletes the files of tokens whose player is gone.
  std::filesystem::path TokenFilePath(uint64_t token) const;
  // The token's file written, or removed, on this thread, after what is queued for it, and on
  // the disk when it returns; false when it could not be written (logged).
  bool SaveTokenFileNow(const TransferToken& token);
  void RemoveTokenFileNow(uint64_t token);
  // A redeemed token leaves its owner's list, the token map and, in its file queue, the disk.
  // The caller holds the owner.
  void ForgetRedeemedToken(NanoPlayer& owner, uint64_t token);
  void LoadTokenFiles();
  // A name given to a new player: the tokens (in memory and on the disk) and the rounds in
  // progress an earlier player of that name left are its no longer. The tokens go, the rounds
  // are archived as they stand. Called with no player held.
  void RetireTokensOf(const std::string& name);
  void RetireRoundsOf(const std::string& name);

  // ---- What the start learns after the wallet is made --------------------------------
  // The two database modules, "DBManager1" (the players') and "DBManager2" (the transfers'):
  // owned by the application (as modules), not by the wallet, and made once the configuration
  // has named the database. Given before any job runs.
  void SetDatabaseModules(TDBManager* players, TDBManager* transfers);
  // The module of that database; null before SetDatabaseModules.
  TDBManager* DatabaseModule(EWalletDB module) const { return module == EWalletDB::Players ? dbManager1 : dbManager2; }
  // The machine's parameters, read from the players' database by each start attempt before the
  // players, with the money conversion the program keeps (StartParameters.cpp); nullopt, and
  // nothing set, when the job did not commit. And the jackpot database's settings that
  // `configured` leaves empty, from the machine-wide parameters (made with `defaults` when
  // missing, but for the password, only read); empty for those configured.
  std::optional<FMoneyConversion> LoadMachineParameters();
  void SetMachineParameters(FMachineParameters parameters);
  std::optional<FJackpotDatabase> ReadJackpotDatabase(const FJackpotDatabase& configured,
                                                      const FJackpotDatabase& defaults);
  // The storage tree OpenStorage made: its root and its "Gamerounds" folder.
  const std::filesystem::path& StorageDir() const { return storageDir; }
  // How the database modules' lists of their attachments end, each kept in the storage folder
  // under its module's name: a RAM clear keeps them for the next start.
  static constexpr const char* AttachmentsFileSuffix = ".attachments";
  const std::filesystem::path& GameroundsDir() const { return gameroundsDir; }

  // The trid the next transaction gets.
  uint64_t NextTransactionId() const { return ledger.Ids().Next(); }

 private:
  // Test support reaches the owners below; nothing else outside the wallet does.
  friend class wallet_testing::TestWallet;
  friend struct wallet_testing::WalletOwners;

  // Fixed once made; test support alone changes a bound, before the work it bounds.
  FWalletSettings settings;
  // Set at start-up (see SetDatabaseModules, SetMachineParameters, OpenStorage) before any
  // server thread runs, and read without locks afterwards.
  TDBManager* dbManager1 = nullptr;
  TDBManager* dbManager2 = nullptr;
  FMachineParameters machineParameters;
  std::filesystem::path storageDir;
  std::filesystem::path gameroundsDir;
  // Money work (a request, the dead-player check, a jackpot payment) holds a pass while it
  // runs; a RAM clear closes the gate and so runs alone (ClearGate()).
  TClearGate clearGate;

  // ---- The owners of the wallet's state, each with its lock rule on its type ---------
  // The session, round and token file writes on the task runner, one queue per session or
  // token. A clean stop waits for all of them after the server threads stopped, so the files
  // say what the last answered requests left.
  TFileWriteQueue fileWrites{[this]() -> AsyncTaskRunner& { return TaskRunner(); }};
  // The sessions, transfer tokens and game rounds by id (see RoundStore.h for its locks).
  TRoundStore roundStore;
  // The transactions in memory, the transaction IDs and the transaction store.
  TLedger ledger;
  // The work whose commit's answer was lost, until the one rule settles it (CommitsInDoubt.h).
  TCommitsInDoubt doubts;
  // The game-round IDs, reserved ahead in the players' database (see GameroundIds.h).
  TGameroundIds gameroundIds;
  // The players in memory and the numbers reserved by creations under way.
  TPlayerRegistry playerRegistry;

  IWalletHost& host;
  // Where the rounds' bets go (SetJackpotContributions); null: nowhere.
  std::atomic<IJackpotContributions*> jackpotContributions{nullptr};

  // The player writes' keeper: the text of what the stop's last pass could not write goes to
  // the store (synced) for the next start; false when the store refused it.
  bool KeepPlayerWrites(const std::string& kept);

  class FTransferJob;
  class FClearJob;
  class FClearInDoubt;

  // NanoCreditTransfer and ReverseTransfer: `reversed` the target of a reversal (0: none).
  FTransferResult Transfer(const std::string& owner, ENanoTransactionType type, const std::string& from,
                           const std::string& to, const credit::CreditArray& amount, uint64_t gid,
                           const std::string& desc, const std::vector<std::string>& settledKeys, uint64_t reversed);

  // After a committed clear: the store emptied (the trid floor kept) and the transactions and
  // rounds in memory forgotten; false when the store could not be emptied.
  bool ForgetBooks();
  // Empties the storage tree (the transaction store in place) and makes its folders again;
  // false when it could not (logged).
  bool RecreateStorage();

  // The end of a round or its void (RoundLife.cpp says what it does).
  credit::CreditArray FinishRound(Session& session, NanoPlayer* player, bool isVoid);
  // SaveSession, and `written` run after the write once its file is on the disk (archiving,
  // after the write whatever its outcome).
  void SaveSession(Session& session, bool archive, bool wait, std::function<void()> written);
  // Whether the database balances cover a void's reversals, in order.
  bool ReversalsCovered(const std::string& owner, const std::vector<std::shared_ptr<NanoTransaction>>& reversed);
  // A job on the module with no flush before it, waited for at most `boundMs`.
  bool RunOnModuleSync(EWalletDB module, const WalletDBJob& job, bool readOnly, unsigned boundMs);
  // A start's job on the players' module: as RunDBJobSync, waited for without a bound.
  bool RunStartJobSync(const WalletDBJob& job);
  // A job object on the module, waited for without a bound and with no flush before it.
  bool RunJobOnModule(EWalletDB module, const std::shared_ptr<gamedb::IDBJob>& job, bool readOnly);
  // A player's creation: what its job and its steps come to (PlayerCreation.h), and its new
  // account, the same for every number tried.
  using ECreation = EPlayerCreation;
  using FCreation = FPlayerCreation;
  struct FNewAccount;
  FCreation CreatePlayerSettled(PlayerCreateInfo info);
  // The creation's job, settled by the rule of work in doubt when its commit went unanswered
  // (its account named by its registry row); `record` is what the job's run made.
  std::optional<EVerdict> RunCreationJob(const WalletDBJob& job, const std::string& name, int number,
                                         const PlayerCreateInfo& info, const TGameDBSrv::Instance& record);
  // CreatePlayerSettled's steps (TNanoWallet.cpp says what each does).
  WalletDBJob CreationJob(const std::string& name, int number, const FNewAccount& account, ECreation& outcome,
                          TGameDBSrv::Instance& record);
  bool TriesAnotherNumber(EVerdict end, ECreation outcome, const std::string& name, const PlayerCreateInfo& info,
                          FCreation& made) const;
  // MakeTransferToken's work; the face adds the unused web player's deletion.
  FTokenMade MakeToken(NanoPlayer& player, const Session& session, const std::string& targetSession,
                       const std::shared_ptr<NanoPlayer>& web, uint64_t tokenId);
  // DiscardWebPlayer of a web player a token did not keep (none: nothing); a failure is
  // logged, the web player stays for the dead-player removal.
  void DiscardUnusedWebPlayer(const std::shared_ptr<NanoPlayer>& web);
  // Stores a block's end of the round IDs, settled when its commit went unanswered.
  bool StoreGameroundBlock(uint64_t end, unsigned boundMs, unsigned waitMs);
  // A created account enters memory, locked by the calling thread.
  std::shared_ptr<NanoPlayer> EnterCreated(const TGameDBSrv::Instance& record, int number,
                                           const PlayerCreateInfo& info);

  // Start-up: the newest stored transactions at and below `highest` enter memory.
  void RememberNewestStored(uint64_t highest);
  // Start-up: the stored transactions of a restored round that its file does not list.
  std::vector<std::shared_ptr<NanoTransaction>> LateTransactionsOf(const Gameround& round);
  // Finishes or forgets a RAM clear that a stop cut short (see BooksClear.cpp); false when
  // the database could not be asked, the store not written or `stop` came while it waited.
  bool FinishStoppedClear(const TStopToken& stop);
  // SettleAtStart's steps after the clear and the tables. The rows of NANO_PENDING_TRANSFERS:
  // writes the records the store lacks and deletes the rows whose records it holds. Then the
  // pending records kept in the store. False when the database could not be asked, the store
  // not written, or `stop` came.
  bool SettleRowsAtStart(const TStopToken& stop);
  bool SettleStoreRecordsAtStart(const TStopToken& stop);
  // The pending rows' cleaner's job (see TPendingRows::DeleteRows; PendingRecord.cpp).
  bool DeletePendingRows(const std::set<uint64_t>& trids, const std::function<bool()>& stillCurrent);

  // Nothing, until a clear leaves something (ClearLeft.h).
  std::atomic<EClearLeft> clearLeft;
  // A clear answered as being settled still waits for its commit's verdict: a clear asked for
  // meanwhile is answered the same.
  std::atomic<bool> clearBeingSettled{false};
  // Stopped by FinishFileWrites, else by the destructor.
  std::unique_ptr<THistoryWriter> historyWriter;
  std::unique_ptr<TPlayerWrites> playerWrites;
  // Whether the database has the pending-transfer table (found or made at start): without
  // it a transfer's pending record goes to the store with a sync of its own.
  std::atomic<bool> pendingRowsInDatabase{false};
  // Whether the database has the reversed rows' table (found at start): a reversal then
  // records there the rows it took back, and leaves out those another reversal took.
  std::atomic<bool> reversedRowsInDatabase{false};
  // The highest trid of the pending rows a start left for the operator: never handed out.
  uint64_t pendingRowsKeptHighest = 0;
  // SettleAtStart succeeded.
  bool settledAtStart = false;
  // Destroyed before the store and the modules it works on.
  std::unique_ptr<TPendingRows> pendingRows;

  // Transfers in doubt, until they are settled.
  TTransfersInDoubt transfersInDoubt;
  // Hands a settling to the task runner once a pause has passed (SettlingTimer.h).
  std::unique_ptr<TSettlingTimer> settlingTimer;
  // After a settling that left transfers in doubt: asked again after the next pause (logged).
  void AskSettlingAgainLater(std::size_t left);
  // On the transfers' DB thread (asserted), from the job that heard its commit is in doubt.
  void NoteTransferInDoubt(TTransfersInDoubt::FTransfer transfer);
  // Asks for a settling once the transfers' module has reconnected (at most one at a time).
  void AskSettlingAtReconnect();
  // A committed transfer enters memory and its active round; false when it names a round that
  // is not active (archived, or never known).
  bool EnterMemory(const std::shared_ptr<NanoTransaction>& transaction);
  // A transfer in doubt found committed and recorded: memory, its round and its players'
  // balances (with their events) take it, and a reversal's target is marked reversed.
  void BookSettled(const TTransfersInDoubt::FTransfer& transfer);
  // A transfer token whose transfer never committed leads to nothing: the token goes (its
  // owner's list, the token map and its file) with its web player.
  void DropTokenOfUnbookedTransfer(const NanoTransaction& transaction);
};
