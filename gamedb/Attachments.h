#pragma once

// The attachments of a database module's connections, and the one answer everything in doubt
// needs of them: can what a lost connection sent still commit?
//
// A connection whose link went silent stays attached on the server, with its open transaction
// and the rows it holds, until the server's own network time-outs find it dead (hours, through
// keepalive): a commit it sent may still land meanwhile, once the network delivers what it held
// back. Ending the attachment ends that: the server rolls its transaction back, and whatever
// still arrives for it is refused. Only then may something that connection sent be taken as
// never committed, whatever the server's version and its read settings (a read that neither
// waits on nor fails on an uncommitted row, as every read committed read of Firebird 4 and
// later does by default, tells nothing of a commit still on its way). A user may end
// attachments of its own when it may delete from MON$ATTACHMENTS (the rights of
// sql/programs-user.sql), and it sees only its own there.
//
// An attachment is known by its number together with the time it was made (and its user): a
// database restored or replaced gives the numbers out again, so a number alone could name a
// live attachment of the same user, or the connection's own, that has nothing to do with the
// one that was lost.
//
// The owner (TAttachments) keeps every attachment of the module's run that may still be listed
// on the server (the connection in use, and each lost one not yet seen ended) in a file of its
// own, written whole and flushed before any job can commit on a new attachment: a stop at any
// instant, a kill included, leaves the next start the attachments it has to end before it
// settles or writes anything. A file, not a table of the database: the list must outlive a
// database that is restored or replaced under the program (its rows would be restored with
// it), and a jackpot database may be another one, made without the wallet's tables, or the
// game database itself (one file per module, so modules on one database never mix theirs).

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

class TGameDBSrv;

namespace gamedb
{
// One attachment as the server listed it when it was made.
struct FAttachment
{
  long long id = 0;
  // MON$TIMESTAMP as the server writes it as text.
  std::string since;
  // MON$USER.
  std::string user;
};

enum class EAttachmentEnd
{
  // The server no longer lists that attachment (its number may be another's now).
  Gone,
  // Listed, and ended now.
  Ended,
  // Still listed: the end was refused (`problem` says why) or has not taken effect.
  Listed,
  // Of another user, whose attachments this login does not see (it sees only its own user's
  // unless it is SYSDBA, the database's owner or holds RDB$ADMIN): it may live on, ended or not,
  // and this login cannot tell. Ended by SYSDBA, it is still Unseen.
  Unseen,
};

// The statement that ends attachment `id`, for the operator (as its user or SYSDBA).
std::string EndingStatement(long long id);

// On the thread that owns the connection (its module's DB thread, or the "DB probe" of the
// module's watch on a connection of its own), between jobs (a transaction that retaining
// commits left open on the connection is ended first: EndRetainedTransaction), each look in a
// transaction of its own. Throw soci::soci_error when the connection fails.
//
// The connection's own attachment.
FAttachment OwnAttachment(TGameDBSrv& srv);
// Ends `attachment` when the server still lists that very one (its number and time), never
// the connection's own, and looks whether it is still listed. One of another user that this
// login cannot see is Unseen: it may live on unseen.
EAttachmentEnd EndAttachment(TGameDBSrv& srv, const FAttachment& attachment, std::string& problem);

// A module's attachments (see above). Open runs on the module's owner thread before the DB
// thread starts; everything else on the DB thread (or a start attempt's thread, for Adopt), or
// on the "DB probe" thread of the module's watch while it finds the DB thread's call on a dead
// link (ConnectionLost and EndLost: two EndLost at once only try an attachment twice).
// Lock: one mutex, taken alone and never held while the server is asked.
class TAttachments
{
 public:
  // One that may still be listed on the server and whose connection is no longer used.
  struct FLost
  {
    FAttachment attachment;
    // Left by the module's run before this start (else lost by this run).
    bool lastRun = false;
    // Why it could not be ended at the last try (empty: not tried yet).
    std::string problem;
    // Listed by EndLost for another reason than at the try before (or for the first time).
    bool newProblem = false;
    // Of another user, whose attachments this login cannot see (EAttachmentEnd::Unseen): whether
    // it lives on cannot be told from here.
    bool unseen = false;
  };
  // What one EndLost did.
  struct FEnding
  {
    // Ended now, or seen no longer listed.
    std::vector<FLost> ended;
    std::vector<FLost> listed;
  };

  // Takes the last run's attachments from `file`, where this run's are kept from now on
  // (empty: in memory only, and a start knows nothing of an earlier run's). A connection
  // still in use from an earlier Load counts as lost. False, with why, when the file exists
  // and cannot be read.
  bool Open(const std::filesystem::path& file, std::string& error);
  // After a connect, before any job runs on it: the new attachment is identified and kept with
  // the others. False, with why, when it could not be: the connection must not be used (it
  // could not be ended once lost, nor found by the next start); the caller releases it as
  // below.
  bool Adopt(TGameDBSrv& srv, std::string& error);
  // The connection of attachment `id` (TGameDBSrv::AttachmentId) was lost, or released without
  // detaching: its attachment may still be listed. False when no connection in use has it.
  bool ConnectionLost(long long id);
  // The connection of attachment `id` was detached: the server lists it no more.
  void Detached(long long id);
  // Ends every lost attachment still listed; those no longer listed as that same attachment
  // are forgotten (and kept so). Throws what the connection throws when it fails.
  FEnding EndLost(TGameDBSrv& srv);
  // The lost attachments not yet seen ended.
  std::size_t LostCount() const;
  // Where they are kept (empty: in memory only).
  std::filesystem::path File() const;

 private:
  // Writes what may still be listed to the file; false with why.
  bool Keep_AssumesLocked(std::string& error) const;

  mutable std::mutex mutex;  // guards the fields below; taken alone
  std::filesystem::path file;
  // The attachments of connections in use (the module's, and a start attempt's that it gave
  // up on and that connected afterwards).
  std::vector<FAttachment> inUse;
  std::vector<FLost> lost;
};
}  // namespace gamedb
