/*
 * Keeps an enumeration as two parallel lists, names and values, and searches them linearly in
 * declaration order. The constructor cuts the names out of the declaration texts; the throwing
 * conversions build on Find and Contains and add the error text.
 */
#include "ground/YEnum.h"

#include <cassert>

namespace yenum::detail
{
namespace
{
std::string NameFromDeclaration(const char* declaration)
{
  std::string_view text(declaration);
  const auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return {};
  text.remove_prefix(begin);
  // "None = -1" gives "None"; without a delimiter find_first_of returns npos and the whole text
  // stays.
  return std::string(text.substr(0, text.find_first_of("= \t\n")));
}

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b)
{
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}
}  // namespace

Table::Table(const char* enumName, std::initializer_list<const char*> declarations,
             std::initializer_list<long long> values) :
    mEnumName(enumName),
    mValues(values)
{
  // The lookups use an index found in one list on the other without checking it.
  assert(declarations.size() == values.size());
  mNames.reserve(declarations.size());
  for (const char* declaration : declarations) mNames.push_back(NameFromDeclaration(declaration));
}

const char* Table::NameOf(long long value) const
{
  // Where two names share a value, the one declared first is returned. The pointer is into mNames,
  // so it lives as long as the table.
  for (std::size_t i = 0; i < mValues.size(); ++i)
    if (mValues[i] == value) return mNames[i].c_str();
  return "";
}

bool Table::Contains(long long value) const
{
  for (long long v : mValues)
    if (v == value) return true;
  return false;
}

std::optional<long long> Table::Find(std::string_view name, bool ignoreCase) const
{
  for (std::size_t i = 0; i < mNames.size(); ++i)
    if (ignoreCase ? EqualsIgnoringCase(mNames[i], name) : mNames[i] == name) return mValues[i];
  return std::nullopt;
}

long long Table::FromName(std::string_view name, bool ignoreCase) const
{
  if (auto value = Find(name, ignoreCase)) return *value;
  throw EnumError(mEnumName +
                  (ignoreCase ? "::_from_string_nocase: invalid argument" : "::_from_string: invalid argument"));
}

long long Table::FromIntegral(long long value) const
{
  if (Contains(value)) return value;
  throw EnumError(mEnumName + "::_from_integral: invalid argument");
}
}  // namespace yenum::detail
