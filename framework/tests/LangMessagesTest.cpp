/*
 * Pins down how TLangMessages picks a text: from the language asked for, then from English, and
 * failing both "?" or the caller's default. The tests fill a TestLanguageProvider, Load it and
 * read back through the set or a single descriptor. GetMessage2 goes further than GetMessage: when
 * English is loaded but lacks the text, the default is stored there and registered with the
 * provider in staticLangProvider, which the last successful load set. That pointer and the
 * language host are shared by the whole process, so two tests first assert that one of them is
 * null.
 */
#include "framework/LangMessages.h"

#include "LangTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using duziv_sdl2::TLangMessages;
using langtest::TestApplication;
using langtest::TestLanguageProvider;

namespace
{
// English and Spanish, each with a few texts; Spanish lacks 640 and holds the odd ones.
void FillEnglishAndSpanish(TestLanguageProvider& provider)
{
  provider.languages = {{ELanguage::English, "English"}, {ELanguage::Spanish, "Español"}};
  provider.texts[ELanguage::English] = {{5, {0, "five"}}, {640, {0, "six forty"}}, {3, {0, "three"}}};
  // 50 and 51 hold an empty text and a question mark, which the lookups treat differently: the
  // empty one counts as an answer, "?" as missing.
  provider.texts[ELanguage::Spanish] = {{5, {0, "cinco"}}, {3, {0, "tres"}}, {50, {0, ""}}, {51, {0, "?"}}};
}
}  // namespace

TEST(LangMessages, MessageZeroIsEmptyOrTheDefaultWhateverIsLoaded)
{
  TestApplication app;
  TestLanguageProvider provider;
  FillEnglishAndSpanish(provider);
  const ELanguage languages[] = {ELanguage::Current, ELanguage::None, ELanguage::Russian, ELanguage::English,
                                 ELanguage::Spanish};
  // The first round runs against an empty set and the second against the loaded one, with the same
  // expectations; Russian has no descriptor in either.
  for (bool loaded : {false, true}) {
    if (loaded) {
      ASSERT_EQ(app.messages.Load(&provider), 0);
    }
    for (ELanguage language : languages) {
      EXPECT_EQ(app.messages.GetMessage(0, language), "") << language._to_string() << loaded;
      EXPECT_EQ(app.messages.GetMessage2(0, "D", language), "D") << language._to_string() << loaded;
    }
  }
  EXPECT_TRUE(provider.registered.empty());
}

TEST(LangMessages, AnEmptySetAnswersWithoutRegistering)
{
  TestApplication app;
  // A provider from an earlier load elsewhere is the registration target.
  TestLanguageProvider provider;
  TLangMessages other;
  // Load publishes this provider in staticLangProvider, so a stray registration from app.messages
  // would land in provider.registered.
  ASSERT_EQ(other.Load(&provider), 0);

  EXPECT_EQ(app.messages.GetMessage(5, ELanguage::Russian), "?");
  EXPECT_EQ(app.messages.GetMessage2(5, "D", ELanguage::Russian), "D");
  // With no English descriptor there is nowhere to store the default, so it is returned and
  // forgotten.
  EXPECT_EQ(app.messages.GetMessage2(5, "D", ELanguage::English), "D");
  EXPECT_TRUE(provider.registered.empty());
  EXPECT_TRUE(app.messages.Descriptors().empty());
}

TEST(LangMessages, IdThreeIsTheCaptionInTheSetButTheStoredTextInTheDescriptor)
{
  TestApplication app;
  TestLanguageProvider provider;
  FillEnglishAndSpanish(provider);
  ASSERT_EQ(app.messages.Load(&provider), 0);

  // ID 3 is special in the set: it gives the language's caption, while the stored "tres" can still
  // be read through the descriptor.
  EXPECT_EQ(app.messages.GetMessage(3, ELanguage::Spanish), "Español");
  EXPECT_EQ(app.messages.GetMessage2(3, "D", ELanguage::Spanish), "Español");
  EXPECT_EQ(app.messages.GetMessage(3, ELanguage::English), "English");
  EXPECT_EQ(app.messages.GetDescriptor(ELanguage::Spanish)->GetMessage(3), "tres");
}

