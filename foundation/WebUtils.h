#pragma once

// Split lives on the ground floor, where the configuration uses it too.
#include "ground/Split.h"

#include <map>
#include <string>
#include <vector>

// The query part of a URL as key-value pairs: keys unique, iterated in byte order.
// Keys are taken as they are (never decoded); values are percent-decoded when parsed and
// percent-encoded when written. Stateless apart from its own pairs; safe to share read-only.
class QueryString
{
 public:
  QueryString() = default;
  // An optional leading "?" is dropped; pieces between "&" are pairs, empty pieces skipped;
  // the key ends at the first "=", the rest (further "=" included) is the value; a piece
  // without "=" has an empty value; a later key replaces an earlier one.
  explicit QueryString(const std::string& text);

  std::string Get(const std::string& key, const std::string& fallback) const;
  // This object's pairs plus those of other whose keys this object lacks.
  QueryString Merge(const QueryString& other) const;
  // key=encoded value pairs in key order joined by "&"; no pairs give an empty text.
  std::string ToString() const;

  const std::map<std::string, std::string>& Pairs() const { return mPairs; }

  // Every byte outside letters, digits and ! ' ( ) * + , - . _ ~ becomes "%" and two
  // upper-case hex digits.
  static std::string encodeURIComponent(const std::string& text);
  // Only "%" followed by two upper-case hex digits decodes ("%2f" stays as it is, "+" is not
  // a space); a decoded byte never starts a new sequence, so "%2541" gives "%41".
  static std::string decodeURIComponent(const std::string& text);

 private:
  std::map<std::string, std::string> mPairs;
};
