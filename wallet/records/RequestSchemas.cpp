/*
 * Builds the schemas from a few helpers that make a required member, an optional one with a
 * default, an object, a list of allowed names or an upper limit. Schemas that need a member
 * adjusted first are built in a lambda that is called at once, so the finished object can be
 * const. Numeric limits come from request_values and allowed names from the enumerations, which
 * keeps both in step with the code that reads the values. The request constructors copy these
 * objects, so no request may be created during the static initialisation of another source file,
 * where the order is not fixed.
 */
#include "wallet/records/RequestSchemas.h"

#include "wallet/records/NanoTypes.h"
#include "wallet/records/RequestValues.h"

#include <cstdint>
#include <limits>
#include <list>
#include <map>
#include <string>
#include <vector>

namespace
{
// Gives no default value, in contrast to Optional.
JsonSchema Required(Json::ValueType type, const char* description) { return JsonSchema(type, description); }

// The default is what a reader gets when the member is absent. A null default lets the reader tell
// an absent member from an empty or zero one.
JsonSchema Optional(Json::ValueType type, const char* description, const Json::Value& defaultValue)
{
  return JsonSchema(type, description, defaultValue, /*required=*/false);
}

// The names of an enumeration, in value order, as the member's possible values.
JsonSchema& OneOf(JsonSchema& schema, const std::vector<std::string>& names)
{
  std::list<Json::Value> values;
  for (const std::string& name : names) values.emplace_back(name);
  // Changes the caller's schema in place. The parameter is a non-const reference, so callers need
  // a named variable; a temporary would not compile.
  schema.SetPossibleVals(values);
  return schema;
}

JsonSchema Object(const std::map<std::string, JsonSchema>& members)
{
  return JsonSchema(members, "", /*required=*/true);
}

// A whole number of at most the given value.
JsonSchema AtMost(JsonSchema schema, uint64_t max)
{
  // The limit is held as an unsigned 64-bit number, so even the maximum of a 64-bit field can be
  // given. The schema came in by value, so the caller's copy stays as it was.
  schema.AddConstraint(ValueLimit(ELimitType::LessThanOrEqual, Json::Value(Json::UInt64(max))));
  return schema;
}

// Null is the default so that the credit transfer can see which of its two arrays was sent. Each
// element may be at most 2147483647.
JsonSchema SixAmounts(const char* description, const char* elementDescription)
{
  JsonSchema amounts = Optional(Json::arrayValue, description, Json::Value());
  // The two sixes have to agree with credit::CreditTypeCount, the length that CreditsOfRequest
  // insists on.
  amounts.SetChildSchema(AtMost(Required(Json::uintValue, elementDescription), request_values::AmountMax), 6, 6);
  return amounts;
}

// A jackpot level is addressed by a 32-bit index.
JsonSchema LevelIndex(const char* description)
{
  // 4294967295 is the highest index let through, which is also the most that UInt32Member can
  // narrow without loss.
  return AtMost(Required(Json::uintValue, description), std::numeric_limits<uint32_t>::max());
}

JsonSchema JackpotCents(const char* description)
{
  return AtMost(Required(Json::uintValue, description), request_values::JackpotCentsMax);
}
}  // namespace

const JsonSchema NanoMessageSchema = [] {
  JsonSchema type = Required(Json::stringValue, "The type of this message");
  OneOf(type, ENanoMessageType::_names());
  // The type nullValue marks a member as untyped: body has to be there, but CheckStrict does not
  // look into it. The age of time is judged in nano_message::OnConfigLoaded, since a schema has no
  // clock.
  return Object({{"type", type},
                 {"time", Required(Json::uintValue, "The timestamp this message was sent at")},
                 {"body", Required(Json::nullValue, "The body of this message")}});
}();

const JsonSchema PlayerBasedRequestSchema = Object({{"username", Required(Json::stringValue, "The player username")}});

// The user name is not listed, because the request's constructor adds these members to
// PlayerBasedRequestSchema. The same holds for the credit transfer, void, counter and deletion
// schemas below.
const JsonSchema RequestSessionSchema = Object({
  {"pass", Required(Json::stringValue, "The password of this account")},
  {"agent", Optional(Json::stringValue, "The user agent this player is using", "")},
  {"ip", Optional(Json::stringValue, "The IP of this player", "")},
  {"allow-unfinished",
   Optional(Json::booleanValue,
            "If allowed, nano will return an existing session that doesn't have a connection and an active gameround. "
            "If no such session exists, it will create a session normally. ",
            false)},
  {"timeout", Optional(Json::booleanValue, "Should the session be timeout-able", true)},
});

