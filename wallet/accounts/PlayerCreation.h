#pragma once

// What the steps of a player's creation come to, inside this library only: the creation
// itself (TNanoWallet.cpp, CreatePlayerSettled and its steps, which name these ECreation and
// FCreation) and the registration that asks for it (PlayerAccounts.cpp).

#include <memory>
#include <string>

class NanoPlayer;

enum class EPlayerCreation
{
  Created,
  Exists,
  // A creation of the name is in doubt.
  Held,
  Failed
};

// What CreatePlayerSettled came to: the new player (locked, as CreatePlayer gives it), or
// the name of one whose creation's commit may still land (the owner of work in doubt makes it,
// or frees its number, once settled), or the text of the work in doubt that holds the name.
struct FPlayerCreation
{
  std::shared_ptr<NanoPlayer> player;
  std::string inDoubt;
  std::string heldBy;
};
