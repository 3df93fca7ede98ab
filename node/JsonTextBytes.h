#pragma once

// The size of a text in what the node sends the hub, known before the message is made: a
// relayed HTTP answer is refused on it, rather than after its message has been made (escaped,
// copied and masked, up to six times its body several times over).

#include <cstddef>
#include <string>

namespace serverhub
{
// The bytes the text takes as a JSON string (quotes included) as the protocol's writer, jsoncpp
// with its defaults, writes it: '"', '\' and the five control bytes with a short escape take two
// bytes; other control bytes six (\u00XX); a character beyond ASCII, as the writer decodes it
// from UTF-8 (a byte that starts no valid character stands for one), six (\uXXXX), or twelve
// beyond the basic plane (two escapes).
std::size_t JsonStringBytes(const std::string& text);
}  // namespace serverhub
