#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>

// A transfer token: credits handed from the owner to another place (a player of its own or
// a target session), to be taken back by redeeming the token.
struct TransferToken
{
  // Token ids are drawn from 1 to this.
  static constexpr uint64_t IdMax = 9999999999999999ull;

  uint64_t token = 0;
  std::string owner;    // the player who made the token
  std::string player;   // the player who holds the token's credits
  std::string session;  // the session the token leads to

  // Exactly {"token", "player", "owner", "session"}.
  Json::Value ToJSON() const;
  // A missing member reads as 0 or an empty text; a member of the wrong kind throws the JSON
  // library's error.
  static TransferToken FromJSON(const Json::Value& json);
};
