#pragma once

#include <string>
#include <thread>

namespace ythread
{
// Linux keeps at most 15 characters of a thread name.
constexpr std::size_t ThreadNameLengthMax = 15;

// Names a thread, cutting the name to 15 characters.
void SetThreadName(std::thread& thread, const std::string& name);
void SetCurrentThreadName(const std::string& name);
// Names the calling thread with the whole name; the platform refuses one longer than
// 15 characters, and the thread then keeps the name it had. False when refused.
bool SetCurrentThreadNameUncut(const std::string& name);
std::string GetCurrentThreadName();
}  // namespace ythread
