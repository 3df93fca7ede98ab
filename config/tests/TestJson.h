#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

namespace Json
{
// Readable failure output for gtest.
inline void PrintTo(const Value& value, std::ostream* os)
{
  StreamWriterBuilder builder;
  builder["indentation"] = "";
  *os << writeString(builder, value) << " (" << static_cast<int>(value.type()) << ")";
}
}  // namespace Json

namespace configtest
{
// Reads a JSON text for a test; a text that does not read fails the test.
inline Json::Value ParseJson(const std::string& text)
{
  Json::Value value;
  std::string errors;
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << errors;
  return value;
}

// Runs fn and returns the message of the exception E it throws ("" and a test failure
// when it throws nothing).
template <typename E, typename Fn>
std::string ErrorOf(Fn&& fn)
{
  try {
    fn();
  } catch (const E& e) {
    return e.what();
  }
  ADD_FAILURE() << "expected an exception";
  return std::string();
}
}  // namespace configtest
