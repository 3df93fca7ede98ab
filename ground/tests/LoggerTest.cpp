/*
 * Log calls on two test categories are followed to each place an entry can end up: category
 * subscribers, the bounded history, the console line and replaceable outputs. Recorder keeps what
 * subscribers receive and HistoryMessages reads the history back, so a test can compare texts in
 * order. History, verbosity, colours and outputs are shared by the process, so what one test
 * changes can be seen by the next one run there. Unescaped and IsCleanText check the console
 * escaping independently of the code that does it.
 */
#include "ground/Logger.h"

#include "TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <vector>

DECLARE_LOG_CATEGORY(LogTestA, VeryVerbose);
// Normal is the starting verbosity, so Debug(6) and Verbose(7) stay off the console until
// SetVerbosity raises it.
DEFINE_LOG_CATEGORY(LogTestA, "test-a", Normal);
DECLARE_LOG_CATEGORY(LogTestB, VeryVerbose);
DEFINE_LOG_CATEGORY(LogTestB, "test-b", Normal);

using logs::EVerbosity;
using logs::LogEntry;
using logs::Logger;

namespace
{
// Entries that reach the subscribers of a category.
struct Recorder
{
  // Holds copies of the entries. It is declared before handle so that it is constructed before the
  // callback is bound and destroyed after handle.
  std::vector<LogEntry> entries;
  DelegateHandle handle;
  explicit Recorder(logs::LogCategory& category) :
      handle(category.Subscribers.bind([this](const LogEntry& e) { entries.push_back(e); }))
  {
  }
  std::vector<std::string> Messages() const
  {
    std::vector<std::string> messages;
    for (const LogEntry& e : entries) messages.push_back(e.Message);
    return messages;
  }
};

// Returns texts newest first; a count of 0 asks for everything held. held receives GetHistory's
// result, which is the number of entries kept and not the number copied: asking for 3 of 100
// reports 100.
std::vector<std::string> HistoryMessages(unsigned long count, unsigned long* held = nullptr)
{
  std::vector<LogEntry> entries;
  const unsigned long n = Logger::GetHistory(entries, count);
  if (held) *held = n;
  std::vector<std::string> messages;
  for (const LogEntry& e : entries) messages.push_back(e.Message);
  return messages;
}

class NamedComponent : public logs::LoggingComponent
{
 public:
  std::string LogPrefix() const override { return "[door] "; }
  const logs::LogCategory& GetLogCategory() const override { return LogTestA; }
  void SetName(const std::string& name) { mComponentName = name; }
};
}  // namespace

TEST(Logger, TextsAreCutAt4095AndOneTrailingNewlineIsDropped)
{
  Recorder recorder(LogTestA);
  testing::internal::CaptureStdout();
  // Dropping the newline leaves an empty message that is still delivered, whereas text that is
  // empty beforehand, or a null format, is discarded. So these six calls give four entries.
  Logger::Log(LogTestA, EVerbosity::Normal, "\n");
  // The overload that takes a scope pointer keeps the trailing newline, even when the scope is
  // null.
  Logger::Log(nullptr, LogTestA, EVerbosity::Normal, "\n");
  Logger::Log(LogTestA, EVerbosity::Normal, "two\n\n");
  const std::string big(5000, 'q');
  Logger::Log(LogTestA, EVerbosity::Normal, "%s", big.c_str());
  Logger::Log(LogTestA, EVerbosity::Normal, "%s", "");
  Logger::Log(LogTestA, EVerbosity::Normal, nullptr);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(recorder.entries.size(), 4u);
  EXPECT_EQ(recorder.entries[0].Message, "");
  EXPECT_EQ(recorder.entries[1].Message, "\n");
  EXPECT_EQ(recorder.entries[2].Message, "two\n");
  EXPECT_EQ(recorder.entries[3].Message, std::string(4095, 'q'));
  EXPECT_EQ(recorder.entries[3].ComponentID, 0u);
  // Time counts milliseconds; a count in seconds would be about a thousand times too small for
  // this bound.
  EXPECT_GT(recorder.entries[3].Time, 1600000000000ULL);
}

