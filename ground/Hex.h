#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace crypto
{
// Two digits per byte, high nibble first; "A".."F" when upper, else "a".."f".
std::string BytesToHex(const unsigned char* data, size_t len, bool upper);
std::string BytesToHex(const char* data, size_t len, bool upper);
// out is cleared, then gets one byte per two characters (strtol base 16, low 8 bits); an odd
// length counts as if a leading "0" were there.
void HexToBytes(const std::string& hex, std::vector<unsigned char>& out);
}  // namespace crypto