TEST(LangMessages, StoredTextsAndTheirFallbacks)
{
  TestApplication app;
  TestLanguageProvider provider;
  FillEnglishAndSpanish(provider);
  ASSERT_EQ(app.messages.Load(&provider), 0);

  struct Case
  {
    const char* name;
    int32_t id;
    ELanguage language;
    std::string expected;
  };
  // The rows show the order of the rules: a negative ID gives an empty text, then the language's
  // own text is tried, then English, and "?" is left. For 640 in Spanish that ends at "six forty".
  // Russian has no descriptor and gives "?" for 5 although English has "five", so a language that
  // is not loaded gets no fallback.
  const Case cases[] = {
    {"own text", 5, +ELanguage::Spanish, "cinco"},
    {"negative id", -4, +ELanguage::Spanish, ""},
    {"negative id in English", -1, +ELanguage::English, ""},
    {"stored empty text is an answer", 50, +ELanguage::Spanish, ""},
    {"stored question mark falls back to English", 51, +ELanguage::Spanish, "?"},
    {"missing here, English has it", 640, +ELanguage::Spanish, "six forty"},
    {"missing everywhere", 641, +ELanguage::Spanish, "?"},
    {"missing in English", 641, +ELanguage::English, "?"},
    {"language without a descriptor", 5, +ELanguage::Russian, "?"},
    {"None reads English", 5, +ELanguage::None, "five"},
    {"Current reads the application's language", 5, +ELanguage::Current, "five"},
  };
  for (const Case& c : cases) EXPECT_EQ(app.messages.GetMessage(c.id, c.language), c.expected) << c.name;

  // English holding 51 makes the Spanish "?" resolve to it.
  app.messages.GetDescriptor(ELanguage::English)->AddLangMessage(51, 0, "fifty-one");
  EXPECT_EQ(app.messages.GetMessage(51, ELanguage::Spanish), "fifty-one");

  // Current is resolved at lookup time, so the change takes effect at once, while None goes on
  // reading English.
  app.SetLanguage(ELanguage::Spanish);
  EXPECT_EQ(app.messages.GetMessage(5, ELanguage::Current), "cinco");
  EXPECT_EQ(app.messages.GetMessage2(5, "D", ELanguage::Current), "cinco");
  EXPECT_EQ(app.messages.GetMessage2(5, "D", ELanguage::None), "five");
  EXPECT_EQ(app.messages.GetMessage2(-2, "D", ELanguage::Spanish), "");
  EXPECT_TRUE(provider.registered.empty());
}

TEST(LangMessages, AMissingEnglishTextIsRegisteredOnce)
{
  TestApplication app;
  TestLanguageProvider provider;
  FillEnglishAndSpanish(provider);
  ASSERT_EQ(app.messages.Load(&provider), 0);
  TLangDescriptor* english = app.messages.GetDescriptor(ELanguage::English);
  ASSERT_NE(english, nullptr);
  english->AddLangMessage(777, 0, "");

  // English has 640: the Spanish lookup gives it and registers nothing.
  EXPECT_EQ(app.messages.GetMessage2(640, "D", ELanguage::Spanish), "six forty");
  EXPECT_TRUE(provider.registered.empty());

  // 900 is in neither catalog. The default is returned, stored in English with sub ID 0 and
  // reported to the provider, so one call on Spanish changes both the English catalog and the
  // registration list.
  EXPECT_EQ(app.messages.GetMessage2(900, "D", ELanguage::Spanish), "D");
  ASSERT_EQ(provider.registered.size(), 1u);
  EXPECT_EQ(provider.registered[0], std::make_pair(900, std::string("D")));
  ASSERT_EQ(english->Messages().count(900), 1u);
  EXPECT_EQ(english->Messages().at(900).subId, 0);
  EXPECT_EQ(english->Messages().at(900).text, "D");

  // Found now: a second call, with another default, registers nothing.
  EXPECT_EQ(app.messages.GetMessage2(900, "E", ELanguage::Spanish), "D");
  EXPECT_EQ(app.messages.GetMessage(900, ELanguage::Spanish), "D");
  EXPECT_EQ(provider.registered.size(), 1u);

  // A stored empty English text is an answer too.
  EXPECT_EQ(app.messages.GetMessage2(777, "D", ELanguage::English), "");
  EXPECT_EQ(provider.registered.size(), 1u);
}

