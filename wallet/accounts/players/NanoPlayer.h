#pragma once

// One wallet account. The game database keeps it as an INSTANCES row of type "PLAYER", its
// settings as CONFIGURATION attributes and its balance and counters as DIGITAL_COUNTERS rows;
// the object mirrors them in memory and writes changes back through database jobs on the
// players' module.
//
// The player's lock is its recursive mutex. Descriptor, GetCounterCache and GetCounters take
// it themselves; every other operation expects the caller to hold it. Each time the lock is
// let go by its holder, what a listing of the players shows of the player is published
// (Listing), so a listing never waits for a player that a long action holds. The history
// (PlayerHistory.h) has locks of its own, taken after the player's.

#include "gamedb/TGameDBSrv.h"
#include "wallet/accounts/players/PlayerSink.h"
#include "wallet/accounts/players/PlayerView.h"
#include "wallet/accounts/rounds/PlayerHistory.h"
#include "wallet/accounts/rounds/Session.h"
#include "wallet/records/CounterInfo.h"
#include "wallet/records/CreditArray.h"
#include "wallet/records/NanoTypes.h"
#include "wallet/records/TransferToken.h"

#include <json/value.h>

#include <atomic>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

class NanoPlayer : public PlayerView, public std::enable_shared_from_this<NanoPlayer>
{
 public:
  // The oldest entries go beyond this many.
  static constexpr std::size_t HistoryEntriesMax = FPlayerHistory::HistoryEntriesMax;
  // Cut lengths of the last-access texts and of settings.
  static constexpr std::size_t LastAccessLengthMax = 512;
  static constexpr std::size_t ConfigKeyLengthMax = 36;
  static constexpr std::size_t ConfigValueLengthMax = 146;

  // `sink` (the wallet) outlives the player. A player that makes or adopts sessions is held by
  // a shared pointer (std::make_shared).
  NanoPlayer(IPlayerSink& sink, const TGameDBSrv::Instance& record, const std::filesystem::path& directory);

  ENanoPlayerType Type() const { return type; }
  const TGameDBSrv::Instance& Instance() const { return instance; }
  bool Claimed() const { return !instance.scpFolder.empty(); }
  const CounterMap& AllCounters() const { return counterCache; }
  const credit::CreditArray& Balance() const override { return balance; }
  const std::filesystem::path& Directory() const { return directory; }

  // What a player's load reads from the database: its settings, counters (balances among
  // them) and last counter reset.
  struct FStoredRows
  {
    std::map<std::string, std::string> settings;
    std::optional<std::string> locale;
    std::optional<std::string> currency;
    CounterMap counters;
    int64_t lastReset = 0;
  };
  // History, then settings, counters and the last reset time in one job; then the balance.
  // False when the job failed: the player then holds no balance or counters from the
  // database.
  bool Load();
  // The same with the rows read already (nullptr: they could not be read).
  bool Load(const FStoredRows* rows);
  // Inside a job: the rows of every named player in a few statements, for a start-up that
  // loads thousands. A player without its own last-reset row gets one, as Load would.
  static std::map<std::string, FStoredRows> ReadStoredRows(TGameDBSrv& db, soci::session& sql,
                                                           const std::set<std::string>& usernames);

  void SetStatus(const std::string& status);
  void SetOnline(bool online);
  bool Online() const { return online; }
  void SetActive(bool writeToDatabase);
  void SetLastAccessFrom(const std::string& agent, const std::string& ip);
  void UpdateDBInstance() const;
  void SetPassword(const std::string& hash);
  void SetConfig(const std::string& key, const std::string& value) override;
  std::string GetConfig(const std::string& key, const std::string& defaultValue) const;
  Json::Value Descriptor(bool withCounters) const override;
  // The descriptor as the player's holder last left it, without waiting for its lock: for
  // listings of every player, which must not wait for each player's action in turn. A player
  // nobody holds gives its current one.
  Json::Value Listing(bool withCounters) const override;
  void TriggerEvent(const std::string& session, const std::string& event, const Json::Value& context,
                    EPlayerEventPropagation propagation) const;
  bool IsInGame() const;
  // A new session of this player, its data lock the one the player's sessions share; not yet
  // in any map (TNanoWallet::CreateSession). Needs no lock: it reads only what never changes.
  std::shared_ptr<Session> NewSession(const std::string& id, bool timeout);
  // Makes a session made without a player (a restored one) this player's. Before the
  // session is reachable from any other thread.
  void AdoptSession(Session& session);
  void EndAllSessions();
  void ClearCachedData();

