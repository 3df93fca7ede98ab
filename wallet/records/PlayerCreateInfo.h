#pragma once

#include "wallet/records/NanoTypes.h"

#include <string>

// The data of a new player. Only a Kiosk player may bring its own user name (the request
// enforces it); an empty one gets a numbered name. The password is clear text here and is
// stored only as its salted hash.
struct PlayerCreateInfo
{
  ENanoPlayerType type = ENanoPlayerType::Kiosk;
  std::string username;
  std::string pass;
  std::string nickname;  // ignored for a Temp player
  std::string info1;
  std::string info2;
  std::string jurisdiction;  // empty: the server's
};
