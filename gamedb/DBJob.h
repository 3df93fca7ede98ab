#pragma once

// A database job as an object (TDBManager::ExecuteJob): its runs inside a transaction of the
// module's connection, and what became of the transaction that held them, which the job
// runner tells the job itself. A job that must act on its commit (write a record once its
// money moved) or on its rollback (give back what it reserved) carries that state from its
// run to its settlement; nothing of it is left on the connection.
//
// Threads: every member is called on the module's DB thread, one job at a time, so a job
// needs no lock for state only these calls touch. The caller that submitted the job may look
// at that state once ExecuteJob returned: the job runner has then called what it will ever
// call for the runs that ended (and a job given up is never run again). Calls that follow a
// run tell of the transaction that holds it:
//   - Committed: the commit succeeded; what the run did is permanent.
//   - RolledBack: nothing of the run is, or ever will be, committed: the transaction was
//     rolled back, or went with a connection that was lost before its commit was sent (the
//     server rolls such a transaction back). The job may run again.
//   - CommitInDoubt: the commit was sent and its answer never came (the connection broke
//     under it): the work may or may not be committed. Only the database can tell, once it
//     answers again.
// A run that threw is undone with its transaction or, in a group, with its savepoint: in a
// group nothing is called for it, alone RolledBack is (as for any rollback of the
// transaction the job ran in).
//
// A grouped job (TDBManager::FJobOptions::grouped) may share one transaction and one commit
// with the grouped jobs queued next to it; docs/durability.md tells how a group runs.
// The job runner hands each of its jobs the group's context: what the jobs of one pass of the
// group share.

#include <memory>
#include <typeindex>
#include <unordered_map>

class TGameDBSrv;
class TDBManager;
namespace soci
{
class session;
}

namespace gamedb
{
// What the jobs of one pass of a group share, and what the job runner tells the job that
// runs. A job that runs alone gets a context of its own. A context lives for one pass (one
// run of a job alone): its scratch goes with it.
class FGroupContext
{
 public:
  FGroupContext() = default;
  FGroupContext(const FGroupContext&) = delete;
  FGroupContext& operator=(const FGroupContext&) = delete;

  // The running job joined this pass (its Join returned true): work it left in the pass's
  // scratch may be done for it by the first joined job to run.
  bool Joined() const { return runningJoined; }

  // The pass's scratch of type T, made (default-constructed) on first use.
  template <typename T>
  T& Shared()
  {
    std::shared_ptr<void>& slot = scratch[std::type_index(typeid(T))];
    if (!slot) slot = std::make_shared<T>();
    return *static_cast<T*>(slot.get());
  }

  // Runs work that the running job does for every job that joined the pass. A failure in it
  // is no job's own: it counts as no job's run, and the group runs again with each job
  // doing its own work, where the job it belongs to meets it.
  template <typename F>
  void ForAllJoined(F&& work)
  {
    sharedWorkRunning = true;
    work();
    sharedWorkRunning = false;
  }

  // A job that reads its transaction's number (CURRENT_TRANSACTION) with a statement it runs
  // anyway tells it here: the runner then commits without asking the server for it, a round
  // trip on the DB thread's connection before every commit. 0 leaves it to the runner.
  void TransactionNumberSeen(long long number) { transactionSeen = number; }
  long long TransactionNumberSeen() const { return transactionSeen; }

 private:
  friend class ::TDBManager;

  bool runningJoined = false;
  // The open transaction's number as a job of this pass read it (0: none did). A pass runs in
  // one transaction: one undone for a run again gets a pass of its own.
  long long transactionSeen = 0;
  // Set while ForAllJoined's work runs, and left set when it threw.
  bool sharedWorkRunning = false;
  std::unordered_map<std::type_index, std::shared_ptr<void>> scratch;
};

class IDBJob
{
 public:
  virtual ~IDBJob() = default;

  // One run, inside the transaction. It must be correct when run again from the start:
  // throwing RollbackTransaction undoes it and runs the job again, RefuseTransaction undoes
  // it and gives the job up, a conflict with another transaction runs it again later.
  virtual void Run(TGameDBSrv& db, soci::session& sql, FGroupContext& group) = 0;
  // After the job's run returned (in a group: after every job's, in queue order) and before
  // the commit; may throw like Run (in a group the whole transaction then fails).
  virtual void BeforeCommit(TGameDBSrv& db, soci::session& sql, FGroupContext& group) {}

  // Grouped jobs only. Before the group's first pass runs any job, in queue order up to the
  // first job that does not join: true when the job joins the pass (it may leave work in
  // the pass's scratch that the first joined job to run does for all of them). No database
  // work; a throw counts as false.
  virtual bool Join(TGameDBSrv& db, FGroupContext& group) { return false; }
  // Grouped jobs only: Undone can undo what a run that returned left outside the
  // transaction. When every job of a group can, the group first runs without savepoints.
  virtual bool Undoable() const { return false; }
  // That first pass failed in another job and was rolled back: this job's run, which had
  // returned, is thrown away (nothing else is called for it), and the job runs again. No
  // database work; must not throw (a job whose Undone throws is given up).
  virtual void Undone() {}

  virtual void Committed() {}
  virtual void RolledBack() {}
  virtual void CommitInDoubt() {}
};
}  // namespace gamedb
