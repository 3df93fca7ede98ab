#pragma once

// Test support: a table row stating what one caller's statement must return.

#include "gamedb/tests/SqlRows.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace gamedb::testing
{
// Matches any value in ReadCase::rows.
constexpr const char* ANY = "*";

struct ReadCase
{
  const char* name;
  std::vector<std::string> setup;  // run first, in the case's transaction
  std::string statement;           // as the caller runs it
  std::vector<SqlValue> values;
  // The columns the caller reads, with the type soci must give them.
  std::vector<std::pair<std::string, soci::data_type>> columns;
  // Every row expected, values in the order of `columns`.
  std::vector<std::vector<std::string>> rows;
};

inline void ExpectRows(const ReadCase& c, const SqlRows& got)
{
  for (const auto& [column, type] : c.columns) {
    ASSERT_NO_THROW(got.Column(column)) << column;
    EXPECT_EQ(got.columns[got.Column(column)].type, type) << column;
  }
  ASSERT_EQ(got.rows.size(), c.rows.size());
  for (std::size_t r = 0; r < c.rows.size(); ++r) {
    for (std::size_t i = 0; i < c.columns.size(); ++i) {
      if (c.rows[r][i] != ANY) {
        EXPECT_EQ(got.Text(r, c.columns[i].first), c.rows[r][i]) << "row " << r << ", " << c.columns[i].first;
      }
    }
  }
}

// Runs each case in its own transaction, rolled back afterwards.
inline void RunReadCases(soci::session& sql, const std::vector<ReadCase>& cases)
{
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      for (const std::string& statement : c.setup) Execute(sql, statement);
      ExpectRows(c, Query(sql, c.statement, c.values));
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    sql.rollback();
  }
}
// Procedures read with SELECT ... FROM must be selectable (they SUSPEND).
inline void ExpectSelectable(soci::session& sql, const std::vector<std::string>& procedures)
{
  for (const std::string& name : procedures) {
    const SqlRows got =
      Query(sql, "select RDB$PROCEDURE_TYPE from RDB$PROCEDURES where RDB$PROCEDURE_NAME = ?", {name});
    ASSERT_EQ(got.rows.size(), 1u) << name << " is missing";
    EXPECT_EQ(got.Text(0, "RDB$PROCEDURE_TYPE"), "1") << name << " does not SUSPEND";
  }
  sql.commit();
}

// Procedures run with EXECUTE PROCEDURE through soci must have no output values.
inline void ExpectExecutable(soci::session& sql, const std::vector<std::string>& procedures)
{
  for (const std::string& name : procedures) {
    const SqlRows got = Query(
      sql, "select count(*) from RDB$PROCEDURE_PARAMETERS where RDB$PROCEDURE_NAME = ? and RDB$PARAMETER_TYPE = 1",
      {name});
    EXPECT_EQ(got.rows.at(0).at(0).value_or(""), "0") << name << " returns values";
    EXPECT_EQ(Query(sql, "select 1 from RDB$PROCEDURES where RDB$PROCEDURE_NAME = ?", {name}).rows.size(), 1u)
      << name << " is missing";
  }
  sql.commit();
}
}  // namespace gamedb::testing
