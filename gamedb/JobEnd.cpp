/*
 * Sorts the exception in flight into a failure kind with its text, and turns three flags about a
 * transaction's end into exactly one callback on the job.
 */
#include "gamedb/JobEnd.h"

#include "gamedb/DBJob.h"
#include "gamedb/FirebirdErrors.h"
#include "gamedb/TDBManager.h"

#include <ibase.h>

#include <cstdio>
#include <exception>

namespace gamedb
{
FFailure ClassifyCurrentException()
{
  try {
    // Rethrows so that the handlers can sort by type; derived types must stay ahead of their
    // bases. With no exception being handled, this would terminate the program.
    throw;
  } catch (const RollbackTransaction& e) {
    return {EFailureKind::ReRun, e.what(), false};
  } catch (const RefuseTransaction& e) {
    return {EFailureKind::Refused, e.what(), false};
  } catch (const soci::firebird_soci_error& e) {
    const bool lost = gamedb::IsConnectionLost(e);
    // A conflict is recognised by any of its codes anywhere in the status vector.
    if (gamedb::IsTransactionConflict(e)) return {EFailureKind::Conflict, gamedb::LoggableText(e), lost};
    const ISC_LONG sqlCode = gamedb::SqlCode(e.status_);
    // For example, -902 stops here as SociError, while -803 goes on to SqlException with text
    // starting "-803/".
    if (sqlCode <= -901) return {EFailureKind::SociError, e.get_error_message(), lost};
    char text[4096];
    // Longer text is cut to 4095 characters.
    std::snprintf(text, sizeof text, "%d/%d: %s", static_cast<int>(sqlCode),
                  static_cast<int>(gamedb::PrimaryErrorCode(e.status_)), gamedb::LoggableText(e).c_str());
    return {EFailureKind::SqlException, text, lost};
  } catch (const soci::soci_error& e) {
    return {EFailureKind::SociError, gamedb::LoggableText(e), false};
  } catch (const std::exception& e) {
    return {EFailureKind::TaskException, gamedb::LoggableText(e), false};
  } catch (...) {
    return {EFailureKind::TaskException, "unknown exception type", false};
  }
}

void TellJob(gamedb::IDBJob& job, bool committed, bool rolledBack, bool commitSent)
{
  // Order matters: a commit outranks the other flags, and only false, false, true reaches
  // CommitInDoubt.
  if (committed)
    job.Committed();
  else if (rolledBack || !commitSent)
    job.RolledBack();
  else
    job.CommitInDoubt();
}
}  // namespace gamedb
