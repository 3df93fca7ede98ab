/*
 * Turns raw bytes into hex text and back, one byte per digit pair, with both encoding overloads
 * sharing one loop.
 */
#include "ground/Hex.h"

#include <cstdlib>

namespace crypto
{
std::string BytesToHex(const unsigned char* data, size_t len, bool upper)
{
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string hex;
  if (data == nullptr) return hex;
  hex.reserve(2 * len);
  for (size_t i = 0; i < len; ++i) {
    hex += digits[data[i] >> 4];
    hex += digits[data[i] & 0x0F];
  }
  return hex;
}

std::string BytesToHex(const char* data, size_t len, bool upper)
{
  // Unsigned bytes keep the shifted index within 0 to 15; a negative char would index before the
  // digit table.
  return BytesToHex(reinterpret_cast<const unsigned char*>(data), len, upper);
}

void HexToBytes(const std::string& hex, std::vector<unsigned char>& out)
{
  out.clear();
  if (hex.empty()) return;
  // Padding makes every pair complete: "abc" becomes "0abc" and gives 0x0A, 0xBC.
  const std::string even = hex.size() % 2 == 1 ? "0" + hex : hex;
  out.reserve(even.size() / 2);
  for (size_t i = 0; i < even.size(); i += 2) {
    // The terminator stops strtol after two characters.
    const char pair[3] = {even[i], even[i + 1], '\0'};
    out.push_back(static_cast<unsigned char>(std::strtol(pair, nullptr, 16) & 0xFF));
  }
}
}  // namespace crypto
