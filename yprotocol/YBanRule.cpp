/*
 * Defines the settings a ban rule accepts, converts the loaded seconds to milliseconds, and
 * decides from a sliding window whether a limit is exceeded. Constructors only extend the schema;
 * the limits stay 0 until OnConfigLoaded runs. After that, NewOccurance trims and extends the
 * window, and ShouldBan just reads its size.
 */
#include "yprotocol/YBanRule.h"

#include "yprotocol/YProtocolTypes.h"

namespace yserver
{
namespace
{
constexpr uint64_t MsPerSecond = 1000;
}  // namespace

// Both schemas are built on first use rather than by a static initializer: a rule may be
// built by another unit's initializer, and the schema machinery's own statics must exist first.
const JsonSchema& BanSchema()
{
  static const JsonSchema schema(
    std::map<std::string, JsonSchema>{
      {"duration", JsonSchema(Json::uintValue, "The duration of this ban (seconds)", Json::Value(),
                              /*required=*/true)}},
    "Properties of this ban rule", /*required=*/true);
  return schema;
}

const JsonSchema& IntervalBanSchema()
{
  static const JsonSchema schema(
    std::map<std::string, JsonSchema>{
      {"max-occurances", JsonSchema(Json::uintValue, "How many times in the interval can this occur", Json::Value(50),
                                    /*required=*/false)},
      {"interval", JsonSchema(Json::uintValue, "The interval in which to apply this rule (seconds)", Json::Value(10),
                              /*required=*/false)}},
    "", /*required=*/true);
  return schema;
}

YBanRule::YBanRule(const std::string& name, const std::string& description) : mName(name)
{
  Schema() += BanSchema();
  Schema().SetDescription(description);
}

void YBanRule::OnConfigLoaded(const std::filesystem::path&)
{
  mDurationMs = GetConfig(JsonPath("duration")).asUInt64() * MsPerSecond;
}

IntervalBanRule::IntervalBanRule(const std::string& name, const std::string& description) : YBanRule(name, description)
{
  // Adds to what the base constructor put in, so "duration" is still required here.
  Schema() += IntervalBanSchema();
}

void IntervalBanRule::OnConfigLoaded(const std::filesystem::path& path)
{
  // Without the base call mDurationMs would stay 0 and ShouldBan would never return true.
  YBanRule::OnConfigLoaded(path);
  mMaxOccurrences = GetConfig(JsonPath("max-occurances")).asUInt64();
  mIntervalMs = GetConfig(JsonPath("interval")).asUInt64() * MsPerSecond;
}

// With a 10 second interval, an occurrence at 5000 ms still counts at 15000 and is dropped at
// 15001. Times are appended in rising order, so trimming can stop at the first one recent enough.
void IntervalBanRule::NewOccurance()
{
  const uint64_t now = MonotonicMs();
  while (!mOccurrences.empty() && mOccurrences.front() + mIntervalMs < now) mOccurrences.pop_front();
  mOccurrences.push_back(now);
}

// The limit itself is allowed: with a maximum of 50, the 51st occurrence in the window gives true.
bool IntervalBanRule::ShouldBan() const { return mDurationMs != 0 && mOccurrences.size() > mMaxOccurrences; }
}  // namespace yserver
