#include "gamedb/FirebirdErrors.h"

#include <ibase.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace gamedb
{
namespace
{
// The whole clusters of the vector, closed with isc_arg_end, so that the client library
// never walks past the copy soci made.
std::vector<ISC_STATUS> Terminated(const std::vector<ISC_STATUS>& status)
{
  std::vector<ISC_STATUS> whole;
  std::size_t at = 0;
  while (at < status.size() && status[at] != isc_arg_end) {
    // isc_arg_cstring carries a length and a pointer; every other argument one value.
    const std::size_t size = status[at] == isc_arg_cstring ? 3 : 2;
    if (at + size > status.size()) break;
    whole.insert(whole.end(), status.begin() + static_cast<std::ptrdiff_t>(at),
                 status.begin() + static_cast<std::ptrdiff_t>(at + size));
    at += size;
  }
  whole.push_back(isc_arg_end);
  return whole;
}
}  // namespace

ISC_STATUS PrimaryErrorCode(const std::vector<ISC_STATUS>& status)
{
  return status.size() >= 2 && status[0] == isc_arg_gds ? status[1] : 0;
}

ISC_LONG SqlCode(const std::vector<ISC_STATUS>& status)
{
  const std::vector<ISC_STATUS> whole = Terminated(status);
  if (whole.size() < 3) return 0;
  return isc_sqlcode(whole.data());
}

bool HasErrorCode(const std::vector<ISC_STATUS>& status, const std::vector<ISC_STATUS>& codes)
{
  const std::vector<ISC_STATUS> whole = Terminated(status);
  for (std::size_t at = 0; whole[at] != isc_arg_end;) {
    const ISC_STATUS type = whole[at];
    if ((type == isc_arg_gds || type == isc_arg_warning) &&
        std::find(codes.begin(), codes.end(), whole[at + 1]) != codes.end())
      return true;
    at += type == isc_arg_cstring ? 3 : 2;
  }
  return false;
}

bool IsTransactionConflict(const soci::firebird_soci_error& error)
{
  static const std::vector<ISC_STATUS> conflicts = {isc_deadlock, isc_update_conflict, isc_lock_conflict,
                                                    isc_concurrent_transaction};
  return HasErrorCode(error.status_, conflicts);
}

long long ConflictingTransaction(const soci::firebird_soci_error& error)
{
  const std::vector<ISC_STATUS> whole = Terminated(error.status_);
  for (std::size_t at = 0; whole[at] != isc_arg_end;) {
    const ISC_STATUS type = whole[at];
    if (type == isc_arg_gds && whole[at + 1] == isc_concurrent_transaction && whole[at + 2] == isc_arg_number)
      return static_cast<long long>(whole[at + 3]);
    at += type == isc_arg_cstring ? 3 : 2;
  }
  // Over the network the client library gets the number as text, whose pointer in the vector
  // may not outlive the call: the message soci copied says it.
  static const std::string named = "concurrent transaction number is ";
  const std::string message = error.get_error_message();
  const std::size_t at = message.find(named);
  if (!HasErrorCode(error.status_, {isc_concurrent_transaction}) || at == std::string::npos) return 0;
  const char* digits = message.c_str() + at + named.size();
  char* end = nullptr;
  const long long number = std::strtoll(digits, &end, 10);
  return end != digits && number > 0 ? number : 0;
}

bool IsConnectionLost(const soci::firebird_soci_error& error)
{
  static const std::vector<ISC_STATUS> lost = {isc_network_error,      isc_net_read_err, isc_net_write_err,
                                               isc_lost_db_connection, isc_att_shutdown, isc_shutdown,
                                               isc_bad_db_handle};
  return HasErrorCode(error.status_, lost);
}

std::string LoggableText(const std::exception& error)
{
  const auto* soci = dynamic_cast<const soci::soci_error*>(&error);
  if (soci == nullptr) return error.what();
  const auto* firebird = dynamic_cast<const soci::firebird_soci_error*>(soci);
  if (firebird != nullptr && PrimaryErrorCode(firebird->status_) != 0)
    return soci->get_error_message();  // the database's own message
  // soci's own messages quote the value they could not handle ("Value \"...\" is too
  // long"): the quoted parts are left out.
  const std::string message = soci->get_error_message();
  std::string text;
  bool quoted = false;
  for (const char c : message) {
    if (c == '"') {
      text += quoted ? "...\"" : "\"";
      quoted = !quoted;
    } else if (!quoted) {
      text += c;
    }
  }
  if (quoted) text += "...";
  return text;
}
}  // namespace gamedb