TEST(LangMessages, AStoredQuestionMarkInEnglish)
{
  TestApplication app;
  TestLanguageProvider provider;
  FillEnglishAndSpanish(provider);
  // Sub ID 4 lets the test tell a changed entry from a new one, which would get sub ID 0.
  provider.texts[ELanguage::English][60] = {4, "?"};
  ASSERT_EQ(app.messages.Load(&provider), 0);

  // Through another language the English "?" is given as it is.
  EXPECT_EQ(app.messages.GetMessage2(60, "D", ELanguage::Spanish), "?");
  EXPECT_TRUE(provider.registered.empty());

  // Asked in English it counts as missing: the default replaces it, the sub ID stays.
  EXPECT_EQ(app.messages.GetMessage2(60, "D", ELanguage::English), "D");
  ASSERT_EQ(provider.registered.size(), 1u);
  const TLangMessage& stored = app.messages.GetDescriptor(ELanguage::English)->Messages().at(60);
  EXPECT_EQ(stored.text, "D");
  EXPECT_EQ(stored.subId, 4);
}

TEST(LangMessages, WithoutEnglishAMissingTextIsTheDefault)
{
  TestApplication app;
  TestLanguageProvider provider;
  provider.languages = {{ELanguage::Spanish, "Español"}};
  provider.texts[ELanguage::Spanish] = {{51, {0, "?"}}};
  ASSERT_EQ(app.messages.Load(&provider), 0);

  EXPECT_EQ(app.messages.GetMessage(51, ELanguage::Spanish), "?");
  EXPECT_EQ(app.messages.GetMessage(52, ELanguage::Spanish), "?");
  // Spanish lacks 52 and no English is loaded to register it in, so the default is returned and
  // registered stays empty.
  EXPECT_EQ(app.messages.GetMessage2(52, "D", ELanguage::Spanish), "D");
  // English is asked for but not loaded: no descriptor, the default.
  EXPECT_EQ(app.messages.GetMessage(5, ELanguage::English), "?");
  EXPECT_EQ(app.messages.GetMessage2(5, "D", ELanguage::None), "D");
  EXPECT_TRUE(provider.registered.empty());
}

TEST(LangMessages, CaptionsByLanguage)
{
  TestApplication app;
  TestLanguageProvider provider;
  FillEnglishAndSpanish(provider);
  ASSERT_EQ(app.messages.Load(&provider), 0);

  EXPECT_EQ(app.messages.GetLangCaption(ELanguage::None), "SELECT LANGUAGE");
  EXPECT_EQ(app.messages.GetLangCaption(ELanguage::Spanish), "Español");
  // The application starts out in English, so Current gives that caption. Thai is not loaded and
  // has an empty caption rather than a fallback.
  EXPECT_EQ(app.messages.GetLangCaption(ELanguage::Current), "English");
  EXPECT_EQ(app.messages.GetLangCaption(ELanguage::Thai), "");
  // With the application's language at None, Current follows it to the prompt text, whereas a
  // message lookup for None reads English.
  app.language = ELanguage::None;
  EXPECT_EQ(app.messages.GetLangCaption(ELanguage::Current), "SELECT LANGUAGE");
}

TEST(LangMessages, LoadBuildsDescriptorsInsertsBuiltinsThenProviderTexts)
{
  TestApplication app;
  TestLanguageProvider provider;
  provider.languages = {{ELanguage::Romanian, "Română"}, {ELanguage::English, "English"}};
  ASSERT_EQ(app.messages.Load(&provider), 0);

  EXPECT_EQ(app.messages.Provider(), &provider);
  EXPECT_EQ(staticLangProvider.load(), &provider);
  // Romanian comes first in the list above, yet the texts are asked for in English first.
  EXPECT_EQ(provider.loadOrder, (std::vector<ELanguage>{ELanguage::English, ELanguage::Romanian}));
  EXPECT_EQ(app.messages.GetDescriptor(ELanguage::Romanian)->Messages().size(), 602u);
  EXPECT_EQ(app.messages.GetDescriptor(ELanguage::Russian), nullptr);
}

TEST(LangMessages, AProviderWithNoLanguageGivesEnglishAlone)
{
  TestApplication app;
  TestLanguageProvider provider;
  // An empty language list is not an error: Load returns 0 and puts in an English descriptor
  // without messages, so later lookups have a place to store defaults.
  ASSERT_EQ(app.messages.Load(&provider), 0);

  ASSERT_EQ(app.messages.Descriptors().size(), 1u);
  const TLangDescriptor* english = app.messages.GetDescriptor(ELanguage::English);
  ASSERT_NE(english, nullptr);
  EXPECT_EQ(english->Caption(), "English");
  EXPECT_TRUE(english->Messages().empty());
}

