/*
 * Implements a named parameter that can take its value from another one, tells listeners about
 * changes and passes saving and deleting on to the application's parameter manager. Binding forms
 * a chain of weak references, and the domain queries and Load follow it to its far end. A write
 * goes through SetValue, and when saving is asked for through StoreValue, which calls the manager
 * and then marks the value as the old one. Changes arrive in OnValueChanged, which informs the
 * manager first and the listeners after it. Without a manager the value lives in memory only.
 */
#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "config/TParamMan.h"

namespace duziv_sdl2
{
namespace
{
// Bound parameters form chains (own ID -> group -> global); a longer chain than this is a
// fault of ours, and the walks stop there rather than loop.
constexpr int kSourceChainLengthMax = 64;

const char* const kReadOnlyText = "Parameter is read only!";
const char* const kSaveNullText = "Cannot save null parameter!";

std::string CurrentClientID()
{
  const TParamMan* manager = AppParamMan();
  return manager ? manager->GetClientID() : std::string();
}
}  // namespace

// Shifts an unsigned copy right until it is empty while highest moves left in step. For 6 the copy
// goes 3, 1, 0 and highest goes 2, 4, so the result is 4. Zero has no bit and gives 0.
int highestOrderBit(int mask)
{
  if (mask == 0) return 0;
  unsigned bits = static_cast<unsigned>(mask);
  unsigned highest = 1;
  while (bits >>= 1) highest <<= 1;
  return static_cast<int>(highest);
}

// ~bits + 1 is the two's complement negative, which shares only the lowest set bit with bits: 6
// (0110) and its negative (...1010) give 2. Zero gives 0.
int lowestOrderBit(int mask)
{
  const unsigned bits = static_cast<unsigned>(mask);
  return static_cast<int>(bits & (~bits + 1u));
}

TAppParam::TAppParam(const std::string& name, const Parameter& parameter) : Parameter(parameter), mName(name)
{
  if (!GetRawDomain().empty()) mPreferedSaveLocation = Domain(CurrentClientID());
  // Read once here, so a name added to the set later does not affect parameters that already
  // exist.
  mTriggerAction = TParamMan::ParametersThatTriggerAction.count(name) != 0;
}

TAppParam::TAppParam(const std::string& name, const std::string& rawDomain) : TAppParam(name, Parameter(rawDomain)) {}

TAppParam::TAppParam(const std::string& name, ParameterDomain domain) :
    TAppParam(name, Parameter(GetAddressOf(domain, CurrentClientID())))
{
}

TAppParam::~TAppParam()
{
  // First: while this object is a listener of its record, a change made through a handle
  // bound to it (on any thread) calls this object, whose members go below.
  DropData();
  {
    // With the records gone, a round of callbacks started by the rest of the teardown would find
    // nobody to call.
    ScopedLock lock(mCallbacks);
    mCallbacks->records.clear();
  }
  Unbind();
}

// The group is the part of the ID before the first underscore: "shop_12" gives "shop". With a
// manager, an ID without an underscore falls back to the client's group, and without one it gives
// an empty address.
std::string TAppParam::GetAddressOf(ParameterDomain domain, const std::string& id)
{
  switch (domain) {
    case ParameterDomainCache:
    case ParameterDomainOwnID:
    case ParameterDomainOtherID: return id;
    case ParameterDomainGlobal: return Parameter::GlobalParameterDomain;
    case ParameterDomainGroup: {
      if (const TParamMan* manager = AppParamMan()) return manager->GetGroupDomain(id);
      // No application: the client ID is empty.
      const size_t underscore = id.find('_');
      return underscore == std::string::npos ? std::string() : id.substr(0, underscore);
    }
    default: return std::string();
  }
}

// Identity decides, not content: only the one shared object is void, whereas any parameter can be
// null.
bool TAppParam::IsVoid() const { return this == pVoidParam.get(); }

bool TAppParam::IsNull() const { return IsVoid() || Parameter::IsNull(); }

bool TAppParam::MayHoldData() const
{
  // Every failed lookup hands out the shared null parameter: a value kept there would
  // show up as the answer to unrelated lookups.
  return !IsVoid();
}

// Returns the far end of the chain, or null when unbound: for own ID -> group -> global it is the
// global one. end owns the parameter that current points to, so it cannot be destroyed between two
// hops.
std::shared_ptr<const TAppParam> TAppParam::LastLivingSource() const
{
  std::shared_ptr<const TAppParam> end;
  const TAppParam* current = this;
  for (int hop = 0; hop < kSourceChainLengthMax; ++hop) {
    std::shared_ptr<TAppParam> next = current->mSource.lock();
    if (!next) break;
    end = next;
    current = next.get();
  }
  return end;
}

bool TAppParam::IsInSourceChainOf(const TAppParam& other) const
{
  const TAppParam* current = &other;
  std::shared_ptr<TAppParam> holder;
  for (int hop = 0; hop <= kSourceChainLengthMax; ++hop) {
    if (current == this) return true;
    // The next holder is locked before the old one is released, so current stays valid while its
    // mSource is read.
    holder = current->mSource.lock();
    if (!holder) return false;
    current = holder.get();
  }
  // Too long to be anything but a loop.
  return true;
}

void TAppParam::Bind(const std::shared_ptr<TAppParam>& source)
{
  if (!source || source->IsNull() || IsVoid()) return;
  // A parameter bound to itself, directly or around a loop, would make every walk of the
  // source chain endless.
  if (IsInSourceChainOf(*source)) {
    logs::Logger::Log(LogParams, logs::EVerbosity::Warning,
                      "Parameter \"%s\" cannot be bound to a parameter bound to it", mName.c_str());
    return;
  }
  ScopedLock lock(*this);
  // The old binding goes first, since Unbind clears this parameter and would otherwise wipe what
  // StealFrom has just taken. mSource is weak, so binding does not keep the source alive.
  Unbind();
  StealFrom(*source);
  mSource = source;
}

void TAppParam::Unbind()
{
  // A source that has been destroyed counts as unbound, so the value held here is kept.
  if (!mSource.lock()) return;
  Clear();
  mSource.reset();
}

std::shared_ptr<TAppParam> TAppParam::IsBound() const { return mSource.lock(); }

ParameterDomain TAppParam::GetSourceDomain(const std::string& id) const
{
  const std::shared_ptr<const TAppParam> end = LastLivingSource();
  return end ? end->Domain(id) : Domain(id);
}

std::string TAppParam::GetSourceRawDomain() const
{
  const std::shared_ptr<const TAppParam> end = LastLivingSource();
  return end ? end->GetRawDomain() : GetRawDomain();
}

unsigned TAppParam::AddConsumingListener(ConsumingListenerFunction callback, int priority)
{
  ScopedLock lock(mCallbacks);
  const unsigned id = ++mCallbacks->lastID;
  auto& records = mCallbacks->records;
  // Records stay sorted from high to low priority, and a new one goes after those of equal
  // priority. Adding 3 to 5, 3, 1 puts it just before the 1.
  const auto position = std::find_if(records.begin(), records.end(),
                                     [priority](const ListenerRecord& record) { return record.priority < priority; });
  records.insert(position, ListenerRecord{std::move(callback), id, priority});
  return id;
}

// The wrapper returns false, so a plain listener cannot stop the round for those after it.
unsigned TAppParam::AddListener(ListenerFunction callback, int priority)
{
  return AddConsumingListener(
    [callback = std::move(callback)](TAppParam* param, int flags) {
      if (callback) callback(param, flags);
      return false;
    },
    priority);
}

void TAppParam::AddListenersOf(const TAppParam& other)
{
  // Working from a copy means the other parameter's records are not walked while this one's list
  // changes. The wrapped callbacks get new IDs here and lose the power to consume.
  const std::vector<ListenerRecord> records = other.mCallbacks.getCopy().records;
  for (const ListenerRecord& record : records) {
    AddListener(
      [function = record.function](TAppParam* param, int flags) {
        if (function) function(param, flags);
      },
      record.priority);
  }
}

void TAppParam::RemoveListener(unsigned id)
{
  ScopedLock lock(mCallbacks);
  auto& records = mCallbacks->records;
  const auto found =
    std::find_if(records.begin(), records.end(), [id](const ListenerRecord& record) { return record.id == id; });
  if (found != records.end()) records.erase(found);
}

bool TAppParam::ListenerStillRegistered(unsigned id) const
{
  ScopedLock lock(mCallbacks);
  const auto& records = mCallbacks->records;
  return std::any_of(records.begin(), records.end(), [id](const ListenerRecord& record) { return record.id == id; });
}

// An id of 0 runs all listeners in priority order until one consumes the change. Any other id runs
// just that listener.
void TAppParam::TriggerListener(unsigned id, int flags)
{
  // Called through a copy: a callback may add or remove listeners. One removed by an
  // earlier callback of this same round is skipped.
  const std::vector<ListenerRecord> records = mCallbacks.getCopy().records;
  for (const ListenerRecord& record : records) {
    if (id != 0 && record.id != id) continue;
    if (!ListenerStillRegistered(record.id) || !record.function) continue;
    const bool consumed = record.function(this, flags);
    if (id != 0 || consumed) return;
  }
}

void TAppParam::OnValueChanged(int changeFlags)
{
  if (changeFlags & ParamChangedOldValue) {
    TParamMan* manager = AppParamMan();
    // The action is raised only for a parameter that is not bound and whose name was registered,
    // and not when all change flags are set at once.
    if (manager && mTriggerAction && changeFlags != ParamChangedAll && !IsBound())
      manager->RaiseParameterAction("DBParameterChanged", this);
    if (manager) manager->OnParameterSaved(mName, Domain(manager->GetClientID()));
  }
  TriggerListener(0, changeFlags);
}

void TAppParam::SetValue(const std::string& value) { SetValue(value, /*save=*/false); }

void TAppParam::SetValue(const std::string& value, bool save)
{
  // The null test matters for an empty string: a null parameter set to "" is still to become a
  // real, empty value.
  if (!Parameter::IsNull() && Value() == value) return;
  ScopedLock lock(*this);
  if (IsVoid() && !value.empty())
    logs::Logger::Log(LogParams, logs::EVerbosity::Warning,
                      "A value written to the null parameter was dropped (the lookup found nothing)");
  Parameter::SetValue(value);
  if (!save || value == OldValue()) return;
  StoreValue(ParamSaveOnChange, /*flag=*/false);
}

void TAppParam::SetValue(long value, bool save) { SetValue(std::to_string(value), save); }

void TAppParam::SetValue(unsigned long value, bool save) { SetValue(std::to_string(value), save); }

void TAppParam::SetValue(double value, bool save)
{
  // "%f" of the largest double needs a little over 300 characters.
  char text[512];
  // Six decimals are always written, so 1.5 becomes "1.500000" and anything finer is rounded away.
  std::snprintf(text, sizeof(text), "%f", value);
  SetValue(std::string(text), save);
}

// Takes no lock itself; SetValue and Save hold the parameter's lock around it. If the manager
// throws, UpdateOldValue is not reached and the value still counts as unsaved.
void TAppParam::StoreValue(EParamSaveMode mode, bool flag)
{
  if (mReadOnly) throw std::runtime_error(kReadOnlyText);
  if (IsNull()) throw std::runtime_error(kSaveNullText);
  if (TParamMan* manager = AppParamMan()) manager->OnStoreValue(*this, mode, flag);
  UpdateOldValue();
}

void TAppParam::Save(EParamSaveMode mode, bool flag)
{
  ScopedLock lock(*this);
  StoreValue(mode, flag);
}

void TAppParam::Update()
{
  TParamMan* manager = AppParamMan();
  if (!manager) return;
  const Parameter stored = manager->OnRequestValue(GetRawDomain(), mName);
  // Nothing stored is not a value: taking it would wipe the one held in memory.
  if (stored.IsNull()) return;
  Update(stored);
}

void TAppParam::Update(const Parameter& parameter)
{
  BeginEdit();
  Load(parameter);
  UpdateOldValue();
  // A result of 0 from EndEdit still leads to one round with flags 0, so listeners learn of the
  // update in that case too.
  if (EndEdit() == 0) TriggerListener(0, 0);
}

int TAppParam::Load(const Parameter& parameter)
{
  ScopedLock lock(*this);
  // The comparison uses the far end of the chain. A parameter at "shop_12" bound to one at "shop"
  // copies a value that came from "shop", but steals one that came from "shop_12".
  if (parameter.GetRawDomain() != GetSourceRawDomain()) return StealFrom(parameter);
  return CopyFrom(parameter);
}

void TAppParam::Delete()
{
  // The manager is asked first, while the parameter still has its data, and outside the
  // parameter's lock. The cache entry stays; TParamMan::DeleteParam removes that as well.
  if (TParamMan* manager = AppParamMan()) manager->OnDeleteValue(*this);
  ScopedLock lock(*this);
  DropData();
}
}  // namespace duziv_sdl2
