#pragma once

// The wallet's face: the operations that the HTTP handlers (and the jackpot's payments, the
// program's start) call on the accounts, each with its result value and its thread and lock
// contract. TNanoWallet (TNanoWallet.h) implements it with the owners, locks and steps behind
// it; a reader starts here. Players are handed out and taken back as views (PlayerView.h):
// what a handler reads and locks; the rest of a player is the accounts' own.
//
// Threads: every operation may be called on any thread but a database module's DB thread (they
// wait for database jobs), in practice a request worker; none is called from a signal handler.
//
// Locks, one order everywhere, after the clear gate (ClearGate.h: a pass is taken, or the gate
// closed, before any of them): the player registry (PlayerRegistry.h: the players map and the
// numbers reserved for players being made, reader-writer) before one player (recursive)
// before that player's session data (recursive) before a game round (recursive). The credit
// transfer's locks (a transaction's rolled-back flag, then the ledger's (Ledger.h), then the
// active rounds) and the round store's lists (RoundStore.h: sessions, tokens, rounds) come
// after them; each list's lock is taken alone, and last. Code that holds a player never calls
// the registry: a deleted player leaves it once its deleter has let it go, and CreatePlayer is
// called with no player held. Walkers of the players take the registry's snapshot and then
// lock one player at a time. No lock is held while waiting for a database job that needs it:
// jobs work on copies and lock no player. An operation whose comment says its caller holds the
// player asserts it (PlayerView::HeldHere).

#include "ground/Logger.h"
#include "wallet/accounts/ClearGate.h"
#include "wallet/accounts/players/PlayerView.h"
#include "wallet/accounts/rounds/Session.h"
#include "wallet/records/CounterInfo.h"
#include "wallet/records/CreditArray.h"
#include "wallet/records/NanoTransaction.h"
#include "wallet/records/NanoTypes.h"
#include "wallet/records/PlayerCreateInfo.h"
#include "wallet/records/TransferToken.h"

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

// Where a finished round's bets go (JackpotWallet.h).
class IJackpotContributions;

class IWallet
{
 public:
  virtual ~IWallet() = default;

  // The players by name (the registry's snapshot, PlayerRegistry.h) and rounds by number (the
  // round store's, RoundStore.h), as the operations below hand them out.
  using FPlayers = std::map<std::string, std::shared_ptr<PlayerView>>;
  using FRoundMap = std::map<uint64_t, std::shared_ptr<Gameround>>;

  // A request's work is answered within this bound from the request's arrival, whatever it
  // waits behind (a flush of the player writes, database jobs, the verdict on its own work
  // whose commit's answer was lost): its waits share this one deadline (ground/WaitDeadline.h)
  // instead of adding up bounds of their own. Past it, what it still waited for ends (a job not
  // yet run never runs) and the request is answered as after a lost connection, or as being
  // settled.
  static constexpr unsigned RequestWaitBoundMs = 15000;

  // Why a reset, a deletion or a creation is refused for now (503): the player writes before
  // it were not written within the bound (a pass whose commit went unanswered is settled
  // first), and it must not be overtaken by them.
  static constexpr const char* PlayerWritesHeldText = "The player writes before it are being settled";

  // ---- The installation's settings (the application sets them at start-up) ------------
  virtual const std::string& MachineName() const = 0;
  virtual const std::string& Currency() const = 0;
  virtual const std::string& Jurisdiction() const = 0;
  virtual const std::string& Locale() const = 0;
  // How much of a game-end context the histories keep (see TNanoWallet::historyEntryBytesMax).
  virtual std::size_t HistoryEntryBytesMax() const = 0;
  // Money work (a request, the dead-player check, a jackpot payment) holds a pass while it
  // runs; a RAM clear closes the gate and so runs alone.
  virtual TClearGate& ClearGate() = 0;
  // Lines that the wallet logs "as the server" (the host's logging component).
  virtual void ServerLog(logs::EVerbosity level, const std::string& text) const = 0;
  // A player's event to the general streams.
  virtual void BroadcastPlayerEvent(const std::string& player, const std::string& event,
                                    const Json::Value& context) = 0;
  // Where the rounds that end from now on contribute (null: nowhere). Set before requests
  // run, and cleared once they stopped.
  virtual void SetJackpotContributions(IJackpotContributions* contributions) = 0;

