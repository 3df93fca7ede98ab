#pragma once

// Reading a Firebird failure that reached us as soci::firebird_soci_error: its status
// vector (a run of clusters, each an argument type followed by its value, that soci copies
// only up to the first zero entry) tells conflicts and a lost connection apart from the rest.

#include <soci/firebird/soci-firebird.h>

#include <exception>
#include <string>
#include <vector>

namespace gamedb
{
// The code after the isc_arg_gds that opens the vector; 0 when the vector does not open so.
ISC_STATUS PrimaryErrorCode(const std::vector<ISC_STATUS>& status);
// What isc_sqlcode gives for the vector (0 for an empty one).
ISC_LONG SqlCode(const std::vector<ISC_STATUS>& status);
// Whether one of the codes appears anywhere in the vector as an error or warning code.
bool HasErrorCode(const std::vector<ISC_STATUS>& status, const std::vector<ISC_STATUS>& codes);

// Another transaction holds what this one needs: isc_deadlock, isc_update_conflict,
// isc_lock_conflict or isc_concurrent_transaction anywhere in the vector. Firebird leads with
// isc_deadlock even for a plain update conflict, but a conflict may also come with the other
// codes only.
bool IsTransactionConflict(const soci::firebird_soci_error& error);
// The number of the other transaction that a conflict names (isc_concurrent_transaction's
// argument); 0 when the vector names none.
long long ConflictingTransaction(const soci::firebird_soci_error& error);
// The attachment is gone: the server shut it down or the network link broke. Nothing
// prepared on it can be used again.
bool IsConnectionLost(const soci::firebird_soci_error& error);

// The text of a failure that may go into a log line or an error text. For soci's errors it
// is the database's own message only: soci appends to what() the statement and a dump of
// every bound value (" with :1=value, ..."), which can hold a password or its hash.
std::string LoggableText(const std::exception& error);
}  // namespace gamedb
