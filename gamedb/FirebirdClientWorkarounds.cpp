#include "gamedb/FirebirdClientWorkarounds.h"

#include <ibase.h>
#include <strings.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

namespace gamedb
{
namespace
{
std::atomic<unsigned long> refusedSignalShutdowns{0};

// The time-out a connection opened on this thread asks for; 0: the client library's own.
thread_local unsigned connectTimeoutSeconds = 0;

// Runs on the client library's own shutdown thread, never inside the signal handler.
int RefuseSignalShutdown(const int reason, const int /*mask*/, void* /*arg*/)
{
  if (reason != fb_shutrsn_signal) return 0;
  refusedSignalShutdowns.fetch_add(1);
  return 1;
}

// soci::session keeps its backend in a private member. It is reached with the
// explicit-instantiation idiom (access checks do not apply to explicit instantiations).
struct SessionBackendMember
{
  using type = soci::details::session_backend* soci::session::*;
  friend type MemberPointer(SessionBackendMember);
};

template <typename Tag, typename Tag::type Member>
struct ExposeMember
{
  friend typename Tag::type MemberPointer(Tag) { return Member; }
};

template struct ExposeMember<SessionBackendMember, &soci::session::backEnd_>;

// Connections let go without soci's clean-up. Kept for the whole process (reachable, so
// never reported as a leak); there is one only after an attachment was shut down under us.
struct AbandonedBackends
{
  std::mutex mutex;                                       // guards backends; a leaf lock
  std::vector<soci::details::session_backend*> backends;  // kept, never freed

  // Never destroyed: destroying a kept backend would run the very clean-up it escaped.
  static AbandonedBackends& Get()
  {
    static AbandonedBackends* kept = new AbandonedBackends;
    return *kept;
  }
};

// soci frees a statement's handle in clean_up, which it also calls from the statement's
// destructor (a rowset's too, also while an exception unwinds a job). On an attachment
// that is gone the free fails and soci throws out of that destructor, which ends the
// process. The server drops a lost attachment's statements with it, so the handle is
// forgotten and the rest of the clean-up done.
struct FirebirdStatementBackend : soci::firebird_statement_backend
{
  FirebirdStatementBackend(soci::firebird_session_backend& session, bool* ranMark) :
      soci::firebird_statement_backend(session),
      ran(ranMark)
  {
  }

  // Set before the request goes: one that fails may still have done work in the transaction
  // (a selectable block writes as its rows are fetched).
  exec_fetch_result execute(int number) override
  {
    if (ran != nullptr) *ran = true;
    return soci::firebird_statement_backend::execute(number);
  }
  exec_fetch_result fetch(int number) override
  {
    if (ran != nullptr) *ran = true;
    return soci::firebird_statement_backend::fetch(number);
  }

  void clean_up() override
  {
    try {
      soci::firebird_statement_backend::clean_up();
    } catch (const soci::soci_error&) {
      stmtp_ = 0;
      soci::firebird_statement_backend::clean_up();
    }
  }

  // soci takes every ":name" for a named parameter, but an EXECUTE BLOCK's body names its own
  // variables that way: such a statement goes to the server as written, with "?" parameters
  // (in its parameter list) only.
  void rewriteQuery(const std::string& query, std::vector<char>& buffer) override
  {
    if (!IsExecuteBlock(query)) {
      soci::firebird_statement_backend::rewriteQuery(query, buffer);
      return;
    }
    buffer.assign(query.begin(), query.end());
    buffer.push_back('\0');
    // What soci's own rewrite does last: the descriptor areas that prepare() then sizes.
    prepareSQLDA(&sqldap_);
    prepareSQLDA(&sqlda2p_);
  }

  static bool IsExecuteBlock(const std::string& query)
  {
    std::size_t at = 0;
    const auto word = [&](const char* expected) {
      while (at < query.size() && std::isspace(static_cast<unsigned char>(query[at]))) ++at;
      const std::size_t length = std::strlen(expected);
      if (query.size() - at < length || strncasecmp(query.c_str() + at, expected, length) != 0) return false;
      at += length;
      return at == query.size() || !(std::isalnum(static_cast<unsigned char>(query[at])) || query[at] == '_');
    };
    return word("EXECUTE") && word("BLOCK");
  }

  bool* const ran;
};
}  // namespace

isc_tr_handle* SociTransactionSlot(soci::firebird_session_backend& backend) { return backend.current_transaction(); }

void KeepBackendOutOfSession(soci::session& sql)
{
  soci::details::session_backend*& owned = sql.*MemberPointer(SessionBackendMember{});
  AbandonedBackends& kept = AbandonedBackends::Get();
  std::lock_guard<std::mutex> lock(kept.mutex);
  kept.backends.emplace_back(owned);
  owned = nullptr;
}

soci::firebird_statement_backend* MakeStatementBackend(soci::firebird_session_backend& session, bool* ran)
{
  return new FirebirdStatementBackend(session, ran);
}

void VetoSignalShutdown()
{
  static std::once_flag registered;
  std::call_once(registered, [] {
    ISC_STATUS_ARRAY status;
    // Registration only adds the callback to a list; it fails only without memory, and then
    // the client library keeps its own behaviour.
    fb_shutdown_callback(status, RefuseSignalShutdown, fb_shut_confirmation, nullptr);
  });
}

unsigned long RefusedSignalShutdowns() { return refusedSignalShutdowns.load(); }

ScopedConnectTimeout::ScopedConnectTimeout(unsigned seconds) : previous(connectTimeoutSeconds)
{
  connectTimeoutSeconds = seconds;
}

ScopedConnectTimeout::~ScopedConnectTimeout() { connectTimeoutSeconds = previous; }
}  // namespace gamedb

// The wrap ScopedConnectTimeout works through: gamedb's link option --wrap sends soci's (and
// every) call of isc_attach_database here, which adds the time-out of the calling thread, when
// one is set, to the parameter block.
extern "C" ISC_STATUS __real_isc_attach_database(ISC_STATUS* status, short nameLength, const ISC_SCHAR* name,
                                                 isc_db_handle* handle, short blockLength, const ISC_SCHAR* block);

extern "C" ISC_STATUS __wrap_isc_attach_database(ISC_STATUS* status, short nameLength, const ISC_SCHAR* name,
                                                 isc_db_handle* handle, short blockLength, const ISC_SCHAR* block)
{
  const unsigned seconds = gamedb::connectTimeoutSeconds;
  if (seconds == 0) return __real_isc_attach_database(status, nameLength, name, handle, blockLength, block);
  std::string extended;
  if (block == nullptr || blockLength <= 0)
    extended.push_back(static_cast<char>(isc_dpb_version1));
  else
    extended.assign(block, static_cast<std::size_t>(blockLength));
  const ISC_LONG value = static_cast<ISC_LONG>(seconds);
  extended.push_back(static_cast<char>(isc_dpb_connect_timeout));
  extended.push_back(static_cast<char>(sizeof value));
  for (std::size_t i = 0; i < sizeof value; ++i)  // little-endian, as the block's integers are
    extended.push_back(static_cast<char>((static_cast<uint32_t>(value) >> (8 * i)) & 0xFF));
  return __real_isc_attach_database(status, nameLength, name, handle, static_cast<short>(extended.size()),
                                    extended.data());
}
