// What a lost connection leaves: the outage (requests dropped until the DB thread is
// connected again, and the calls that wait for that), and the attachments the lost connections
// left on the server, ended, asked about and waited for at a start (gamedb/Attachments.h).
#include "gamedb/TDBManager.h"

#include <cassert>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;
}  // namespace

void TDBManager::BeginOutage()
{
  {
    ScopedLock lock(queue);
    linkDown = true;
    outageFirstID = queue->empty() ? lastRequestID + 1 : queue->begin()->first;
  }
  DropQueued();
}

void TDBManager::WhenReconnected(std::function<void()> call)
{
  ScopedLock lock(queue);
  reconnectCalls.push_back(std::move(call));
}

void TDBManager::EndOutage()
{
  ScopedLock lock(queue);
  if (!linkDown) return;
  linkDown = false;
  if (lastRequestID >= outageFirstID) droppedInOutages.emplace_back(outageFirstID, lastRequestID);
}

std::vector<gamedb::TAttachments::FLost> TDBManager::EndLostAttachments(TGameDBSrv& srv)
{
  // The module's connection is the DB thread's alone.
  assert(IsInDBThread() || &srv != currentConnection.load());
  const gamedb::TAttachments::FEnding ending = attachments.EndLost(srv);
  for (const gamedb::TAttachments::FLost& ended : ending.ended)
    LogAttachmentEnd(ended.attachment.id, ended.lastRun ? "a connection of the last run" : "a lost connection",
                     /*ended=*/true, {});
  // Once for each reason: a wait that asks again and again says it in its own lines.
  for (const gamedb::TAttachments::FLost& listed : ending.listed)
    if (listed.newProblem)
      LogAttachmentEnd(listed.attachment.id, listed.lastRun ? "a connection of the last run" : "a lost connection",
                       /*ended=*/false, listed.problem);
  return ending.listed;
}

void TDBManager::LogAttachmentEnd(long long attachment, const char* leftBy, bool ended,
                                  const std::string& problem) const
{
  if (ended)
    Log(logs::EVerbosity::Warning, "Ended attachment %lld that %s left on the database %s", attachment, leftBy,
        server.c_str());
  else
    Log(logs::EVerbosity::Warning, "Could not end attachment %lld that %s left: %s", attachment, leftBy,
        problem.c_str());
}

std::optional<bool> TDBManager::LostCommitsMayLand(unsigned boundMs)
{
  if (IsInDBThread()) {
    // Its job could never run while the calling one waits for it.
    Log(logs::EVerbosity::Error, "DB manager %s was asked about lost commits on its own DB thread!", Name().c_str());
    assert(!"LostCommitsMayLand on its module's own DB thread");
    return std::nullopt;
  }
  const auto answer = std::make_shared<std::optional<bool>>();
  FJobOptions options = PlainOptions(/*timeoutMs=*/0, /*shareable=*/false, /*transactional=*/false, {});
  options.boundMs = boundMs;
  // Read only when the job ended: past the bound it may be broken off, its answer unset.
  const bool ran = ExecuteSync<TGameDBSrv, bool>(
    [this, answer](TGameDBSrv* srv, soci::session&) {
      *answer = !EndLostAttachments(*srv).empty();
      return true;
    },
    /*def=*/false, options);
  if (!ran) return std::nullopt;
  return *answer;
}

void TDBManager::LogLeftAttachments(const std::vector<gamedb::TAttachments::FLost>& left) const
{
  // What an operator runs to see whether any of them is still listed.
  std::string ids;
  for (const gamedb::TAttachments::FLost& one : left)
    ids += (ids.empty() ? "" : ", ") + std::to_string(one.attachment.id);
  const std::string check =
    "SELECT MON$ATTACHMENT_ID, MON$USER FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID IN (" + ids + ")";
  const std::filesystem::path file = attachments.File();
  for (const gamedb::TAttachments::FLost& one : left) {
    const char* const leftBy = one.lastRun ? "a connection of the last run" : "a lost connection";
    const std::string ending = gamedb::EndingStatement(one.attachment.id);
    if (!one.unseen) {
      Log(logs::EVerbosity::Critical,
          "Attachment %lld (user %s, attached %s), left by %s, could not be ended (%s): a commit of it may still "
          "land, so the start settles and writes nothing until it is. End it as SYSDBA with: %s",
          one.attachment.id, one.attachment.user.c_str(), one.attachment.since.c_str(), leftBy, one.problem.c_str(),
          ending.c_str());
      continue;
    }
    // Ended or not, this login cannot see it: the start knows it ended only once the list that
    // names it is gone, which the operator removes once nothing it names is listed.
    const std::string goOn =
      file.empty() ? "then stop the program, and once " + check + " (as SYSDBA) finds none, start the program again"
                   : "then stop the program, and once " + check + " (as SYSDBA) finds none, remove the file " +
                       file.string() + " and start the program again";
    Log(logs::EVerbosity::Critical,
        "Attachment %lld (user %s, attached %s), left by %s, cannot be seen by this login (%s): a commit of it may "
        "still land, so the start settles and writes nothing until it is known ended, which this login cannot "
        "tell. As SYSDBA, end it with: %s; %s",
        one.attachment.id, one.attachment.user.c_str(), one.attachment.since.c_str(), leftBy, one.problem.c_str(),
        ending.c_str(), goOn.c_str());
  }
}

bool TDBManager::AwaitLostAttachmentsEnded(const std::vector<TDBManager*>& modules, const TStopToken& stop)
{
  std::optional<Clock::time_point> reported;
  for (;;) {
    const Clock::time_point now = Clock::now();
    const bool report = !reported || now - *reported >= std::chrono::milliseconds(ATTACHMENT_REPORT_MS);
    bool left = false;
    for (TDBManager* module : modules) {
      const auto listed = std::make_shared<std::optional<std::vector<gamedb::TAttachments::FLost>>>();
      module->ExecuteSync(
        [module, listed](TGameDBSrv* srv, soci::session&) { *listed = module->EndLostAttachments(*srv); },
        /*timeoutMs=*/0, /*shareable=*/false, /*transactional=*/false, {});
      if (*listed && (*listed)->empty()) continue;
      left = true;
      if (!report) continue;
      if (!*listed)
        module->Log(logs::EVerbosity::Critical,
                    "The database %s could not be asked whether the attachments of lost connections have ended: "
                    "the start waits until it can be",
                    module->server.c_str());
      else
        module->LogLeftAttachments(**listed);
    }
    if (!left) return true;
    if (report) reported = now;
    if (stop.WaitFor(std::chrono::milliseconds(ATTACHMENT_LOOK_MS))) return false;
  }
}
