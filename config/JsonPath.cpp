/*
 * Turns text such as a.b[2] into a list of steps, each an object member name or an array index,
 * and uses that list to find, create, erase or match places in a JSON value. Text is parsed once,
 * at construction, and later calls work on the stored steps. Resolving and erasing go down step by
 * step and report absence with null or false. Making instead turns nulls into the containers it
 * needs, and throws JsonPathError on a value of the wrong kind. Patterns compare steps only and
 * read no JSON.
 */
#include "config/JsonPath.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include "ground/Split.h"

namespace
{
// A bracket text is an index when the C library reads all of it as a base-10 number whose
// low 32 bits, taken as a signed 32-bit number, are not negative. The empty text counts as 0.
bool ParseIndex(const std::string& text, int64_t& index)
{
  if (text.empty()) {
    index = 0;
    return true;
  }
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  // strtoll saturates on overflow, like strtol on this 64-bit platform.
  const long long number = std::strtoll(begin, &end, 10);
  // Trailing characters, as in "12x", leave end short of the text, so it stays a name.
  if (end != begin + text.size()) return false;
  // 4294967297 becomes 1 here, while -1 stays negative and is refused.
  const int32_t low = static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long long>(number)));
  if (low < 0) return false;
  index = low;
  return true;
}

// Splits one dot-free part at its brackets: "a[2]b" gives a, index 2, b, and "a[x]" gives a and
// the name "x]".
void ParsePart(const std::string& part, std::vector<JsonPath::Argument>& steps)
{
  if (part.empty()) {
    steps.emplace_back(std::string());
    return;
  }
  size_t cursor = 0;
  while (true) {
    const size_t open = part.find('[', cursor);
    if (open == std::string::npos) {
      steps.emplace_back(part.substr(cursor));
      return;
    }
    if (open > cursor) steps.emplace_back(part.substr(cursor, open - cursor));

    const size_t close = part.find(']', open + 1);
    int64_t index = 0;
    if (close != std::string::npos && ParseIndex(part.substr(open + 1, close - open - 1), index)) {
      steps.push_back(JsonPath::Argument::Index(index));
      cursor = close + 1;
    } else {
      // Not an index: the bracket's text, "]" included, becomes part of the next name.
      cursor = open + 1;
    }
    // Without this return, a part ending in an index, such as "a[2]", would gain an empty name as
    // a last step.
    if (cursor >= part.size()) return;
  }
}

std::vector<JsonPath::Argument> ParsePath(const std::string& text)
{
  std::vector<JsonPath::Argument> steps;
  for (const std::string& part : yutils::Split(text, ".", /*skipEmpty=*/false)) ParsePart(part, steps);
  return steps;
}

// The JSON library indexes arrays with 32 bits; a step applies the low 32 bits of its index.
Json::ArrayIndex ArrayIndexOf(int64_t index) { return static_cast<Json::ArrayIndex>(static_cast<uint64_t>(index)); }

bool HasElement(const Json::Value& value, int64_t index)
{
  // Cast to unsigned, a negative index becomes huge and fails the same bound check. Comparing in
  // 64 bits keeps 4294967296 from passing as element 0.
  return value.isArray() && static_cast<uint64_t>(index) < static_cast<uint64_t>(value.size());
}
}  // namespace

bool JsonPath::Argument::operator<(const Argument& other) const
{
  // Unsigned comparison puts negative indexes after the others; names decide only between equal
  // indexes.
  const uint64_t a = static_cast<uint64_t>(index);
  const uint64_t b = static_cast<uint64_t>(other.index);
  if (a != b) return a < b;
  return name < other.name;
}

JsonPath::Argument::operator std::string() const
{
  if (!IsIndex()) return name;
  return "[" + std::to_string(index) + "]";
}

const Json::Value* JsonPath::Argument::Resolve(const Json::Value& value) const
{
  if (IsIndex()) return HasElement(value, index) ? &value[ArrayIndexOf(index)] : nullptr;
  if (!value.isObject()) return nullptr;
  return value.find(name.data(), name.data() + name.size());
}

Json::Value* JsonPath::Argument::Resolve(Json::Value& value) const
{
  return const_cast<Json::Value*>(Resolve(static_cast<const Json::Value&>(value)));
}

bool JsonPath::Argument::Erase(Json::Value& value) const
{
  if (IsIndex()) {
    if (!HasElement(value, index)) return false;
    Json::Value removed;
    // Later elements move down by one, so indexes held for them go stale.
    return value.removeIndex(ArrayIndexOf(index), &removed);
  }
  if (!value.isObject() || !value.isMember(name)) return false;
  value.removeMember(name);
  return true;
}

// Returns the child for this step, adding it if absent; reached only serves the error text.
Json::Value& JsonPath::Argument::Make(Json::Value& value, const JsonPath& reached) const
{
  if (IsIndex()) {
    if (!value.isArray() && !value.isNull()) throw JsonPathError(reached.ToString() + " is not an array");
    if (value.isNull()) value = Json::Value(Json::arrayValue);
    // Index 2 on an empty array resizes it to three nulls and returns the last. The upper bound
    // keeps element + 1 from wrapping to 0, which would empty the array.
    const Json::ArrayIndex element = ArrayIndexOf(index);
    // The library stores arrays sparsely; pad with real nulls so the array equals one read from text.
    if (element >= value.size() && element < std::numeric_limits<Json::ArrayIndex>::max()) value.resize(element + 1);
    return value[element];
  }
  if (!value.isObject() && !value.isNull()) throw JsonPathError(reached.ToString() + " is not an object");
  if (value.isNull()) value = Json::Value(Json::objectValue);
  return value[name];
}

