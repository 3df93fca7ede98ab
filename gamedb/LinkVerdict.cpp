#include "gamedb/LinkVerdict.h"

namespace gamedb
{
ELinkVerdict JudgeLink(const FLinkSeen& seen)
{
  using EServer = FLinkLook::EServer;
  using ESent = FLinkLook::ESent;
  using ETransaction = FLinkLook::ETransaction;
  const FLinkLook& now = seen.current;
  switch (now.server) {
    case EServer::Silent: return ELinkVerdict::ServerSilent;
    case EServer::AttachmentGone: return ELinkVerdict::AttachmentGone;
    case EServer::AtWork: return ELinkVerdict::LookAgain;
    case EServer::Idle: break;
  }
  // A single look proves nothing: the call may have been answered just now, or have sent its
  // request just now. Two looks in a row find the attachment idle while the call waited on it
  // all along in between (a live link answers within milliseconds).
  if (!seen.previous || seen.previous->server != EServer::Idle || !seen.waitedThroughout)
    return ELinkVerdict::LookAgain;
  const FLinkLook& before = *seen.previous;
  // Unacknowledged for the seconds between two looks: TCP's retransmissions did not reach the
  // server's machine either, whatever the call sent.
  if (before.sent == ESent::Unacknowledged && now.sent == ESent::Unacknowledged) return ELinkVerdict::NeverReceived;
  if (seen.kind == ECallKind::Request || seen.commitBoundPassed) return ELinkVerdict::IdleAtTwoLooks;
  // A commit the server received looks idle while the server writes it: only its transaction's
  // end tells that nothing of it is under way any more. Seen gone at one look only, its answer
  // may be on its way.
  if (before.transaction == ETransaction::Gone && now.transaction == ETransaction::Gone)
    return ELinkVerdict::AnswerLost;
  return ELinkVerdict::LookAgain;
}
}  // namespace gamedb
