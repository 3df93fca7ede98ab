/*
 * Checks the built-in Russian and Romanian message catalogs, first as raw tables and then through
 * TLangMessages. The raw checks walk the rows and hold them against the ID ranges, byte limits and
 * UTF-8 decoder defined here, so a lost row or a damaged encoding shows up. The later tests insert
 * the catalogs directly or through Load with a TestLanguageProvider and read the result back.
 * Russian has 164 rows but 163 IDs and Romanian 602 of both; a change to a catalog has to be
 * carried into the ranges and these counts alike.
 */
#include "framework/LangMessages.h"
#include "framework/detail/BuiltinCatalogs.h"

#include "LangTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

using duziv_sdl2::TLangMessages;
using duziv_sdl2::detail::BuiltinRomanianCatalog;
using duziv_sdl2::detail::BuiltinRussianCatalog;
using duziv_sdl2::detail::FBuiltinCatalog;
using duziv_sdl2::detail::FBuiltinEntry;
using langtest::TestApplication;
using langtest::TestLanguageProvider;

namespace
{
// Both ends belong to a range, so {201, 220} gives 20 IDs and {308, 308} gives one. Overlapping
// ranges would merge silently in the set; the size checks in the first test would notice that.
std::set<int32_t> IdsOf(const std::vector<std::pair<int32_t, int32_t>>& ranges)
{
  std::set<int32_t> ids;
  for (const auto& [first, last] : ranges) {
    for (int32_t id = first; id <= last; ++id) ids.insert(id);
  }
  return ids;
}

const std::set<int32_t>& RussianIds()
{
  static const std::set<int32_t> ids = IdsOf({{201, 220},
                                              {308, 308},
                                              {601, 604},
                                              {607, 612},
                                              {616, 617},
                                              {619, 624},
                                              {626, 639},
                                              {682, 684},
                                              {701, 727},
                                              {734, 759},
                                              {801, 822},
                                              {901, 908},
                                              {910, 926},
                                              {933, 933},
                                              {1010, 1014},
                                              {1736, 1736}});
  return ids;
}

const std::set<int32_t>& RomanianIds()
{
  static const std::set<int32_t> ids = IdsOf(
    {{0, 1},       {10, 10},     {20, 24},     {30, 31},     {40, 40},     {51, 53},     {61, 62},     {65, 68},
     {70, 71},     {73, 73},     {81, 90},     {100, 103},   {106, 106},   {110, 110},   {120, 121},   {201, 214},
     {218, 224},   {308, 308},   {351, 351},   {501, 502},   {601, 604},   {607, 613},   {616, 645},   {655, 699},
     {701, 727},   {734, 771},   {778, 799},   {801, 823},   {901, 944},   {1001, 1016}, {1503, 1508}, {1510, 1540},
     {1542, 1612}, {1615, 1698}, {1701, 1736}, {1741, 1747}, {1750, 1751}, {1753, 1770}, {1772, 1791}, {1901, 1905}});
  return ids;
}

// Strict UTF-8: no overlong forms, surrogates or values past U+10FFFF. Collects the
// code points.
bool DecodeUtf8(const std::string& text, std::vector<char32_t>& out)
{
  // i moves by whole sequences. The lead byte gives the number of continuation bytes and the top
  // bits of the value: E2 82 AC starts with 2, becomes 0x82 after the second byte and 0x20AC after
  // the third.
  for (size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    int extra = 0;
    char32_t cp = 0;
    if (byte < 0x80) {
      cp = byte;
    } else if ((byte & 0xE0) == 0xC0) {
      extra = 1, cp = byte & 0x1F;
    } else if ((byte & 0xF0) == 0xE0) {
      extra = 2, cp = byte & 0x0F;
    } else if ((byte & 0xF8) == 0xF0) {
      extra = 3, cp = byte & 0x07;
    } else {
      return false;
    }
    // The last continuation byte has to lie inside the text: for C3 alone, i + extra is 1 and the
    // size is 1, so it is refused before text[i + k] is read.
    if (i + extra >= text.size() && extra > 0) return false;
    for (int k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (next & 0x3F);
    }
    static const char32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    // The minimum for the sequence length catches overlong forms: C0 80 decodes to 0, below the
    // 0x80 that two bytes must reach. ED A0 80 gives 0xD800 and fails as a surrogate.
    if (cp < kMinimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    out.push_back(cp);
    i += extra + 1;
  }
  return true;
}

// Romanian letters with marks, such as ă (U+0103), satisfy neither test, so they count neither as
// own nor as foreign letters.
bool IsAsciiLetter(char32_t cp) { return (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z'); }
bool IsCyrillic(char32_t cp) { return cp >= 0x400 && cp <= 0x4FF; }

// What one catalog must satisfy. entries counts rows while ids holds distinct IDs, so the two
// differ when an ID is repeated. The byte limits apply to the UTF-8 length of a text, not to its
// number of characters.
struct FCatalogForm
{
  const char* name;
  FBuiltinCatalog catalog;
  size_t entries;
  const std::set<int32_t>* ids;
  size_t minBytes;
  size_t maxBytes;
  bool (*isOwnLetter)(char32_t);
  bool (*isForeignLetter)(char32_t);
};
}  // namespace

TEST(BuiltinCatalogs, EachCatalogHoldsExactlyItsIdsWithWellFormedTexts)
{
  const FCatalogForm forms[] = {
    {"Russian", BuiltinRussianCatalog(), 164, &RussianIds(), 6, 148, IsCyrillic, IsAsciiLetter},
    {"Romanian", BuiltinRomanianCatalog(), 602, &RomanianIds(), 2, 112, IsAsciiLetter, IsCyrillic},
  };
  // Checks the ranges themselves first: a mistyped bound would otherwise be reported as a fault of
  // the catalog.
  ASSERT_EQ(RussianIds().size(), 163u);
  ASSERT_EQ(RomanianIds().size(), 602u);
  for (const FCatalogForm& form : forms) {
    SCOPED_TRACE(form.name);
    EXPECT_EQ(form.catalog.count, form.entries);
    // The set folds repeated IDs, so 164 Russian rows still match 163 expected IDs.
    std::set<int32_t> seen;
    for (const FBuiltinEntry& entry : form.catalog) {
      seen.insert(entry.id);
      const std::string text = entry.text;
      SCOPED_TRACE(std::to_string(entry.id) + " " + text);
      std::vector<char32_t> codePoints;
      ASSERT_TRUE(DecodeUtf8(text, codePoints));
      EXPECT_GE(text.size(), form.minBytes);
      EXPECT_LE(text.size(), form.maxBytes);
      // isspace is defined for unsigned char values, while a UTF-8 byte above 0x7F is negative
      // where char is signed; hence the cast.
      EXPECT_FALSE(std::isspace(static_cast<unsigned char>(text.front())));
      EXPECT_FALSE(std::isspace(static_cast<unsigned char>(text.back())));
      EXPECT_EQ(text.find_first_of("%{}\\\t\n"), std::string::npos);
      EXPECT_TRUE(std::any_of(codePoints.begin(), codePoints.end(), form.isOwnLetter));
      EXPECT_TRUE(std::none_of(codePoints.begin(), codePoints.end(), form.isForeignLetter));
    }
    EXPECT_EQ(seen, *form.ids);
  }
}

TEST(BuiltinCatalogs, OrderOfTheEntries)
{
  std::vector<int32_t> russian;
  for (const FBuiltinEntry& entry : BuiltinRussianCatalog()) russian.push_back(entry.id);
  // The Russian rows are expected out of ID order, with 1010 to 1014 ahead of the 200s, so code
  // that searches this table must not assume it is sorted.
  EXPECT_EQ(std::vector<int32_t>(russian.begin(), russian.begin() + 5),
            (std::vector<int32_t>{1010, 1011, 1012, 1013, 1014}));
  std::vector<const char*> texts206;
  for (const FBuiltinEntry& entry : BuiltinRussianCatalog()) {
    if (entry.id == 206) texts206.push_back(entry.text);
  }
  // 206 is the one repeated ID, which accounts for 164 rows against 163 IDs. As both rows carry
  // the same characters, it does not matter which one an insert applies last.
  ASSERT_EQ(texts206.size(), 2u);
  EXPECT_STREQ(texts206[0], texts206[1]);

  const FBuiltinCatalog romanian = BuiltinRomanianCatalog();
  // Equal neighbours would pass this comparison; that the IDs are distinct follows from the 602
  // rows and 602 IDs checked above.
  EXPECT_TRUE(std::is_sorted(romanian.begin(), romanian.end(),
                             [](const FBuiltinEntry& a, const FBuiltinEntry& b) { return a.id < b.id; }));
}

TEST(BuiltinCatalogs, TheSharedRowsReadAsQuoted)
{
  TestApplication app;
  TestLanguageProvider provider;
  provider.languages = {{ELanguage::Russian, "Русский"}, {ELanguage::Romanian, "Română"}};
  ASSERT_EQ(app.messages.Load(&provider), 0);

  struct Row
  {
    int32_t id;
    const char* russian;
    const char* romanian;
  };
  const Row rows[] = {
    {206, "Извините, у вас недостаточный кредит", "Nu aveți suficient credit."},
    {609, "Хорошо", "OK"},
    {1010, "ПОСЛ. ПОБЕДА", "Ultimul castig"},
    {1011, "КРЕДИТ", "Credit"},
    {1012, "ПОБЕДА", "Castig"},
    {1013, "СТАВКИ", "Pariu"},
    {1014, "ПОСЛ. СТАВКА", "Ultimul pariu"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(app.messages.GetMessage(row.id, ELanguage::Russian), row.russian) << row.id;
    EXPECT_EQ(app.messages.GetMessage(row.id, ELanguage::Romanian), row.romanian) << row.id;
  }
  const TLangDescriptor* romanian = app.messages.GetDescriptor(ELanguage::Romanian);
  // The catalog does store a text under 0, and the descriptor gives it. The set handles 0 apart
  // and returns an empty string or the caller's default instead.
  EXPECT_EQ(romanian->GetMessage(0), "Jocul este întrerupt. Vă rugăm să așteptați.");
  EXPECT_EQ(app.messages.GetMessage(0, ELanguage::Romanian), "");
  EXPECT_EQ(app.messages.GetMessage2(0, "D", ELanguage::Romanian), "D");
}

TEST(BuiltinCatalogs, InsertNeedsTheLanguagesDescriptor)
{
  TLangMessages messages;
  EXPECT_EQ(messages.InsertRussian(), -1);
  EXPECT_EQ(messages.InsertRomanian(), -1);
  messages.AddDescriptor(ELanguage::English, "English");
  // A descriptor of another language does not help, and the failed inserts neither add a
  // descriptor nor write into the English one.
  EXPECT_EQ(messages.InsertRussian(), -1);
  EXPECT_EQ(messages.InsertRomanian(), -1);
  ASSERT_EQ(messages.Descriptors().size(), 1u);
  EXPECT_TRUE(messages.GetDescriptor(ELanguage::English)->Messages().empty());
}

TEST(BuiltinCatalogs, InsertFillsTheDescriptorAndASecondInsertChangesNoCount)
{
  struct Case
  {
    ELanguage language;
    int (TLangMessages::*insert)();
    size_t count;
    int32_t firstId;
    int32_t lastId;
  };
  // The counts are distinct IDs, hence 163 for Russian; the last two columns are the lowest and
  // highest ID in the filled descriptor.
  const Case cases[] = {
    {+ELanguage::Russian, &TLangMessages::InsertRussian, 163, 201, 1736},
    {+ELanguage::Romanian, &TLangMessages::InsertRomanian, 602, 0, 1905},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language._to_string());
    TLangMessages messages;
    messages.AddDescriptor(c.language, "caption");
    TLangDescriptor* descriptor = messages.GetDescriptor(c.language);
    // Held before: keeps its sub ID, takes the built-in text.
    descriptor->AddLangMessage(1011, 7, "before");

    ASSERT_EQ((messages.*c.insert)(), 0);
    // 1011 was there before and is in both catalogs, so it is overwritten and does not raise the
    // count.
    ASSERT_EQ(descriptor->Messages().size(), c.count);
    EXPECT_EQ(descriptor->Messages().begin()->first, c.firstId);
    EXPECT_EQ(descriptor->Messages().rbegin()->first, c.lastId);
    for (const auto& [id, message] : descriptor->Messages()) {
      EXPECT_EQ(message.id, id);
      EXPECT_EQ(message.subId, id == 1011 ? 7 : 0) << id;
    }
    EXPECT_NE(descriptor->GetMessage(1011), "before");

    ASSERT_EQ((messages.*c.insert)(), 0);
    EXPECT_EQ(descriptor->Messages().size(), c.count);
    EXPECT_EQ(descriptor->Caption(), "caption");
  }
}

TEST(BuiltinCatalogs, OnlyLanguagesTheProviderOffersGetThem)
{
  struct Case
  {
    const char* name;
    std::map<ELanguage, std::string> languages;
    bool russian;
    bool romanian;
  };
  const Case cases[] = {
    {"the game database's kind: above 10 only",
     {{ELanguage::English, "English"}, {ELanguage::Romanian, "Ro"}},
     false,
     true},
    {"no language at all", {}, false, false},
    {"both", {{ELanguage::Russian, "Ru"}, {ELanguage::Romanian, "Ro"}}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestApplication app;
    TestLanguageProvider provider;
    provider.languages = c.languages;
    ASSERT_EQ(app.messages.Load(&provider), 0);
    EXPECT_EQ(app.messages.GetDescriptor(ELanguage::Russian) != nullptr, c.russian);
    EXPECT_EQ(app.messages.GetDescriptor(ELanguage::Romanian) != nullptr, c.romanian);
    if (c.russian) {
      EXPECT_EQ(app.messages.GetDescriptor(ELanguage::Russian)->Messages().size(), 163u);
    }
    if (c.romanian) {
      EXPECT_EQ(app.messages.GetDescriptor(ELanguage::Romanian)->Messages().size(), 602u);
    }
  }
}

TEST(BuiltinCatalogs, ProviderTextsReplaceBuiltinTextsOnEveryLoad)
{
  TestApplication app;
  TestLanguageProvider provider;
  provider.languages = {{ELanguage::English, "English"}, {ELanguage::Romanian, "Română"}};
  // 1011 collides with a built-in ID and 5000 does not, which gives 602 + 1 = 603 messages.
  provider.texts[ELanguage::Romanian] = {{1011, {3, "Credit disponibil"}}, {5000, {0, "în plus"}}};
  // 215, read at the end, lies in the Romanian gap between 201 to 214 and 218 to 224, and English
  // holds just these two IDs, so that lookup finds nothing.
  provider.texts[ELanguage::English] = {{1011, {0, "Credit"}}, {1012, {0, "Win"}}};

  // The second pass catches a load that lets built-in texts win again or that adds entries twice.
  for (int load = 1; load <= 2; ++load) {
    SCOPED_TRACE(load);
    ASSERT_EQ(app.messages.Load(&provider), 0);
    EXPECT_EQ(app.messages.GetMessage(1011, ELanguage::Romanian), "Credit disponibil");
    EXPECT_EQ(app.messages.GetMessage(5000, ELanguage::Romanian), "în plus");
    EXPECT_EQ(app.messages.GetMessage(1012, ELanguage::Romanian), "Castig");
    EXPECT_EQ(app.messages.GetDescriptor(ELanguage::Romanian)->Messages().size(), 603u);
    // The built-in entry came first, so the ID keeps sub ID 0.
    EXPECT_EQ(app.messages.GetDescriptor(ELanguage::Romanian)->Messages().at(1011).subId, 0);
  }
  // Romanian lacks an ID Russian has: the lookup falls back to English ("?" here).
  EXPECT_EQ(app.messages.GetMessage(215, ELanguage::Romanian), "?");
}
