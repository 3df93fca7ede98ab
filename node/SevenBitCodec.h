#pragma once

#include <string>

// Packs any bytes into 7-bit text (every byte 0..127, so also valid UTF-8) and back. The
// first n output bytes carry the seven high bits of each input byte; then one byte per
// block of 7 input bytes collects the blocks' lowest bits, the block's first byte in the
// highest used bit. n bytes encode to n + ceil(n / 7) characters.
namespace serverhub
{
// Never fails except for lack of memory.
std::string BinToUTF8(const std::string& bytes);
// The inverse: N characters give floor(7N / 8) bytes (fewer than 2 give none). Bit 7 of a
// character is ignored, and characters beyond those the length calls for are not read.
std::string UTF8ToBin(const std::string& text);
}  // namespace serverhub
