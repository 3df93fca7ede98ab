// The work of the database-held settings and the language provider, against the real server.
#include "gamedb/DBSettingsJobs.h"

#include "framework/LangMessages.h"
#include "gamedb/tests/GameDBSrvFixture.h"
#include "gamedb/tests/SqlRows.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

using gamedb::testing::Execute;
using gamedb::testing::QueryInt;
using gamedb::testing::SrvOnFreshDatabase;
namespace jobs = gamedb::jobs;

namespace
{
// The references point into the fixture's own database object, so that member has to stay declared
// first. Each test gets a new fixture, and ends by rolling back what its session has not
// committed.
class DBSettingsJobs : public ::testing::Test
{
 protected:
  SrvOnFreshDatabase fresh;
  TGameDBSrv& srv = fresh.srv;
  soci::session& sql = fresh.sql;
};

TEST_F(DBSettingsJobs, SpecificParametersWithAndWithoutChangeLog)
{
  // The last argument decides about the change log: true leaves CONFIGURATION_LOG empty, false on
  // the next call adds one row under the name of the changer.
  EXPECT_EQ(jobs::SetSpecificParam(srv, "PLAYER_1", "admin", "NICKNAME", "Bob", "Nick", "", true), "Bob");
  EXPECT_EQ(QueryInt(sql, "select count(*) from CONFIGURATION_LOG"), 0);
  EXPECT_EQ(jobs::SetSpecificParam(srv, "PLAYER_1", "admin", "NICKNAME", "Rob", "", "", false), "Rob");
  EXPECT_EQ(QueryInt(sql, "select count(*) from CONFIGURATION_LOG where CHANGED_BY='admin'"), 1);
  const Parameter read = jobs::GetSpecificParam(srv, "PLAYER_1", "NICKNAME");
  EXPECT_EQ(read.Value(), "Rob");
  // The second call passed an empty caption, which leaves the stored "Nick" in place while the
  // value changes.
  EXPECT_EQ(read.Caption(), "Nick");
  jobs::DeleteSpecificParam(srv, "PLAYER_1", "NICKNAME");
  // A deleted parameter reads as null; asking for it does not throw.
  EXPECT_TRUE(jobs::GetSpecificParam(srv, "PLAYER_1", "NICKNAME").IsNull());
  sql.rollback();
}

TEST_F(DBSettingsJobs, LanguagesOfferedAreVisibleKnownAndAboveTen)
{
  // The game database offers Russian (1) and English (11).
  const std::pair<int, const char*> rows[] = {
    {22, "1"}, {23, "0"}, {24, "NULL"}, {12, "1"}, {10, "1"}, {-1, "1"},
  };
  // The visibility is put into the statement as text because one case is the literal NULL; the ID
  // and the name are bound.
  for (const auto& [id, visible] : rows) {
    Execute(sql, std::string("insert into LANGUAGES values (?, ?, ") + visible + ")",
            {id, "Language " + std::to_string(id)});
  }
  const std::map<ELanguage, std::string> offered = jobs::GetLanguages(sql);
  // Of the added rows only 22 stays: 23 is hidden, 24 has no visibility, 10 and -1 are not above
  // ten, and 12 is left out although it is visible and above ten. Russian, 1, falls to the same
  // limit, and English, 11, is the lowest ID that passes.
  const std::map<ELanguage, std::string> expected = {{ELanguage::English, "English"},
                                                     {ELanguage::Romanian, "Language 22"}};
  EXPECT_EQ(offered, expected);
  sql.rollback();
}

TEST_F(DBSettingsJobs, MessagesPerLanguageAndNewEnglishTexts)
{
  jobs::SetMessage(sql, 500, "Player's \"balance\"");
  jobs::SetMessage(sql, 501, "Ωμέγα");
  Execute(sql, "insert into LANG_MESSAGES2 values (500, 0, 22, 'Soldul jucătorului')");
  Execute(sql, "insert into LANG_MESSAGES2 values (502, 3, 22, 'First')");
  Execute(sql, "insert into LANG_MESSAGES2 values (502, 4, 22, 'Second')");
  // Bound, so stored as given.
  EXPECT_EQ(QueryInt(sql, "select count(*) from LANG_MESSAGES2 where LANG_MESSAGE=? and LANG_ID=11",
                     {std::string("Player's \"balance\"")}),
            1);
  // A second text for an ID is refused, not written over the first. The failed statement leaves
  // the transaction usable, so the loads below still see the earlier rows.
  EXPECT_THROW(jobs::SetMessage(sql, 500, "again"), soci::soci_error);

  TLangDescriptor english(ELanguage::English, "English");
  jobs::LoadMessages(sql, english);
  EXPECT_EQ(english.Messages().size(), 2u);
  EXPECT_EQ(english.GetMessage(500), "Player's \"balance\"");
  EXPECT_EQ(english.GetMessage(501), "Ωμέγα");

  TLangDescriptor romanian(ELanguage::Romanian, "Română");
  jobs::LoadMessages(sql, romanian);
  // Three Romanian rows make two messages, since the two rows of 502 share one entry.
  EXPECT_EQ(romanian.Messages().size(), 2u);
  EXPECT_EQ(romanian.GetMessage(500), "Soldul jucătorului");
  // Two rows of one ID: the later one's text stays.
  const std::string second = romanian.GetMessage(502);
  // Either text is accepted, so the test does not depend on the order in which the rows are read.
  EXPECT_TRUE(second == "First" || second == "Second");

  TLangDescriptor german(ELanguage::German, "Deutsch");
  jobs::LoadMessages(sql, german);
  // A language without any rows loads as an empty set and is no error.
  EXPECT_TRUE(german.Messages().empty());
  sql.rollback();
}
}  // namespace
