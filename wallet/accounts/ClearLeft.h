#pragma once

// What the books part of a RAM clear (BooksClear.cpp) leaves when it does not finish, inside
// this library only: the wallet keeps it (TNanoWallet::ClearLeft), and the RAM clear that asks
// for the books' clear answers by it (RamClear.cpp).

// What a clear that did not finish left to the next start: nothing, its commit's verdict (the
// wallet stopped while the commit could still land), or the store it could not empty after
// its commit. Either way the books' state is the next start's to settle.
enum class EClearLeft
{
  Nothing,
  MayLand,
  StoreNotEmptied,
};