  // Counters.
  CounterMap IncrementCounters(const std::set<int>& ids, long delta, int gameID, const std::string& source,
                               const std::string& session);
  // Sets the counters (with those derived from them for the game) to the value in one job of
  // the players' module; the cache changes only once it committed. With a reset time, the
  // player's last counter reset ("LAST_COUNTER_RESET") is stored in the same job and becomes
  // lastReset once it committed. The job names itself at the player's address
  // (NANO_COUNTER_RESET), so that a reset whose commit's answer was lost is settled by the rule
  // of work in doubt: Reset with the counters written (committed, whenever it is known),
  // NotReset when it did not commit (nothing changed, in memory or in the database), InDoubt
  // while its commit may still land: the player's counters are held (no other reset or update
  // runs) until the verdict, and a committed one then resets the cache, keeping what the
  // counters gained since the reset.
  struct FCounterReset
  {
    enum class EOutcome
    {
      Reset,
      NotReset,
      InDoubt,
      // Not run: the player writes before it were not written in time.
      Held,
    };
    EOutcome outcome = EOutcome::NotReset;
    CounterMap written;
  };
  FCounterReset ResetCounters(const std::set<int>& ids, long value, int gameID, const std::string& source,
                              const std::string& session, std::optional<int64_t> resetTimeMs);
  CounterMap GetCounters(const std::set<int>& ids);
  CounterInfo GetCounterCache(int id) const override;
  Json::Value CounterSnapshot() const override;

  // Transfer tokens and handpay.
  std::shared_ptr<TransferToken> CreateTransferToken();
  // With an id drawn before (DrawTransferTokenId): empty when the player holds it already.
  std::shared_ptr<TransferToken> CreateTransferToken(uint64_t id);
  // A token id from the CSPRNG (token ids act as credentials).
  static uint64_t DrawTransferTokenId();
  std::shared_ptr<TransferToken> RedeemTransferToken(uint64_t id);
  void ClearTransferToken(uint64_t id);
  void LoadTransferToken(std::shared_ptr<TransferToken> token);
  void StartHandpay();
  void AbortHandpay();

  // Ends the player: with removeFromDatabase, first its counters go onto DEAD_PLAYERS and its
  // rows are removed in one job waited for; only when that committed are the "removed" events
  // sent, its sessions ended and its folder removed. False (nothing done) when the job failed.
  // The caller holds the player's lock and takes the player out of the map afterwards.
  // A job whose commit may have gone through (its answer lost with the link) is judged by the
  // database: the player's registry row gone is a deletion done. When the database cannot
  // tell, the deletion is in doubt until SettleDeletion or another DeletePlayer learns it.
  bool DeletePlayer(bool removeFromDatabase);
  bool DeletionInDoubt() const override { return deletionInDoubt.load(); }
  // For a deletion in doubt: true when the database shows it done, and the player is then
  // ended as DeletePlayer ends it, whatever reached its counters meanwhile (a write queued
  // before, a payment that is no request's) carried to the dead players' account in the same
  // job that looked; false when it was not done (the doubt ends) or the database still cannot
  // tell. Until then the player is held as a party of a transfer in doubt is: no request moves
  // its money. The caller holds the player's lock.
  bool SettleDeletion();
  // Set once DeletePlayer went through: whoever finds the player (through a copy of the map,
  // or before its entry went) and locks it must leave it alone.
  bool Deleted() const override { return deleted.load(); }
  void OnTransaction(const NanoTransaction& transaction, const std::string& session, int gameID);
  std::map<std::string, std::shared_ptr<Session>>::iterator EndSession(
    std::map<std::string, std::shared_ptr<Session>>::iterator position);

