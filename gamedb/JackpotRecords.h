#pragma once

// The jackpot's records that the jackpot database's procedures fill (TGameDBSrv's j*
// calls). They belong to the jackpot, which builds its levels, JSON forms and win rules on
// them; they live here so that the database layer can fill them without reaching up.

#include "ground/YEnum.h"

#include <json/value.h>

#include <cstdint>
#include <string>

namespace ekvar::jackpot
{
YENUM(EJackpotLevelStatus, int32_t, Disabled, Counting, Won);

// The live state of one level, mirrored from the jackpot database.
struct JackpotValues
{
  double pot = 0;      // money units
  double backPot = 0;  // money units
  EJackpotLevelStatus status = EJackpotLevelStatus::Disabled;
  std::string desc;         // the last event's description
  uint64_t lastActive = 0;  // ms since the epoch of the last change in the database

  // {"pot", "backPot", "status" (its name), "desc", "lastActive"}.
  Json::Value ToJSON() const;
  // The same keys; a status name is matched ignoring case, an unknown one reads as
  // Disabled. A member of the wrong type throws the JSON library's error and leaves the
  // record as it was.
  void FromJSON(const Json::Value& json);
};

// One finished phase of a level.
struct JackpotHistoryEntry
{
  uint32_t level = 0;  // the level's index, 0 to 3
  double pot = 0;      // money units won
  // The phase row's JACKPOT_ID in the jackpot database; not part of the JSON form.
  std::string phaseID;
  uint64_t time = 0;  // ms since the epoch
  std::string desc;

  // {"level", "pot", "time", "desc"}: the phase ID stays out.
  Json::Value ToJSON() const;
  // The same four keys; the phase ID is left empty. Throws like JackpotValues::FromJSON.
  void FromJSON(const Json::Value& json);
};
}  // namespace ekvar::jackpot