TEST(LangMessages, WithoutAProviderNothingLoads)
{
  TestApplication app;
  TestLanguageProvider earlier;
  TLangMessages other;
  ASSERT_EQ(other.Load(&earlier), 0);

  EXPECT_EQ(app.messages.Load(nullptr), -1);
  EXPECT_EQ(app.messages.LoadLangDescriptions(), -1);
  EXPECT_EQ(app.messages.LoadLangMessages(), -1);
  EXPECT_TRUE(app.messages.Descriptors().empty());
  EXPECT_EQ(app.messages.Provider(), nullptr);
  // The last successful load's provider stays the registration target.
  EXPECT_EQ(staticLangProvider.load(), &earlier);

  // A failed load after a good one keeps what was loaded, and drops the provider.
  EXPECT_EQ(other.Load(nullptr), -1);
  // other held one English descriptor from the empty provider, and that stays. LoadLangMessages
  // fails afterwards because the null load replaced the remembered provider, though
  // staticLangProvider still points to earlier.
  EXPECT_EQ(other.Descriptors().size(), 1u);
  EXPECT_EQ(other.LoadLangMessages(), -1);
  EXPECT_EQ(staticLangProvider.load(), &earlier);
}

TEST(LangMessages, ASecondLoadKeepsDescriptorsAndAddsNewOnes)
{
  TestApplication app;
  TestLanguageProvider provider;
  FillEnglishAndSpanish(provider);
  ASSERT_EQ(app.messages.Load(&provider), 0);
  app.messages.GetDescriptor(ELanguage::Spanish)->AddLangMessage(70, 0, "kept");

  // English has left the provider's list, yet its descriptor stays, so three are expected once
  // German is added.
  provider.languages = {{ELanguage::Spanish, "Castellano"}, {ELanguage::German, "Deutsch"}};
  provider.texts[ELanguage::Spanish][5] = {0, "cinco otra vez"};
  provider.texts[ELanguage::German] = {{5, {0, "fünf"}}};
  ASSERT_EQ(app.messages.Load(&provider), 0);

  EXPECT_EQ(app.messages.Descriptors().size(), 3u);
  // Captions and texts differ on a repeat load: the caption from the first load stays, while the
  // text under 5 is replaced.
  EXPECT_EQ(app.messages.GetLangCaption(ELanguage::Spanish), "Español");
  EXPECT_EQ(app.messages.GetMessage(70, ELanguage::Spanish), "kept");
  EXPECT_EQ(app.messages.GetMessage(5, ELanguage::Spanish), "cinco otra vez");
  EXPECT_EQ(app.messages.GetMessage(5, ELanguage::German), "fünf");
  EXPECT_EQ(app.messages.GetMessage(640, ELanguage::German), "six forty");
}

TEST(LangMessages, DescriptorsAndMessagesKeepWhatTheyHad)
{
  TLangMessages messages;
  messages.AddDescriptor(ELanguage::German, "Deutsch");
  messages.GetDescriptor(ELanguage::German)->AddLangMessage(9, 0, "neun");
  // Adding a language that is already there does nothing: neither the caption nor the stored
  // messages change.
  messages.AddDescriptor(ELanguage::German, "German");
  EXPECT_EQ(messages.GetDescriptor(ELanguage::German)->Caption(), "Deutsch");
  EXPECT_EQ(messages.GetDescriptor(ELanguage::German)->GetMessage(9), "neun");

  TLangDescriptor descriptor(ELanguage::German, "Deutsch");
  descriptor.AddLangMessage(9, 2, "neun");
  // The second call for 9 finds the entry, so it changes the text and leaves sub ID 2 in place.
  descriptor.AddLangMessage(9, 5, "Neun");
  ASSERT_EQ(descriptor.Messages().size(), 1u);
  EXPECT_EQ(descriptor.Messages().at(9).subId, 2);
  EXPECT_EQ(descriptor.Messages().at(9).id, 9);
  EXPECT_EQ(descriptor.GetMessage(9), "Neun");
  EXPECT_EQ(descriptor.GetMessage(10), "?");
  EXPECT_EQ(descriptor.GetMessage(-1), "");
  // Only the English catalog registers; others give the default.
  EXPECT_EQ(descriptor.GetMessage2(10, "D"), "D");
  EXPECT_EQ(descriptor.Messages().count(10), 0u);

  EXPECT_EQ(messages.GetDescriptor(ELanguage::Current), nullptr);
  EXPECT_EQ(messages.GetDescriptor(ELanguage::None), nullptr);
}

