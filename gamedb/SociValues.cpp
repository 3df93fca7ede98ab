/*
 * Turns a column of a fetched row into one C++ number by switching on the type soci reports for
 * it. Lookups by name first resolve to a position, and the readers by position then refuse NULL
 * before they look at the type. Integer columns share one conversion, while doubles are handled
 * apart wherever rounding would matter.
 */
#include "gamedb/SociValues.h"

#include <cmath>

namespace gamedb
{
namespace
{
// The match is exact, case included, and the first of several columns with the same name wins.
std::size_t PositionOf(const soci::row& row, const std::string& column)
{
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (row.get_properties(i).get_name() == column) return i;
  }
  throw soci::soci_error("Column '" + column + "' not found");
}
}  // namespace

uint64_t EpochMsFromDouble(double milliseconds)
{
  // NaN fails the comparison too, so it gives 0 and never reaches the cast.
  return milliseconds > 0 ? static_cast<uint64_t>(std::llround(milliseconds)) : 0;
}

int64_t Int64Of(const soci::row& row, std::size_t position)
{
  if (row.get_indicator(position) == soci::i_null) throw soci::soci_error("Null value fetched");
  switch (row.get_properties(position).get_data_type()) {
    case soci::dt_integer: return row.get<int>(position);
    case soci::dt_long_long: return row.get<long long>(position);
    case soci::dt_unsigned_long_long: return static_cast<int64_t>(row.get<unsigned long long>(position));
    // Halves round away from zero: 2.5 gives 3, -2.5 gives -3.
    case soci::dt_double: return std::llround(row.get<double>(position));
    default: throw soci::soci_error("Column " + row.get_properties(position).get_name() + " is not a number");
  }
}

int64_t Int64Of(const soci::row& row, const std::string& column) { return Int64Of(row, PositionOf(row, column)); }

uint64_t EpochMsOf(const soci::row& row, std::size_t position)
{
  if (row.get_indicator(position) == soci::i_null) throw soci::soci_error("Null value fetched");
  if (row.get_properties(position).get_data_type() == soci::dt_double)
    return EpochMsFromDouble(row.get<double>(position));
  const int64_t value = Int64Of(row, position);
  // Clamped before the cast, which would turn -1 into 18446744073709551615.
  return value > 0 ? static_cast<uint64_t>(value) : 0;
}

uint64_t EpochMsOf(const soci::row& row, const std::string& column) { return EpochMsOf(row, PositionOf(row, column)); }

double DoubleOf(const soci::row& row, std::size_t position)
{
  if (row.get_indicator(position) == soci::i_null) throw soci::soci_error("Null value fetched");
  // Returned directly, since Int64Of would round 2.5 to 3.
  if (row.get_properties(position).get_data_type() == soci::dt_double) return row.get<double>(position);
  return static_cast<double>(Int64Of(row, position));
}
}  // namespace gamedb