TEST(Logger, HistoryKeepsTheNewestEntriesUpToItsBound)
{
  testing::internal::CaptureStdout();
  for (int i = 1; i <= 120; ++i) Logger::Log(LogTestA, EVerbosity::Info, "line %d", i);
  unsigned long held = 0;
  EXPECT_EQ(HistoryMessages(3, &held), (std::vector<std::string>{"line 120", "line 119", "line 118"}));
  EXPECT_EQ(held, 100u);
  const auto all = HistoryMessages(0);
  ASSERT_EQ(all.size(), 100u);
  EXPECT_EQ(all.front(), "line 120");
  EXPECT_EQ(all.back(), "line 21");
  EXPECT_EQ(HistoryMessages(500).size(), 100u);

  Logger::SetCachedHistorySize(10);
  EXPECT_EQ(HistoryMessages(0, &held).back(), "line 111");
  EXPECT_EQ(held, 10u);

  // A size of 0 empties the history and keeps later entries out, so GetLastLog finds nothing and
  // returns an empty text.
  Logger::SetCachedHistorySize(0);
  Logger::Log(LogTestA, EVerbosity::Critical, "not kept");
  EXPECT_TRUE(HistoryMessages(0, &held).empty());
  EXPECT_EQ(held, 0u);
  EXPECT_EQ(Logger::GetLastLog(EVerbosity::VeryVerbose), "");
  testing::internal::GetCapturedStdout();
}

TEST(Logger, GetLastLogFindsTheNewestEntryAtLeastAsSevere)
{
  testing::internal::CaptureStdout();
  Logger::Log(LogTestA, EVerbosity::Critical, "old critical");
  Logger::Log(LogTestA, EVerbosity::Critical, "new critical");
  Logger::Log(LogTestA, EVerbosity::Warning, "warning");
  Logger::Log(LogTestA, EVerbosity::VeryVerbose, "chatter");
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(Logger::GetLastLog(EVerbosity::Critical), "new critical");
  // Lower levels are more severe, and the newest match wins: asked for Error, the search passes
  // over "chatter" and "warning" and stops at "new critical".
  EXPECT_EQ(Logger::GetLastLog(EVerbosity::Error), "new critical");
  EXPECT_EQ(Logger::GetLastLog(EVerbosity::Info), "warning");
  EXPECT_EQ(Logger::GetLastLog(EVerbosity::VeryVerbose), "chatter");
}

TEST(Logger, SetVerbosityLogsEachLevelThatChanges)
{
  Recorder changes(LogLogger);
  testing::internal::CaptureStdout();
  // From Normal(5) to Verbose(7) exactly levels 6 and 7 cross the limit, so each gives one entry.
  Logger::SetVerbosity("test-b", EVerbosity::Verbose);
  EXPECT_THAT(changes.Messages(),
              testing::ElementsAre("Log category 'test-b' changed verbosity Debug(6) from hidden to shown!",
                                   "Log category 'test-b' changed verbosity Verbose(7) from hidden to shown!"));
  EXPECT_EQ(changes.entries[0].Level, EVerbosity::Important);
  changes.entries.clear();
  Logger::SetVerbosity("test-b", EVerbosity::Verbose);
  EXPECT_TRUE(changes.entries.empty());
  Logger::SetVerbosity("test-b", EVerbosity::Normal);
  // Both calls add to one recording: Verbose to Normal hides 6 and 7, then Normal to Warning hides
  // 3, 4 and 5.
  Logger::SetVerbosity("test-b", EVerbosity::Warning);
  EXPECT_THAT(changes.Messages(),
              testing::ElementsAre("Log category 'test-b' changed verbosity Debug(6) from shown to hidden!",
                                   "Log category 'test-b' changed verbosity Verbose(7) from shown to hidden!",
                                   "Log category 'test-b' changed verbosity Important(3) from shown to hidden!",
                                   "Log category 'test-b' changed verbosity Info(4) from shown to hidden!",
                                   "Log category 'test-b' changed verbosity Normal(5) from shown to hidden!"));
  changes.entries.clear();
  Logger::SetVerbosity("no-such-category", EVerbosity::Debug);
  EXPECT_TRUE(changes.entries.empty());
  testing::internal::GetCapturedStdout();
}

