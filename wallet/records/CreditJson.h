#pragma once

// The one JSON form of a credit array: an array of exactly six signed 64-bit integers, the
// slots 0 to 5 in order (the sum is not written).

#include "wallet/records/CreditArray.h"

#include <json/value.h>

#include <string>

Json::Value CreditJSON(const credit::CreditArray& amounts);
// Throws nano_parse_error "Credit array is not valid" for anything but an array of six;
// an element that does not read as a signed 64-bit integer makes the whole result zero.
credit::CreditArray CreditFromJSON(const Json::Value& value);
// One line of compact JSON followed by a line feed (jsoncpp's FastWriter).
std::string writeJSON(const Json::Value& value);
// Its reading twin, for the wallet's own records: `value` from the whole of `text` (jsoncpp's
// default reader); false when it is no JSON.
bool readJSON(const std::string& text, Json::Value& value);
