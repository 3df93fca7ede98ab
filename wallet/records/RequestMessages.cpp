/*
 * Turns the JSON of requests and stream messages into typed fields. Each constructor puts together
 * the schema of its type, and OnConfigLoaded reads the members once a document has passed that
 * schema. Types built on nano_player_based_request add their members to its schema and call its
 * OnConfigLoaded first, so the user name is read in one place. The others read all their members
 * themselves, or have no typed fields and leave the values in the document. Rules that span
 * several members, such as credits against money, are applied here rather than in the schemas.
 */
#include "wallet/records/RequestMessages.h"

#include "ground/Timing.h"
#include "wallet/records/RequestSchemas.h"
#include "wallet/records/RequestValues.h"

#include <limits>

namespace
{
// A member the schema has checked as uint, kept in 32 bits; a larger value is refused
// rather than cut to its low bits.
uint32_t UInt32Member(const Json::Value& value, const char* name)
{
  // Read in 64 bits first, because the cast alone would turn 4294967296 into level 0.
  const uint64_t wide = value.asUInt64();
  if (wide > std::numeric_limits<uint32_t>::max()) throw nano_parse_error(std::string(name) + " is out of range");
  return static_cast<uint32_t>(wide);
}
}  // namespace

nano_message::nano_message() { Schema() = NanoMessageSchema; }

void nano_message::OnConfigLoaded(const std::filesystem::path&)
{
  type = ENanoMessageType::_from_string_nocase(GetConfig("type").asString());
  time = GetConfig("time").asUInt64();
  body = GetConfig("body");
  // Both ends of the window are included: with the clock at 10000, stamps from 9000 to 11000 pass,
  // while 8999 and 11001 are refused.
  const uint64_t now = ytime::GetSystemTimeMsec();
  // Written so that no stamp can wrap around the 64-bit range.
  if (now > ClockSkewMaxMs && time < now - ClockSkewMaxMs) throw nano_parse_error("message is too old!");
  // The skew is added to the clock, not taken from the stamp: a stamp of 5 less 1000 would wrap to
  // a huge number and be reported as coming from the future.
  if (time > now + ClockSkewMaxMs)
    throw nano_parse_error("message is from the future, please use the server from 2064 instead!");
}

// Base constructors run first, so the += in a derived constructor extends this schema. A plain
// assignment there would lose the username member.
nano_player_based_request::nano_player_based_request() { Schema() = PlayerBasedRequestSchema; }

void nano_player_based_request::OnConfigLoaded(const std::filesystem::path&)
{
  username = GetConfig("username").asString();
}

nano_request_session::nano_request_session() { Schema() += RequestSessionSchema; }

void nano_request_session::OnConfigLoaded(const std::filesystem::path& path)
{
  // The override replaces the base's version, so without this call username would stay empty.
  nano_player_based_request::OnConfigLoaded(path);
  pass = GetConfig("pass").asString();
  agent = GetConfig("agent").asString();
  ip = GetConfig("ip").asString();
  allowUnfinished = GetConfig("allow-unfinished").asBool();
  timeout = GetConfig("timeout").asBool();
}

nano_request_credit_transfer::nano_request_credit_transfer() { Schema() += CreditTransferSchema; }

void nano_request_credit_transfer::OnConfigLoaded(const std::filesystem::path& path)
{
  nano_player_based_request::OnConfigLoaded(path);
  // Both arrays have a null default in the schema, so null here means that the member was not
  // given.
  const bool noCredits = GetConfig("credits").isNull();
  const bool noMoney = GetConfig("money-cents").isNull();
  if (noCredits && noMoney) throw nano_parse_error("payin credits/money missing!");
  if (!noCredits && !noMoney) throw nano_parse_error("cannot payin both money and credit values, choose only one!");
  handpayBehavior = EHandpayBehavior::_from_string(GetConfig("handpay-behavior").asString());
  // Compared in full before it is narrowed, so a huge number cannot wrap into a valid game.
  const uint64_t wideGame = GetConfig("game").asUInt64();
  // 999 is the highest game accepted. Narrowed first, 4294967297 would have passed as game 1.
  if (wideGame >= GameIdLimit) throw nano_parse_error("credit transfer has a bad game ID!");
  game = static_cast<uint32_t>(wideGame);
  // Exactly one of the two arrays is present after the checks above, so this flag alone tells
  // which one to read. The amounts keep the unit they were sent in.
  isMoney = !noMoney;
  source = GetConfig("source").asString();
  time = GetConfig("time").asUInt64();
  amounts =
    request_values::CreditsOfRequest(GetConfig(isMoney ? "money-cents" : "credits"), "Credit array is not valid");
  owner = GetConfig("owner").asString();
  description = GetConfig("description").asString();
}

nano_request_void_gameround::nano_request_void_gameround() { Schema() += RequestVoidGameroundSchema; }

void nano_request_void_gameround::OnConfigLoaded(const std::filesystem::path& path)
{
  nano_player_based_request::OnConfigLoaded(path);
  // Not 0 once loaded, as the schema asks for more than 0.
  gameroundID = GetConfig("gameroundID").asUInt64();
}

