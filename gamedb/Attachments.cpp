#include "gamedb/Attachments.h"

#include "gamedb/FirebirdErrors.h"
#include "gamedb/FirebirdSession.h"
#include "gamedb/TGameDBSrv.h"
#include "gamedb/Transactions.h"

#include <fcntl.h>
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <utility>
#include <vector>

namespace gamedb
{
namespace
{
// The time an attachment was made, as text: compared as the server writes it, so no precision
// or time zone is lost on the way (Firebird 4 adds the zone).
const char* const SinceText = "CAST(MON$TIMESTAMP AS VARCHAR(64))";

// Runs `work` in a transaction of its own, committed when it returns and rolled back when it
// throws: a snapshot, so that each look at the monitoring tables sees the server as it is when
// its transaction begins. The block in force for the jobs is put back: the next job begins
// with its own.
void InOwnTransaction(TGameDBSrv& srv, const std::function<void(soci::session&)>& work)
{
  FirebirdSessionBackend& backend = FirebirdBackendOf(srv.session);
  EndRetainedTransaction(srv.session);
  const std::vector<char> inForce = backend.transaction_flags();
  backend.set_transaction_flags(TransactionBlock());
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

// The server lists that very attachment, and it is not the connection's own.
bool Listed(TGameDBSrv& srv, const FAttachment& attachment)
{
  long long listed = 0;
  InOwnTransaction(srv, [&](soci::session& sql) {
    sql << "SELECT COUNT(*) FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = ? AND " + std::string(SinceText) +
             " = ? AND MON$ATTACHMENT_ID <> CURRENT_CONNECTION",
      soci::use(attachment.id), soci::use(attachment.since), soci::into(listed);
  });
  return listed > 0;
}

// This login sees the attachments of every user, so one of another user that it does not see
// is not listed: SYSDBA, the database's owner and a login with the RDB$ADMIN role see them all
// (Firebird 3); so does one that sees an attachment of another user now (the server's own
// among them, which only such a login sees), as a later version's privilege to see every
// attachment lets it. Any other login sees only its own user's.
bool SeesEveryAttachment(TGameDBSrv& srv)
{
  long long sees = 0;
  InOwnTransaction(srv, [&](soci::session& sql) {
    sql << "SELECT COUNT(*) FROM RDB$DATABASE WHERE CURRENT_USER = 'SYSDBA' OR CURRENT_ROLE = 'RDB$ADMIN' OR "
           "EXISTS (SELECT 1 FROM MON$DATABASE WHERE TRIM(MON$OWNER) = CURRENT_USER) OR "
           "EXISTS (SELECT 1 FROM MON$ATTACHMENTS WHERE MON$USER <> CURRENT_USER)",
      soci::into(sees);
  });
  return sees > 0;
}

std::string OwnUser(TGameDBSrv& srv)
{
  std::string user;
  InOwnTransaction(srv,
                   [&](soci::session& sql) { sql << "SELECT TRIM(CURRENT_USER) FROM RDB$DATABASE", soci::into(user); });
  return user;
}

Json::Value ToJson(const FAttachment& attachment)
{
  Json::Value json(Json::objectValue);
  json["id"] = Json::Int64(attachment.id);
  json["since"] = attachment.since;
  json["user"] = attachment.user;
  return json;
}

bool FromJson(const Json::Value& json, FAttachment& attachment)
{
  if (!json.isObject() || !json["id"].isInt64() || !json["since"].isString() || !json["user"].isString()) return false;
  attachment.id = json["id"].asInt64();
  attachment.since = json["since"].asString();
  attachment.user = json["user"].asString();
  return attachment.id > 0 && !attachment.since.empty();
}

bool Same(const FAttachment& a, const FAttachment& b) { return a.id == b.id && a.since == b.since; }

std::string ErrnoText(const std::string& what, const std::filesystem::path& path)
{
  return what + " " + path.string() + ": " + std::strerror(errno);
}

// Replaces the file with the text: a temporary file beside it, flushed, renamed over it, and
// the folder flushed, so that a crash at any instant leaves the old list or the new one.
bool WriteWhole(const std::filesystem::path& target, const std::string& text, std::string& error)
{
  const std::filesystem::path temporary = target.string() + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = ErrnoText("cannot create", temporary);
    return false;
  }
  std::size_t written = 0;
  bool ok = true;
  while (ok && written < text.size()) {
    const ssize_t wrote = ::write(fd, text.data() + written, text.size() - written);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      error = ErrnoText("cannot write", temporary);
      ok = false;
    } else {
      written += static_cast<std::size_t>(wrote);
    }
  }
  if (ok && ::fsync(fd) != 0) {
    error = ErrnoText("cannot flush", temporary);
    ok = false;
  }
  ::close(fd);
  if (ok && ::rename(temporary.c_str(), target.c_str()) != 0) {
    error = ErrnoText("cannot rename", temporary);
    ok = false;
  }
  if (!ok) {
    ::unlink(temporary.c_str());
    return false;
  }
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    error = ErrnoText("cannot open", folder);
    return false;
  }
  ok = ::fsync(dir) == 0;
  if (!ok) error = ErrnoText("cannot flush", folder);
  ::close(dir);
  return ok;
}
}  // namespace