  // ---- Finding players, sessions, rounds and transactions; none takes a player's lock --
  // The player of that name, taken from the registry under its lock alone; empty when there is
  // none (a number held for a player being made counts as none).
  virtual std::shared_ptr<PlayerView> FindPlayer(const std::string& username) = 0;
  // Every player in memory now, to be locked one at a time (see PlayerRegistry.h).
  virtual FPlayers Players() const = 0;
  // The transactions in memory now: the newest ones, up to the window the wallet keeps, and
  // those of the rounds in progress.
  virtual TransactionMap TransactionsInMemory() const = 0;
  // A deleted player leaves the players once its deleter let it go; a newer player of its
  // name stays. Called with no player held.
  virtual void ForgetDeletedPlayer(const std::shared_ptr<PlayerView>& player) = 0;
  // The session's player; empty once the player is gone.
  virtual std::shared_ptr<PlayerView> PlayerOf(const Session& session) const = 0;
  // The session of that ID: empty when there is none, null when it is listed and gone.
  virtual std::optional<std::shared_ptr<Session>> FindSession(const std::string& id) const = 0;
  // The rounds in progress, and at most `countMax` of the newest archived (by number).
  virtual FRoundMap ActiveRounds() const = 0;
  virtual std::vector<std::shared_ptr<Gameround>> NewestArchivedRounds(std::size_t countMax) const = 0;
  // The transaction as a client asks for it (the resource "transaction"): one in doubt is
  // being settled and one a settling left for the operator is neither found nor missing, both
  // asked before it is looked for (a settling books a committed transfer before its doubt
  // ends). Takes no player's lock.
  struct FTransactionAsked
  {
    enum class EOutcome
    {
      Found,
      InDoubt,
      LeftForOperator,
      NotFound,
    };
    EOutcome outcome = EOutcome::NotFound;
    std::shared_ptr<NanoTransaction> transaction;
  };
  virtual FTransactionAsked AskTransaction(uint64_t trid) = 0;
  // An archived round (memory, then its archive file), else a round in progress; empty when
  // there is none.
  virtual std::shared_ptr<Gameround> FindGameround(uint64_t gid) = 0;

  // ---- Transfers in doubt: what they hold ----------------------------------------------
  // The transfer in doubt (its commit's outcome unknown, not yet settled) that holds the
  // player, as one of its two parties, or the round; 0 when none. The hold governs the
  // decisions made from memory: until the transfer is settled memory may lack what the
  // database holds, so no money of a held player moves, no held round is
  // reversed in, voided or ended, and no held player is deleted or redeemed into or out of
  // (the callers refuse such work, and try again later); reads go on. Taken under the
  // player's lock, the answer holds while the lock is: a transfer of the player runs under
  // it, and a settling only ever ends a hold.
  virtual uint64_t TransferInDoubtOf(const std::string& player) const = 0;
  virtual uint64_t TransferInDoubtOfRound(uint64_t gid) const = 0;
  // Other work whose commit's answer was lost holds what it touches the same way until it is
  // settled: the counters of a player whose counter reset is in doubt (no other update or reset
  // of them runs), an account whose creation is in doubt (no request on it runs, its name and
  // number are given to nobody else). The text that the held requests are answered 503 with
  // ("Counter reset of player NAME is being settled"); empty when nothing holds them.
  virtual std::string CountersHeldBy(const std::string& player) const = 0;
  virtual std::string AccountHeldBy(const std::string& account) const = 0;
  // out of use for the next start (see NoteTransferInDoubt).
  virtual bool TransferNumberKept(uint64_t trid) const = 0;

