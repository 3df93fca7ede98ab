/*
 * Collects the stretches between successive delimiter matches, walking the text once from left to
 * right.
 */
#include "ground/Split.h"

namespace yutils
{
std::vector<std::string> Split(const std::string& text, const std::string& delimiter, bool skipEmpty)
{
  std::vector<std::string> pieces;
  if (text.empty()) return pieces;
  if (delimiter.empty()) {
    // Without this the scan below would never move past position 0.
    pieces.push_back(text);
    return pieces;
  }
  size_t pos = 0;
  // At pos == size one more pass must run: for "a:" it starts at 2 and adds the empty last piece.
  while (pos <= text.size()) {
    const size_t found = text.find(delimiter, pos);
    const size_t end = found == std::string::npos ? text.size() : found;
    if (end > pos || !skipEmpty) pieces.emplace_back(text, pos, end - pos);
    if (found == std::string::npos) break;
    pos = found + delimiter.size();
  }
  return pieces;
}
}  // namespace yutils