std::string EndingStatement(long long id)
{
  return "DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = " + std::to_string(id);
}

FAttachment OwnAttachment(TGameDBSrv& srv)
{
  FAttachment own;
  InOwnTransaction(srv, [&](soci::session& sql) {
    sql << "SELECT MON$ATTACHMENT_ID, " + std::string(SinceText) +
             ", TRIM(MON$USER) FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = CURRENT_CONNECTION",
      soci::into(own.id), soci::into(own.since), soci::into(own.user);
  });
  return own;
}

EAttachmentEnd EndAttachment(TGameDBSrv& srv, const FAttachment& attachment, std::string& problem)
{
  problem.clear();
  if (!Listed(srv, attachment)) {
    // A user sees only its own attachments unless it is an administrator: one of another user
    // that this login does not see may live on.
    const std::string own = OwnUser(srv);
    if (attachment.user == own || SeesEveryAttachment(srv)) return EAttachmentEnd::Gone;
    problem = "an attachment of user " + attachment.user + ", which this login (user " + own +
              ") cannot see: it sees only its own user's";
    return EAttachmentEnd::Unseen;
  }
  try {
    InOwnTransaction(srv, [&](soci::session& sql) {
      sql << "DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = ? AND " + std::string(SinceText) +
               " = ? AND MON$ATTACHMENT_ID <> CURRENT_CONNECTION",
        soci::use(attachment.id), soci::use(attachment.since);
    });
  } catch (const soci::firebird_soci_error& e) {
    if (IsConnectionLost(e)) throw;
    // No right to end it: it stays listed, and the caller hears why.
    problem = LoggableText(e);
  }
  if (!Listed(srv, attachment)) return EAttachmentEnd::Ended;
  if (problem.empty()) problem = "the server still lists it";
  return EAttachmentEnd::Listed;
}