TEST(Logger, ABlockedLevelStillReachesHistoryAndSubscribersButNotTheConsole)
{
  Recorder recorder(LogTestA);
  testing::internal::CaptureStdout();
  // Relies on test-a still having its Normal verbosity, which blocks Debug only at the printing
  // step.
  Logger::Log(LogTestA, EVerbosity::Debug, "hidden detail");
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed, "");
  EXPECT_EQ(recorder.Messages(), std::vector<std::string>{"hidden detail"});
  EXPECT_EQ(Logger::GetLastLog(EVerbosity::VeryVerbose), "hidden detail");
}

TEST(Logger, ConsoleLineCarriesTimePrefixAndColour)
{
  EXPECT_EQ(Logger::GeneratePrefix(LogTestA, EVerbosity::Normal), "test-a: ");
  EXPECT_EQ(Logger::GeneratePrefix(LogTestA, EVerbosity::Error), "test-a | Error: ");

  LogEntry entry(LogTestA);
  entry.Level = EVerbosity::Warning;
  entry.Message = "door open";
  // The console shows whole seconds: the 123 milliseconds are dropped, so the line matches
  // FormatLocalTime(1700000000).
  entry.Time = 1700000000123ULL;
  testing::internal::CaptureStdout();
  Logger::DefaultConsoleOutput(entry);
  // Without a colour for the level, both the opening colour code and the closing reset are left
  // out.
  LogTestA.Colors.erase(EVerbosity::Warning);
  Logger::DefaultConsoleOutput(entry);
  const std::string printed = testing::internal::GetCapturedStdout();
  const std::string time = logs::FormatLocalTime(1700000000);
  EXPECT_EQ(time.size(), 24u);
  EXPECT_EQ(printed, "\33[38;5;202m" + time + ": test-a | Warning: door open\33[0m\n" + time +
                       ": test-a | Warning: door open\n");
}

namespace
{
// Reads an escaped text back by the rule of logs::AppendEscaped; nullopt when the text
// could not have come from it (a raw control byte, a bad hex escape).
std::optional<std::string> Unescaped(const std::string& text)
{
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return std::nullopt;
    if (c != '\\' || i + 1 == text.size()) {
      bytes += char(c);
      continue;
    }
    const char next = text[i + 1];
    if (next == '\\' || next == 'n' || next == 'r' || next == 't') {
      bytes += next == 'n' ? '\n' : next == 'r' ? '\r' : next == 't' ? '\t' : '\\';
      ++i;
    } else if (next == 'x') {
      // Both digits must exist and be hexadecimal before stoi sees them, as it would otherwise
      // accept a single digit or throw.
      if (i + 3 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 2])) ||
          !std::isxdigit(static_cast<unsigned char>(text[i + 3])))
        return std::nullopt;
      bytes += char(std::stoi(text.substr(i + 2, 2), nullptr, 16));
      // Together with the loop's own step this passes the four characters of an escape such as
      // \x1b, which gives byte 27.
      i += 3;
    } else {
      // Just the backslash is taken; the next character is read on its own in the next round, so
      // C:\Games stays as it is.
      bytes += '\\';
    }
  }
  return bytes;
}

// True when the text is well-formed UTF-8 (no overlong form, surrogate or code point above
// U+10FFFF) without a C0 control, DEL or a C1 control: what a terminal shows as text.
bool IsCleanText(const std::string& text)
{
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    uint32_t code = lead;
    if (lead >= 0x80) {
      // C0 and C1 could only begin overlong forms, and F5 upwards only code points above U+10FFFF,
      // so they are refused as lead bytes.
      if (lead >= 0xC2 && lead <= 0xDF)
        length = 2, code = lead & 0x1F;
      else if (lead >= 0xE0 && lead <= 0xEF)
        length = 3, code = lead & 0x0F;
      else if (lead >= 0xF0 && lead <= 0xF4)
        length = 4, code = lead & 0x07;
      else
        return false;
      if (i + length > text.size()) return false;
      for (std::size_t k = 1; k < length; ++k) {
        const unsigned char next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80) return false;
        code = (code << 6) | (next & 0x3F);
      }
      // Smallest code point for each length, indexed by the length itself. E0 80 AF decodes to
      // 0x2F, which is below 0x800 and so overlong.
      const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
      if (code < least[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    }
    // Runs on the decoded value, so two-byte controls are caught too: C2 9B becomes (2 << 6) |
    // 0x1B = 0x9B, a C1 control.
    if (code < 0x20 || (code >= 0x7F && code <= 0x9F)) return false;
    i += length;
  }
  return true;
}
}  // namespace

