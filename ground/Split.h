#pragma once

#include <string>
#include <vector>

namespace yutils
{
// Cuts text at every occurrence of delimiter, scanning from the left. A leading or trailing
// delimiter gives an empty first or last piece ("a:b:" -> a, b, ""), kept unless skipEmpty.
// An empty text gives no pieces. An empty delimiter cannot separate anything: the whole text
// is the only piece. Framework and configuration code rely on this exact behaviour (JSON
// paths are split at "."), so it must stay free of logging.
std::vector<std::string> Split(const std::string& text, const std::string& delimiter, bool skipEmpty);
}  // namespace yutils
