#pragma once

// Reading values out of soci rows whatever numeric type Firebird gives them. Include only in
// the units that run statements.

#include <soci/soci.h>

#include <cstdint>
#include <string>

namespace gamedb
{
// Milliseconds since the epoch from DATEDIFF(millisecond, ...), which Firebird 3 gives as
// NUMERIC(18,1): a double holds every such value exactly. Times before the epoch give 0.
uint64_t EpochMsFromDouble(double milliseconds);

// The column as a 64-bit integer, from any integer or exact numeric type (a fraction is
// rounded). Throws soci::soci_error for NULL ("Null value fetched") or a text column.
int64_t Int64Of(const soci::row& row, const std::string& column);
int64_t Int64Of(const soci::row& row, std::size_t position);
// The same for a column holding epoch milliseconds.
uint64_t EpochMsOf(const soci::row& row, const std::string& column);
uint64_t EpochMsOf(const soci::row& row, std::size_t position);
// The column as a double from any numeric type.
double DoubleOf(const soci::row& row, std::size_t position);
}  // namespace gamedb
