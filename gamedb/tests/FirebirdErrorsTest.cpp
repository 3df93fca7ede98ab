// Reading Firebird status vectors: conflicts, lost connections, codes.
#include "gamedb/FirebirdErrors.h"

#include <gtest/gtest.h>

#include <ibase.h>

#include <string>
#include <vector>

namespace
{
// The vector soci keeps: the entries up to the first zero.
soci::firebird_soci_error ErrorOf(std::vector<ISC_STATUS> status)
{
  // The constructor is given a bare pointer and reads up to the zero, so without this entry it
  // would run past the vector's end. The parameter is a copy, so the caller's vector stays as it
  // was; an empty one becomes an error without codes.
  status.push_back(isc_arg_end);
  return soci::firebird_soci_error("failure", status.data());
}

// String arguments travel in a status vector as pointers cast to integers, so the text must
// outlive each error built from it; a literal does.
const char* const TEXT = "text";

TEST(FirebirdErrors, ConflictsAreFoundAnywhereInTheVector)
{
  const auto text = reinterpret_cast<ISC_STATUS>(TEXT);
  struct Case
  {
    const char* name;
    std::vector<ISC_STATUS> status;
    bool conflict;
    bool lost;
  };
  // A vector is a row of clusters, mostly a tag and one value, but a counted string takes three
  // entries: tag, length and pointer. In the counted string case the clusters begin at entries 0,
  // 2 and 5; a reader that always stepped by two would take the pointer for a tag and miss the
  // deadlock at entry 6.
  const Case cases[] = {
    {"update conflict as Firebird reports it",
     {isc_arg_gds, isc_deadlock, isc_arg_gds, isc_update_conflict, isc_arg_gds, isc_concurrent_transaction,
      isc_arg_number, 13},
     true,
     false},
    {"lock conflict behind another code",
     {isc_arg_gds, isc_except, isc_arg_number, 1, isc_arg_gds, isc_lock_conflict},
     true,
     false},
    {"concurrent transaction alone", {isc_arg_gds, isc_concurrent_transaction}, true, false},
    {"after a string argument",
     {isc_arg_gds, isc_random, isc_arg_string, text, isc_arg_gds, isc_update_conflict},
     true,
     false},
    {"after a counted string",
     {isc_arg_gds, isc_random, isc_arg_cstring, 4, text, isc_arg_gds, isc_deadlock},
     true,
     false},
    // A conflict code as a plain number argument is no conflict.
    {"code as a number argument", {isc_arg_gds, isc_random, isc_arg_number, isc_deadlock}, false, false},
    {"syntax error", {isc_arg_gds, isc_dsql_error, isc_arg_gds, isc_sqlerr, isc_arg_number, -104}, false, false},
    {"network read",
     {isc_arg_gds, isc_network_error, isc_arg_string, text, isc_arg_gds, isc_net_read_err},
     false,
     true},
    {"attachment shut down", {isc_arg_gds, isc_att_shutdown}, false, true},
    {"empty", {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const soci::firebird_soci_error error = ErrorOf(c.status);
    // Both questions are put to each vector, so a lost connection must also not pass for a
    // conflict, nor the other way round.
    EXPECT_EQ(gamedb::IsTransactionConflict(error), c.conflict);
    EXPECT_EQ(gamedb::IsConnectionLost(error), c.lost);
  }
}

// The conflicting transaction's number, as a number argument or, as it comes over the network,
// only in the message.
TEST(FirebirdErrors, TheConflictingTransactionIsNamed)
{
  const std::vector<ISC_STATUS> conflict = {isc_arg_gds, isc_deadlock, isc_arg_gds, isc_concurrent_transaction};
  std::vector<ISC_STATUS> numbered = conflict;
  numbered.insert(numbered.end(), {isc_arg_number, 96});
  EXPECT_EQ(gamedb::ConflictingTransaction(ErrorOf(numbered)), 96);
  std::vector<ISC_STATUS> texted = conflict;
  // This vector does not go through ErrorOf(), so it brings its own end marker. Its string
  // argument holds no number, which leaves the message as the only source of 4711.
  texted.insert(texted.end(), {isc_arg_string, reinterpret_cast<ISC_STATUS>(TEXT), isc_arg_end});
  const soci::firebird_soci_error remote(
    "deadlock\nread conflicts with concurrent update\nconcurrent transaction "
    "number is 4711",
    texted.data());
  EXPECT_EQ(gamedb::ConflictingTransaction(remote), 4711);
  // With neither a number argument nor a number in the message, "failure", the answer is 0, though
  // the vector is a conflict.
  EXPECT_EQ(gamedb::ConflictingTransaction(ErrorOf(conflict)), 0);
  EXPECT_EQ(gamedb::ConflictingTransaction(ErrorOf({isc_arg_gds, isc_network_error})), 0);
}

TEST(FirebirdErrors, PrimaryCodeAndSqlCode)
{
  // The first code counts, here the deadlock and not the update conflict behind it. A vector
  // without any code, such as a lone number argument, gives 0.
  EXPECT_EQ(gamedb::PrimaryErrorCode(ErrorOf({isc_arg_gds, isc_deadlock, isc_arg_gds, isc_update_conflict}).status_),
            isc_deadlock);
  EXPECT_EQ(gamedb::PrimaryErrorCode(ErrorOf({isc_arg_number, 5}).status_), 0);
  EXPECT_EQ(gamedb::PrimaryErrorCode({}), 0);
  EXPECT_EQ(gamedb::SqlCode(ErrorOf({isc_arg_gds, isc_deadlock, isc_arg_gds, isc_update_conflict}).status_), -913);
  EXPECT_EQ(gamedb::SqlCode(ErrorOf({isc_arg_gds, isc_network_error}).status_), -902);
  EXPECT_EQ(gamedb::SqlCode(ErrorOf({isc_arg_gds, isc_bad_trans_handle}).status_), -901);
  // A vector passed directly has no end marker, so its length must bound the reading. In the cut
  // one below, the counted string has two of its three entries, and the deadlock before it still
  // gives -913.
  EXPECT_EQ(gamedb::SqlCode({}), 0);
  // A vector cut inside a cluster is read up to its last whole cluster.
  EXPECT_EQ(gamedb::SqlCode({isc_arg_gds, isc_deadlock, isc_arg_cstring, 3}), -913);
}
}  // namespace