nano_request_counter_reset::nano_request_counter_reset()
{
  Schema().AddMember("source", JsonSchema(Json::stringValue, "The source of this counter update"));
}

void nano_request_counter_reset::OnConfigLoaded(const std::filesystem::path& path)
{
  nano_player_based_request::OnConfigLoaded(path);
  source = GetConfig("source").asString();
}

nano_request_counters::nano_request_counters() { Schema() += RequestCountersSchema; }

void nano_request_counters::OnConfigLoaded(const std::filesystem::path& path)
{
  nano_player_based_request::OnConfigLoaded(path);
  // The schema leaves this member untyped, since it may be a number or an array, so its shape is
  // checked here.
  const Json::Value ids = GetConfig("counterID");
  // isInt also tests the 32-bit range: 3000000000 is integral but fails here, and as it is no
  // array either, it ends at the last throw.
  if (ids.isIntegral() && ids.isInt()) {
    counterIDs = {ids.asInt()};
    return;
  }
  if (ids.isArray()) {
    // Set even for an array of one, so that [5] can be told from a plain 5.
    isList = true;
    // Elements that are not 32-bit integers are skipped and duplicates merge: [3, "x", 3, 7] gives
    // {3, 7}. The request is refused only when nothing remains, which includes an empty array.
    for (const Json::Value& id : ids)
      if (id.isIntegral() && id.isInt()) counterIDs.insert(id.asInt());
    if (counterIDs.empty()) throw nano_parse_error("no given counterID was valid!");
    return;
  }
  throw nano_parse_error("counterID needs to be an integer or an array of integers!");
}

nano_request_delete_player::nano_request_delete_player() { Schema() += RequestPlayerDeletionSchema; }

void nano_request_delete_player::OnConfigLoaded(const std::filesystem::path& path)
{
  nano_player_based_request::OnConfigLoaded(path);
  source = GetConfig("source").asString();
}

nano_request_new_player::nano_request_new_player() { Schema() += RequestNewPlayerSchema; }

void nano_request_new_player::OnConfigLoaded(const std::filesystem::path&)
{
  type = ENanoPlayerType::_from_string(GetConfig("type").asString());
  // The unary plus turns the bare enumerator into the enumeration's own type, so that the two can
  // be compared.
  if (type != +ENanoPlayerType::Temp) nickname = GetConfig("nickname").asString();
  pass = GetConfig("pass").asString();
  info1 = GetConfig("info1").asString();
  info2 = GetConfig("info2").asString();
  jurisdiction = GetConfig("jurisdiction").asString();
  const Json::Value name = GetConfig("username");
  // Leaves username empty. Members read below this line would be skipped for every player without
  // a name, so new ones belong above it.
  if (name.isNull()) return;
  // An empty text counts as a name here, because only null returned above: a Temp player sent with
  // "" is refused.
  if (type != +ENanoPlayerType::Kiosk) throw nano_parse_error("only kiosk players are allowed to have usernames");
  username = name.asString();
  // The limit in the message is typed by hand and has to change together with UsernameLengthMax.
  if (username.size() > UsernameLengthMax) throw nano_parse_error("username max length is 15");
}

nano_request_configure_jackpot::nano_request_configure_jackpot() { Schema() += RequestConfigureJackpotSchema; }

void nano_request_configure_jackpot::OnConfigLoaded(const std::filesystem::path&)
{
  address = GetConfig("address").asString();
  user = GetConfig("user").asString();
  pass = GetConfig("pass").asString();
}

nano_request_configure_jackpot_level::nano_request_configure_jackpot_level()
{
  Schema() += RequestConfigureJackpotLevelSchema;
}

void nano_request_configure_jackpot_level::OnConfigLoaded(const std::filesystem::path&)
{
  level = UInt32Member(GetConfig("level"), "level");
  potIncrement = GetConfig("pot-increment").asDouble();
  backPotIncrement = GetConfig("backpot-increment").asDouble();
  // The schema caps the three cent amounts at the largest signed 64-bit value, so they still fit
  // where they are kept as signed numbers.
  minPot = GetConfig("min-pot").asUInt64();
  maxPot = GetConfig("max-pot").asUInt64();
  minBet = GetConfig("min-bet").asUInt64();
}

nano_request_toggle_jackpot_level::nano_request_toggle_jackpot_level() { Schema() += RequestToggleJackpotLevelSchema; }

void nano_request_toggle_jackpot_level::OnConfigLoaded(const std::filesystem::path&)
{
  level = UInt32Member(GetConfig("level"), "level");
  enabled = GetConfig("enabled").asBool();
}

// There is no OnConfigLoaded to add checks, so the schema carries all the rules this type sets for
// its body.
nano_request_set_jackpot::nano_request_set_jackpot() { Schema() += RequestSetJackpotSchema; }

nano_request_ram_clear::nano_request_ram_clear() { Schema() += RequestRamClearSchema; }
