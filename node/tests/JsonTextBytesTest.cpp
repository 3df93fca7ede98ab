// The size of a text in what the node sends, against what the protocol's writer makes of it.

#include "node/JsonTextBytes.h"

#include <json/value.h>
#include <json/writer.h>

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace
{
// The protocol's writer with its settings: compact, no comments.
std::size_t WrittenBytes(const std::string& text)
{
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["commentStyle"] = "None";
  return Json::writeString(builder, Json::Value(text)).size();
}

TEST(JsonStringBytes, AsTheWriterWritesIt)
{
  struct Case
  {
    const char* name;
    std::string text;
    std::size_t bytes;
  };
  const Case cases[] = {
    {"empty", "", 2},
    {"plain ASCII", "got GET /x", 12},
    {"quotes and backslashes", "\"\\", 6},
    {"short escapes", "\b\f\n\r\t", 12},
    {"other control bytes", std::string("\x01\x1f\0", 3), 20},
    {"DEL", "\x7f", 3},
    {"two-byte character", "\xc3\xa9", 8},
    {"three-byte character", "\xe2\x82\xac", 8},
    {"four-byte character", "\xf0\x9f\x98\x80", 14},
    {"a surrogate encoded", "\xed\xa0\x80", 8},
    {"an overlong encoding", "\xc0\x80", 8},
    {"a continuation byte alone", "\x80", 8},
    {"a lead byte cut off at the end", "a\xe2\x82", 15},
    {"a lead byte followed by ASCII",
     "\xc3"
     "A",
     8},
    {"a byte that leads nothing", "\xff\xfe", 14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(serverhub::JsonStringBytes(c.text), c.bytes);
    EXPECT_EQ(serverhub::JsonStringBytes(c.text), WrittenBytes(c.text));
  }
}

// Texts of every byte, in every order a fixed seed gives: the writer and the count agree.
TEST(JsonStringBytes, AnyBytes)
{
  std::mt19937 random(20241217);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> length(0, 64);
  for (int i = 0; i < 20000; ++i) {
    std::string text(std::size_t(length(random)), '\0');
    for (char& c : text) c = char(byte(random));
    ASSERT_EQ(serverhub::JsonStringBytes(text), WrittenBytes(text)) << testing::PrintToString(text);
  }
}
}  // namespace