  // ---- A game's round ends or is voided; the caller holds the player and the session's data
  // How a void ended: Voided, NoRound (nothing to void), Refused, or InDoubt with the trid of
  // the reversal whose commit's answer was lost (its client learns the outcome from it).
  struct FGameVoided
  {
    enum class EOutcome
    {
      Voided,
      NoRound,
      Refused,
      InDoubt,
    };
    EOutcome outcome = EOutcome::Refused;
    uint64_t inDoubt = 0;
  };
  // Reverses every transaction of the session's round that is neither a Rollback nor reversed
  // already, and archives the round as void, ended now. All or nothing: when the balances do
  // not cover every reversal, in order, nothing is reversed and the void is Refused (logged
  // Critical). Refused too when a reversal then failed in the database, and InDoubt when its
  // commit's answer was lost: either way the round stays active with the reversals made so
  // far, which a later void does not repeat. NoRound when there is no round. The caller holds
  // the player's and the session's locks.
  virtual FGameVoided VoidGame(Session& session) = 0;
  // A game ends the session's round (the action GameEnd), with the context the histories
  // keep (`historyEntry`, its size checked by the caller): the round ends and is archived
  // (EndRound), the session's and the player's histories take the context, an unvoided round
  // counts among the games played and the games won or lost, and a Kiosk player left with no
  // credits starts afresh (its password cleared when the wallet manages them, its session's
  // history emptied), and the round's bets are kept for the jackpot (SetJackpotContributions)
  // before the end is answered. Empty when no round is in progress. The caller holds the player
  // and the session's data, answers the result, then runs its afterAnswer if it has one (the
  // jackpot counting the contribution).
  struct FGameEnded
  {
    uint64_t gid = 0;
    credit::CreditArray bets;
    std::function<void()> afterAnswer;
  };
  virtual std::optional<FGameEnded> EndGame(Session& session, PlayerView& player, const std::string& historyEntry,
                                            bool isVoid, bool won) = 0;

  // ---- A player's session asks (PlayerActions.cpp); the caller holds the player and the
  // session's data, and answers the result ----------------------------------------------
  // A game's bet, win or bonus (the action Transaction): a bet or a win needs the session's
  // round in progress, an empty amount moves nothing, a bet needs the balance to cover it.
  // Booked, the session's file is saved, the player's balance and events follow (with the
  // session's stream game), and the session and the player are active; booked for another
  // amount than asked (the database booked what it had), it is taken back at once.
  struct FGameTransfer
  {
    enum class EOutcome
    {
      Booked,
      NotAGameType,
      NoRound,
      Empty,
      NotCovered,
      Failed,
      InDoubt,
      NotAsAsked,
    };
    EOutcome outcome = EOutcome::Failed;
    std::shared_ptr<NanoTransaction> transaction;
    // InDoubt: its trid.
    uint64_t inDoubt = 0;
  };
  virtual FGameTransfer GameTransfer(Session& session, PlayerView& player, ENanoTransactionType type,
                                     const credit::CreditArray& amount, const std::string& tag) = 0;
  // A game takes back one of its player's own bets, wins or bonuses in the session's round
  // (the action Rollback); the session's file is saved and the player's balance and events
  // follow.
  struct FGameRollback
  {
    enum class EOutcome
    {
      RolledBack,
      OtherRound,
      NotFound,
      AlreadyRolledBack,
      Refused,
      InDoubt,
    };
    EOutcome outcome = EOutcome::Refused;
    uint64_t inDoubt = 0;
  };
  virtual FGameRollback GameRollback(Session& session, PlayerView& player, uint64_t trid, uint64_t gid) = 0;
  // A game starts a round in the session (the action GameStart), its number stored before it
  // is handed out; the "game-start" event goes to the session's streams and the general ones,
  // and the player is active.
  struct FGameStarted
  {
    enum class EOutcome
    {
      Started,
      InProgress,
      Failed,
    };
    EOutcome outcome = EOutcome::Failed;
    uint64_t gid = 0;
  };
  virtual FGameStarted StartGame(Session& session, PlayerView& player) = 0;
  // A game voids the session's round in progress (the action VoidGame, see VoidGame above);
  // the player is active whether or not it was voided.
  virtual FGameVoided VoidSessionGame(Session& session, PlayerView& player) = 0;
  // The player asks to be paid out by hand (the action RequestPayout): not during a round, and
  // once; it enters the handpay state, and the caller runs afterAnswer (the activity mark)
  // once it has answered.
  struct FPayoutRequested
  {
    enum class EOutcome
    {
      Requested,
      InGame,
      AlreadyInHandpay,
    };
    EOutcome outcome = EOutcome::InGame;
    std::function<void()> afterAnswer;
  };
  virtual FPayoutRequested RequestPayout(PlayerView& player) = 0;
  // The player ends the session (the action Logout); nothing when it is no longer the player's.
  virtual void LogOut(PlayerView& player, const Session& session) = 0;
  // A player authenticates in the session (the action Authenticate), or claims its account
  // with its first password: a password hash that is not the claimed account's is refused;
  // the session keeps the agent and address, the player's last access and registry row follow
  // and the general streams hear "player-authenticated". `required`: a claimed account needs
  // its password to count as authenticated. The answer shows the player as it was found.
  struct FCredentials
  {
    std::string passHash;  // empty: none given
    bool claim = false;
    std::string agent;
    std::string ip;
  };
  struct FAuthentication
  {
    enum class EOutcome
    {
      Answered,
      BadPassword,
    };
    EOutcome outcome = EOutcome::BadPassword;
    bool authenticated = false;
    Json::Value descriptor;
    credit::CreditArray balance;
    Json::Value gameround;  // null: none in progress
  };
  virtual FAuthentication Authenticate(Session& session, PlayerView& player, const FCredentials& credentials,
                                       bool required) = 0;
  // A player redeems one of its transfer tokens (the action RedeemTransferToken): a token that
  // names the player's own session moves nothing; one made for a web player brings the web
  // player's balance back and deletes it. `web` is the token's web player, found before the
  // locks were taken; the caller forgets it when it was deleted.
  struct FRedeemed
  {
    enum class EOutcome
    {
      Redeemed,
      NotFound,
      WebPlayerGone,
      NothingToPayIn,
      Failed,
      InDoubt,
    };
    EOutcome outcome = EOutcome::Failed;
    // What came back from the web player (empty: nothing moved).
    credit::CreditArray moved;
    bool webPlayerDeleted = false;
    uint64_t inDoubt = 0;
  };
  virtual FRedeemed RedeemToken(PlayerView& player, const Session& session, uint64_t id,
                                const std::shared_ptr<PlayerView>& web) = 0;