  // History (PlayerHistory.h): its file, and in memory only the entries not yet written.
  void LoadHistory();
  void AddToHistory(const Json::Value& entry);
  // The same with the entry in its compact one-line form (no line end).
  void AddHistoryEntry(const std::string& compactEntry);
  // Has the history file written by the wallet's history writer: at once after a quiet time,
  // else at the end of the player's interval, with every entry added meanwhile.
  void SaveHistory();
  // Writes the entries not yet written at once, on the calling thread.
  void FlushHistory();
  // The file's entries and those not yet written, oldest first.
  std::list<Json::Value> HistoryCopy() const;

 private:
  friend class FPlayerMutex;
  // What listings show: the descriptor's changing part.
  struct FListing
  {
    std::string status;
    bool claimed = false;
    credit::CreditArray balance;
    std::string jurisdiction;
    std::string locale;
    std::string currency;
    std::string lastAgent;
    std::string lastIp;
    std::map<std::string, std::string> config;
    CounterMap counters;  // the descriptor's counters only
    int64_t lastReset = 0;
  };
  // Copies the state into the listing; the caller holds the player.
  void PublishListing_AssumesLocked() const noexcept;
  Json::Value DescriptorOf(const FListing& state, bool withCounters) const;
  // The descriptor's changing part now; the caller holds the player.
  void FillListing_AssumesLocked(FListing& state) const;
  // Inside a job: stores the last counter reset time; throws when it was not stored.
  static void WriteLastReset(TGameDBSrv& db, const std::string& name, int64_t timeMs);
  // A committed reset reaches the cache: each counter written is the value plus what it gained
  // since `before` (the cache when the reset was asked; nothing when settled at once), and the
  // last reset time follows; the streams hear "counter-reset". The caller holds the player.
  void ResetCache(const CounterMap& written, long value, const std::map<int, long>& before,
                  std::optional<int64_t> resetTimeMs, const std::string& source, const std::string& session);

  // Where the player's jobs, writes and stream events go.
  IPlayerSink& sink;
  ENanoPlayerType type = ENanoPlayerType::Temp;
  TGameDBSrv::Instance instance;

 public:
  // The settings by attribute name (without "USR_"), except "locale" and "currency".
  std::map<std::string, std::string> config;

 private:
  CounterMap counterCache;
  // Shared with the wallet's history writer, which may write it after the player is gone.
  const std::shared_ptr<FPlayerHistory> history;
  bool online = false;

 public:
  std::map<uint64_t, std::shared_ptr<TransferToken>> tokens;
  std::string jurisdiction;
  std::string locale;
  std::string currency;
  const std::string nickname;

 private:
  const std::filesystem::path directory;
  credit::CreditArray balance;

 public:
  int64_t lastReset = 0;  // ms since the epoch
  std::map<std::string, std::shared_ptr<Session>> sessions;
  std::shared_ptr<Session> SessionOf(const std::string& id) const override;
  // The data lock that its sessions share (see FSessionMutex).
  const FSessionMutex& SessionsMutex() const { return sessionsMutex; }

 private:
  friend class TNanoWallet;
  FSessionMutex sessionsMutex;
  std::atomic<bool> deleted{false};
  std::atomic<bool> deletionInDoubt{false};
  // Whether the database has the player's registry row no more; nullopt when it cannot tell.
  // When it is gone, what its counters hold goes to the dead players' account in that job.
  std::optional<bool> AccountGone();
  // Inside a job: every counter of the account onto the dead players' account, and its rows
  // (counters, transfers, for a named player its settings and commands) removed; throws when
  // a balance could not be carried or a row stays (the job must not commit).
  static void CarryToDeadPlayers(TGameDBSrv& db, soci::session& sql, const std::string& name);
  // What a deletion ends in memory once the database's part is done.
  void EndDeleted();
  // Guards `listing`; taken after the player's lock, or alone.
  mutable std::mutex listingMutex;
  mutable FListing listing;
};

// The player behind a view the face handed out: the accounts make every player a NanoPlayer.
inline NanoPlayer& AsPlayer(PlayerView& view) { return static_cast<NanoPlayer&>(view); }
inline std::shared_ptr<NanoPlayer> AsPlayer(const std::shared_ptr<PlayerView>& view)
{
  return std::static_pointer_cast<NanoPlayer>(view);
}
