#pragma once

// What soci's Firebird backend does not offer: a transaction parameter block chosen per
// transaction (also for the transactions soci begins by itself for a statement), commits and
// rollbacks that keep the transaction open, and Firebird event notification.
//
// A session opened with FirebirdBackend() gets a FirebirdSessionBackend, a subclass of
// soci's own backend: soci's statements, commit and rollback work as usual, and soci's
// internal begin() goes through the override below. SOCI itself is used as shipped.
// Include this header only in the units that work on the native handles.

#include <soci/firebird/soci-firebird.h>
#include <soci/soci.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace gamedb
{
// Walks a Firebird event parameter block: a version byte, then per event its name's length
// (one byte), the name and its count (4 bytes, little-endian "VAX" order). Stands on the
// length byte of one entry.
class event_iterator
{
 public:
  // Stands on the first entry of the block (just after the version byte).
  explicit event_iterator(unsigned char* block) : position(block + 1) {}

  event_iterator& operator++();
  bool operator==(const unsigned char* other) const { return position == other; }
  bool operator!=(const unsigned char* other) const { return position != other; }
  const unsigned char* get_position() const { return position; }
  // Bytes this entry takes: length byte, name, count.
  std::size_t entry_size() const { return 1u + position[0] + 4u; }

  std::string get_name() const;
  long get_count() const;
  void set_count_to(const event_iterator& other);

 private:
  unsigned char* position;
};

// Longest event name an event block can carry (its length takes one byte).
constexpr std::size_t EVENT_NAME_LENGTH_MAX = 255;

// Sizes both blocks to 1 + the sum of (name length + 5) bytes with zeros, and writes the
// version byte 1 and each name (counts 0) into the event block; the result block stays zero.
void isc_event_block_from_vector(std::vector<unsigned char>& eventBlock, std::vector<unsigned char>& resultBlock,
                                 const std::vector<std::string>& names);

// Compares the counts last seen (seen) with those of a notification (updated, its first
// `length` bytes, same layout): for each entry whose count changed, adds the difference under
// its name and takes the new count into `seen`. Returns whether anything changed. Entries that
// do not fit in both blocks are ignored.
bool accumulate_event_counts(std::vector<unsigned char>& seen, const unsigned char* updated, std::size_t length,
                             std::map<std::string, unsigned long>& triggered);

class FirebirdSessionBackend : public soci::firebird_session_backend
{
 public:
  // Connects (soci's backend attaches the database).
  explicit FirebirdSessionBackend(const soci::connection_parameters& parameters);
  // Stops the listener and settles an open transaction (commit, else rollback) before soci's
  // backend detaches, because soci's own clean-up throws from its destructor when that commit
  // fails, which would end the process.
  ~FirebirdSessionBackend() override;

  // Statements of this session forget their handle instead of throwing when the handle
  // cannot be freed (see FirebirdSession.cpp), so dropping a statement never ends the process.
  soci::firebird_statement_backend* make_statement_backend() override;

  // --- Transactions: only the thread that owns the connection calls these. ---

  // Begins a transaction with the stored parameter block when none is open; does nothing
  // while one is open, whatever block is stored. soci calls it too before a statement.
  void begin() override;
  // Stores the block for the next begin, with isc_tpb_version3 put in front; an empty block
  // stays empty, which makes Firebird use its default transaction.
  void set_transaction_flags(const std::vector<char>& block);
  const std::vector<char>& transaction_flags() const { return trflags_; }
  bool is_in_transaction() const;
  // The open transaction's handle, 0 when none is open.
  isc_tr_handle transaction_handle() const;
  // The server's number of the open transaction (MON$TRANSACTIONS.MON$TRANSACTION_ID), asked of
  // the server (one short round trip); 0 when none is open. A retaining commit or rollback
  // carries the work on under a new number (measured on Firebird 3.0.11), so the number is
  // asked again after each. Throws soci::firebird_soci_error when the server cannot be asked.
  long long transaction_number();
  // Whether the open transaction may hold work that no retaining commit or rollback ended:
  // true from its begin and from any statement run in it (or savepoint set), false once a
  // retaining commit or rollback succeeded and nothing ran since. While it is false a commit
  // writes nothing, so nothing of it can be in doubt.
  bool may_hold_work() const { return may_hold_work_; }
  // Make the work so far permanent / undo the work since the transaction began or since its
  // last retaining commit, keeping the transaction open with the same handle. Nothing
  // without an open transaction.
  void commit_retain();
  void rollback_retain();
  // Savepoints of the open transaction (`name`: letters, digits and underscores). savepoint
  // marks the work so far (a mark of the same name is replaced); rollback_to_savepoint undoes
  // the work since the mark and keeps the transaction open. One round trip each: nothing is
  // prepared. Throw soci::firebird_soci_error on failure, std::logic_error without an open
  // transaction.
  void savepoint(const char* name);
  void rollback_to_savepoint(const char* name);
  // How many savepoint calls this connection has made: each is a round trip to the server,
  // which is what the group commit avoids where it can.
  uint64_t savepoints_set() const { return savepoints_set_; }

  // May be called from another thread while the owning thread waits inside the client
  // library on this connection (a link that went silent): closes the connection's socket, so
  // that the waiting call fails at once with a network error. The connection is of no use
  // afterwards; it is released as usual. The caller makes sure the backend still exists.
  void abort_connection();

  // Ends an open transaction for good: commit, else rollback. False when neither worked.
  bool settle_transaction(std::string& problem);
  // Whether the attachment reports that it is gone for good (shut down by the server or the
  // client library): soci's detach would then fail. A broken network link is not reported
  // here (the client library detaches such an attachment cleanly).
  bool attachment_shut_down(std::string& problem);
  // The server's number of this attachment (CURRENT_CONNECTION, MON$ATTACHMENT_ID); 0 when
  // the server could not be asked.
  long long attachment_id();

  // --- Events. ---

  // Adds a name to listen for (once); it takes effect at the next start_event_listener.
  // Throws std::invalid_argument for an empty name or one longer than EVENT_NAME_LENGTH_MAX.
  void register_event(const std::string& name);
  void unregister_event(const std::string& name);
  // Forgets every name and stops the listener.
  void clear_registered_events();
  const std::vector<std::string>& registered_events() const { return registered_events_; }
  // Starts listening for the registered names; false when already listening or no name is
  // registered. Firebird answers a new request at once with the counts it holds; that answer
  // is taken as the baseline, so only postings after the start are reported.
  bool start_event_listener();
  void stop_event_listener();
  bool is_listening() const;
  // Moves the counts posted since the last call into `events` (pass an empty map); leaves
  // `events` alone when nothing was posted.
  void trigger_events(std::map<std::string, unsigned long>& events);

  // Shared with the Firebird client's notification thread; defined in the .cpp.
  struct EventState;

 private:
  // Runs a statement without preparing it, in the open transaction.
  void execute_immediate_in_transaction(const std::string& text);
  // Queues a request for the registered events. Called without the listener's mutex, which
  // the notification callback takes: the client library runs that callback on its event
  // thread while holding locks of its own that isc_que_events takes too.
  void queue_event_request();
  void rearm_loop();

  isc_tr_handle* trhp_;  // soci's own transaction handle (its member), reached once
  std::vector<char> trflags_;
  uint64_t savepoints_set_ = 0;
  bool may_hold_work_ = true;
  std::vector<std::string> registered_events_;
  std::shared_ptr<EventState> events_;
  std::uintptr_t event_token_ = 0;  // how the notification callback finds events_
  // Re-queues the event request after each notification: the Firebird client must not be
  // called from inside its own notification callback. Joined by stop_event_listener.
  std::thread rearm_thread_;
};

// The soci backend factory whose sessions are FirebirdSessionBackend. Its first session
// also registers the signal-shutdown veto (VetoSignalShutdown).
const soci::backend_factory& FirebirdBackend();

// How ReleaseSession let a connection go.
struct FSessionRelease
{
  // The connection was let go without soci's clean-up (see ReleaseSession).
  bool abandoned = false;
  // Why; empty for a normal close.
  std::string reason;
};

// Closes the session's connection so that no destructor can throw: soci's clean-up commits
// and detaches from a destructor, and a failure there ends the process. An open transaction
// is committed, else rolled back. A connection whose transaction could not be settled, or
// whose attachment reports that it was shut down, is taken out of the session without
// soci's clean-up: detached as far as the client library still can, and its backend kept
// (never freed) for the rest of the process. Every other connection is closed as usual (a
// link that broke still detaches cleanly: the client library drops it). The session is
// closed afterwards either way. Call on the thread that owns the session.
FSessionRelease ReleaseSession(soci::session& sql);

// The extension of a session opened with FirebirdBackend(); throws std::logic_error for any
// other session.
FirebirdSessionBackend& FirebirdBackendOf(soci::session& sql);
}  // namespace gamedb
