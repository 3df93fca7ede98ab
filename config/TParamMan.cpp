/*
 * Keeps the application's parameters in a cache keyed by name, where entries of equal name differ
 * by their address, and fetches or stores values through the On... methods. A lookup tries the
 * cache, then the store, and links a value found in a more general domain to entries in the more
 * specific ones asked for. Setting a value changes or creates the cache entry and queues it, and
 * SaveParams later hands the whole queue over at once. Where locks are nested they are taken in
 * the order cache, parameter, store queue. Lookups that find nothing return the shared pVoidParam
 * and not a null pointer.
 */
#include "config/TParamMan.h"

#include <cstdlib>
#include <exception>

#include "ground/FormatHelpers.h"

DEFINE_LOG_CATEGORY(LogParams, "params", Normal);

namespace duziv_sdl2
{
// Defined before pVoidParam: its construction reads the set.
std::set<std::string> TParamMan::ParametersThatTriggerAction;

const std::shared_ptr<TAppParam> pVoidParam = std::make_shared<TAppParam>("null", Parameter());

namespace
{
// A plain pointer without ownership: whoever sets the manager must keep it alive for as long as
// parameters may ask for it.
std::atomic<TParamMan*> gAppParamMan{nullptr};

// A read/write mode holds the read mask in its low four bits and the write domain above them. A
// mode of 140 splits into 140 & 15 = 12 for reading and 140 >> 4 = 8 for writing.
constexpr int kReadMaskBits = 15;
constexpr int kWriteDomainShift = 4;
// The cache domain is missing on purpose: by itself it names no address to search under.
constexpr int kProperCacheDomains = ParameterDomainGlobal | ParameterDomainGroup | ParameterDomainOwnID;
constexpr int64_t kInitialRestrictionState = EParameterRestrictions::Uneditable | EParameterRestrictions::Hidden;
static_assert(kInitialRestrictionState == 1025, "a new manager starts Uneditable and Hidden");

// Counts a GetOrSet lookup for its scope.
class GetOrSetScope
{
 public:
  // While the count is above zero, GetExactParam does not warn about a missing parameter, since
  // GetOrSet is about to create it. A counter and not a flag, because several threads may be
  // inside at once, and the destructor lowers it even when the lookup throws.
  explicit GetOrSetScope(std::atomic<int>& counter) : mCounter(counter) { ++mCounter; }
  ~GetOrSetScope() { --mCounter; }
  GetOrSetScope(const GetOrSetScope&) = delete;
  GetOrSetScope& operator=(const GetOrSetScope&) = delete;

