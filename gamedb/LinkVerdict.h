#pragma once

// What the DB thread's link watch (gamedb/LinkWatch.h) makes of a waiting call from what it can
// see, as one pure function: the server's view over a connection of the watch's own, the
// call's socket at TCP level, and whether the call's thread waited on it all along. Private to
// the database module; tests feed it the cases the machine cannot make.

#include <optional>

namespace gamedb
{
// What the waiting call sent last.
enum class ECallKind
{
  // A statement, a prepare, a fetch, a begin, a rollback, an attachment's own request: the
  // server shows it at work (MON$STATE 1) for as long as it runs.
  Request,
  // A commit: the server shows nothing of it while it writes it (its attachment idle, no
  // statement, its transaction still listed), so a look cannot tell it from a dead link by the
  // attachment alone.
  Commit,
};

// One look of the watch at the server, and at the call's socket just after it.
struct FLinkLook
{
  enum class EServer
  {
    // The watch's own connection got no answer: the server is gone, or the way to it.
    Silent,
    // The server answers and no longer lists the call's attachment.
    AttachmentGone,
    // The server shows the attachment at work, or was not asked (or could not say).
    AtWork,
    // The server shows the attachment idle: no request of it under way there.
    Idle,
  };
  enum class ETransaction
  {
    // Not asked (the call is no commit), or the server could not say.
    Unknown,
    // The transaction the commit commits is still listed (MON$TRANSACTIONS): it may be at work.
    Listed,
    // It is no longer listed: it ended at the server, committed or not (its rows tell).
    Gone,
  };
  enum class ESent
  {
    // The call does not wait on a TCP socket of its own now, or the system would not say.
    Unknown,
    // Everything the call sent was acknowledged by the other end's TCP.
    Acknowledged,
    // Some of it was not: the other end never received it (yet).
    Unacknowledged,
  };

  EServer server = EServer::AtWork;
  ETransaction transaction = ETransaction::Unknown;
  ESent sent = ESent::Unknown;
};

// What the watch has seen of one waiting call, at the look just made.
struct FLinkSeen
{
  ECallKind kind = ECallKind::Request;
  // A commit that has waited past its bound (its job's, or the module's commitBoundMs) is judged
  // as any other request: one that still looks at work at the server is no longer waited for.
  bool commitBoundPassed = false;
  // The look before this one, of the same call and the same request of it; none when this is
  // the first.
  std::optional<FLinkLook> previous;
  FLinkLook current;
  // The call's thread waited on its socket from the previous look to this one, using no
  // processor time in between: it sent nothing and heard nothing meanwhile.
  bool waitedThroughout = false;
};

enum class ELinkVerdict
{
  // Nothing to say yet, or the call may be waiting on work under way at the server.
  LookAgain,
  // The server does not answer the watch either: the call is broken off.
  ServerSilent,
  // The server no longer knows the attachment: it ended its side, and the end never reached the
  // call, which is broken off.
  AttachmentGone,
  // The rest are dead links: the attachment is ended (whatever it sent can no longer land)
  // and the call broken off.
  // A request (or a commit past its bound) shown idle at two looks while the call waited on it
  // all along: nothing of it is under way at the server, so no answer will come.
  IdleAtTwoLooks,
  // What the call sent stayed unacknowledged at two looks: it never reached the server.
  NeverReceived,
  // The commit's transaction was gone at two looks while the call still waited: it ended at the
  // server, and its answer was lost.
  AnswerLost,
};

ELinkVerdict JudgeLink(const FLinkSeen& seen);

// Whether the verdict takes the link for dead (the attachment is ended before the call is
// broken off).
inline bool IsDeadLink(ELinkVerdict verdict)
{
  return verdict == ELinkVerdict::IdleAtTwoLooks || verdict == ELinkVerdict::NeverReceived ||
         verdict == ELinkVerdict::AnswerLost;
}
}  // namespace gamedb