TEST(Logger, EveryControlByteOfALoggedTextIsEscapedUnambiguously)
{
  struct Case
  {
    const char* name;
    std::string text;
    std::string escaped;
  };
  // Raw strings spell the expected output literally. A backslash is doubled only where what
  // follows could make it read as an escape: in a\\b the first is doubled because a backslash
  // follows, and the second stays single before b, giving three in all. The NUL case passes a
  // length because the string would otherwise end at the zero byte.
  const std::vector<Case> cases = {
    {"plain", "door open", "door open"},
    {"line feed", "a\nb", R"(a\nb)"},
    {"carriage return", "a\r\nb", R"(a\r\nb)"},
    {"tab", "(1) \t\tmain", R"((1) \t\tmain)"},
    {"escape", "\x1b[2Jred", R"(\x1b[2Jred)"},
    {"nul", std::string("a\0b", 3), R"(a\x00b)"},
    {"delete", "a\x7f", R"(a\x7f)"},
    {"unit separator", "\x1f", R"(\x1f)"},
    {"utf-8 of two, three and four bytes", "\xc8\x99 \xe2\x82\xac \xf0\x9f\x8e\xb2 \xc2\xa0",
     "\xc8\x99 \xe2\x82\xac \xf0\x9f\x8e\xb2 \xc2\xa0"},
    {"the one-character CSI",
     "/a\xc2\x9b"
     "2Jb",
     R"(/a\xc2\x9b2Jb)"},
    {"first and last C1 controls", "\xc2\x80\xc2\x9f", R"(\xc2\x80\xc2\x9f)"},
    {"a lone CSI byte", "a\x9b[2J", R"(a\x9b[2J)"},
    {"bytes of no UTF-8", "\x80\xbf\xc0\xaf\xf5\xff", R"(\x80\xbf\xc0\xaf\xf5\xff)"},
    {"overlong and surrogate forms", "\xe0\x80\xaf\xed\xa0\x80\xf0\x80\x80\x80",
     R"(\xe0\x80\xaf\xed\xa0\x80\xf0\x80\x80\x80)"},
    {"above U+10FFFF", "\xf4\x90\x80\x80", R"(\xf4\x90\x80\x80)"},
    {"a sequence cut short", "ok\xe2\x82", R"(ok\xe2\x82)"},
    {"backslash before a C1 control", "\\\xc2\x9b", R"(\\\xc2\x9b)"},
    {"json quote", R"({"a":"x\"y\u00e9"})", R"({"a":"x\"y\u00e9"})"},
    {"windows path", R"(C:\Games\data)", R"(C:\Games\data)"},
    {"backslash before n", R"(C:\new)", R"(C:\\new)"},
    {"backslash before x", R"(\x1b)", R"(\\x1b)"},
    {"two backslashes", R"(a\\b)", R"(a\\\b)"},
    {"backslash before a control byte", "a\\\n", R"(a\\\n)"},
    {"backslash at the end", "a\\", "a\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(logs::Escaped(c.text), c.escaped);
    // Without the doubling, C:\new would read back with a line feed in it and fail here.
    EXPECT_EQ(Unescaped(logs::Escaped(c.text)), c.text);
    EXPECT_TRUE(IsCleanText(logs::Escaped(c.text)));
  }
  // Every text of two bytes, and every lead byte before each of the continuation bytes that
  // decide a sequence of three, reads back to itself (no two texts share an escaped form) and
  // is escaped into well-formed UTF-8 with no control character at all.
  for (int first = 0; first < 256; ++first)
    for (int second = 0; second < 256; ++second) {
      const std::string text{char(first), char(second)};
      const std::string escaped = logs::Escaped(text);
      ASSERT_EQ(Unescaped(escaped), text) << first << " " << second;
      ASSERT_TRUE(IsCleanText(escaped)) << first << " " << second;
      // The added bytes can complete a sequence begun by either byte: E2 80 BF is valid and stays,
      // while E0 80 BF is overlong and must be escaped.
      const std::string longer = text + "\x80\xbf";
      ASSERT_EQ(Unescaped(logs::Escaped(longer)), longer) << first << " " << second;
      ASSERT_TRUE(IsCleanText(logs::Escaped(longer))) << first << " " << second;
    }

  LogEntry entry(LogTestA);
  entry.Level = EVerbosity::Warning;
  // The text imitates a second log line. Its line feed and escape byte must come out as visible
  // characters, so the entry stays on one line and the raw escapes left are those of the colour.
  entry.Message = "user eve\n" + logs::FormatLocalTime(1700000000) + ": test-a: forged\x1b[0m";
  entry.Time = 1700000000123ULL;
  testing::internal::CaptureStdout();
  Logger::DefaultConsoleOutput(entry);
  const std::string printed = testing::internal::GetCapturedStdout();
  const std::string time = logs::FormatLocalTime(1700000000);
  EXPECT_EQ(printed,
            "\33[38;5;202m" + time + ": test-a | Warning: user eve\\n" + time + ": test-a: forged\\x1b[0m\33[0m\n");
}

