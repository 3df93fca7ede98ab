/*
 * Carries out parameter, message and language operations inside a transaction that the caller has
 * opened. Parameter work is passed on to the TGameDBSrv, while messages and languages use SQL
 * directly on the soci session. Nothing here commits, retries or catches, so a failing statement
 * reaches the surrounding job as an exception.
 */
#include "gamedb/DBSettingsJobs.h"

#include "framework/LangMessages.h"
#include "gamedb/TGameDBSrv.h"

#include <soci/soci.h>

namespace gamedb::jobs
{
namespace
{
constexpr int ENGLISH = ELanguage::English;
}  // namespace

Parameter GetSpecificParam(TGameDBSrv& srv, const std::string& client, const std::string& name)
{
  return srv._GetParamForIP(client, name, ENGLISH);
}

std::string SetSpecificParam(TGameDBSrv& srv, const std::string& client, const std::string& changeLog,
                             const std::string& name, const std::string& value, const std::string& caption,
                             const std::string& description, bool withoutChangeLog)
{
  // The flag is inverted on the way: _SetParam's last argument is true when a change-log entry is
  // wanted.
  return srv._SetParam(client, changeLog, name, value, caption, description, ENGLISH, !withoutChangeLog);
}

void DeleteSpecificParam(TGameDBSrv& srv, const std::string& client, const std::string& name)
{
  srv._DeleteParam(client, name);
}

void SetMessage(soci::session& sql, int id, const std::string& text)
{
  // soci::use keeps references, so the bound values must live until the statement has run, at the
  // end of the full expression.
  int boundID = id;
  std::string boundText = text;
  sql << "INSERT INTO LANG_MESSAGES2(lang_msg_id,lang_msg_sub_id,lang_id,lang_message) values (?,0,11,?)",
    soci::use(boundID), soci::use(boundText);
}

std::map<ELanguage, std::string> GetLanguages(soci::session& sql)
{
  std::map<ELanguage, std::string> languages;
  soci::rowset<soci::row> rows =
    (sql.prepare << "select LANG_ID, LANG_CAPTION from LANGUAGES where LANG_ID>10 and VISIBLE>0");
  for (const soci::row& row : rows) {
    const std::optional<ELanguage> language = ELanguage::_from_integral_nothrow(row.get<int>(0));
    // An ID the enumeration does not know is skipped before its caption is read; if an ID came
    // twice, the later caption would win.
    if (language) languages.insert_or_assign(*language, row.get<std::string>(1));
  }
  return languages;
}

void LoadMessages(soci::session& sql, TLangDescriptor& descriptor)
{
  // A named variable, since the rowset's query binds it by reference.
  int language = descriptor.Language()._to_integral();
  soci::rowset<soci::row> rows =
    (sql.prepare << "select LANG_MSG_ID, LANG_MSG_SUB_ID, LANG_MESSAGE from LANG_MESSAGES2 where LANG_ID=?",
     soci::use(language));
  // Rows reach the descriptor one at a time, so an exception midway leaves the earlier texts in
  // it.
  for (const soci::row& row : rows)
    descriptor.AddLangMessage(row.get<int>(0), row.get<int>(1), row.get<std::string>(2));
}
}  // namespace gamedb::jobs
