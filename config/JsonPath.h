#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <json/value.h>

// A path into a JSON document: a list of steps, each an object member name or an array
// index. Its text form is 'a.b[2].c'; there is no quoting, so a name holding "." or "["
// does not survive a round trip through text. Paths are plain values, safe to read from
// several threads; the operations on a document take no lock (the document's owner guards it).

class JsonPathError : public std::runtime_error
{
 public:
  using std::runtime_error::runtime_error;
};

class JsonPath
{
 public:
  struct Argument
  {
    static constexpr int64_t NamedIndex = -1;

    // -1 for a named step (object member); 0 or more is an array index.
    int64_t index = NamedIndex;
    // The member name of a named step, any bytes; empty for an index step.
    std::string name;

    Argument() = default;
    Argument(const std::string& memberName) : name(memberName) {}
    Argument(const char* memberName) : name(memberName ? memberName : "") {}
    static Argument Index(int64_t arrayIndex)
    {
      Argument step;
      step.index = arrayIndex;
      return step;
    }

    bool IsIndex() const { return index != NamedIndex; }

    bool operator==(const Argument& other) const { return index == other.index && name == other.name; }
    bool operator!=(const Argument& other) const { return !(*this == other); }
    // Indices compare as unsigned, so every index step sorts before every named step.
    bool operator<(const Argument& other) const;

    operator std::string() const;

    // The child this step addresses, or null when it does not exist.
    const Json::Value* Resolve(const Json::Value& value) const;
    Json::Value* Resolve(Json::Value& value) const;
    // Removes the child when it exists (later array elements move down); true when removed.
    bool Erase(Json::Value& value) const;
    // The child, made where missing; reached (the path up to and including this step)
    // names the place in the error text.
    Json::Value& Make(Json::Value& value, const JsonPath& reached) const;
  };

  JsonPath() = default;
  JsonPath(const std::string& text);
  JsonPath(const char* text);
  JsonPath(const std::vector<Argument>& steps);
  JsonPath(const Argument& step);

  const std::vector<Argument>& Parts() const { return mParts; }
  size_t NumParts() const { return mParts.size(); }
  bool IsEmpty() const { return mParts.empty(); }

  const Argument& First() const;
  const Argument& Last() const;
  JsonPath Parent() const;
  JsonPath Child(const Argument& step) const;
  JsonPath Splice(size_t start, size_t count) const;

  // Null when the value does not exist; the empty path gives root itself.
  const Json::Value* Resolve(const Json::Value& root) const;
  Json::Value* Resolve(Json::Value& root) const;
  // Copies the value into out when it exists; out stays untouched otherwise.
  bool Resolve(const Json::Value& root, Json::Value& out) const;
  // Creates what is missing on the way. Values made before a failing step stay.
  Json::Value& Make(Json::Value& root) const;
  bool Erase(Json::Value& root) const;

  bool operator==(const JsonPath& other) const { return mParts == other.mParts; }
  bool operator!=(const JsonPath& other) const { return !(*this == other); }
  bool operator<(const JsonPath& other) const;

  operator std::string() const;
  std::string ToString() const { return *this; }

 private:
  std::vector<Argument> mParts;
};

// A path whose step "*" (a named step of exactly that one character) matches any step.
class JsonPathPattern : public JsonPath
{
 public:
  using JsonPath::JsonPath;
  JsonPathPattern() = default;
  JsonPathPattern(const JsonPath& path) : JsonPath(path) {}

  static bool IsWildcard(const Argument& step) { return !step.IsIndex() && step.name == "*"; }
  static bool ArgMatch(const Argument& pattern, const Argument& step);

  // Whole-path match. The empty path matches every pattern; a path the pattern extends
  // matches; after a wildcard step any further steps match, even a differing one.
  bool Match(const JsonPath& path) const;
  bool MatchFirst(const JsonPath& path) const;
  size_t MatchNum(const JsonPath& path) const;
};
