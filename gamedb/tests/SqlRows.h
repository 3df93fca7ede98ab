#pragma once

// Test support: runs a statement with bound values and returns every row as text, with
// the column names and the types soci gives them, so tables of cases can state what a
// caller's statement must return.

#include <soci/soci.h>

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace gamedb::testing
{
// A bound value: nullptr binds NULL.
using SqlValue = std::variant<std::nullptr_t, int, long long, double, std::string>;

struct SqlColumn
{
  std::string name;
  soci::data_type type;
};

struct SqlRows
{
  std::vector<SqlColumn> columns;
  // Values as text: integers in decimal, doubles with four decimals, dates as
  // "YYYY-MM-DD hh:mm:ss"; nullopt for NULL.
  std::vector<std::vector<std::optional<std::string>>> rows;

  // Index of a column by name; throws std::out_of_range when there is none.
  std::size_t Column(const std::string& name) const;
  // The value of a column in a row; throws when the row or column does not exist.
  std::optional<std::string> Get(std::size_t row, const std::string& column) const;
  // The same, as text, "<null>" for NULL.
  std::string Text(std::size_t row, const std::string& column) const;
};

// Runs a statement that returns rows.
SqlRows Query(soci::session& sql, const std::string& text, const std::vector<SqlValue>& values = {});
// Runs a statement whose results (if any) are not read.
void Execute(soci::session& sql, const std::string& text, const std::vector<SqlValue>& values = {});
// The first column of the first row as a 64-bit integer; throws when there is no row or NULL.
long long QueryInt(soci::session& sql, const std::string& text, const std::vector<SqlValue>& values = {});
}  // namespace gamedb::testing