  // ---- The cashier pays a player in or out (PlayerMoney.cpp); on a request worker, the
  // caller holds the player, answers the result, then runs its afterAnswer -------------
  // A pay-in ("deposit") or pay-out ("withdraw"): the handpay state as `handpay` asks (its
  // refusal moves nothing), money (`isMoney`: cents) made whole credits at `denomination` (the
  // leftover logged), a pay-out naming no amount taking the whole balance. Moved, the handpay
  // ends and the balance and events follow; afterAnswer logs the move, clears a Kiosk paid out
  // to nothing (its password when the wallet manages them, its sessions' histories) and marks
  // the player active.
  struct FCashierRequest
  {
    EHandpayBehavior handpay = EHandpayBehavior::HandpayMustMatch;
    bool isMoney = false;
    double denomination = 1;
    credit::CreditArray amounts;
    std::string source;
    std::string description;
  };
  struct FCashierMoved
  {
    enum class EOutcome
    {
      Moved,
      HandpayOnly,  // the handpay adjusted, nothing moved
      NotConvertible,
      InHandpay,
      NotInHandpay,
      UnknownHandpay,
      NothingToPayIn,
      NothingToPayOut,
      NotCovered,
      Failed,
      InDoubt,
    };
    EOutcome outcome = EOutcome::Failed;
    std::shared_ptr<NanoTransaction> transaction;
    uint64_t inDoubt = 0;
    std::function<void()> afterAnswer;
  };
  virtual FCashierMoved PayIn(PlayerView& player, const FCashierRequest& request) = 0;
  virtual FCashierMoved PayOut(PlayerView& player, const FCashierRequest& request) = 0;

