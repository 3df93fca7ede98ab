#pragma once

#include <cstdint>

namespace nettest
{
// A TCP port on 127.0.0.1 that was free a moment ago (bound and released), below the range
// the kernel gives the local ends of outgoing connections. For servers that need a concrete
// port before they listen (cpprestsdk's listener, the programs started by tests).
uint16_t FreeLoopbackPort();
}  // namespace nettest
