/*
 * Checks how a LocalizedMessage turns an ID, a given text and an optional transform into the text
 * of a language. A test first builds a TestApplication, whose constructor makes it the language
 * host, so that look-ups reach its catalog set. The tests with loaded languages then fill that set
 * from a TestLanguageProvider, which also records what is registered through SetMessage. The last
 * test runs without a host and so depends on earlier applications having cleared it in their
 * destructors.
 */
#include "framework/LocalizedMessage.h"

#include "LangTestSupport.h"

#include <gtest/gtest.h>

#include <string>

using langtest::TestApplication;
using langtest::TestLanguageProvider;

namespace
{
// Leaves a visible mark, so an expected "[?]" against "?" tells whether the transform was applied.
std::string Brackets(const std::string& text) { return "[" + text + "]"; }

// English and Russian loaded, Russian with its built-in texts; English knows 7 and 1011.
void LoadEnglishAndRussian(TestApplication& app, TestLanguageProvider& provider)
{
  provider.languages = {{ELanguage::Russian, "Русский"}, {ELanguage::English, "English"}};
  provider.texts[ELanguage::English] = {{7, {0, "seven"}}, {1011, {0, "CREDIT"}}};
  provider.texts[ELanguage::Russian] = {{7, {0, "семь"}}};
  // A failed ASSERT leaves only this helper, not the test that called it.
  ASSERT_EQ(app.messages.Load(&provider), 0);
}
}  // namespace

TEST(LocalizedMessage, OnAnEmptySetAnIdGivesTheQuestionMarkOrTheGivenText)
{
  TestApplication app;
  const LocalizedMessage fromId(5, Brackets);
  const LocalizedMessage fromIdAndText(5, "given", Brackets);
  EXPECT_EQ(fromId.Text(), "?");
  EXPECT_EQ(fromIdAndText.Text(), "given");
  // The given text counts as English only: asked for Russian, both messages give the question
  // mark, and the transform is applied to that too.
  EXPECT_EQ(fromId.Get(ELanguage::Russian), "[?]");
  EXPECT_EQ(fromIdAndText.Get(ELanguage::Russian), "[?]");
  EXPECT_EQ(fromIdAndText.Get(ELanguage::English), "[given]");
  EXPECT_EQ(fromId.MessageID(), 5);
}

TEST(LocalizedMessage, RendersTheAskedLanguage)
{
  TestApplication app;
  TestLanguageProvider provider;
  LoadEnglishAndRussian(app, provider);

  // English knows 7, so its catalog text "seven" wins over "fallback".
  const LocalizedMessage seven(7, "fallback", nullptr);
  EXPECT_EQ(seven.Text(), "seven");
  struct Case
  {
    ELanguage language;
    std::string expected;
  };
  // None gives the English text, and so does Current while the application is still in English.
  // Spanish was not loaded, and such a language gives "?" instead of falling back to English.
  const Case cases[] = {
    {+ELanguage::English, "seven"}, {+ELanguage::Russian, "семь"}, {+ELanguage::None, "seven"},
    {+ELanguage::Current, "seven"}, {+ELanguage::Spanish, "?"},
  };
  for (const Case& c : cases) EXPECT_EQ(seven.Get(c.language), c.expected) << c.language._to_string();
  // The message was built while English was current; Current is resolved at each Get, so the same
  // object now gives Russian.
  app.SetLanguage(ELanguage::Russian);
  EXPECT_EQ(seven.Get(ELanguage::Current), "семь");
  // The provider has no Russian text for 1011, so this one comes from the built-in texts.
  EXPECT_EQ(LocalizedMessage(1011, nullptr).Get(ELanguage::Current), "КРЕДИТ");

  const LocalizedMessage plain("plain text");
  EXPECT_EQ(plain.Get(ELanguage::Russian), "plain text");
  EXPECT_TRUE(provider.registered.empty());
}

TEST(LocalizedMessage, AnIdEnglishLacksRegistersTheGivenText)
{
  TestApplication app;
  TestLanguageProvider provider;
  LoadEnglishAndRussian(app, provider);

  const LocalizedMessage message(640, "Door open", nullptr);
  EXPECT_EQ(message.Text(), "Door open");
  ASSERT_EQ(provider.registered.size(), 1u);
  EXPECT_EQ(provider.registered[0], std::make_pair(640, std::string("Door open")));
  // Russian lacks it too: the fallback finds the registered English text.
  EXPECT_EQ(message.Get(ELanguage::Russian), "Door open");

  // The first registered text stays: a later message with the same ID gets "Door open", and
  // nothing is registered again.
  const LocalizedMessage again(640, "Other text", nullptr);
  EXPECT_EQ(again.Text(), "Door open");
  EXPECT_EQ(provider.registered.size(), 1u);

  // Without a given text there is nothing to register, so the provider's record stays at one
  // entry.
  const LocalizedMessage lookedUp(641, nullptr);
  EXPECT_EQ(lookedUp.Text(), "?");
  EXPECT_EQ(provider.registered.size(), 1u);
}

