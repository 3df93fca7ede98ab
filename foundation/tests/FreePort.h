#pragma once

#include <cstdint>

namespace nettest
{
// A TCP port on 127.0.0.1 that was free a moment ago: bound to port 0, read back, released.
// For servers that need a concrete port before they listen (cpprestsdk's listener).
uint16_t FreeLoopbackPort();
}  // namespace nettest
