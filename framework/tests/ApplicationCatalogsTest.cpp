// The message catalogs reached through the real application: it is the language host,
// holds the catalog set and reports language changes on the action bus.

#include "framework/LangMessages.h"
#include "framework/LocalizedMessage.h"

#include "AppTestSupport.h"
#include "LangTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

using fwtest::TestApp;
using langtest::TestLanguageProvider;

namespace
{
// Counts the "LanguageChanged" raises the application makes.
int ListenForLanguageChanges(TestApp& app, int& raised)
{
  // The handler holds a reference to the caller's counter, so the counter must still exist
  // whenever the application delivers a raise.
  app.AddActionListener("LanguageChanged",
                        std::make_shared<duziv_sdl2::TActionHandler>([&raised](std::string, void*) { ++raised; }),
                        duziv_sdl2::ActionMain);
  app.ExecuteActions(duziv_sdl2::ActionMain);
  return 0;
}
}  // namespace

TEST(ApplicationCatalogs, TheApplicationIsTheHostAndStartsEmptyInEnglish)
{
  TestApp app;
  // TestApp's constructor installs the global application, and the language host is that same
  // object.
  EXPECT_EQ(duziv_sdl2::GetLanguageHost(), &app);
  EXPECT_EQ(&duziv_sdl2::GetLanguageHost()->LangMessages(), &app.LangMessages());
  EXPECT_TRUE(app.LangMessages().Descriptors().empty());
  EXPECT_EQ(app.LangMessages().GetMessage(1011, ELanguage::Current), "?");
  // With no catalog to consult, LocalizedMessage falls back to the text it was built with, where
  // GetMessage gives "?".
  EXPECT_EQ(LocalizedMessage(1011, "CREDIT", nullptr).Get(ELanguage::Current), "CREDIT");
}

TEST(ApplicationCatalogs, LookupsFollowTheApplicationsLanguageWithEnglishFallback)
{
  TestApp app;
  TestLanguageProvider provider;
  provider.languages = {{ELanguage::English, "English"}, {ELanguage::Russian, "Русский"}};
  provider.texts[ELanguage::English] = {{7, {0, "seven"}}, {1011, {0, "CREDIT"}}, {5000, {0, "only english"}}};
  // Only ID 7 is given in Russian, so the other lookups must go past the provider's Russian texts:
  // 1011 is found among the built-in ones, 5000 falls back to English, and 6000 is known nowhere
  // and yields "?".
  provider.texts[ELanguage::Russian] = {{7, {0, "семь"}}};
  ASSERT_EQ(app.LangMessages().Load(&provider), 0);

  duziv_sdl2::TLangMessages& messages = app.LangMessages();
  EXPECT_EQ(messages.GetMessage(7, ELanguage::Current), "seven");
  app.SetLanguage(ELanguage::Russian);
  EXPECT_EQ(messages.GetMessage(7, ELanguage::Current), "семь");
  // A built-in Russian text, and an ID only English knows.
  EXPECT_EQ(messages.GetMessage(1011, ELanguage::Current), "КРЕДИТ");
  EXPECT_EQ(messages.GetMessage(5000, ELanguage::Current), "only english");
  EXPECT_EQ(messages.GetMessage(6000, ELanguage::Current), "?");
  EXPECT_EQ(LocalizedMessage(7, nullptr).Get(ELanguage::Current), "семь");
  EXPECT_EQ(LocalizedMessage(5000, nullptr).Get(ELanguage::Current), "only english");
  EXPECT_EQ(messages.GetLangCaption(ELanguage::Current), "Русский");
}

// NextLanguage steps through the loaded languages in a circle: English, Romanian, English again.
TEST(ApplicationCatalogs, NextLanguageWrapsAndEachChangeIsReported)
{
  TestApp app;
  int raised = 0;
  ListenForLanguageChanges(app, raised);
  TestLanguageProvider provider;
  provider.languages = {{ELanguage::English, "English"}, {ELanguage::Romanian, "Română"}};
  ASSERT_EQ(app.LangMessages().Load(&provider), 0);

  app.LangMessages().NextLanguage();
  EXPECT_EQ(app.Language(), ELanguage::Romanian);
  app.LangMessages().NextLanguage();
  EXPECT_EQ(app.Language(), ELanguage::English);
  // Spanish is not loaded, yet it can be set. From a language outside the loaded list, the next
  // one is the first loaded.
  app.SetLanguage(ELanguage::Spanish);
  EXPECT_EQ(app.LangMessages().GetNextLangID(), ELanguage::English);
  // Lets the raises reach the counter before it is read: two from NextLanguage and one from
  // SetLanguage. GetNextLangID only looks and adds none.
  app.ExecuteActions(duziv_sdl2::ActionMain);
  EXPECT_EQ(raised, 3);
}

TEST(ApplicationCatalogs, NextLanguageWithNothingLoadedIsRefusedAndChangesNothing)
{
  TestApp app;
  int raised = 0;
  ListenForLanguageChanges(app, raised);
  try {
    app.LangMessages().NextLanguage();
    // FAIL returns from the test rather than throwing, so the handler below cannot swallow it.
    FAIL() << "nothing thrown";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Cannot set the language to an invalid value");
  }
  // The refusal comes before any change, so the language stays as it was and no raise is made.
  EXPECT_EQ(app.Language(), ELanguage::English);
  app.ExecuteActions(duziv_sdl2::ActionMain);
  EXPECT_EQ(raised, 0);
}

TEST(ApplicationCatalogs, BuiltinCatalogsThroughTheApplication)
{
  TestApp app;
  TestLanguageProvider provider;
  // Languages are listed without any texts, so the messages counted and looked up below come from
  // the built-in catalogs.
  provider.languages = {{ELanguage::Russian, "Русский"}, {ELanguage::Romanian, "Română"}};
  ASSERT_EQ(app.LangMessages().Load(&provider), 0);
  EXPECT_EQ(app.LangMessages().GetDescriptor(ELanguage::Russian)->Messages().size(), 163u);
  EXPECT_EQ(app.LangMessages().GetDescriptor(ELanguage::Romanian)->Messages().size(), 602u);

  struct Row
  {
    int32_t id;
    const char* russian;
    const char* romanian;
  };
  const Row rows[] = {
    {206, "Извините, у вас недостаточный кредит", "Nu aveți suficient credit."},
    {609, "Хорошо", "OK"},
    {1014, "ПОСЛ. СТАВКА", "Ultimul pariu"},
  };
  // Both languages are set anew for each row, and the ID is printed on a mismatch to show which
  // row failed.
  for (const Row& row : rows) {
    app.SetLanguage(ELanguage::Russian);
    EXPECT_EQ(LocalizedMessage(row.id, nullptr).Get(ELanguage::Current), row.russian) << row.id;
    app.SetLanguage(ELanguage::Romanian);
    EXPECT_EQ(LocalizedMessage(row.id, nullptr).Get(ELanguage::Current), row.romanian) << row.id;
  }
}