TEST(LocalizedMessage, Equality)
{
  TestApplication app;
  const LocalizedMessage plainA("same");
  const LocalizedMessage plainB("same");
  const LocalizedMessage plainOther("other");
  const LocalizedMessage withId(5, "same", nullptr);
  const LocalizedMessage withIdOtherText(5, "different", nullptr);
  const LocalizedMessage transformed(5, "same", Brackets);
  const LocalizedMessage emptyA;
  const LocalizedMessage emptyB("");

  struct Case
  {
    const char* name;
    // The table holds references, so the messages must be named locals that outlive it.
    const LocalizedMessage& left;
    const LocalizedMessage& right;
    bool equal;
  };
  // The order of the operands matters. withId == plainA compares "same" with "same" and holds,
  // while plainA == withId compares IDs and does not.
  const Case cases[] = {
    {"two plain messages of one text", plainA, plainB, true},
    {"plain messages of two texts", plainA, plainOther, false},
    {"two empty texts", emptyA, emptyB, true},
    {"a transform equals nothing, itself included", transformed, transformed, false},
    {"a transform on the right", plainA, transformed, false},
    {"ID on the left, plain on the right: texts", withId, plainA, true},
    {"plain on the left, ID on the right: IDs", plainA, withId, false},
    {"same IDs, other texts", withId, withIdOtherText, true},
  };
  for (const Case& c : cases) EXPECT_EQ(c.left == c.right, c.equal) << c.name;

  EXPECT_TRUE(emptyA.empty());
  EXPECT_FALSE(plainA.empty());
  // An ID alone makes a message non-empty, even when its given text is "".
  EXPECT_FALSE(LocalizedMessage(5, "", nullptr).empty());
}

TEST(LocalizedMessage, JoinedTextsRenderInEveryLanguage)
{
  TestApplication app;
  TestLanguageProvider provider;
  LoadEnglishAndRussian(app, provider);

  const LocalizedMessage plain("T");
  for (ELanguage language : {+ELanguage::English, +ELanguage::Russian, +ELanguage::Spanish}) {
    EXPECT_EQ((plain + "S").Get(language), "TS");
    EXPECT_EQ(("S" + plain).Get(language), "ST");
  }

  const LocalizedMessage seven(7, "seven", nullptr);
  // The suffix is added to whatever the asked language renders, not to the text at the time of the
  // join, and the joined message keeps ID 7.
  EXPECT_EQ((seven + ": on").Get(ELanguage::Russian), "семь: on");
  EXPECT_EQ((seven + ": on").Get(ELanguage::English), "seven: on");
  EXPECT_EQ((seven + ": on").Get(ELanguage::Spanish), "?: on");
  EXPECT_EQ((seven + ": on").MessageID(), 7);

  // Joins stack on an existing transform.
  const LocalizedMessage bracketed(7, "seven", Brackets);
  // Transforms run from the inside out: "семь", "[семь]", "[семь]>", "<[семь]>".
  EXPECT_EQ(("<" + (bracketed + ">")).Get(ELanguage::Russian), "<[семь]>");

  // A join looks its text up again in English: an ID English lacks gets the message's
  // text registered.
  const LocalizedMessage unknown(650, nullptr);
  EXPECT_TRUE(provider.registered.empty());
  const LocalizedMessage joined = unknown + "!";
  ASSERT_EQ(provider.registered.size(), 1u);
  EXPECT_EQ(provider.registered[0], std::make_pair(650, std::string("?")));
  EXPECT_EQ(joined.Get(ELanguage::English), "?!");
}

TEST(LocalizedMessage, WithoutAnApplicationTheCatalogsAreEmpty)
{
  // Fails at once if a host is still set, since the results below hold only without one.
  ASSERT_EQ(duziv_sdl2::GetLanguageHost(), nullptr);
  const LocalizedMessage fromId(5, nullptr);
  const LocalizedMessage fromText(5, "given", nullptr);
  EXPECT_EQ(fromId.Text(), "?");
  EXPECT_EQ(fromText.Text(), "given");
  EXPECT_EQ(fromText.Get(ELanguage::Russian), "?");
  EXPECT_EQ(fromText.Get(ELanguage::Current), "given");
}
