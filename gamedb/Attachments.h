#pragma once

// The attachments that lost connections leave on the server. A connection whose link went
// silent stays attached on the server, with its open transaction and the rows it holds, until
// the server's own network time-outs find it dead: a commit it sent may still land meanwhile,
// once the network delivers what it held back. Ending the attachment ends that: the server
// rolls its transaction back, and whatever still arrives for it is refused. A user may end
// attachments of its own when it may delete from MON$ATTACHMENTS (the rights of
// sql/programs-user.sql), and it sees only its own there.

#include <string>

class TGameDBSrv;

namespace gamedb
{
enum class EAttachmentEnd
{
  // The server no longer listed it.
  Gone,
  // Listed, and ended now.
  Ended,
  // Still listed: the end was refused (`problem` says why) or has not taken effect.
  Listed,
};

// On the connection's DB thread, between jobs (a transaction left open on the connection is a
// chain whose work is committed already; it is committed first): ends attachment `id`, in a
// transaction of its own, and looks in another whether the server still lists it. Throws
// soci::soci_error when the connection fails.
EAttachmentEnd EndAttachment(TGameDBSrv& srv, long long id, std::string& problem);

// The attachment that runs the server's transaction number `transaction` (as a conflict names
// it); 0 when the server lists no such transaction. Same thread and rules as EndAttachment.
long long AttachmentRunning(TGameDBSrv& srv, long long transaction);
}  // namespace gamedb
