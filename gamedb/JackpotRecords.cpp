// JSON forms of the jackpot's records.
#include "gamedb/JackpotRecords.h"

#include <utility>

namespace ekvar::jackpot
{
Json::Value JackpotValues::ToJSON() const
{
  Json::Value json(Json::objectValue);
  json["pot"] = pot;
  json["backPot"] = backPot;
  // Stored by name, so reordering the enumerators leaves saved JSON readable, while renaming one
  // makes its old records read as Disabled.
  json["status"] = status._to_string();
  json["desc"] = desc;
  // The cast names the library's own 64-bit type, since uint64_t may be a different type of the
  // same width and make the constructor call ambiguous.
  json["lastActive"] = Json::UInt64(lastActive);
  return json;
}

void JackpotValues::FromJSON(const Json::Value& json)
{
  // Filled apart from this record, because any conversion below can throw halfway; a missing key
  // gives its default, not the old value.
  JackpotValues read;
  read.pot = json.get("pot", 0.0).asDouble();
  read.backPot = json.get("backPot", 0.0).asDouble();
  const auto named = EJackpotLevelStatus::_from_string_nocase_nothrow(json.get("status", "").asString());
  read.status = named ? *named : EJackpotLevelStatus(EJackpotLevelStatus::Disabled);
  read.desc = json.get("desc", "").asString();
  read.lastActive = json.get("lastActive", Json::UInt64(0)).asUInt64();
  *this = std::move(read);
}

Json::Value JackpotHistoryEntry::ToJSON() const
{
  Json::Value json(Json::objectValue);
  json["level"] = Json::UInt(level);
  json["pot"] = pot;
  json["time"] = Json::UInt64(time);
  json["desc"] = desc;
  return json;
}

void JackpotHistoryEntry::FromJSON(const Json::Value& json)
{
  // A phaseID set before the call is lost in the final move, so set it afterwards.
  JackpotHistoryEntry read;
  read.level = json.get("level", 0u).asUInt();
  read.pot = json.get("pot", 0.0).asDouble();
  read.time = json.get("time", Json::UInt64(0)).asUInt64();
  read.desc = json.get("desc", "").asString();
  *this = std::move(read);
}
}  // namespace ekvar::jackpot