bool TAttachments::Open(const std::filesystem::path& path, std::string& error)
{
  std::vector<FAttachment> read;
  if (!path.empty()) {
    std::error_code missing;
    if (std::filesystem::exists(path, missing)) {
      std::ifstream in(path, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      Json::Value json;
      Json::CharReaderBuilder builder;
      std::string why;
      std::istringstream parsed(text.str());
      if (!in || !Json::parseFromStream(builder, parsed, &json, &why) || !json.isObject() ||
          !json["attachments"].isArray()) {
        std::replace(why.begin(), why.end(), '\n', ' ');
        error = "the file " + path.string() + " cannot be read" + (why.empty() ? std::string() : ": " + why);
        return false;
      }
      for (const Json::Value& entry : json["attachments"]) {
        FAttachment attachment;
        if (!FromJson(entry, attachment)) {
          error = "the file " + path.string() + " holds an entry that is not an attachment";
          return false;
        }
        read.push_back(attachment);
      }
    }
  }
  std::lock_guard<std::mutex> lock(mutex);
  file = path;
  for (const FAttachment& attachment : inUse) lost.push_back({attachment, /*lastRun=*/false, {}});
  inUse.clear();
  for (const FAttachment& attachment : read) {
    bool known = false;
    for (const FLost& entry : lost) known = known || Same(entry.attachment, attachment);
    if (!known) lost.push_back({attachment, /*lastRun=*/true, {}});
  }
  return true;
}

bool TAttachments::Adopt(TGameDBSrv& srv, std::string& error)
{
  FAttachment own;
  try {
    own = OwnAttachment(srv);
  } catch (const std::exception& e) {
    error = "its attachment could not be read: " + LoggableText(e);
    return false;
  }
  if (own.id == 0 || own.since.empty()) {
    error = "the server does not list its attachment";
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex);
  inUse.push_back(own);
  if (Keep_AssumesLocked(error)) return true;
  error = "its attachment could not be kept for the next start: " + error;
  return false;
}

bool TAttachments::ConnectionLost(long long id)
{
  std::lock_guard<std::mutex> lock(mutex);
  for (auto it = inUse.begin(); it != inUse.end(); ++it)
    if (it->id == id) {
      lost.push_back({*it, /*lastRun=*/false, {}});
      inUse.erase(it);
      return true;
    }
  return false;
}

void TAttachments::Detached(long long id)
{
  std::lock_guard<std::mutex> lock(mutex);
  for (auto it = inUse.begin(); it != inUse.end(); ++it)
    if (it->id == id) {
      inUse.erase(it);
      std::string error;
      // A list left longer only makes the next start look for an attachment that is gone.
      Keep_AssumesLocked(error);
      return;
    }
}

TAttachments::FEnding TAttachments::EndLost(TGameDBSrv& srv)
{
  std::vector<FLost> tried;
  {
    std::lock_guard<std::mutex> lock(mutex);
    tried = lost;
  }
  FEnding ending;
  for (FLost& entry : tried) {
    std::string problem;
    const EAttachmentEnd end = EndAttachment(srv, entry.attachment, problem);
    if (end == EAttachmentEnd::Listed || end == EAttachmentEnd::Unseen) {
      entry.newProblem = problem != entry.problem;
      entry.problem = problem;
      entry.unseen = end == EAttachmentEnd::Unseen;
      ending.listed.push_back(entry);
    } else {
      ending.ended.push_back(entry);
    }
  }
  std::lock_guard<std::mutex> lock(mutex);
  for (const FLost& gone : ending.ended)
    for (auto it = lost.begin(); it != lost.end(); ++it)
      if (Same(it->attachment, gone.attachment)) {
        lost.erase(it);
        break;
      }
  for (const FLost& listed : ending.listed)
    for (FLost& entry : lost)
      if (Same(entry.attachment, listed.attachment)) entry.problem = listed.problem;
  if (!ending.ended.empty()) {
    std::string error;
    // One not forgotten on the disk is only looked for again by the next start.
    Keep_AssumesLocked(error);
  }
  return ending;
}

std::size_t TAttachments::LostCount() const
{
  std::lock_guard<std::mutex> lock(mutex);
  return lost.size();
}

std::filesystem::path TAttachments::File() const
{
  std::lock_guard<std::mutex> lock(mutex);
  return file;
}

bool TAttachments::Keep_AssumesLocked(std::string& error) const
{
  if (file.empty()) return true;
  Json::Value list(Json::arrayValue);
  for (const FAttachment& attachment : inUse) list.append(ToJson(attachment));
  for (const FLost& entry : lost) list.append(ToJson(entry.attachment));
  Json::Value json(Json::objectValue);
  json["attachments"] = list;
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return WriteWhole(file, Json::writeString(writer, json) + "\n", error);
}
}  // namespace gamedb
