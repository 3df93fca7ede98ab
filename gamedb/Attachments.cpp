#include "gamedb/Attachments.h"

#include "gamedb/FirebirdErrors.h"
#include "gamedb/FirebirdSession.h"
#include "gamedb/TGameDBSrv.h"

#include <ibase.h>

#include <functional>
#include <vector>

namespace gamedb
{
namespace
{
// Read-write, snapshot, failing at once on a lock: each look at the monitoring tables sees the
// server as it is when its transaction begins.
const std::vector<char> OwnTransactionBlock = {isc_tpb_write, isc_tpb_concurrency, isc_tpb_nowait};

// Runs `work` in a transaction of its own, committed when it returns and rolled back when it
// throws. The block in force for the jobs is put back: the next job begins with its own.
void InOwnTransaction(TGameDBSrv& srv, const std::function<void(soci::session&)>& work)
{
  FirebirdSessionBackend& backend = FirebirdBackendOf(srv.session);
  if (backend.is_in_transaction()) srv.session.commit();
  const std::vector<char> inForce = backend.transaction_flags();
  backend.set_transaction_flags(OwnTransactionBlock);
  try {
    backend.begin();
    work(srv.session);
    srv.session.commit();
  } catch (...) {
    try {
      if (backend.is_in_transaction()) srv.session.rollback();
    } catch (const std::exception&) {
      // A broken connection shows at the next job, which reconnects.
    }
    backend.set_transaction_flags(inForce);
    throw;
  }
  backend.set_transaction_flags(inForce);
}

bool Listed(TGameDBSrv& srv, long long id)
{
  long long listed = 0;
  InOwnTransaction(srv, [&](soci::session& sql) {
    sql << "SELECT COUNT(*) FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = ?", soci::use(id), soci::into(listed);
  });
  return listed > 0;
}
}  // namespace

EAttachmentEnd EndAttachment(TGameDBSrv& srv, long long id, std::string& problem)
{
  problem.clear();
  if (!Listed(srv, id)) return EAttachmentEnd::Gone;
  try {
    InOwnTransaction(srv, [&](soci::session& sql) {
      sql << "DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = ?", soci::use(id);
    });
  } catch (const soci::firebird_soci_error& e) {
    if (IsConnectionLost(e)) throw;
    // No right to end it: it stays listed, and the caller hears why.
    problem = LoggableText(e);
  }
  if (!Listed(srv, id)) return EAttachmentEnd::Ended;
  if (problem.empty()) problem = "the server still lists it";
  return EAttachmentEnd::Listed;
}

long long AttachmentRunning(TGameDBSrv& srv, long long transaction)
{
  long long attachment = 0;
  InOwnTransaction(srv, [&](soci::session& sql) {
    soci::indicator found = soci::i_null;
    sql << "SELECT MON$ATTACHMENT_ID FROM MON$TRANSACTIONS WHERE MON$TRANSACTION_ID = ?", soci::use(transaction),
      soci::into(attachment, found);
    if (found != soci::i_ok) attachment = 0;
  });
  return attachment;
}
}  // namespace gamedb