const JsonSchema RequestConfigureJackpotSchema = Object({
  {"address", Required(Json::stringValue, "The jackpot server address")},
  {"user", Required(Json::stringValue, "The jackpot username")},
  {"pass", Required(Json::stringValue, "The jackpot password")},
});

// A realValue member also takes whole numbers in the strict check, so an increment may be sent as
// 1 or as 1.5.
const JsonSchema RequestConfigureJackpotLevelSchema = Object({
  {"level", LevelIndex("The level ID to configure")},
  {"pot-increment", Required(Json::realValue, "Pot increment in percent of bet")},
  {"backpot-increment", Required(Json::realValue, "Back Pot increment in percent of bet")},
  {"min-pot", JackpotCents("The minimum pot value in cents before it can be won")},
  {"max-pot", JackpotCents("The maximum pot value in cents, before which a win should happen")},
  {"min-bet", JackpotCents("The minimum bet required to participate in this jackpot level")},
});

const JsonSchema RequestToggleJackpotLevelSchema = Object({
  {"level", LevelIndex("The level ID to enable/disable")},
  {"enabled", Required(Json::booleanValue, "True enables the jackpot level, false disables it")},
});

// The names come from the enumeration, so a mode added to ERamClearMode is accepted here without
// further change.
const JsonSchema RequestRamClearSchema = [] {
  JsonSchema mode = Required(Json::stringValue, "The type of ram clear");
  OneOf(mode, ERamClearMode::_names());
  return Object({{"mode", mode}});
}();

// The request type has no typed fields and no checks of its own, so these ranges are the ones its
// level and pot are held to.
const JsonSchema RequestSetJackpotSchema = Object({
  {"level", LevelIndex("The jackpot level to edit")},
  {"pot", JackpotCents("New pot value in cents")},
});

// The user name defaults to null, not to an empty text, because OnConfigLoaded treats any text as
// a name brought by the client. That only Kiosk players may do so depends on a second member and
// is checked there.
const JsonSchema RequestNewPlayerSchema = [] {
  JsonSchema type = Required(Json::stringValue, "The type of this player");
  OneOf(type, ENanoPlayerType::_names());
  return Object({
    {"type", type},
    {"username", Optional(Json::stringValue, "Player username", Json::Value())},
    {"pass", Required(Json::stringValue, "Password")},
    {"nickname", Optional(Json::stringValue, "Nickname", "")},
    {"jurisdiction", Optional(Json::stringValue, "The jurisdiction this player is created in", "")},
    {"info1", Optional(Json::stringValue, "Information block 1 attributed to this player", "")},
    {"info2", Optional(Json::stringValue, "Information block 2 attributed to this player", "")},
  });
}();

const JsonSchema CreditTransferSchema = [] {
  // The default is the enumerator's name as text, because OnConfigLoaded converts this member back
  // with _from_string whether it was sent or filled in.
  JsonSchema handpay = Optional(Json::stringValue, "How should this transaction affect handpay status",
                                EHandpayBehavior(EHandpayBehavior::HandpayMustMatch)._to_string());
  OneOf(handpay, EHandpayBehavior::_names());
  // Both arrays are optional here. That exactly one must be sent, and that the game must lie below
  // GameIdLimit, is enforced in nano_request_credit_transfer::OnConfigLoaded.
  return Object({
    {"source", Required(Json::stringValue, "The source of this transaction")},
    {"credits", SixAmounts("An array of credit amounts for each type of credits", "Amount of credits")},
    {"money-cents",
     SixAmounts("An array of amounts (in cents of currency) for each type of credits", "Amount in cents of currency")},
    {"time", Required(Json::uintValue, "The timestamp this transaction was sent at")},
    {"handpay-behavior", handpay},
    {"game", Optional(Json::uintValue, "The game ID this transaction is to be done in", Json::Value(Json::UInt64(0)))},
    {"owner", Optional(Json::stringValue, "The owner of this transaction (who invoked it)", "")},
    {"description", Optional(Json::stringValue, "Misc information about the transaction", "")},
  });
}();

const JsonSchema RequestVoidGameroundSchema = [] {
  JsonSchema gid = Required(Json::uintValue, "The gameround ID which should be voided");
  // An unsigned limit, so every 64-bit round number above 0 passes.
  gid.AddConstraint(ValueLimit(ELimitType::MoreThan, Json::Value(Json::UInt64(0))));
  return Object({{"gameroundID", gid}});
}();

// Untyped, because a single integer and an array are both valid;
// nano_request_counters::OnConfigLoaded sorts out which one came.
const JsonSchema RequestCountersSchema =
  Object({{"counterID", Required(Json::nullValue, "The ID (or multiple IDs) to update")}});

const JsonSchema RequestPlayerDeletionSchema =
  Object({{"source", Required(Json::stringValue, "The invoker of deletion (who/what triggered it)")}});
