/*
 * Parses dotted IPv4 text in one pass, storing each octet when its dot arrives and the last after
 * the loop.
 */
#include "foundation/Ipv4Parse.h"

namespace MyUtils
{
int ipv4_parse(const uint8_t* text, uint8_t length, ipv4_type& result)
{
  if (length == 0 || !text) return -6;
  constexpr unsigned kOctetMax = 255;
  constexpr int kDotsInAddress = 3;
  int dots = 0;
  bool groupHasDigit = false;
  unsigned group = 0;
  for (unsigned i = 0; i < length; ++i) {
    const uint8_t c = text[i];
    if (c >= '0' && c <= '9') {
      group = group * 10 + (c - '0');
      // Testing after each digit keeps group at 2559 or less, so long digit runs cannot overflow
      // it.
      if (group > kOctetMax) return -1;
      groupHasDigit = true;
    } else if (c == '.') {
      if (!groupHasDigit) return -2;
      if (dots == kDotsInAddress) return -3;
      result.octets[dots++] = static_cast<uint8_t>(group);
      group = 0;
      groupHasDigit = false;
    } else {
      return -4;
    }
  }
  // Tested before the trailing dot: "1.2." gives -6, "1.2.3." gives -5.
  if (dots < kDotsInAddress) return -6;
  if (!groupHasDigit) return -5;
  result.octets[kDotsInAddress] = static_cast<uint8_t>(group);
  return 0;
}
}  // namespace MyUtils
