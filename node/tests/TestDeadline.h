#pragma once

#include <chrono>

namespace nodetest
{
// How long a test waits for what it expects before it fails: generous, since the tests run
// on busy machines; a test that passes never waits it out.
inline constexpr std::chrono::seconds WaitDeadline{30};
}  // namespace nodetest
