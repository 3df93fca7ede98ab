#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <utility>

namespace yutils
{
// printf-style formatting through a fixed buffer. The formatter is given one byte less
// than the buffer, so with 512 bytes the result holds at most 510 characters: longer
// expansions are cut, as the texts built with it always have been.
template <std::size_t BufferSize = 512>
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

template <std::size_t BufferSize>
std::string Format(const char* format, ...)
{
  static_assert(BufferSize >= 2, "the formatter is given BufferSize - 1 bytes");
  char buffer[BufferSize] = {};
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, BufferSize - 1, format, args);
  va_end(args);
  return std::string(buffer);
}

// Runs its function when the scope ends. An exception from the function ends the
// program: nothing escapes a destructor.
class ScopedAction
{
 public:
  explicit ScopedAction(std::function<void()> action) : mAction(std::move(action)) {}
  ScopedAction(const ScopedAction&) = delete;
  ScopedAction& operator=(const ScopedAction&) = delete;
  ~ScopedAction()
  {
    if (mAction) mAction();
  }

 private:
  std::function<void()> mAction;
};
}  // namespace yutils

namespace MyUtils
{
enum PrintContainerBracketType : int
{
  NoBrackets = 0,
  SquareBrackets = 1,
  CurlyBraces = 2,
};

// "[3, 7, 12]" for a set of 3, 7 and 12 with separator ", " and square brackets; any
// bracket value other than square or curly gives no brackets.
template <typename Iterator>
std::string PrintContainer(Iterator first, Iterator last, const std::string& separator,
                           PrintContainerBracketType brackets)
{
  std::ostringstream text;
  for (Iterator it = first; it != last; ++it) {
    if (it != first) text << separator;
    text << *it;
  }
  switch (brackets) {
    case SquareBrackets: return "[" + text.str() + "]";
    case CurlyBraces: return "{" + text.str() + "}";
    default: return text.str();
  }
}
}  // namespace MyUtils
