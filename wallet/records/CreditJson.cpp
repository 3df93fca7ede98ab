/*
 * Converts credit arrays to and from their JSON form and wraps jsoncpp's text writer and reader
 * for whole values.
 */
#include "wallet/records/CreditJson.h"

#include "wallet/records/NanoTypes.h"

#include <json/reader.h>
#include <json/writer.h>

#include <memory>

Json::Value CreditJSON(const credit::CreditArray& amounts)
{
  Json::Value array(Json::arrayValue);
  for (int i = 0; i < credit::CreditTypeCount; ++i) array.append(Json::Value(Json::Int64(amounts[i])));
  return array;
}

credit::CreditArray CreditFromJSON(const Json::Value& value)
{
  if (!value.isArray() || value.size() != credit::CreditTypeCount) throw nano_parse_error("Credit array is not valid");
  credit::CreditArray amounts;
  try {
    // asInt64 throws on an element it cannot convert; the handler then discards the slots already
    // read, so no half-read amount gets out.
    for (int i = 0; i < credit::CreditTypeCount; ++i) amounts[i] = value[Json::ArrayIndex(i)].asInt64();
  } catch (const Json::Exception&) {
    return credit::CreditArray::ZeroCredits;
  }
  return amounts;
}

std::string writeJSON(const Json::Value& value)
{
  Json::FastWriter writer;
  return writer.write(value);
}

bool readJSON(const std::string& text, Json::Value& value)
{
  Json::CharReaderBuilder builder;
  // newCharReader hands ownership to the caller, hence the unique_ptr. The nullptr below means
  // that parse error texts are not collected.
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  return reader->parse(text.data(), text.data() + text.size(), &value, nullptr);
}