TEST(Logger, CategoriesRegisterOnceAndListInNameOrder)
{
  ASSERT_TRUE(Logger::CategoryExists("test-a"));
  EXPECT_EQ(Logger::GetCategory("test-a"), &LogTestA);
  EXPECT_EQ(Logger::GetCategory("missing"), nullptr);
  EXPECT_FALSE(Logger::CategoryExists("missing"));

  LogCategoryLogTestA impostor("test-a", EVerbosity::Debug);
  // A name already taken keeps its first owner, so the registry does not end up pointing at this
  // local object.
  Logger::RegisterCategory(impostor);
  EXPECT_EQ(Logger::GetCategory("test-a"), &LogTestA);

  // The two nulls show that ListCategories appends and leaves existing elements alone.
  std::vector<logs::LogCategory*> listed{nullptr, nullptr};
  Logger::ListCategories(listed);
  ASSERT_GE(listed.size(), 6u);
  EXPECT_EQ(listed[0], nullptr);
  EXPECT_EQ(listed[1], nullptr);
  // Index 2 holds the first listed category, so comparing starts at 3; starting lower would
  // dereference a null. The strict comparison also rules out a repeated name.
  for (std::size_t i = 3; i < listed.size(); ++i) EXPECT_LT(listed[i - 1]->Name, listed[i]->Name);
  EXPECT_TRUE(Logger::CategoryExists("logger"));
  EXPECT_TRUE(Logger::CategoryExists("component"));
}

TEST(Logger, ComponentsLogWithTheirPrefixIdAndCategory)
{
  Recorder recorder(LogTestA);
  uint32_t firstID = 0;
  {
    NamedComponent first;
    firstID = first.LoggingID();
    EXPECT_NE(firstID, 0u);
  }
  NamedComponent component;
  component.SetName("Door");
  // first is already destroyed here, so a larger ID shows that its number was not handed out
  // again.
  EXPECT_GT(component.LoggingID(), firstID);
  testing::internal::CaptureStdout();
  // A component keeps the trailing newline, unlike the plain Logger::Log call with a category.
  component.Log(EVerbosity::Warning, "opened %d times\n", 3);
  component.Log(EVerbosity::Warning, "%s", "");
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(recorder.entries.size(), 2u);  // the prefix alone is not empty
  EXPECT_EQ(recorder.entries[0].Message, "[door] opened 3 times\n");
  EXPECT_EQ(recorder.entries[0].ComponentID, component.LoggingID());
  EXPECT_EQ(recorder.entries[0].ComponentName, "Door");
  EXPECT_EQ(recorder.entries[1].Message, "[door] ");

  Recorder plain(LogComponent);
  // The base class adds no prefix and logs to LogComponent, so its empty text is discarded while
  // "x" arrives unchanged.
  logs::LoggingComponent bare;
  testing::internal::CaptureStdout();
  bare.Log(EVerbosity::Info, "%s", "");
  bare.Log(EVerbosity::Info, "x");
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(plain.Messages(), std::vector<std::string>{"x"});
}