  // ---- The operator's, the attendant's and a game's work on players' accounts; on a
  // request worker, the caller answers the result, then runs its afterAnswer if it has one --
  // The handpay ends (the resource "cancel-handpay", PlayerMoney.cpp); afterAnswer marks the
  // player active. The caller holds the player.
  struct FHandpayCancelled
  {
    enum class EOutcome
    {
      Cancelled,
    };
    EOutcome outcome = EOutcome::Cancelled;
    std::function<void()> afterAnswer;
  };
  virtual FHandpayCancelled CancelHandpay(PlayerView& player) = 0;
  // The operator voids round `gid` (the resource "void", PlayerAccounts.cpp): the player's
  // session whose round it is voids it (VoidGame, with that session's data locked here);
  // NoRound when no session of the player has it. The caller holds the player and has asked
  // whether a transfer in doubt holds the player or the round.
  virtual FGameVoided VoidRoundOf(PlayerView& player, uint64_t gid) = 0;
  // The player goes (the resource "delete-player", PlayerAccounts.cpp), database included,
  // only with an empty balance. The caller holds the player, has asked whether a transfer in
  // doubt holds it, and lets the registry forget a deleted player once it let it go.
  struct FPlayerDeleted
  {
    enum class EOutcome
    {
      Deleted,
      NotEmpty,
      Failed,
      // Nothing done: PlayerWritesHeldText.
      Held,
    };
    EOutcome outcome = EOutcome::Failed;
  };
  virtual FPlayerDeleted DeletePlayer(PlayerView& player) = 0;
  // A new player (the resource "register", PlayerAccounts.cpp): a name reserved for the
  // wallet's own accounts is refused before anything is made; made (CreatePlayer), the answer
  // shows its descriptor, and afterAnswer tells the general streams it was "created". The
  // caller holds no player: the new one is locked and let go here.
  // InDoubt: its commit's answer was lost and may still land; `username` names it, held (see
  // AccountHeldBy) until it is settled, when it is made or its number freed. Held: the name's
  // creation is in doubt (`heldBy` says so).
  struct FRegistered
  {
    enum class EOutcome
    {
      Registered,
      ReservedName,
      Failed,
      InDoubt,
      Held,
    };
    EOutcome outcome = EOutcome::Failed;
    Json::Value descriptor;
    std::function<void()> afterAnswer;
    std::string username;
    std::string heldBy;
  };
  virtual FRegistered RegisterPlayer(const PlayerCreateInfo& info) = 0;
  // A game updates the player's counters (the action UpdateCounters, PlayerActions.cpp): the
  // reserved ones are refused (all named in `reserved`, nothing changed); the others are
  // incremented, or reset in one job of the players' module (NotReset: it did not commit,
  // nothing changed; InDoubt: its commit's answer was lost and it may still land, and the
  // player's counters are held until it is settled, see CountersHeldBy). The attendant's reset
  // (the resource "reset-counters", PlayerAccounts.cpp) sets the in, out, bet and win counters
  // to 0 with the time of the reset. The caller holds the player (and, for an action, its
  // session's data), and has asked whether its counters are held.
  struct FCountersUpdated
  {
    enum class EOutcome
    {
      Updated,
      Reserved,
      NotReset,
      InDoubt,
      // Nothing done: PlayerWritesHeldText.
      Held,
    };
    EOutcome outcome = EOutcome::NotReset;
    std::set<int32_t> reserved;
    CounterMap counters;
  };
  virtual FCountersUpdated UpdateCounters(PlayerView& player, const std::set<int32_t>& ids, int64_t value,
                                          bool incremental, int32_t gameID, const std::string& source) = 0;
  virtual FCountersUpdated ResetAttendantCounters(PlayerView& player, const std::string& source) = 0;
  // The counters asked for, summed over every player in memory (the resource "counters"
  // without a player, PlayerAccounts.cpp): the registry's snapshot, each player locked in
  // turn. The caller holds no player.
  virtual std::map<int32_t, int64_t> CounterTotals(const std::set<int32_t>& ids) const = 0;

