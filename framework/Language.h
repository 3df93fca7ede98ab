#pragma once

// The languages a program can show its texts in, by the numbers the game database and
// the catalogs share. English is the fallback of every lookup and the initial language.

#include "ground/YEnum.h"

#include <cstdint>

// The gaps (2 to 10, 12) are unused numbers; "Bolgarian" is the name peers know.
YENUM(ELanguage, int32_t,
      Current = -1,  // in lookups: the application's current language
      None = 0,      // no language; lookups read it as English
      Russian = 1, English = 11, Serbian = 13, Slovenian = 14, Italian = 15, Czech = 16, Hungarian = 17, French = 18,
      German = 19, Albanian = 20, Polish = 21, Romanian = 22, Spanish = 23, Chinese = 24, Slovak = 25, Croatian = 26,
      Portuguese = 27, Bolgarian = 28, Korean = 29, Thai = 30);
