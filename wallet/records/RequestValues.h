#pragma once

// The one strict reading of the values that requests bring. Every request body and stream
// message is loaded through LoadRequest, and every credit array a request carries is read
// with CreditsOfRequest, so a value that does not fit its field is refused before anything
// acts on it, the same way everywhere:
//   - a value of another JSON type than its member's is refused (text is text, a boolean is
//     true or false, a number is a number), where the JSON library would convert it;
//   - a whole-number member takes no fraction and no negative zero;
//   - a number outside its field's range is refused (the schemas carry the ranges).

#include "config/TConfiguration.h"
#include "wallet/records/CreditArray.h"

#include <json/value.h>

#include <cstdint>
#include <limits>
#include <string>

namespace request_values
{
// The most credits, or cents of money, that one credit type of one request may move: far
// above any real pay-in, bet or win, yet small enough that no sum the wallet forms of
// request amounts (six slots, a round's bets, a balance) comes near the 64-bit range, where
// a wrap would create or destroy money.
constexpr int64_t AmountMax = std::numeric_limits<int32_t>::max();
// Jackpot amounts in cents: the jackpot database keeps them in signed 64-bit columns.
constexpr uint64_t JackpotCentsMax = std::numeric_limits<int64_t>::max();

// Refuses (SchemaError) a value whose JSON type is not the one the schema gives its member,
// and a whole-number member given a fraction or a negative zero. Members the schema leaves
// untyped, and absent members, are the schema's own check's business.
void CheckStrict(const JsonSchema& schema, const Json::Value& value);

// The request's schema check, then CheckStrict, then its own load (defaults, OnConfigLoaded):
// SchemaError, nano_parse_error or an enumeration's error when it does not fit.
void LoadRequest(TConfiguration& request, const Json::Value& body);

// What a body or a stream message with more than whitespace after its JSON value is refused
// with (after "Context is invalid: " on HTTP).
inline constexpr const char* ExtraAfterValueText = "bytes after the JSON value";
// True when nothing but JSON whitespace (blank, tab, line feed, carriage return) follows the
// value that the JSON library read from the start of `text` (it notes where the value ended
// and stops there, whatever follows). A body is exactly one value: a signature covers its
// bytes, and SHA-256 lets anyone append to signed bytes and sign the longer text without
// the salt, so bytes after the value (a comment included) would make endless distinct,
// signed requests that act like the first.
bool OnlyWhitespaceAfter(const std::string& text, const Json::Value& value);

// A credit array of a request: exactly six whole numbers, each at most AmountMax either side
// of zero. Anything else throws nano_parse_error with the given text.
credit::CreditArray CreditsOfRequest(const Json::Value& value, const std::string& error);
}  // namespace request_values
