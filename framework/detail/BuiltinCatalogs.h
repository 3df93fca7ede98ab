#pragma once

// The Russian and Romanian catalogs compiled into the framework, as fixed lists of
// (message ID, text) in the order they are added. Each text is non-empty UTF-8 with no
// surrounding blanks and no format placeholders.

#include <cstddef>
#include <cstdint>

namespace duziv_sdl2::detail
{
struct FBuiltinEntry
{
  int32_t id;
  const char* text;
};

struct FBuiltinCatalog
{
  const FBuiltinEntry* entries;
  std::size_t count;

  const FBuiltinEntry* begin() const { return entries; }
  const FBuiltinEntry* end() const { return entries + count; }
};

// Not in ID order; ID 206 comes twice with the same text.
FBuiltinCatalog BuiltinRussianCatalog();
// In ascending ID order.
FBuiltinCatalog BuiltinRomanianCatalog();
}  // namespace duziv_sdl2::detail
