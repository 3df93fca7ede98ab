/*
 * Parses test text with JsonCpp's default reader settings and throws std::runtime_error with the
 * parser's messages if the text is malformed.
 */
#pragma once

// Test helper: JSON values from text.

#include <json/reader.h>
#include <json/value.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace wallet_testing
{
inline Json::Value ParseJson(const std::string& text)
{
  Json::CharReaderBuilder builder;
  // newCharReader hands over ownership, so the unique_ptr also frees the reader on the throw.
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors))
    throw std::runtime_error("bad test JSON: " + errors);
  return value;
}
}  // namespace wallet_testing
