#pragma once

// How the job runner reads the end of a job's run: the failure that a job's exception is, and
// what the job hears of the transaction that held the run. Shared by the DB thread and the
// "DB task" threads.

#include <string>

namespace gamedb
{
class IDBJob;

enum class EFailureKind
{
  ReRun,
  Refused,
  Conflict,
  SociError,
  SqlException,
  TaskException,
};

struct FFailure
{
  EFailureKind kind = EFailureKind::TaskException;
  std::string text;
  bool connectionLost = false;
};

// Call only inside a catch block.
FFailure ClassifyCurrentException();

// Tells a job how the transaction that held its run ended (gamedb/DBJob.h): committed;
// rolled back, which is known once a rollback went through, and certain while the commit
// was never sent (the server can then only roll the run's work back, whatever becomes of the
// connection); else unknown (the commit was sent and no answer came back).
void TellJob(IDBJob& job, bool committed, bool rolledBack, bool commitSent);
}  // namespace gamedb