JsonPath::JsonPath(const std::string& text) : mParts(ParsePath(text)) {}

JsonPath::JsonPath(const char* text) : JsonPath(std::string(text ? text : "")) {}

JsonPath::JsonPath(const std::vector<Argument>& steps) : mParts(steps) {}

JsonPath::JsonPath(const Argument& step) : mParts{step} {}

const JsonPath::Argument& JsonPath::First() const
{
  if (mParts.empty()) throw JsonPathError("Path is empty, therefore you cannot call First()");
  return mParts.front();
}

const JsonPath::Argument& JsonPath::Last() const
{
  if (mParts.empty()) throw JsonPathError("Path is empty, therefore you cannot call Last()");
  return mParts.back();
}

JsonPath JsonPath::Parent() const
{
  if (mParts.empty()) return JsonPath();
  return JsonPath(std::vector<Argument>(mParts.begin(), mParts.end() - 1));
}

JsonPath JsonPath::Child(const Argument& step) const
{
  JsonPath child(*this);
  child.mParts.push_back(step);
  return child;
}

JsonPath JsonPath::Splice(size_t start, size_t count) const
{
  if (start > mParts.size()) throw JsonPathError("Path does not contain " + std::to_string(start) + " arguments");
  // Clipping by subtraction avoids overflow in start + count: on three steps, start 1 with a huge
  // count takes two. A start equal to the size gives an empty path.
  const size_t taken = std::min(count, mParts.size() - start);
  return JsonPath(std::vector<Argument>(mParts.begin() + start, mParts.begin() + start + taken));
}

// An empty path resolves to root itself. The result points into root, so it lasts only as long as
// that element does.
const Json::Value* JsonPath::Resolve(const Json::Value& root) const
{
  const Json::Value* current = &root;
  for (const Argument& step : mParts) {
    current = step.Resolve(*current);
    if (!current) return nullptr;
  }
  return current;
}

Json::Value* JsonPath::Resolve(Json::Value& root) const
{
  return const_cast<Json::Value*>(Resolve(static_cast<const Json::Value&>(root)));
}

// Copies the value found; out keeps its old content when the path is absent.
bool JsonPath::Resolve(const Json::Value& root, Json::Value& out) const
{
  const Json::Value* found = Resolve(root);
  if (!found) return false;
  out = *found;
  return true;
}

// Once a step adds something, the next value is null and accepts either kind of step. A
// JsonPathError can therefore only come before root has changed.
Json::Value& JsonPath::Make(Json::Value& root) const
{
  Json::Value* current = &root;
  for (size_t k = 0; k < mParts.size(); ++k) current = &mParts[k].Make(*current, Splice(0, k + 1));
  return *current;
}

bool JsonPath::Erase(Json::Value& root) const
{
  // The root has no parent to be removed from.
  if (mParts.empty()) return false;
  Json::Value* parent = Parent().Resolve(root);
  if (!parent) return false;
  return mParts.back().Erase(*parent);
}

bool JsonPath::operator<(const JsonPath& other) const
{
  return std::lexicographical_compare(mParts.begin(), mParts.end(), other.mParts.begin(), other.mParts.end());
}

JsonPath::operator std::string() const
{
  std::string text;
  for (size_t i = 0; i < mParts.size(); ++i) {
    // An index follows its array without a dot, giving a[2].b, which parses back to the same
    // steps. A name that itself contains a dot would be split.
    if (i > 0 && !mParts[i].IsIndex()) text += '.';
    text += static_cast<std::string>(mParts[i]);
  }
  return text;
}

bool JsonPathPattern::ArgMatch(const Argument& pattern, const Argument& step)
{
  return IsWildcard(pattern) || pattern == step;
}

// A path that ends while still matching is accepted, so pattern a.b.c matches a.b. A longer or
// diverging path is accepted only if the last pattern step matched was a wildcard: a.b refuses
// a.b.c, but a followed by a wildcard accepts it.
bool JsonPathPattern::Match(const JsonPath& path) const
{
  const auto& pattern = Parts();
  const auto& steps = path.Parts();
  if (steps.empty()) return true;
  if (pattern.empty()) return false;
  const size_t shorter = std::min(pattern.size(), steps.size());
  size_t i = 0;
  while (i < shorter && ArgMatch(pattern[i], steps[i])) ++i;
  if (i == steps.size()) return true;
  return i > 0 && IsWildcard(pattern[i - 1]);
}

// Unlike Match, an empty path is refused here.
bool JsonPathPattern::MatchFirst(const JsonPath& path) const
{
  if (IsEmpty() || path.IsEmpty()) return false;
  return ArgMatch(Parts().front(), path.Parts().front());
}

// Counts leading matches up to the first difference: a.b.c against a.b.d gives 2.
size_t JsonPathPattern::MatchNum(const JsonPath& path) const
{
  const size_t shorter = std::min(NumParts(), path.NumParts());
  size_t i = 0;
  while (i < shorter && ArgMatch(Parts()[i], path.Parts()[i])) ++i;
  return i;
}