  // ---- The operator's RAM clear --------------------------------------------------------
  // How a RAM clear ended.
  enum class ERamClear
  {
    Cleared,
    // Nothing changed (the books may be left unsettled when the database never said whether
    // the clear committed: the gate is sealed until the next start then).
    NotCleared,
    // The books and memory are cleared, the storage tree could not be.
    StorageNotCleared,
    // The clear's commit could still land past its bound (settleWaitMs): it is answered so, and
    // goes on being settled behind the closed gate (RamClear then returns how it ended); or the
    // wallet stopped meanwhile, and the next start settles it (the gate is sealed until then).
    // A clear asked for while one is being settled is answered the same, and does nothing.
    InDoubt,
  };
  // The operator's RAM clear (RamClear.cpp), alone behind the clear gate: the transfers in
  // doubt settled and the players' queued writes written first; then the books (ClearBooks)
  // and, for the modes that delete the players, the players in memory, the tokens and the
  // storage tree (the transaction store emptied in place). ClearCounters keeps every balance.
  // `answer` hears the outcome while the gate is still closed: no request runs before the
  // clear has answered. It is called once: with InDoubt at the bound, when the clear then
  // goes on to its end.
  virtual ERamClear RamClear(ERamClearMode mode, const std::function<void(ERamClear)>& answer) = 0;

  // ---- Players and sessions -----------------------------------------------------------
  // A player logs in (the resource "session", PlayerSessions.cpp; on a request worker, the
  // caller holds the player): a claimed account's password hash must match, an unclaimed one
  // is claimed by a password given; with allowUnfinished a session of a round in progress that
  // no stream follows is taken up again, else a new one is made, after MakeRoomForSession.
  // The session keeps the agent and address, and the player's last access and registry row
  // follow.
  struct FLogin
  {
    std::string passHash;
    bool passGiven = false;
    bool allowUnfinished = false;
    bool timeout = true;
    std::string agent;
    std::string ip;
    std::size_t sessionsMax = 0;
  };
  struct FLoggedIn
  {
    enum class EOutcome
    {
      LoggedIn,
      BadPassword,
      TooManySessions,
      IdCollision,
    };
    EOutcome outcome = EOutcome::BadPassword;
    std::string sessionId;
  };
  virtual FLoggedIn Login(PlayerView& player, const FLogin& login) = 0;

  // ---- Transfer tokens ----------------------------------------------------------------
  // A player passes its balance on through a transfer token (the action TransferToken): to a
  // session of its own that the token names (`targetSession`), or to a web player made for
  // it beforehand (`web`, with the token ID it was made for: `tokenId`), into which the
  // credits move. The token is in the owner's list, the token map and its file (on the disk
  // before the credits move) when made; none of it stays when it was not. The caller holds
  // the player and its session's data, answers the result, then runs its afterAnswer if it
  // has one: a web player the outcome did not keep is deleted then (as DiscardWebPlayer does;
  // at once when this throws), and the caller lets the registry forget it.
  enum class ETokenOutcome
  {
    Made,
    EmptyBalance,
    TempPlayer,
    IdCollision,
    WebPlayerFailed,
    TransferFailed,
    // The credits' transfer is in doubt: the token and its web player stay until it is
    // settled (then the token is redeemable, or goes with its web player).
    TransferInDoubt,
  };
  struct FTokenMade
  {
    ETokenOutcome outcome = ETokenOutcome::TransferFailed;
    std::shared_ptr<TransferToken> token;
    // The web player is the token's (made, or kept while its transfer is in doubt).
    bool webPlayerKept = false;
    std::function<void()> afterAnswer;
  };
  virtual FTokenMade MakeTransferToken(PlayerView& player, const Session& session, const std::string& targetSession,
                                       const std::shared_ptr<PlayerView>& web, uint64_t tokenId) = 0;
  // Before a token action's locks (no player held; each of these locks the player itself):
  // the web player a token of the player's balance moves into, made with the token's drawn ID
  // as its password (none, and no ID drawn, when the player is deleted, has nothing or is Temp;
  // the ID alone when the web player could not be made); the web player of the player's token `token` (empty
  // when it names none). MakeTransferToken and RedeemToken check again under their locks.
  struct FWebPlayer
  {
    std::shared_ptr<PlayerView> player;
    uint64_t tokenId = 0;
  };
  virtual FWebPlayer MakeWebPlayer(PlayerView& player) = 0;
  virtual std::shared_ptr<PlayerView> WebPlayerOfToken(PlayerView& player, uint64_t token) = 0;
  // A web player made for a token whose action did not run is deleted (database included);
  // true when this deleted it (the caller lets the registry forget it). Locks it.
  virtual bool DiscardWebPlayer(PlayerView& web) = 0;
};
