/*
 * Hands typed values to a soci statement, runs it and turns its rows into optional strings. Query
 * and Execute bind first, then alloc, prepare, define and execute; QueryInt goes through Query and
 * parses the text back into a number. soci keeps addresses, not copies, so the bound values must
 * live as long as the statement uses them.
 */
#include "gamedb/tests/SqlRows.h"

#include <cstdio>
#include <ctime>
#include <deque>
#include <stdexcept>

namespace gamedb::testing
{
namespace
{
// Storage for bound values; deques keep the addresses soci holds stable.
struct Bindings
{
  std::deque<int> ints;
  std::deque<long long> longs;
  std::deque<double> doubles;
  std::deque<std::string> strings;
  std::deque<soci::indicator> indicators;

  // Binding is by position: the first value fills the first placeholder, whatever its type.
  void Bind(soci::statement& st, const std::vector<SqlValue>& values)
  {
    for (const SqlValue& value : values) {
      if (std::holds_alternative<std::nullptr_t>(value)) {
        // NULL travels as an empty string whose indicator marks it null; the string only supplies
        // an address and a type.
        strings.emplace_back();
        indicators.push_back(soci::i_null);
        st.exchange(soci::use(strings.back(), indicators.back()));
      } else if (const int* i = std::get_if<int>(&value)) {
        ints.push_back(*i);
        st.exchange(soci::use(ints.back()));
      } else if (const long long* l = std::get_if<long long>(&value)) {
        longs.push_back(*l);
        st.exchange(soci::use(longs.back()));
      } else if (const double* d = std::get_if<double>(&value)) {
        doubles.push_back(*d);
        st.exchange(soci::use(doubles.back()));
      } else {
        strings.push_back(std::get<std::string>(value));
        st.exchange(soci::use(strings.back()));
      }
    }
  }
};

std::optional<std::string> CellText(const soci::row& row, std::size_t i)
{
  // Has to come first, since soci throws when a null cell is read as a plain value.
  if (row.get_indicator(i) == soci::i_null) return std::nullopt;
  char buffer[64];
  switch (row.get_properties(i).get_data_type()) {
    case soci::dt_string: return row.get<std::string>(i);
    case soci::dt_integer: return std::to_string(row.get<int>(i));
    case soci::dt_long_long: return std::to_string(row.get<long long>(i));
    case soci::dt_unsigned_long_long: return std::to_string(row.get<unsigned long long>(i));
    // Four decimals give a fixed text to compare with: 2.5 becomes "2.5000".
    case soci::dt_double: std::snprintf(buffer, sizeof buffer, "%.4f", row.get<double>(i)); return std::string(buffer);
    case soci::dt_date: {
      const std::tm t = row.get<std::tm>(i);
      std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &t);
      return std::string(buffer);
    }
    default: return std::string("<unsupported type>");
  }
}
}  // namespace

std::size_t SqlRows::Column(const std::string& name) const
{
  // The comparison is case-sensitive, and the first of several equal names wins.
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (columns[i].name == name) return i;
  throw std::out_of_range("no column " + name);
}

std::optional<std::string> SqlRows::Get(std::size_t row, const std::string& column) const
{
  return rows.at(row).at(Column(column));
}

std::string SqlRows::Text(std::size_t row, const std::string& column) const
{
  return Get(row, column).value_or("<null>");
}

SqlRows Query(soci::session& sql, const std::string& text, const std::vector<SqlValue>& values)
{
  SqlRows result;
  soci::row row;
  // Declared before the statement, as the row is, so both are destroyed after it.
  Bindings bindings;
  soci::statement st(sql);
  st.exchange(soci::into(row));
  bindings.Bind(st, values);
  st.alloc();
  st.prepare(text);
  st.define_and_bind();
  // Executing with data exchange also fetches the first row, so the loop reads cells before it
  // fetches. With two rows, execute and the first fetch return true, the second fetch false.
  bool got = st.execute(true);
  // Taken outside the loop, so a result without rows still has its columns.
  for (std::size_t i = 0; i < row.size(); ++i)
    result.columns.push_back({row.get_properties(i).get_name(), row.get_properties(i).get_data_type()});
  while (got) {
    std::vector<std::optional<std::string>> cells;
    for (std::size_t i = 0; i < row.size(); ++i) cells.push_back(CellText(row, i));
    result.rows.push_back(std::move(cells));
    got = st.fetch();
  }
  return result;
}

void Execute(soci::session& sql, const std::string& text, const std::vector<SqlValue>& values)
{
  Bindings bindings;
  soci::statement st(sql);
  bindings.Bind(st, values);
  st.alloc();
  st.prepare(text);
  st.define_and_bind();
  st.execute(true);
}

long long QueryInt(soci::session& sql, const std::string& text, const std::vector<SqlValue>& values)
{
  const SqlRows rows = Query(sql, text, values);
  if (rows.rows.empty() || rows.columns.empty() || !rows.rows[0][0]) throw std::runtime_error("no value from: " + text);
  // stoll stops at the decimal point: a double 7.9 arrives as "7.9000" and gives 7. Text that does
  // not start with a number makes it throw.
  return std::stoll(*rows.rows[0][0]);
}
}  // namespace gamedb::testing
