// The module's operations on parameters held in the database and its language-provider
// operations: each wraps its work (gamedb/DBSettingsJobs.h) into a job built from copies of
// the arguments, so the caller's texts may go as soon as the call returns.
#include "gamedb/DBSettingsJobs.h"
#include "gamedb/TDBManager.h"

#include <tuple>
#include <vector>

namespace jobs = gamedb::jobs;

Parameter TDBManager::GetSpecificParam(const std::string& client, const std::string& name)
{
  return ExecuteSync<TGameDBSrv, Parameter>(
    [client, name](TGameDBSrv* srv, soci::session&) { return jobs::GetSpecificParam(*srv, client, name); }, Parameter(),
    /*timeoutMs=*/0, /*shareable=*/false, /*transactional=*/true, {});
}

void TDBManager::SetSpecificParam(const std::string& client, const std::string& changeLog, const std::string& name,
                                  const std::string& value, const std::string& caption, const std::string& description,
                                  bool withoutChangeLog)
{
  ExecuteAsync(
    [=](TGameDBSrv* srv, soci::session&) {
      jobs::SetSpecificParam(*srv, client, changeLog, name, value, caption, description, withoutChangeLog);
    },
    /*shareable=*/true, /*transactional=*/true, {});
}

std::string TDBManager::SetSpecificParamSync(const std::string& client, const std::string& changeLog,
                                             const std::string& name, const std::string& value,
                                             const std::string& caption, const std::string& description,
                                             bool withoutChangeLog)
{
  return ExecuteSync<TGameDBSrv, std::string>(
    [=](TGameDBSrv* srv, soci::session&) {
      return jobs::SetSpecificParam(*srv, client, changeLog, name, value, caption, description, withoutChangeLog);
    },
    std::string(), /*timeoutMs=*/0, /*shareable=*/false, /*transactional=*/true, {});
}

void TDBManager::DeleteSpecificParam(const std::string& client, const std::string& name)
{
  ExecuteAsync([client, name](TGameDBSrv* srv, soci::session&) { jobs::DeleteSpecificParam(*srv, client, name); },
               /*shareable=*/true, /*transactional=*/true, {});
}

void TDBManager::SetMessage(int id, const std::string& text)
{
  // Bound as a value, so stored as given.
  ExecuteAsync([id, text](TGameDBSrv*, soci::session& sql) { jobs::SetMessage(sql, id, text); },
               /*shareable=*/true, /*transactional=*/true, {});
}

std::map<ELanguage, std::string> TDBManager::GetLanguages()
{
  return ExecuteSync<TGameDBSrv, std::map<ELanguage, std::string>>(
    [](TGameDBSrv*, soci::session& sql) { return jobs::GetLanguages(sql); }, {}, /*timeoutMs=*/0,
    /*shareable=*/false, /*transactional=*/true, {});
}

void TDBManager::LoadMessages(TLangDescriptor& descriptor)
{
  // Read into a catalog of the job's own and handed over only when the job's transaction
  // ended well: a failed run leaves the caller's catalog as it was.
  using Rows = std::vector<std::tuple<int32_t, int32_t, std::string>>;
  const ELanguage language = descriptor.Language();
  const Rows rows = ExecuteSync<TGameDBSrv, Rows>(
    [language](TGameDBSrv*, soci::session& sql) {
      TLangDescriptor read(language, std::string());
      jobs::LoadMessages(sql, read);
      Rows found;
      for (const auto& [id, message] : read.Messages()) found.emplace_back(message.id, message.subId, message.text);
      return found;
    },
    Rows(), /*timeoutMs=*/0, /*shareable=*/false, /*transactional=*/true, {});
  for (const auto& [id, subId, text] : rows) descriptor.AddLangMessage(id, subId, text);
}