 private:
  std::atomic<int>& mCounter;
};
}  // namespace

TParamMan* AppParamMan() { return gAppParamMan.load(); }

void SetAppParamMan(TParamMan* manager) { gAppParamMan.store(manager); }

TParamMan::TParamMan() : mRestrictionState(kInitialRestrictionState) {}

TParamMan::~TParamMan()
{
  SaveParams();
  // Destroyed outside the lock: a parameter's destructor may reach other parameters.
  Cache released;
  {
    ScopedLock lock(mCache);
    released.swap(*mCache);
  }
}

// The Parameter returned here holds no value, which callers take as "nothing stored":
// GetExactParam then answers with pVoidParam, and TAppParam::Update keeps the value in memory.
Parameter TParamMan::OnRequestValue(const std::string& address, const std::string& name)
{
  logs::Logger::Log(LogParams, logs::EVerbosity::Debug, "(unimplemented) Requested value for parameter %s of %s",
                    name.c_str(), address.c_str());
  return Parameter();
}

TParamMan::RequestResult TParamMan::OnRequestValues(const RequestList& requests)
{
  logs::Logger::Log(LogParams, logs::EVerbosity::Debug, "(unimplemented) Requested value for %lu parameters",
                    static_cast<unsigned long>(requests.size()));
  return RequestResult();
}

void TParamMan::OnStoreValue(TAppParam& param, EParamSaveMode mode, bool flag)
{
  logs::Logger::Log(LogParams, logs::EVerbosity::Debug,
                    "(unimplemented) Requested store for parameter\n%s = '%s' with\ncaption = '%s'\ndescription = '%s'",
                    param.Name().c_str(), LoggableValue(param).c_str(), param.Caption().c_str(),
                    param.Description().c_str());
}

void TParamMan::OnDeleteValue(const TAppParam& param)
{
  logs::Logger::Log(LogParams, logs::EVerbosity::Debug, "(unimplemented) Requested deletetion of parameter %s",
                    param.Name().c_str());
}

void TParamMan::OnStoreValues(const StoreQueue& params)
{
  if (params.empty()) return;
  logs::Logger::Log(LogParams, logs::EVerbosity::Debug,
                    "(unimplemented) Requested store of param list (%lu). Will do nothing!",
                    static_cast<unsigned long>(params.size()));
}

void TParamMan::OnRebootRequired() {}

void TParamMan::RaiseParameterAction(const std::string& action, TAppParam* param) {}

// Keeps the text of Hidden parameters out of the log. Log calls that print a value should go
// through it.
std::string TParamMan::LoggableValue(const Parameter& param)
{
  if (param.IsRestricted(EParameterRestrictions::Hidden)) return "<hidden>";
  return param.Value();
}

std::string TParamMan::GetClientID() const { return mClientID.getCopy(); }

std::string TParamMan::GetGlobalDomain() const { return Parameter::GlobalParameterDomain; }

// The ID's own prefix wins, then that of the client: "shop_12" gives "shop", while "shop" with a
// client ID of "mall_3" gives "mall". If neither has an underscore, the whole client ID is the
// group.
std::string TParamMan::GetGroupDomain(const std::string& id) const
{
  size_t underscore = id.find('_');
  if (underscore != std::string::npos) return id.substr(0, underscore);
  const std::string clientID = GetClientID();
  underscore = clientID.find('_');
  return underscore == std::string::npos ? clientID : clientID.substr(0, underscore);
}

// Expects a single domain bit, as highestOrderBit delivers. A mask of several bits matches no case
// and gives an empty address.
std::string TParamMan::AddressOf(int domain, const std::string& id) const
{
  switch (domain) {
    case ParameterDomainCache:
    case ParameterDomainOwnID:
    case ParameterDomainOtherID: return id;
    case ParameterDomainGlobal: return GetGlobalDomain();
    case ParameterDomainGroup: return GetGroupDomain(id);
    default: return std::string();
  }
}

// The caller must hold the lock of mCache. Returns end() when the entry is refused: a null or void
// parameter, one in the cache domain, or a second one with the same name and address.
TParamMan::CacheIterator TParamMan::AddParamToCache_AssumesLocked(const std::shared_ptr<TAppParam>& param,
                                                                  const std::string& clientID)
{
  if (!param || param->IsVoid()) return mCache->end();
  if (param->Domain(clientID) == ParameterDomainCache) {
    logs::Logger::Log(LogParams, logs::EVerbosity::Warning, "Parameter \"%s\" domain cannot be CACHE",
                      param->Name().c_str());
    return mCache->end();
  }
  // ParameterDomainOwnID makes the search compare the address literally, whatever domain it
  // belongs to. Without linking, the search cannot call back into this method.
  if (GetExactParamIteratorFromCache(param->GetRawDomain(), param->Name(), ParameterDomainOwnID, /*link=*/false) !=
      mCache->end()) {
    logs::Logger::Log(LogParams, logs::EVerbosity::Warning,
                      "Parameter \"%s\" of ID %s already exists in this application", param->Name().c_str(),
                      param->GetRawDomain().c_str());
    return mCache->end();
  }
  // A multimap inserts after the entries of an equal name: their order stays the order of insertion.
  return mCache->emplace(param->Name(), param);
}

TParamMan::CacheIterator TParamMan::AddParamToCache(const std::shared_ptr<TAppParam>& param)
{
  ScopedLock lock(mCache);
  return AddParamToCache_AssumesLocked(param, GetClientID());
}

bool TParamMan::AddParamToCache2(const std::shared_ptr<TAppParam>& param)
{
  // The result is compared with end() while the lock is still held, so callers need not touch an
  // iterator.
  ScopedLock lock(mCache);
  return AddParamToCache_AssumesLocked(param, GetClientID()) != mCache->end();
}

// Searches the ID itself, then its group, then the global domain, as far as the mask allows, and
// returns end() if none has the name. The caller must hold the lock of mCache, and must go on
// holding it while using the iterator.
TParamMan::CacheIterator TParamMan::GetExactParamIteratorFromCache(const std::string& id, const std::string& name,
                                                                   int mask, bool link)
{
  Cache& cache = *mCache;
  // The cache domain lives under the own ID.
  const int domains = (mask & ParameterDomainCache) ? ((mask & ~ParameterDomainCache) | ParameterDomainOwnID) : mask;

  CacheIterator found = cache.end();
  if (domains & ParameterDomainOwnID) {
    // One name can be cached under several addresses, so the entries of equal name are walked
    // until the address fits.
    const auto range = cache.equal_range(name);
    for (auto it = range.first; it != range.second; ++it) {
      if (it->second->GetRawDomain() == id) {
        found = it;
        break;
      }
    }
  }
  // The fallback asks for the group's address as if it were an own ID, so the nested call makes
  // one literal comparison and goes no further.
  if (found == cache.end() && (domains & ParameterDomainGroup))
    found = GetExactParamIteratorFromCache(GetGroupDomain(id), name, ParameterDomainOwnID, link);
  // A global hit is returned directly and does not reach the linking step below.
  if (found == cache.end() && (domains & ParameterDomainGlobal))
    return GetExactParamIteratorFromCache(GetGlobalDomain(), name, ParameterDomainOwnID, link);

  if (found != cache.end() && link) {
    // A value found in the group is linked into the most specific domain asked for.
    const std::string address = AddressOf(highestOrderBit(domains), id);
    if (found->second->GetRawDomain() != address) {
      const std::shared_ptr<TAppParam> source = found->second;
      auto linked = std::make_shared<TAppParam>(name, Parameter(address));
      if (!source->IsNull()) linked->Bind(source);
      const CacheIterator position = AddParamToCache_AssumesLocked(linked, GetClientID());
      // A link the cache refuses leaves the value where it was found, which is still the answer.
      if (position != cache.end()) return position;
    }
  }
  return found;
}

// As with the exact form, the caller holds the lock of mCache.
TParamMan::CacheIterator TParamMan::GetParamIteratorFromCache(const std::string& name, int mask, bool link)
{
  return GetExactParamIteratorFromCache(GetClientID(), name, mask, link);
}

std::shared_ptr<TAppParam> TParamMan::GetExactParamFromCache(const std::string& id, const std::string& name, int mask,
                                                             bool link)
{
  if (name.empty()) return pVoidParam;
  ScopedLock lock(mCache);
  const CacheIterator found = GetExactParamIteratorFromCache(id, name, mask, link);
  // The shared pointer is copied before the lock is released, so the parameter outlives a removal
  // from the cache by another thread.
  return found == mCache->end() ? pVoidParam : found->second;
}

std::shared_ptr<TAppParam> TParamMan::GetParamFromCache(const std::string& name, int mask, bool link)
{
  if (name.empty()) return pVoidParam;
  if ((mask & kProperCacheDomains) == 0) {
    logs::Logger::Log(LogParams, logs::EVerbosity::Warning,
                      "application::Parameter \"%s\" searched in cache with no proper domain.", name.c_str());
    return pVoidParam;
  }
  return GetExactParamFromCache(GetClientID(), name, mask, link);
}

// Returns 0 when the entry was removed, -1 for a null or void parameter and -2 when it was not
// cached. The caller's own shared pointer must last through the call, because paramLock is
// released after the entry is gone.
int TParamMan::DropParamFromCache(const std::shared_ptr<TAppParam>& param)
{
  if (!param || param->IsVoid()) return -1;
  // Cache lock first, then the parameter's: the order every lookup takes them in.
  ScopedLock cacheLock(mCache);
  ScopedLock paramLock(*param);
  {
    ScopedLock queueLock(mStoreQueue);
    // Taken off the queue too, so a save that was still pending for this parameter will not
    // happen.
    mStoreQueue->erase(std::weak_ptr<TAppParam>(param));
  }
  // Compares pointers and not names, since other parameters may share the name under different
  // addresses.
  for (auto it = mCache->begin(); it != mCache->end(); ++it) {
    if (it->second == param) {
      mCache->erase(it);
      return 0;
    }
  }
  return -2;
}

int TParamMan::DropParamFromCache(const std::string& name, int mask)
{
  if (name.empty()) return -1;
  if ((mask & kProperCacheDomains) == 0) {
    logs::Logger::Log(LogParams, logs::EVerbosity::Warning,
                      "application::Parameter \"%s\" searched in cache with no proper domain.", name.c_str());
    return -1;
  }
  std::shared_ptr<TAppParam> found;
  {
    ScopedLock lock(mCache);
    // Linking is off, or a search meant to remove an entry could create a new one. Only the first
    // match goes: with own ID and group in the mask, the group's entry is dropped if there is no
    // own one.
    const CacheIterator it = GetParamIteratorFromCache(name, mask, /*link=*/false);
    if (it == mCache->end()) return -1;
    found = it->second;
  }
  // Called after the lock above has been released; found keeps the parameter alive in between.
  return DropParamFromCache(found);
}

void TParamMan::DeleteParam(const std::shared_ptr<TAppParam>& param)
{
  if (!param || param->IsVoid()) return;
  OnDeleteValue(*param);
  {
    // This lock must end before DropParamFromCache, which takes the cache lock first and the
    // parameter's second. Holding it across that call would reverse the order and could deadlock
    // with a lookup.
    ScopedLock lock(*param);
    param->DropData();
  }
  DropParamFromCache(param);
}

void TParamMan::DeleteParam(const std::string& name, int mask)
{
  if (name.empty()) return;
  if ((mask & kProperCacheDomains) == 0) {
    logs::Logger::Log(LogParams, logs::EVerbosity::Warning,
                      "application::Parameter \"%s\" searched in cache with no proper domain.", name.c_str());
    return;
  }
  std::shared_ptr<TAppParam> found;
  {
    ScopedLock lock(mCache);
    const CacheIterator it = GetParamIteratorFromCache(name, mask, /*link=*/false);
    if (it == mCache->end()) return;
    found = it->second;
  }
  DeleteParam(found);
}

size_t TParamMan::NumCachedParams() const
{
  ScopedLock lock(mCache);
  // Links count as entries of their own: a group value that was also linked to the own ID counts
  // as two.
  return mCache->size();
}

std::shared_ptr<TAppParam> TParamMan::GetParam(const std::string& name, int mask)
{
  return GetExactParam(GetClientID(), name, mask);
}

std::shared_ptr<TAppParam> TParamMan::GetExactParam(const std::string& id, const std::string& name, int mask)
{
  if (name.empty() || (mask & kReadMaskBits) == 0) return pVoidParam;
  // A request for the cache alone never reaches the store, even if nothing is found.
  if (mask == ParameterDomainCache) return GetExactParamFromCache(id, name, ParameterDomainOwnID, /*link=*/true);

  std::shared_ptr<TAppParam> cached;
  {
    ScopedLock lock(mCache);
    const CacheIterator found = GetExactParamIteratorFromCache(id, name, mask, /*link=*/true);
    if (found != mCache->end()) cached = found->second;
  }
  // Without the cache bit the caller wants the stored value, so the lookup goes on to the store
  // and the entry found serves only to be refreshed.
  if (cached && (mask & ParameterDomainCache)) return cached;

  // Not cached: ask the store, at the most general domain the request allows.
  const int asked = id.empty() ? (mask & (ParameterDomainCache | ParameterDomainGlobal)) : (mask & kReadMaskBits);
  // The highest bit is the most specific domain in the mask, and the store is asked for that
  // address. It may answer with a value of a more general domain, which the address of the
  // returned Parameter shows.
  const int askedHighest = highestOrderBit(asked);
  const std::string address = AddressOf(askedHighest, id);
  Parameter stored;
  try {
    // The lock of mCache has been released by now, so a slow store does not hold up lookups that
    // started elsewhere.
    stored = OnRequestValue(address, name);
  } catch (const std::exception& e) {
    logs::Logger::Log(LogParams, logs::EVerbosity::Warning, "Request of parameter '%s' for ID '%s' failed: %s",
                      name.c_str(), address.c_str(), e.what());
    // A store that fails is treated as one that has nothing, so the caller gets pVoidParam and no
    // exception from the request.
    stored = Parameter();
  }

  const ParameterDomain storedDomain = stored.Domain(id);
  // A value from a domain the caller did not ask for counts as not found.
  if (stored.IsNull() || (storedDomain & asked) == 0) {
    if (mInGetOrSet.load() == 0)
      logs::Logger::Log(LogParams, logs::EVerbosity::Warning, "No parameter named '%s' for ID '%s' exists!",
                        name.c_str(), address.c_str());
    return pVoidParam;
  }

  std::shared_ptr<TAppParam> result;
  // The simple case: the entry already sits at the address asked for and the store answered from
  // that same domain, so it is refreshed in place and no links are needed.
  if (cached && cached->GetRawDomain() == address && storedDomain == askedHighest) {
    cached->Load(stored);
    result = cached;
  } else {
    ScopedLock lock(mCache);
    const std::string clientID = GetClientID();
    const bool callerFlag = cached ? cached->CallerFlag() : false;

    std::shared_ptr<TAppParam> source;
    const CacheIterator existing = GetExactParamIteratorFromCache(id, name, storedDomain, /*link=*/false);
    if (existing != mCache->end()) {
      source = existing->second;
      source->Load(stored);
    } else {
      // Made empty at the address of the stored value, so Load finds equal domains and copies the
      // value.
      source = std::make_shared<TAppParam>(name, Parameter(stored.GetRawDomain()));
      source->SetCallerFlag(callerFlag);
      AddParamToCache_AssumesLocked(source, clientID);
      source->Load(stored);
      // The rule comes after the value. If it alters what is held, the comparison at the end of
      // this method sees the difference and stores the result.
      source->SetRule(LimitRuleFor(name));
    }

    // Each more specific domain asked for gets an entry bound to the one below it.
    std::shared_ptr<TAppParam> previous = source;
    // Walks upward from the domain just above the stored one. With a stored bit of 2 and a highest
    // bit of 8, it visits 4 and 8 and skips those that are not in asked.
    for (int bit = storedDomain << 1; bit <= askedHighest; bit <<= 1) {
      if ((asked & bit) == 0) continue;
      std::shared_ptr<TAppParam> link;
      const CacheIterator found = GetExactParamIteratorFromCache(id, name, bit, /*link=*/false);
      if (found != mCache->end()) {
        link = found->second;
      } else {
        link = std::make_shared<TAppParam>(name, Parameter(AddressOf(bit, clientID)));
        link->SetCallerFlag(callerFlag);
        AddParamToCache_AssumesLocked(link, clientID);
      }
      if (!previous->IsNull()) link->Bind(previous);
      // The next entry binds to this one, so the chain has no gaps, and the last one becomes the
      // result, the most specific entry.
      previous = link;
    }
    result = previous;
  }

  // The value held differs from the stored one when a rule refused it: store the one held.
  if (result->Value() != stored.Value()) {
    ScopedLock lock(*result);
    // The same checks as in TAppParam::StoreValue. A plain lookup can thus throw, when the held
    // value differs from the stored one and the parameter is read only.
    if (result->ReadOnly()) throw std::runtime_error("Parameter is read only!");
    if (result->IsNull()) throw std::runtime_error("Cannot save null parameter!");
    OnStoreValue(*result, ParamSaveOnChange, /*flag=*/false);
    result->UpdateOldValue();
  }
  return result;
}

std::shared_ptr<TAppParam> TParamMan::SetParam(const std::string& name, const std::string& value,
                                               ParameterDomain domain, const std::string& caption,
                                               const std::string& description, bool flag)
{
  // A cache-only parameter lives under the own ID; the cacheOnly argument below is what keeps it
  // out of the store queue.
  const int addressDomain = domain == ParameterDomainCache ? ParameterDomainOwnID : domain;
  return SetExactParam(AddressOf(addressDomain, GetClientID()), name, value, domain == ParameterDomainCache, caption,
                       description, flag);
}

std::shared_ptr<TAppParam> TParamMan::SetExistingParam(const std::shared_ptr<TAppParam>& param,
                                                       const std::string& address, const std::string& value,
                                                       bool cacheOnly, const std::string& caption,
                                                       const std::string& description, bool flag)
{
  ScopedLock lock(*param);
  // Value, caption and description change inside one edit. An empty caption or description means
  // "leave as it is" and does not erase the old text.
  param->BeginEdit();
  param->SetValue(value);
  if (!caption.empty()) param->SetCaption(caption);
  if (!description.empty()) param->SetDescription(description);
  param->EndEdit();
  param->SetCallerFlag(flag);
  // Only queued here; the store sees the value when SaveParams runs. Taking the queue lock inside
  // the parameter's lock matches the order in DropParamFromCache.
  if (!cacheOnly && !address.empty()) AddToStoreQueue(param);
  return param;
}

std::shared_ptr<TAppParam> TParamMan::SetExactParam(const std::string& address, const std::string& name,
                                                    const std::string& value, bool cacheOnly,
                                                    const std::string& caption, const std::string& description,
                                                    bool flag)
{
  std::shared_ptr<TAppParam> existing;
  if (!name.empty()) {
    ScopedLock lock(mCache);
    const CacheIterator found = GetExactParamIteratorFromCache(address, name, ParameterDomainOwnID, /*link=*/false);
    if (found != mCache->end()) existing = found->second;
  }
  if (existing) return SetExistingParam(existing, address, value, cacheOnly, caption, description, flag);

  // Built completely before the cache lock is taken, so other threads never find a half-filled
  // parameter.
  auto created = std::make_shared<TAppParam>(name, Parameter(address));
  if (!cacheOnly && !address.empty()) created->SetPreferedSaveLocation(created->Domain(address));
  created->BeginEdit();
  created->SetValue(value);
  created->SetRule(LimitRuleFor(name));
  if (!caption.empty()) created->SetCaption(caption);
  if (!description.empty()) created->SetDescription(description);
  created->EndEdit();
  created->SetCallerFlag(flag);

  {
    ScopedLock lock(mCache);
    // Another thread may have cached the name since the lookup above: its entry takes this
    // value rather than the value being lost to a refused duplicate.
    const CacheIterator raced = name.empty()
                                  ? mCache->end()
                                  : GetExactParamIteratorFromCache(address, name, ParameterDomainOwnID, /*link=*/false);
    if (raced != mCache->end()) {
      existing = raced->second;
    } else if (AddParamToCache_AssumesLocked(created, GetClientID()) == mCache->end()) {
      // Reached when the cache refuses the entry, for example because its address falls in the
      // cache domain. The new parameter is dropped and the caller gets the void one.
      return pVoidParam;
    }
  }
  if (existing) return SetExistingParam(existing, address, value, cacheOnly, caption, description, flag);
  if (!cacheOnly && !address.empty()) AddToStoreQueue(created);
  return created;
}

std::shared_ptr<TAppParam> TParamMan::GetOrSetParam(const std::string& name, const std::string& value,
                                                    const std::string& caption, const std::string& description,
                                                    ParameterReadWriteMode mode, bool flag)
{
  return GetOrSetExactParam(GetClientID(), name, value, caption, description, mode, flag);
}

// Looks the parameter up and creates it only when there is no value. The value, caption and
// description passed in are defaults and do not touch a parameter that was found.
std::shared_ptr<TAppParam> TParamMan::GetOrSetExactParam(const std::string& id, const std::string& name,
                                                         const std::string& value, const std::string& caption,
                                                         const std::string& description, ParameterReadWriteMode mode,
                                                         bool flag)
{
  const int readMask = mode & kReadMaskBits;
  const int writeDomain = static_cast<int>(mode) >> kWriteDomainShift;
  const int readHighest = highestOrderBit(readMask);

  std::shared_ptr<TAppParam> found;
  {
    GetOrSetScope quiet(mInGetOrSet);
    found = GetExactParam(id, name, readMask);
  }
  if (!found->IsNull()) {
    found->SetCallerFlag(flag);
    found->SetPreferedSaveLocation(found->Domain(id));
    found->SetSaveForAllLocation(static_cast<ParameterDomain>(writeDomain));
    return found;
  }
  // Refused because the value would be written under the own ID although that is not the most
  // specific domain this call reads.
  if (readHighest != ParameterDomainOwnID && writeDomain == ParameterDomainOwnID) {
    logs::Logger::Log(LogParams, logs::EVerbosity::Error,
                      "Weird GetOrSet for param '%s'-> writing mine but reading something else", name.c_str());
    return pVoidParam;
  }
  // Refused because the next call with the same mode would not look in the global domain and so
  // would miss the value it wrote.
  if ((readMask & ~ParameterDomainCache) == ParameterDomainOwnID && writeDomain == ParameterDomainGlobal) {
    logs::Logger::Log(LogParams, logs::EVerbosity::Error,
                      "Weird GetOrSet for param '%s'-> reading only mine but writing global", name.c_str());
    return pVoidParam;
  }

  const auto writeLocation = static_cast<ParameterDomain>(writeDomain);
  std::shared_ptr<TAppParam> made = SetExactParam(AddressOf(writeDomain, id), name, value,
                                                  writeDomain == ParameterDomainCache, caption, description, flag);
  if (made->IsVoid()) return made;
  made->SetPreferedSaveLocation(writeLocation);
  made->SetSaveForAllLocation(writeLocation);
  // Domains compare by their bits, a larger one being more specific. Reading own ID and global
  // while writing global makes the entry in the global domain, so a bound one is added below for
  // the own ID.
  if (made->Domain(id) >= readHighest) return made;

  // Made in a more general domain than the most specific one read: link it there too.
  auto linked = std::make_shared<TAppParam>(name, Parameter(AddressOf(readHighest, id)));
  linked->SetPreferedSaveLocation(writeLocation);
  linked->SetSaveForAllLocation(writeLocation);
  // The binding is weak; it is the cache entry made by SetExactParam that keeps the source alive
  // after this method returns.
  if (!made->IsNull()) linked->Bind(made);
  linked->SetCallerFlag(flag);
  AddParamToCache(linked);
  return linked;
}

// Returns true when the variable is missing, so true means failure. A variable set to an empty
// text counts as present. The value goes into the cache domain and is not queued for the store.
bool TParamMan::LoadParamFromEnvironment(const std::string& variable, const std::string& name)
{
  const char* value = std::getenv(variable.c_str());
  if (!value) {
    logs::Logger::Log(LogParams, logs::EVerbosity::Critical, "Required environment variable '%s' is not set!",
                      variable.c_str());
    return true;
  }
  SetParam<const char*>(name, value, ParameterDomainCache, std::string(), std::string(), /*flag=*/false);
  return false;
}

bool TParamMan::LoadParamFromEnvironment(const std::string& variable, const std::string& name,
                                         const std::string& defaultValue)
{
  const char* value = std::getenv(variable.c_str());
  SetExactParam(GetClientID(), name, value ? std::string(value) : defaultValue, /*cacheOnly=*/true, std::string(),
                std::string(), /*flag=*/false);
  // True says that the default was used. Unlike the form without a default, this one logs nothing,
  // as a missing variable is expected.
  return value == nullptr;
}

void TParamMan::AddToStoreQueue(const std::shared_ptr<TAppParam>& param)
{
  if (!param) return;
  ScopedLock lock(mStoreQueue);
  mStoreQueue->insert(param);
}

void TParamMan::SaveParams()
{
  StoreQueue taken;
  {
    ScopedLock lock(mStoreQueue);
    // The queue is emptied under its lock and stored after the lock is released, so parameters can
    // be queued during the store. Those wait for the next SaveParams.
    taken.swap(*mStoreQueue);
  }
  if (!taken.empty()) OnStoreValues(taken);
}
}  // namespace duziv_sdl2
