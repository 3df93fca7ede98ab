/*
 * Turns the JSON bodies of player actions into typed records, checking each member's JSON type
 * before converting it. Optional members of the wrong type are passed over and keep their default,
 * while a missing or unusable required member refuses the request with nano_parse_error. The
 * transfer token request is the exception: it accepts any body. Counter ids may come as one number
 * or as an array and are gathered into a set, so duplicates collapse. Credit amounts go through
 * the credit readers, and the constructors keep no state outside their own record.
 */
#include "wallet/records/ActionMessages.h"

#include "wallet/records/CreditJson.h"
#include "wallet/records/RequestValues.h"

namespace
{
void RequireObject(const Json::Value& context, const char* text = "action body is not a JSON object")
{
  if (!context.isObject()) throw nano_parse_error(text);
}

// Every 32-bit integer of a number or an array of numbers; other elements are skipped.
// False when the value is neither.
bool CollectIds(const Json::Value& value, std::set<int32_t>& ids)
{
  if (value.isNumeric()) {
    // A number that is no 32-bit integer, such as 3.5, still returns true and adds nothing, so the
    // caller has to test for an empty set as well.
    if (value.isInt()) ids.insert(value.asInt());
    return true;
  }
  if (!value.isArray()) return false;
  for (const Json::Value& id : value)
    if (id.isNumeric() && id.isInt()) ids.insert(id.asInt());
  return true;
}
}  // namespace

nano_action_auth::nano_action_auth(const Json::Value& context)
{
  // A null body is a valid login with all defaults; any other body that is not an object is
  // refused.
  if (context.isNull()) return;
  RequireObject(context);
  // Looking up an absent member of a const value yields null, which fails the type test, so absent
  // and wrongly typed members are treated alike.
  if (context["pass"].isString()) pass = context["pass"].asString();
  if (context["agent"].isString()) agent = context["agent"].asString();
  if (context["ip"].isString()) ip = context["ip"].asString();
  if (context["claim"].isBool()) claim = context["claim"].asBool();
  const Json::Value& game = context["gameID"];
  if (game.isNumeric() && game.isUInt()) gameID = game.asUInt();
  // Tested after the optional read, so the default 0 passes as well: 999 is accepted, 1000 is
  // refused.
  if (gameID >= ActionGameIdLimit) throw nano_parse_error("cannot login with this game accounting ID");
}

nano_action_game_status::nano_action_game_status(const Json::Value& context)
{
  if (context.isNull()) return;
  if (!context.isNumeric() || !context.isUInt64()) throw nano_parse_error("action body is not an unsigned integer");
  gid = context.asUInt64();
}

nano_action_counters::nano_action_counters(const Json::Value& context)
{
  if (context.isNull()) return;
  if (!context.isArray()) throw nano_parse_error("request body is not a JSON array");
  // An empty array leaves the set empty, which asks for every counter, the same as a null body.
  if (context.empty()) return;
  for (const Json::Value& id : context)
    if (id.isNumeric() && id.isInt()) counterIDs.insert(id.asInt());
  // An array with elements but no usable id must not fall through as an empty set, since that
  // would select every counter. [5, "a"] keeps 5, while ["a"] is refused.
  if (counterIDs.empty()) throw nano_parse_error("No valid counter IDs given");
}

nano_action_update_counters::nano_action_update_counters(const Json::Value& context)
{
  RequireObject(context, "update-counter body is not a JSON object");
  // Presence is tested apart from type, so that a missing member and a badly typed one get
  // different messages.
  if (!context.isMember("value")) throw nano_parse_error("update-counter needs a defined value!");
  if (!context.isMember("counterID")) throw nano_parse_error("update-counter needs a defined counterID!");
  const Json::Value& amount = context["value"];
  if (!amount.isNumeric() || !amount.isInt64()) throw nano_parse_error("update-counter value needs to be an integer!");
  value = amount.asInt64();
  std::set<int32_t> candidates;
  if (!CollectIds(context["counterID"], candidates))
    throw nano_parse_error("counterID needs to be an integer or array of integers!");
  // Ids outside the client's range are dropped one by one and the request survives as long as one
  // remains: [5, 12, 900] updates only counter 5.
  for (int32_t id : candidates)
    if (id >= ClientCounterIdMin && id <= ClientCounterIdMax && (id < 10 || id > 19)) counterIDs.insert(id);
  if (counterIDs.empty()) throw nano_parse_error("no given counterID was valid!");
  if (context["incremental"].isBool()) incremental = context["incremental"].asBool();
  // An absent gameID keeps 0 and only an explicit null selects every game. A literal -1 fails
  // isUInt and is ignored, and so is 3000000000, which fits the unsigned test but not isInt.
  if (context.isMember("gameID")) {
    const Json::Value& game = context["gameID"];
    // A number that does not fit the signed field is ignored like any other bad value,
    // rather than wrapping into -1 ("every game").
    if (game.isNull())
      gameID = -1;
    else if (game.isNumeric() && game.isUInt() && game.isInt())
      gameID = game.asInt();
  }
  if (context["source"].isString()) source = context["source"].asString();
  // Zero is refused only for an increment; without "incremental" it is a legal value to set. The
  // test has to follow the reading of both members.
  if (incremental && value == 0) throw nano_parse_error("Cannot increment counters by zero!");
}

