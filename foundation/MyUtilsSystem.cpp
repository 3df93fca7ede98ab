#include "foundation/MyUtils.h"

#include <cstdio>
#include <cstring>

namespace MyUtils
{
namespace
{
// One read takes at most 1023 characters plus the terminator; longer lines arrive in pieces.
constexpr size_t kExecReadBufferBytes = 1024;
}  // namespace

void SystemExec(const std::string& command, std::vector<std::string>& lines)
{
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return;
  char buffer[kExecReadBufferBytes];
  while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) {
    size_t len = std::strlen(buffer);
    if (len > 0 && buffer[len - 1] == '\n') --len;
    lines.emplace_back(buffer, len);
  }
  pclose(pipe);
}
}  // namespace MyUtils