TEST(LangMessages, NextLanguageWrapsThroughTheLoadedLanguages)
{
  TestApplication app;
  TestLanguageProvider provider;
  provider.languages = {{ELanguage::English, "English"}, {ELanguage::Romanian, "Română"}};
  ASSERT_EQ(app.messages.Load(&provider), 0);

  struct Case
  {
    ELanguage current;
    ELanguage next;
  };
  const Case cases[] = {
    {+ELanguage::Romanian, +ELanguage::English},  // the last wraps to the first
    {+ELanguage::English, +ELanguage::Romanian},
    {+ELanguage::Spanish, +ELanguage::English},  // not loaded: the first
    {+ELanguage::None, +ELanguage::None},
  };
  for (const Case& c : cases) {
    // Assigning the field leaves the changes counter alone, so the count of 2 below comes from the
    // two NextLanguage calls.
    app.language = c.current;
    EXPECT_EQ(app.messages.GetNextLangID(), c.next) << c.current._to_string();
  }

  app.language = ELanguage::English;
  app.messages.NextLanguage();
  EXPECT_EQ(app.language, ELanguage::Romanian);
  app.messages.NextLanguage();
  EXPECT_EQ(app.language, ELanguage::English);
  EXPECT_EQ(app.changes, 2);

  // With the language not set, nothing moves.
  app.language = ELanguage::None;
  // The next language is None here as well, but NextLanguage returns without switching or
  // throwing, unlike in the test that follows.
  app.messages.NextLanguage();
  EXPECT_EQ(app.language, ELanguage::None);
  EXPECT_EQ(app.changes, 2);
}

TEST(LangMessages, NextLanguageWithNothingLoadedPassesOnTheRefusal)
{
  TestApplication app;
  // The current language is English, but no descriptor exists to move to, so the answer is None.
  // NextLanguage passes that on to the application, which throws.
  EXPECT_EQ(app.messages.GetNextLangID(), ELanguage::None);
  try {
    app.messages.NextLanguage();
    FAIL() << "nothing thrown";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Cannot set the language to an invalid value");
  }
  EXPECT_EQ(app.language, ELanguage::English);
}

TEST(LangMessages, RegistrationBeforeAnyLoadStillFillsEnglish)
{
  TestApplication app;
  // This holds because a provider clears the pointer when it is destroyed, as the next test
  // checks; one left alive by another test would break it.
  ASSERT_EQ(staticLangProvider.load(), nullptr);
  app.messages.AddDescriptor(ELanguage::English, "English");

  // The default is stored in English even with no provider to report it to.
  EXPECT_EQ(app.messages.GetMessage2(12, "twelve", ELanguage::English), "twelve");
  EXPECT_EQ(app.messages.GetMessage(12, ELanguage::English), "twelve");
  EXPECT_EQ(app.messages.GetDescriptor(ELanguage::English)->GetMessage2(13, "thirteen"), "thirteen");
  EXPECT_EQ(app.messages.GetMessage(13, ELanguage::English), "thirteen");
}

TEST(LangMessages, ADestroyedProviderIsNoLongerTheRegistrationTarget)
{
  TestApplication app;
  {
    // Owned by the inner scope, so the provider is destroyed at the closing brace and the check
    // after it sees the pointer cleared.
    auto provider = std::make_unique<TestLanguageProvider>();
    ASSERT_EQ(app.messages.Load(provider.get()), 0);
    EXPECT_EQ(staticLangProvider.load(), provider.get());
  }
  EXPECT_EQ(staticLangProvider.load(), nullptr);
  // A registration now reaches the English catalog only.
  EXPECT_EQ(app.messages.GetMessage2(14, "fourteen", ELanguage::English), "fourteen");
  EXPECT_EQ(app.messages.GetMessage(14, ELanguage::English), "fourteen");
}

TEST(LangMessages, WithoutAnApplicationTheCurrentLanguageIsEnglish)
{
  // The test needs a process without a living application, since Current is otherwise resolved
  // through the language host.
  ASSERT_EQ(duziv_sdl2::GetLanguageHost(), nullptr);
  TLangMessages messages;
  messages.AddDescriptor(ELanguage::English, "English");
  messages.GetDescriptor(ELanguage::English)->AddLangMessage(5, 0, "five");

  EXPECT_EQ(messages.GetMessage(5, ELanguage::Current), "five");
  EXPECT_EQ(messages.GetLangCaption(ELanguage::Current), "English");
  // English is the only descriptor, so the step to the next language wraps back to English itself.
  EXPECT_EQ(messages.GetNextLangID(), ELanguage::English);
  messages.NextLanguage();  // no application to switch: nothing happens
}
