/*
 * Sets and reads pthread names; the cutting setters discard the call's result, while the uncut one
 * hands it back.
 */
#include "ground/ThreadName.h"

#include <pthread.h>

namespace ythread
{
void SetThreadName(std::thread& thread, const std::string& name)
{
  pthread_setname_np(thread.native_handle(), name.substr(0, ThreadNameLengthMax).c_str());
}

void SetCurrentThreadName(const std::string& name)
{
  pthread_setname_np(pthread_self(), name.substr(0, ThreadNameLengthMax).c_str());
}

bool SetCurrentThreadNameUncut(const std::string& name)
{
  return pthread_setname_np(pthread_self(), name.c_str()) == 0;
}

std::string GetCurrentThreadName()
{
  // One byte past the limit holds the terminating NUL; a failed read gives an empty string.
  char name[ThreadNameLengthMax + 1] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof(name)) != 0) return {};
  return name;
}
}  // namespace ythread
