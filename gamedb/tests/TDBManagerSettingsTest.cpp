// The module's database-held parameters and language-provider operations, through its jobs.
#include "gamedb/TDBManager.h"

#include "gamedb/tests/DBManagerFixture.h"
#include "gamedb/tests/SqlRows.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

using gamedb::testing::ModuleOnFreshDatabase;
using gamedb::testing::QueryInt;

namespace
{
// Runs the settings and language calls of TDBManager against a real database and checks what comes
// back, both when the SQL works and when it fails. Each test builds its own ModuleOnFreshDatabase
// and calls Load before taking the module reference, so no rows carry over between tests. Row
// counts also go through the module as a job, with -1 as the default result, which cannot be
// mistaken for an empty table.
long long CountRows(TDBManager& module, const std::string& statement)
{
  return module.ExecuteSync<TGameDBSrv, long long>(
    [statement](TGameDBSrv*, soci::session& sql) { return QueryInt(sql, statement); }, -1LL, 0, false, true, {});
}

TEST(DBManagerSettings, ParametersThroughTheModule)
{
  ModuleOnFreshDatabase fresh;
  fresh.Load();
  TDBManager& module = *fresh.module;
  EXPECT_EQ(module.SetSpecificParamSync("PLAYER_1", "admin", "NICKNAME", "Bob", "Nick", "", true), "Bob");
  EXPECT_EQ(CountRows(module, "select count(*) from CONFIGURATION_LOG"), 0);
  // The empty caption leaves the stored "Nick" in place while the value changes. With false as the
  // last argument the write is logged, unlike the first one, so the log ends with one row.
  module.SetSpecificParam("PLAYER_1", "admin", "NICKNAME", "Rob", "", "", false);
  const Parameter read = module.GetSpecificParam("PLAYER_1", "NICKNAME");
  EXPECT_EQ(read.Value(), "Rob");
  EXPECT_EQ(read.Caption(), "Nick");
  EXPECT_EQ(CountRows(module, "select count(*) from CONFIGURATION_LOG where CHANGED_BY='admin'"), 1);
  module.DeleteSpecificParam("PLAYER_1", "NICKNAME");
  EXPECT_TRUE(module.GetSpecificParam("PLAYER_1", "NICKNAME").IsNull());
}

TEST(DBManagerSettings, LanguagesAndMessagesThroughTheModule)
{
  ModuleOnFreshDatabase fresh;
  fresh.Load();
  TDBManager& module = *fresh.module;
  LanguageProvider& provider = module;
  // The apostrophe would end an SQL string literal, so the text must survive its way into the
  // statement.
  provider.SetMessage(700, "Don't stop");
  EXPECT_EQ(provider.GetLanguages(), (std::map<ELanguage, std::string>{{ELanguage::English, "English"}}));
  TLangDescriptor english(ELanguage::English, "English");
  // Held only in the descriptor, this shows that loading adds to the messages already there.
  english.AddLangMessage(1, 0, "kept");
  provider.LoadMessages(english);
  EXPECT_EQ(english.GetMessage(700), "Don't stop");
  EXPECT_EQ(english.GetMessage(1), "kept");
  // A second text for the same ID and language is refused by the database.
  provider.SetMessage(700, "again");
  // A new descriptor has no earlier text, so 700 can only come from the database.
  TLangDescriptor reread(ELanguage::English, "English");
  provider.LoadMessages(reread);
  EXPECT_EQ(reread.GetMessage(700), "Don't stop");
}

TEST(DBManagerSettings, FailedJobsGiveTheDefaults)
{
  // A game database whose parameters and message texts cannot be read or written.
  ModuleOnFreshDatabase fresh;
  // SET TERM lets the bodies contain semicolons. The schema is broken before Load, so the module
  // meets it from its first connection.
  fresh.db.RunIsql(
    "CREATE EXCEPTION E_UNAVAILABLE 'unavailable';\n"
    "SET TERM ^ ;\n"
    "ALTER PROCEDURE GET_PARAM (P_CLIENT_IP VARCHAR(64), P_ATTR_NAME VARCHAR(40), P_LANG_ID INTEGER)\n"
    "RETURNS (RESULT INTEGER, RES_STR_VALUE VARCHAR(2000), RES_PARAM_CAPTION VARCHAR(256),\n"
    "         RES_PARAM_DESCRIPTION VARCHAR(1024))\n"
    "AS BEGIN EXCEPTION E_UNAVAILABLE; SUSPEND; END^\n"
    "CREATE TRIGGER T_NO_PARAMS FOR CONFIGURATION BEFORE INSERT OR UPDATE AS BEGIN EXCEPTION E_UNAVAILABLE; END^\n"
    "SET TERM ; ^\n"
    "DROP TABLE LANG_MESSAGES2;\n"
    "DROP TABLE LANGUAGES;\n");
  fresh.Load();
  TDBManager& module = *fresh.module;
  // A failed read looks the same to the caller as a deleted parameter.
  EXPECT_TRUE(module.GetSpecificParam("PLAYER_1", "NICKNAME").IsNull());
  EXPECT_EQ(module.SetSpecificParamSync("PLAYER_1", "admin", "NICKNAME", "Bob", "", "", true), "");
  EXPECT_TRUE(module.GetLanguages().empty());
  TLangDescriptor english(ELanguage::English, "English");
  english.AddLangMessage(1, 0, "kept");
  module.LoadMessages(english);
  // The failed load neither clears nor extends the descriptor.
  EXPECT_EQ(english.Messages().size(), 1u);
}
}  // namespace