nano_action_transaction::nano_action_transaction(const Json::Value& context)
{
  RequireObject(context);
  if (!context.isMember("type")) throw nano_parse_error("transaction needs a defined type!");
  if (!context.isMember("amount")) throw nano_parse_error("transaction needs a defined amount!");
  if (!context.isMember("gameround")) throw nano_parse_error("transaction needs a defined gameround!");
  if (!context["type"].isString()) throw nano_parse_error("transaction type needs to be a string!");
  // Strict: an element of another type, a fraction or an amount out of range refuses the
  // whole request, where the plain reading would make the amount zero.
  amount = request_values::CreditsOfRequest(context["amount"], "transaction amount needs to be a credit array!");
  const Json::Value& round = context["gameround"];
  if (!round.isNumeric() || !round.isInt64()) throw nano_parse_error("transaction gameround needs to be an integer!");
  const std::string name = context["type"].asString();
  // The name is matched without regard to case, and the nothrow form yields an empty result for an
  // unknown name, so the client gets the message below.
  const auto parsed = ENanoTransactionType::_from_string_nocase_nothrow(name);
  if (!parsed) throw nano_parse_error("unknown transaction type '" + name + "'");
  type = *parsed;
  // The signed test above caps the round at the largest signed 64-bit value; with negatives
  // refused here, the unsigned conversion cannot fail.
  if (round.asInt64() < 0) throw nano_parse_error("transaction gameround cannot be negative!");
  gameround = round.asUInt64();
  if (context["tag"].isString()) tag = context["tag"].asString();
}

nano_action_rollback::nano_action_rollback(const Json::Value& context)
{
  RequireObject(context);
  const Json::Value& id = context["trid"];
  // The transaction id may use the full unsigned 64-bit range, whereas the round below must also
  // fit a signed one.
  if (!id.isNumeric() || !id.isUInt64())
    throw nano_parse_error("transaction rollback object incomplete - missing string member transaction id (trid)");
  const Json::Value& round = context["gid"];
  if (!round.isNumeric() || !round.isInt64())
    throw nano_parse_error("transaction rollback object incomplete - missing integer member game id (gid)");
  if (round.asInt64() < 0) throw nano_parse_error("transaction rollback game id (gid) cannot be negative");
  trid = id.asUInt64();
  gid = round.asUInt64();
}

nano_action_game_end::nano_action_game_end(const Json::Value& context)
{
  RequireObject(context);
  if (!context["void"].isBool()) throw nano_parse_error("game end object incomplete - missing void");
  if (!context["totalWin"].isArray()) throw nano_parse_error("game end object incomplete - missing totalWin");
  isVoid = context["void"].asBool();
  // IsEmpty looks at each slot and not at the sum, so a totalWin of [5, -5, 0, 0, 0, 0] counts as
  // a win although it adds up to zero. An array without exactly six elements throws from
  // CreditFromJSON.
  noWin = CreditFromJSON(context["totalWin"]).IsEmpty();
}

nano_action_set_param::nano_action_set_param(const Json::Value& context)
{
  RequireObject(context);
  if (!context["name"].isString()) throw nano_parse_error("set param object incomplete - missing name");
  const Json::Value& text = context["value"];
  // The isMember test is needed because an absent member reads as null, and null converts to a
  // string. Numbers and booleans convert too, so 5 is stored as "5"; arrays and objects are
  // refused.
  if (!context.isMember("value") || !text.isConvertibleTo(Json::stringValue))
    throw nano_parse_error("set param object incomplete - missing string 'value'");
  name = context["name"].asString();
  value = text.asString();
}

nano_action_transfer_token::nano_action_transfer_token(const Json::Value& context)
{
  // isObject comes first because a lookup by name is not valid on a number, string or array.
  // Whatever does not match leaves targetSession empty.
  if (context.isObject() && context["target-session"].isString()) targetSession = context["target-session"].asString();
}

nano_action_redeem_transfer_token::nano_action_redeem_transfer_token(const Json::Value& context)
{
  // Null is refused here, unlike in the game status request, because there is no default token to
  // fall back on.
  if (!context.isNumeric() || !context.isUInt64()) throw nano_parse_error("action body is not a valid token ID");
  token = context.asUInt64();
}
