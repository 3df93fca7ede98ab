#pragma once

// Ways around behaviours of soci's Firebird backend and of the Firebird client library that
// the database code cannot change from outside. Both libraries are used as shipped; each
// declaration below names the behaviour it works around. FirebirdSession builds on these.

#include <soci/firebird/soci-firebird.h>
#include <soci/soci.h>

#include <string>

namespace gamedb
{
// --- soci's private state ---

// The address of soci's own transaction handle in `backend`, which soci keeps private: a
// transaction started into that slot is the one every soci statement and soci's commit and
// rollback then use. soci offers the address only through current_transaction(), which
// begins a transaction first (through the virtual begin()) and which only the static
// backend library exports; call it while the backend's begin() does nothing.
isc_tr_handle* SociTransactionSlot(soci::firebird_session_backend& backend);

// soci::session owns its backend and deletes it on close, and soci's clean-up in the
// backend's destructor throws when the detach fails, which ends the process. Takes the
// backend out of `sql` (which soci keeps private) without running that clean-up, and keeps it
// for the rest of the process (never freed, so never reported as a leak). The session is
// left without a backend. Call on the thread that owns the session.
void KeepBackendOutOfSession(soci::session& sql);

// A statement backend for `session` in place of soci's own, with two differences: dropping a
// statement whose handle cannot be freed (its attachment is gone) forgets the handle instead
// of throwing from a destructor, and an EXECUTE BLOCK goes to the server as written (soci
// takes every ":name" for a named parameter, but the block's body names its own variables
// that way). `ran`, when given, is set before each execute and fetch of the statement (the
// session's mark of work in its open transaction). Owned by the caller, as soci's
// make_statement_backend's result is.
soci::firebird_statement_backend* MakeStatementBackend(soci::firebird_session_backend& session, bool* ran = nullptr);

// --- The client library's signal handling ---

// On SIGINT or SIGTERM the Firebird client library shuts every attachment of the process
// down by itself, under the program's feet: the program's own signal handling is what stops
// it, closing its modules in order. Registers, once per process, a shutdown callback that
// refuses a shutdown for that reason (other shutdowns, such as the one at exit, go ahead).
// Safe to call from any thread, any number of times.
void VetoSignalShutdown();
// How many signal shutdowns the callback refused so far in this process.
unsigned long RefusedSignalShutdowns();

// --- The attach call ---

// soci's backend attaches the database itself with a parameter block of its own that has no
// connect time-out, and the client library then waits minutes for a server that takes the
// connection and never answers. gamedb's link wraps isc_attach_database: while an object of
// this class lives, connections opened on the calling thread give up after this many seconds
// instead. 0 keeps the library's time-out. Nests.
class ScopedConnectTimeout
{
 public:
  explicit ScopedConnectTimeout(unsigned seconds);
  ~ScopedConnectTimeout();
  ScopedConnectTimeout(const ScopedConnectTimeout&) = delete;
  ScopedConnectTimeout& operator=(const ScopedConnectTimeout&) = delete;

 private:
  unsigned previous;
};
}  // namespace gamedb
