#include "gamedb/FirebirdSession.h"

#include "gamedb/FirebirdClientWorkarounds.h"
#include "ground/ThreadName.h"

#include <ibase.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace gamedb
{
// Event state shared with the Firebird client's notification thread. The callback reaches it
// through a registry by token, never through a raw pointer, so a notification that arrives
// after the listener stopped (or the connection went) finds nothing and is ignored.
struct FirebirdSessionBackend::EventState
{
  // event_listener_mutex_: guards every field below except has_events_. Taken after the
  // registry mutex is released, never together with it, and never held across a call into
  // the client library (whose event thread calls event_handler under locks of its own).
  std::mutex event_listener_mutex_;
  bool listening = false;
  // The queued request, to cancel at the stop; 0 while none is queued or it was delivered.
  ISC_LONG event_listen_handle_ = 0;
  // Requests delivered so far: a request whose answer came before isc_que_events returned
  // its number has nothing left to cancel.
  uint64_t deliveries_ = 0;
  std::vector<unsigned char> event_buffer_;   // counts seen so far
  std::vector<unsigned char> event_results_;  // the block as last delivered
  std::map<std::string, unsigned long> triggered_events_;
  // Firebird answers a new request at once with the counts it holds (1 for an event never
  // posted): that answer is the baseline, not a posting.
  bool baseline_pending = false;
  bool rearm_pending = false;
  std::condition_variable rearm_signal;
  std::atomic<bool> has_events_{false};

  void free_event_buffers_AssumesLocked()
  {
    event_buffer_.clear();
    event_results_.clear();
  }
};

namespace
{
using EventState = FirebirdSessionBackend::EventState;

// Firebird's transaction parameter block version byte.
constexpr char TPB_VERSION = isc_tpb_version3;
// isc_que_events takes the block length as a signed 16-bit number.
constexpr std::size_t EVENT_BLOCK_SIZE_MAX = 32767;

// The registry lives for the whole process (never destroyed) because the client's
// notification thread may still call in while static objects are being torn down.
struct EventRegistry
{
  std::mutex mutex;  // guards the fields below; a leaf lock
  std::uintptr_t lastToken = 0;
  std::map<std::uintptr_t, std::weak_ptr<EventState>> states;
};

EventRegistry& Registry()
{
  static EventRegistry* registry = new EventRegistry;
  return *registry;
}

std::uintptr_t RegisterState(const std::shared_ptr<EventState>& state)
{
  EventRegistry& registry = Registry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  const std::uintptr_t token = ++registry.lastToken;
  registry.states.emplace(token, state);
  return token;
}

void UnregisterState(std::uintptr_t token)
{
  EventRegistry& registry = Registry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.states.erase(token);
}

std::shared_ptr<EventState> FindState(std::uintptr_t token)
{
  EventRegistry& registry = Registry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  const auto it = registry.states.find(token);
  return it == registry.states.end() ? nullptr : it->second.lock();
}

[[noreturn]] void ThrowIscError(const ISC_STATUS* status, const char* call)
{
  std::string message = call;
  message += ": ";
  char text[512];
  const ISC_STATUS* vector = status;
  bool first = true;
  while (fb_interpret(text, sizeof text, &vector)) {
    if (!first) message += "\n";
    message += text;
    first = false;
  }
  throw soci::firebird_soci_error(message, status);
}

// The client library's texts for a status vector, lines joined by "; ".
std::string StatusText(const ISC_STATUS* status)
{
  std::string message;
  char text[512];
  const ISC_STATUS* vector = status;
  while (fb_interpret(text, sizeof text, &vector)) {
    if (!message.empty()) message += "; ";
    message += text;
  }
  return message;
}

bool HasCode(const ISC_STATUS* status, std::initializer_list<ISC_STATUS> codes)
{
  for (const ISC_STATUS* at = status; *at != isc_arg_end;) {
    const ISC_STATUS type = at[0];
    if ((type == isc_arg_gds || type == isc_arg_warning) && std::find(codes.begin(), codes.end(), at[1]) != codes.end())
      return true;
    at += type == isc_arg_cstring ? 3 : 2;
  }
  return false;
}

// Called by the Firebird client on a thread of its own when a watched event is posted, and
// with length 0 when a request is cancelled.
void event_handler(void* object, ISC_USHORT length, const ISC_UCHAR* updated)
{
  if (object == nullptr || length == 0 || updated == nullptr) return;
  const std::shared_ptr<EventState> state = FindState(reinterpret_cast<std::uintptr_t>(object));
  if (!state) return;
  std::lock_guard<std::mutex> lock(state->event_listener_mutex_);
  if (!state->listening || state->event_results_.empty()) return;
  const std::size_t size = std::min<std::size_t>(length, state->event_results_.size());
  std::memcpy(state->event_results_.data(), updated, size);
  if (state->baseline_pending) {
    std::map<std::string, unsigned long> baseline;
    accumulate_event_counts(state->event_buffer_, state->event_results_.data(), size, baseline);
    state->baseline_pending = false;
  } else if (accumulate_event_counts(state->event_buffer_, state->event_results_.data(), size,
                                     state->triggered_events_)) {
    state->has_events_ = true;
  }
  // A delivered request is finished; the re-arm thread queues the next one.
  state->event_listen_handle_ = 0;
  ++state->deliveries_;
  state->rearm_pending = true;
  state->rearm_signal.notify_one();
}

struct FirebirdBackendFactory : soci::backend_factory
{
  soci::details::session_backend* make_session(const soci::connection_parameters& parameters) const override
  {
    // Before the first attachment exists: the client library's signal handling starts with it.
    VetoSignalShutdown();
    return new FirebirdSessionBackend(parameters);
  }
};
}  // namespace

// ---- event_iterator ---------------------------------------------------------------------

event_iterator& event_iterator::operator++()
{
  position += entry_size();
  return *this;
}

std::string event_iterator::get_name() const
{
  return std::string(reinterpret_cast<const char*>(position + 1), position[0]);
}

long event_iterator::get_count() const
{
  return static_cast<int32_t>(isc_vax_integer(reinterpret_cast<const ISC_SCHAR*>(position + 1 + position[0]), 4));
}

void event_iterator::set_count_to(const event_iterator& other)
{
  std::memcpy(position + 1 + position[0], other.position + 1 + other.position[0], 4);
}

void isc_event_block_from_vector(std::vector<unsigned char>& eventBlock, std::vector<unsigned char>& resultBlock,
                                 const std::vector<std::string>& names)
{
  std::size_t size = 1;
  for (const std::string& name : names) size += name.size() + 5;
  eventBlock.assign(size, 0);
  resultBlock.assign(size, 0);
  eventBlock[0] = 1;
  std::size_t at = 1;
  for (const std::string& name : names) {
    eventBlock[at] = static_cast<unsigned char>(name.size());
    std::memcpy(eventBlock.data() + at + 1, name.data(), name.size());
    at += name.size() + 5;
  }
}

bool accumulate_event_counts(std::vector<unsigned char>& seen, const unsigned char* updated, std::size_t length,
                             std::map<std::string, unsigned long>& triggered)
{
  if (seen.empty() || length == 0) return false;
  // Walk the notification over a copy that has the layout of `seen`, so a short or odd
  // delivery can never lead the walk outside either block.
  std::vector<unsigned char> fresh(seen);
  std::memcpy(fresh.data(), updated, std::min(length, fresh.size()));
  const std::size_t limit = std::min(length, seen.size());
  event_iterator oldCounts(seen.data());
  event_iterator newCounts(fresh.data());
  bool changed = false;
  while (newCounts.get_position() < fresh.data() + limit) {
    const std::size_t offset = static_cast<std::size_t>(newCounts.get_position() - fresh.data());
    if (offset + oldCounts.entry_size() > limit || newCounts.entry_size() != oldCounts.entry_size()) break;
    const long before = oldCounts.get_count();
    const long after = newCounts.get_count();
    if (after != before) {
      triggered[oldCounts.get_name()] += static_cast<unsigned long>(after - before);
      oldCounts.set_count_to(newCounts);
      changed = true;
    }
    ++oldCounts;
    ++newCounts;
  }
  return changed;
}

// ---- FirebirdSessionBackend -------------------------------------------------------------

FirebirdSessionBackend::FirebirdSessionBackend(const soci::connection_parameters& parameters) :
    soci::firebird_session_backend(parameters),
    trhp_(nullptr),
    events_(std::make_shared<EventState>())
{
  // current_transaction() begins a transaction (through begin()) and returns the address of
  // soci's handle member. trhp_ is still null here, which makes begin() a no-op, so this only
  // learns the address.
  trhp_ = SociTransactionSlot(*this);
}

FirebirdSessionBackend::~FirebirdSessionBackend()
{
  try {
    stop_event_listener();
  } catch (const std::exception&) {
    // Cancelling can fail on a broken connection; the registry already ignores the request.
  }
  std::string problem;
  settle_transaction(problem);
}

bool FirebirdSessionBackend::settle_transaction(std::string& problem)
{
  if (trhp_ == nullptr || *trhp_ == 0) return true;
  ISC_STATUS_ARRAY status;
  if (isc_commit_transaction(status, trhp_) == 0) return true;
  problem = "isc_commit_transaction: " + StatusText(status);
  if (isc_rollback_transaction(status, trhp_) == 0) return true;
  problem += "; isc_rollback_transaction: " + StatusText(status);
  *trhp_ = 0;  // nothing more can be done for it; soci's clean-up must not see it
  return false;
}

bool FirebirdSessionBackend::attachment_shut_down(std::string& problem)
{
  static const ISC_SCHAR request[] = {isc_info_attachment_id, isc_info_end};
  ISC_SCHAR answer[64];
  ISC_STATUS_ARRAY status;
  if (isc_database_info(status, &dbhp_, sizeof request, request, sizeof answer, answer) == 0) return false;
  if (!HasCode(status, {isc_att_shutdown, isc_shutdown, isc_bad_db_handle})) return false;
  problem = "isc_database_info: " + StatusText(status);
  return true;
}

long long FirebirdSessionBackend::attachment_id()
{
  static const ISC_SCHAR request[] = {isc_info_attachment_id, isc_info_end};
  ISC_SCHAR answer[64];
  ISC_STATUS_ARRAY status;
  if (isc_database_info(status, &dbhp_, sizeof request, request, sizeof answer, answer) != 0 ||
      answer[0] != isc_info_attachment_id)
    return 0;
  // The item, its value's length in two bytes, then the value.
  const short length = static_cast<short>(isc_vax_integer(answer + 1, 2));
  if (length <= 0 || length > 8 || 3 + length > static_cast<short>(sizeof answer)) return 0;
  return isc_portable_integer(reinterpret_cast<const ISC_UCHAR*>(answer + 3), length);
}

soci::firebird_statement_backend* FirebirdSessionBackend::make_statement_backend()
{
  return MakeStatementBackend(*this, &may_hold_work_);
}

void FirebirdSessionBackend::begin()
{
  if (trhp_ == nullptr || *trhp_ != 0) return;
  ISC_STATUS_ARRAY status;
  if (isc_start_transaction(status, trhp_, 1, &dbhp_, static_cast<unsigned short>(trflags_.size()),
                            trflags_.empty() ? nullptr : trflags_.data()) != 0)
    ThrowIscError(status, "isc_start_transaction");
  may_hold_work_ = true;
}

void FirebirdSessionBackend::set_transaction_flags(const std::vector<char>& block)
{
  trflags_ = block;
  if (!trflags_.empty()) trflags_.insert(trflags_.begin(), TPB_VERSION);
}

bool FirebirdSessionBackend::is_in_transaction() const { return *trhp_ != 0; }

isc_tr_handle FirebirdSessionBackend::transaction_handle() const { return *trhp_; }

long long FirebirdSessionBackend::transaction_number()
{
  if (*trhp_ == 0) return 0;
  static const ISC_SCHAR request[] = {isc_info_tra_id, isc_info_end};
  ISC_SCHAR answer[64];
  ISC_STATUS_ARRAY status;
  if (isc_transaction_info(status, trhp_, sizeof request, request, sizeof answer, answer) != 0)
    ThrowIscError(status, "isc_transaction_info");
  // The item, its value's length in two bytes, then the value.
  const short length = static_cast<short>(isc_vax_integer(answer + 1, 2));
  if (answer[0] != isc_info_tra_id || length <= 0 || length > 8 || 3 + length > static_cast<short>(sizeof answer))
    throw soci::soci_error("isc_transaction_info: no transaction number in the answer");
  return isc_portable_integer(reinterpret_cast<const ISC_UCHAR*>(answer + 3), length);
}

void FirebirdSessionBackend::commit_retain()
{
  if (*trhp_ == 0) return;
  ISC_STATUS_ARRAY status;
  if (isc_commit_retaining(status, trhp_) != 0) ThrowIscError(status, "isc_commit_retaining");
  may_hold_work_ = false;
}

void FirebirdSessionBackend::rollback_retain()
{
  if (*trhp_ == 0) return;
  ISC_STATUS_ARRAY status;
  if (isc_rollback_retaining(status, trhp_) != 0) ThrowIscError(status, "isc_rollback_retaining");
  may_hold_work_ = false;
}

void FirebirdSessionBackend::savepoint(const char* name)
{
  ++savepoints_set_;
  execute_immediate_in_transaction(std::string("SAVEPOINT ") + name);
}

void FirebirdSessionBackend::rollback_to_savepoint(const char* name)
{
  execute_immediate_in_transaction(std::string("ROLLBACK TO SAVEPOINT ") + name);
}

void FirebirdSessionBackend::execute_immediate_in_transaction(const std::string& text)
{
  if (*trhp_ == 0) throw std::logic_error("no open transaction for " + text);
  may_hold_work_ = true;
  ISC_STATUS_ARRAY status;
  if (isc_dsql_execute_immediate(status, &dbhp_, trhp_, 0, text.c_str(), SQL_DIALECT_V6, nullptr) != 0)
    ThrowIscError(status, "isc_dsql_execute_immediate");
}

void FirebirdSessionBackend::register_event(const std::string& name)
{
  if (name.empty() || name.size() > EVENT_NAME_LENGTH_MAX)
    throw std::invalid_argument("event name must be 1 to 255 bytes long");
  if (std::find(registered_events_.begin(), registered_events_.end(), name) == registered_events_.end())
    registered_events_.push_back(name);
}

void FirebirdSessionBackend::unregister_event(const std::string& name)
{
  registered_events_.erase(std::remove(registered_events_.begin(), registered_events_.end(), name),
                           registered_events_.end());
}

void FirebirdSessionBackend::clear_registered_events()
{
  registered_events_.clear();
  stop_event_listener();
}

bool FirebirdSessionBackend::is_listening() const
{
  std::lock_guard<std::mutex> lock(events_->event_listener_mutex_);
  return events_->listening;
}

bool FirebirdSessionBackend::start_event_listener()
{
  if (is_listening() || registered_events_.empty()) return false;
  if (rearm_thread_.joinable())
    stop_event_listener();  // a listener that stopped itself (failed re-arm) is cleaned up first
  std::vector<unsigned char> buffer;
  std::vector<unsigned char> results;
  isc_event_block_from_vector(buffer, results, registered_events_);
  if (buffer.size() > EVENT_BLOCK_SIZE_MAX)
    throw std::invalid_argument("too many or too long event names for one event block");
  event_token_ = RegisterState(events_);
  {
    std::lock_guard<std::mutex> lock(events_->event_listener_mutex_);
    events_->event_buffer_.swap(buffer);
    events_->event_results_.swap(results);
    events_->event_listen_handle_ = 0;
    events_->rearm_pending = false;
    events_->baseline_pending = true;
    events_->listening = true;
  }
  try {
    queue_event_request();
  } catch (...) {
    {
      std::lock_guard<std::mutex> lock(events_->event_listener_mutex_);
      events_->listening = false;
      events_->free_event_buffers_AssumesLocked();
    }
    UnregisterState(event_token_);
    throw;
  }
  // A baseline that arrived meanwhile left rearm_pending set: the thread queues at once.
  rearm_thread_ = std::thread([this] { rearm_loop(); });
  return true;
}

void FirebirdSessionBackend::queue_event_request()
{
  // The counts seen so far go with the request; the callback may change them meanwhile.
  std::vector<unsigned char> block;
  uint64_t deliveries = 0;
  {
    std::lock_guard<std::mutex> lock(events_->event_listener_mutex_);
    block = events_->event_buffer_;
    deliveries = events_->deliveries_;
  }
  ISC_LONG handle = 0;
  ISC_STATUS_ARRAY status;
  if (isc_que_events(status, &dbhp_, &handle, static_cast<short>(block.size()), block.data(), event_handler,
                     reinterpret_cast<void*>(event_token_)) != 0)
    ThrowIscError(status, "isc_que_events");
  std::lock_guard<std::mutex> lock(events_->event_listener_mutex_);
  // Only one request is out at a time, so a delivery since the copy was this request's.
  events_->event_listen_handle_ = events_->deliveries_ == deliveries ? handle : 0;
}

void FirebirdSessionBackend::rearm_loop()
{
  ythread::SetCurrentThreadName("DB event rearm");
  std::unique_lock<std::mutex> lock(events_->event_listener_mutex_);
  for (;;) {
    events_->rearm_signal.wait(lock, [this] { return events_->rearm_pending || !events_->listening; });
    if (!events_->listening) return;
    events_->rearm_pending = false;
    lock.unlock();
    try {
      queue_event_request();
    } catch (const std::exception&) {
      // Nobody to report to: the listener is stopped until start_event_listener is called.
      lock.lock();
      events_->listening = false;
      events_->free_event_buffers_AssumesLocked();
      return;
    }
    lock.lock();
  }
}

void FirebirdSessionBackend::stop_event_listener()
{
  {
    std::lock_guard<std::mutex> lock(events_->event_listener_mutex_);
    const bool wasListening = events_->listening;
    events_->listening = false;
    events_->rearm_signal.notify_all();
    if (!wasListening && !rearm_thread_.joinable()) return;
  }
  // After the join no request is being queued, so the one to cancel is known.
  if (rearm_thread_.joinable()) rearm_thread_.join();
  UnregisterState(event_token_);
  ISC_LONG handle = 0;
  {
    std::lock_guard<std::mutex> lock(events_->event_listener_mutex_);
    handle = events_->event_listen_handle_;
    events_->event_listen_handle_ = 0;
    events_->free_event_buffers_AssumesLocked();
  }
  if (handle != 0) {
    ISC_STATUS_ARRAY status;
    if (isc_cancel_events(status, &dbhp_, &handle) != 0) ThrowIscError(status, "isc_cancel_events");
  }
}

void FirebirdSessionBackend::trigger_events(std::map<std::string, unsigned long>& events)
{
  if (!events_->has_events_.exchange(false)) return;
  std::lock_guard<std::mutex> lock(events_->event_listener_mutex_);
  std::swap(events, events_->triggered_events_);
}

void FirebirdSessionBackend::abort_connection()
{
  ISC_STATUS_ARRAY status;
  // The client library's documented way to break off a call that waits on the server; for a
  // remote attachment it closes the socket.
  fb_cancel_operation(status, &dbhp_, fb_cancel_abort);
}

FSessionRelease ReleaseSession(soci::session& sql)
{
  FSessionRelease release;
  auto* backend = dynamic_cast<FirebirdSessionBackend*>(sql.get_backend());
  if (backend == nullptr) {
    sql.close();  // not ours (or none): soci's own close
    return release;
  }
  try {
    backend->stop_event_listener();
  } catch (const std::exception&) {
    // A broken connection cannot cancel; the registry ignores the request from now on.
  }
  std::string problem;
  if (!backend->settle_transaction(problem) || backend->attachment_shut_down(problem)) {
    // Detach as far as the client library still can; soci never tries again.
    ISC_STATUS_ARRAY status;
    isc_detach_database(status, &backend->dbhp_);
    release.abandoned = true;
    release.reason = std::move(problem);
    KeepBackendOutOfSession(sql);
  }
  sql.close();
  return release;
}

const soci::backend_factory& FirebirdBackend()
{
  static const FirebirdBackendFactory factory;
  return factory;
}

FirebirdSessionBackend& FirebirdBackendOf(soci::session& sql)
{
  auto* backend = dynamic_cast<FirebirdSessionBackend*>(sql.get_backend());
  if (backend == nullptr) throw std::logic_error("the session was not opened with gamedb::FirebirdBackend()");
  return *backend;
}
}  // namespace gamedb
