#pragma once

#include <cstdint>

namespace MyUtils
{
// Octets in text order: "192.168.0.1" gives {192, 168, 0, 1}.
struct ipv4_type
{
  uint8_t octets[4];
};

// Reads exactly `length` bytes (no terminator needed). The first failure decides:
//  0 four dotted groups of digits, all octets stored (leading zeros accepted);
// -1 a group above 255;      -2 a dot without a digit before it in its group;
// -3 a fourth dot;           -4 a byte that is neither digit nor dot;
// -5 three dots, last byte a dot;  -6 empty, or fewer than three dots.
// Octets before a failing group may already have been stored; the fourth only on success.
int ipv4_parse(const uint8_t* text, uint8_t length, ipv4_type& result);
}  // namespace MyUtils