TEST(Logger, AScopeDeliversItsEntriesTogetherWhenItEnds)
{
  Recorder recorder(LogTestA);
  NamedComponent component;
  testing::internal::CaptureStdout();
  {
    logs::LogScope scope;
    scope.Log(LogTestA, EVerbosity::Info, "first\n");
    scope.Log(component, EVerbosity::Info, "second");
    scope.Log(LogTestA, EVerbosity::Info, "%s", "");
    // Passing the scope to Logger::Log queues the entry just as scope.Log does, so it keeps its
    // place as third.
    Logger::Log(&scope, LogTestA, EVerbosity::Info, "third");
    EXPECT_TRUE(recorder.entries.empty());
  }
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(recorder.Messages(), (std::vector<std::string>{"first\n", "[door] second", "third"}));
}

// A subscriber that logs while a scope's entries are delivered: its entries follow the
// scope's, and nothing waits on the history lock it already holds.
TEST(Logger, ASubscriberThatLogsDuringAScopesDeliveryIsHeardAfterIt)
{
  Recorder seenB(LogTestB);
  std::vector<std::string> order;
  DelegateHandle echo = LogTestA.Subscribers.bind([&](const LogEntry& entry) {
    order.push_back(entry.Message);
    // Delivery is still under way here, so the echo must wait until "second" has been heard. Its
    // own text matches neither condition, which ends the chain after one round.
    if (entry.Message == "first") Logger::Log(LogTestA, EVerbosity::Info, "echo of %s", entry.Message.c_str());
    if (entry.Message == "second") Logger::Log(LogTestB, EVerbosity::Info, "noted");
  });
  testing::internal::CaptureStdout();
  auto pushed = std::async(std::launch::async, [] {
    logs::LogScope scope;
    scope.Log(LogTestA, EVerbosity::Info, "first");
    scope.Log(LogTestA, EVerbosity::Info, "second");
  });
  const bool finished = pushed.wait_for(fwtest::kDeadline) == std::future_status::ready;
  testing::internal::GetCapturedStdout();
  // order is filled on the other thread, so it is read only after that thread is known to be done.
  ASSERT_TRUE(finished);
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "echo of first"}));
  EXPECT_EQ(seenB.Messages(), std::vector<std::string>{"noted"});
  std::vector<LogEntry> history;
  // Indexes 3 and 2 are the scope's entries; 1 and 0 came from the subscriber.
  Logger::GetHistory(history, 4);
  ASSERT_EQ(history.size(), 4u);
  // Newest first: the scope's two entries, then what their deliveries logged.
  EXPECT_EQ(history[3].Message, "first");
  EXPECT_EQ(history[2].Message, "second");
}

TEST(Logger, ACategoryOutputReplacesTheLoggersOutput)
{
  std::vector<std::string> own;
  std::vector<std::string> global;
  LogTestA.Output = [&](const LogEntry& e) { own.push_back(e.Message); };
  Logger::SetOutput([&](const LogEntry& e) { global.push_back(e.Message); });
  Logger::Log(LogTestA, EVerbosity::Info, "a");
  Logger::Log(LogTestB, EVerbosity::Info, "b");
  // Both outputs capture local vectors by reference, so they are cleared before those vectors go
  // out of scope.
  Logger::SetOutput(nullptr);
  LogTestA.Output = nullptr;
  EXPECT_EQ(own, std::vector<std::string>{"a"});
  EXPECT_EQ(global, std::vector<std::string>{"b"});
  EXPECT_EQ(Logger::GetOutput(), nullptr);
}
