#pragma once

// Application parameters and their manager.
//
// TParamMan keeps the application's parameters: a cache of TAppParam objects by name, one
// per domain address ("GLOBAL", a group, an ID), the client ID (the application's own ID)
// relative to which domains are resolved, and a queue of parameters whose changes are to
// be stored. The application object derives from it, so the one application is the one
// manager. Lookups walk from the most specific domain to the most general (own ID, group,
// global) and ask the persistence hooks for what the cache does not hold. The hooks'
// defaults only log and return nothing, so parameters live in memory.
//
// Lookups never return an empty pointer: a miss gives pVoidParam, the shared null
// parameter, which never keeps a value (a write to it is dropped).
//
// Lock order: the cache lock, then a parameter's own lock, then the store queue's lock.
// The watch list, the client ID and the static limits have leaf locks of their own.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "config/Parameters.h"
#include "config/RestrictionRules.h"
#include "ground/Lockable.h"
#include "ground/Logger.h"
#include "ground/YDelegate.h"

// Everything the parameters and their manager log goes here.
DECLARE_LOG_CATEGORY(LogParams, VeryVerbose);

namespace duziv_sdl2
{
class TParamMan;
class TAppParam;

// The value of the highest set bit (0 for 0; 8 for 15) and of the lowest (0 for 0; 2 for 6).
int highestOrderBit(int mask);
int lowestOrderBit(int mask);

// Handed through to OnStoreValue; the framework itself passes 1, a save caused by a change.
enum EParamSaveMode : int
{
  ParamSaveOnChange = 1,
};

// Two domains packed into one int: the low four bits are the mask of domains to read
// (1 cache, 2 global, 4 group, 8 own ID), the value shifted right by 4 the one domain to write.
enum ParameterReadWriteMode : int
{
  // Read the cache, write the cache.
  ParamReadCacheWriteCache = 17,
  // Read own ID, group, global and cache; write the group.
  ParamReadAllWriteGroup = 79,
};

// The one application object seen as its parameter manager. The parameters reach the
// application only through this: the application sets it to itself when it becomes the
// global application (pApp) and clears it in its destructor. Null while there is none;
// parameters then resolve against an empty client ID and store nothing.
TParamMan* AppParamMan();
void SetAppParamMan(TParamMan* manager);

// A named parameter that the application keeps. Its own recursive lock is held while its
// value changes (SetValue), while its data is switched or copied (Bind, Update, Load) and by
// the manager while it moves or copies it. Callbacks run on the thread that made the
// change, inside the shared record's notification (its listener lock held, and for SetValue
// this parameter's lock too); they are called without the callback list's own lock. As they
// may run under a parameter's lock, a callback hands work that needs the manager's cache
// (lookups, sets, drops) to another place rather than calling it inline: the cache lock
// comes before a parameter's lock.
class TAppParam : public Parameter, public Lockable<std::recursive_mutex>
{
 public:
  using ListenerFunction = std::function<void(TAppParam*, int)>;
  // Returns true when it consumed the change: the listeners after it are not called.
  using ConsumingListenerFunction = std::function<bool(TAppParam*, int)>;

  // Shares the parameter's data and raw domain.
  TAppParam(const std::string& name, const Parameter& parameter);
  // A null parameter of that raw domain.
  TAppParam(const std::string& name, const std::string& rawDomain);
  // A null parameter at the address of that domain for the application's client ID.
  TAppParam(const std::string& name, ParameterDomain domain);
  ~TAppParam() override;
  TAppParam(const TAppParam&) = delete;
  TAppParam& operator=(const TAppParam&) = delete;

  // The raw domain that stands for a domain relative to an ID: the ID for cache, own ID and
  // another ID; "GLOBAL"; the group of the ID; empty for anything else.
  static std::string GetAddressOf(ParameterDomain domain, const std::string& id);

  const std::string& Name() const { return mName; }
  bool ReadOnly() const { return mReadOnly; }
  ParameterDomain GetPreferedSaveLocation() const { return mPreferedSaveLocation; }
  void SetPreferedSaveLocation(ParameterDomain domain) { mPreferedSaveLocation = domain; }
  ParameterDomain GetSaveForAllLocation() const { return mSaveForAllLocation; }
  void SetSaveForAllLocation(ParameterDomain domain) { mSaveForAllLocation = domain; }
  // Set from the last argument of the manager's set operations; nothing reads it.
  bool CallerFlag() const { return mCallerFlag; }
  void SetCallerFlag(bool flag) { mCallerFlag = flag; }

  // Shares the source's data and remembers it (weakly). Nothing for an empty or null source,
  // and nothing when the source is bound, directly or through others, to this parameter.
  void Bind(const std::shared_ptr<TAppParam>& source);
  // With a living source: drops the data (the parameter becomes null) and forgets it.
  void Unbind();
  // The source, or empty when unbound or when the source is gone.
  std::shared_ptr<TAppParam> IsBound() const;
  // Of the last living source of the chain; an unbound parameter gives its own.
  ParameterDomain GetSourceDomain(const std::string& id) const;
  std::string GetSourceRawDomain() const;

  // Listeners run by falling priority, in order of addition among equal priorities. IDs
  // start at 1 and are never reused.
  unsigned AddListener(ListenerFunction callback, int priority);
  unsigned AddConsumingListener(ConsumingListenerFunction callback, int priority);
  // Copies of the other's listeners (same priorities, new IDs, none consuming).
  void AddListenersOf(const TAppParam& other);
  void RemoveListener(unsigned id);
  // ID 0: every listener in order until one consumes; another ID: only that listener.
  void TriggerListener(unsigned id, int flags);

  // Asks the manager's OnRequestValue and takes the result.
  void Update();
  // Takes the parameter's contents (sharing its data when it comes from another raw
  // domain); the listeners always hear of it, with flags 0 when nothing changed.
  void Update(const Parameter& parameter);
  int Load(const Parameter& parameter);
  // Throws std::runtime_error "Parameter is read only!" or "Cannot save null parameter!".
  void Save(EParamSaveMode mode, bool flag);
  void Delete();

  void SetValue(const std::string& value) override;
  // With save, a changed value is stored through the manager and becomes the old value;
  // throws as Save does.
  void SetValue(const std::string& value, bool save);
  void SetValue(int value, bool save) { SetValue(static_cast<long>(value), save); }
  void SetValue(long value, bool save);
  void SetValue(unsigned long value, bool save);
  // Six decimals ("%f").
  void SetValue(double value, bool save);

  // True for the shared null parameter whatever happens to it.
  bool IsNull() const override;
  void OnValueChanged(int changeFlags) override;

  // True for the shared null parameter.
  bool IsVoid() const;

 protected:
  bool MayHoldData() const override;

 private:
  // Deletion drops the data without telling anyone.
  friend class TParamMan;

  struct ListenerRecord
  {
    ConsumingListenerFunction function;
    unsigned id = 0;
    int priority = 0;
  };
  struct ListenerList
  {
    std::vector<ListenerRecord> records;
    unsigned lastID = 0;
  };

  // The living source, or null; follows no further than this parameter's own link.
  std::shared_ptr<const TAppParam> LastLivingSource() const;
  bool IsInSourceChainOf(const TAppParam& other) const;
  bool ListenerStillRegistered(unsigned id) const;
  void StoreValue(EParamSaveMode mode, bool flag);

  const std::string mName;
  ParameterDomain mPreferedSaveLocation = ParameterDomainCache;
  ParameterDomain mSaveForAllLocation = ParameterDomainGroup;
  // Guards the callback records only; never held while a callback runs.
  ThreadSafeProperty<ListenerList, std::mutex> mCallbacks;
  bool mReadOnly = false;
  bool mTriggerAction = false;
  std::weak_ptr<TAppParam> mSource;
  bool mCallerFlag = false;
};

// The shared null parameter, named "null": what every failed lookup returns.
extern const std::shared_ptr<TAppParam> pVoidParam;

class TParamMan
{
 public:
  using Cache = std::multimap<std::string, std::shared_ptr<TAppParam>>;
  using CacheIterator = Cache::iterator;
  using StoreQueue = std::set<std::weak_ptr<TAppParam>, std::owner_less<std::weak_ptr<TAppParam>>>;
  using RequestList = std::vector<std::pair<std::string, std::string>>;
  using RequestResult = std::vector<Parameter>;

  // Names whose parameters raise the action "DBParameterChanged" when saved. Filled before
  // parameters are made; read at their construction.
  static std::set<std::string> ParametersThatTriggerAction;

  TParamMan();
  // Runs SaveParams first. A derived class that stores values must call SaveParams itself
  // before it is destroyed: its own hooks are gone by the time this runs.
  virtual ~TParamMan();
  TParamMan(const TParamMan&) = delete;
  TParamMan& operator=(const TParamMan&) = delete;

  // Persistence hooks; the defaults log at Debug and keep nothing. An exception from
  // OnRequestValue is swallowed by the lookups; the others pass to the caller.
  virtual Parameter OnRequestValue(const std::string& address, const std::string& name);
  virtual RequestResult OnRequestValues(const RequestList& requests);
  virtual void OnStoreValue(TAppParam& param, EParamSaveMode mode, bool flag);
  virtual void OnDeleteValue(const TAppParam& param);
  virtual void OnStoreValues(const StoreQueue& params);
  virtual void OnRebootRequired();
  // Raises a parameter's action on the application's action bus (handle type any, the
  // parameter as the data). The default does nothing: the application overrides it.
  virtual void RaiseParameterAction(const std::string& action, TAppParam* param);

  // Addresses.
  std::string GetClientID() const;
  std::string GetGlobalDomain() const;
  // The part of the ID before its first "_"; without one, the same of the client ID, or
  // the whole client ID when it holds no "_".
  std::string GetGroupDomain(const std::string& id) const;

  // Cache. Iterators stay valid until their entry is dropped; hold CacheLock() to use one.
  const Lockable<std::recursive_mutex>& CacheLock() const { return mCache; }
  CacheIterator CacheEnd() { return mCache->end(); }
  CacheIterator AddParamToCache(const std::shared_ptr<TAppParam>& param);
  bool AddParamToCache2(const std::shared_ptr<TAppParam>& param);
  // The caller holds the cache lock.
  CacheIterator GetExactParamIteratorFromCache(const std::string& id, const std::string& name, int mask, bool link);
  CacheIterator GetParamIteratorFromCache(const std::string& name, int mask, bool link);
  std::shared_ptr<TAppParam> GetExactParamFromCache(const std::string& id, const std::string& name, int mask,
                                                    bool link);
  std::shared_ptr<TAppParam> GetParamFromCache(const std::string& name, int mask, bool link);
  // 0 dropped, -1 nothing to drop, -2 not in the cache.
  int DropParamFromCache(const std::shared_ptr<TAppParam>& param);
  int DropParamFromCache(const std::string& name, int mask);
  void DeleteParam(const std::shared_ptr<TAppParam>& param);
  void DeleteParam(const std::string& name, int mask);
  size_t NumCachedParams() const;

  // Lookup and setting.
  std::shared_ptr<TAppParam> GetParam(const std::string& name, int mask);
  std::shared_ptr<TAppParam> GetExactParam(const std::string& id, const std::string& name, int mask);
  std::shared_ptr<TAppParam> SetParam(const std::string& name, const std::string& value, ParameterDomain domain,
                                      const std::string& caption, const std::string& description, bool flag);
  // A number or a C string written as text; a null C string gives an empty pointer.
  template <typename T>
  std::shared_ptr<TAppParam> SetParam(const std::string& name, T value, ParameterDomain domain,
                                      const std::string& caption, const std::string& description, bool flag);
  std::shared_ptr<TAppParam> SetExactParam(const std::string& address, const std::string& name,
                                           const std::string& value, bool cacheOnly, const std::string& caption,
                                           const std::string& description, bool flag);
  std::shared_ptr<TAppParam> GetOrSetParam(const std::string& name, const std::string& value,
                                           const std::string& caption, const std::string& description,
                                           ParameterReadWriteMode mode, bool flag);
  template <typename T>
  std::shared_ptr<TAppParam> GetOrSetParam(const std::string& name, T value, const std::string& caption,
                                           const std::string& description, ParameterReadWriteMode mode, bool flag);
  std::shared_ptr<TAppParam> GetOrSetExactParam(const std::string& id, const std::string& name,
                                                const std::string& value, const std::string& caption,
                                                const std::string& description, ParameterReadWriteMode mode, bool flag);
  // Both return true when the variable is missing. Without a default a missing variable is
  // logged at Critical and nothing is set.
  bool LoadParamFromEnvironment(const std::string& variable, const std::string& name);
  bool LoadParamFromEnvironment(const std::string& variable, const std::string& name, const std::string& defaultValue);

  // Store queue: every non-cache set joins it; SaveParams hands the queued parameters to
  // OnStoreValues (on every main-loop pass).
  void AddToStoreQueue(const std::shared_ptr<TAppParam>& param);
  void SaveParams();

  // Administration.
  long GetRestrictionState() const { return mRestrictionState.load(); }
  void SetRestriction(EParameterRestrictions restrictions, bool add);
  DelegateHandle AddRestrictionListener(const std::function<void(long)>& listener, bool callNow);
  // The process-wide rules by parameter name (the name read as a JSON path). Readers on
  // several threads take the rule through LimitRuleFor.
  static ParameterRuleset& Limits();
  static ParameterRuleset& GetLimits() { return Limits(); }
  static ParameterRule LimitRuleFor(const std::string& name);
  // Replaces the rules and gives each cached parameter the rule its name matches (a set
  // rule is never replaced by another).
  void LoadLimits(const ParameterRuleset& limits);
  // Watches the name: a saved change in a domain already seen calls OnRebootRequired.
  void RebootOnParam(const std::string& name);
  // Moves the own-ID parameters to the new ID, then makes it the client ID.
  void SetClientID(const std::string& id);
  void UpdateClientID(const std::string& newID, const std::string& oldID);
  // Logs every cached parameter at Normal; values of Hidden parameters are never shown.
  void PrintParamList() const;

  // Called by a parameter whose old value was brought up to date (change flag 16).
  void OnParameterSaved(const std::string& name, ParameterDomain domain);

  // The value as logs may show it: withheld for a Hidden parameter.
  static std::string LoggableValue(const Parameter& param);

 private:
  // The address of a domain relative to an ID, resolved by this manager.
  std::string AddressOf(int domain, const std::string& id) const;
  std::shared_ptr<TAppParam> SetExistingParam(const std::shared_ptr<TAppParam>& param, const std::string& address,
                                              const std::string& value, bool cacheOnly, const std::string& caption,
                                              const std::string& description, bool flag);
  CacheIterator AddParamToCache_AssumesLocked(const std::shared_ptr<TAppParam>& param, const std::string& clientID);
  void MoveOwnIDParams_AssumesLocked(const std::string& newID, const std::string& oldID,
                                     std::vector<std::shared_ptr<TAppParam>>& moved);

  // Counts the GetOrSet lookups in progress; while above 0 a miss is not warned about.
  std::atomic<int> mInGetOrSet{0};
  std::atomic<int64_t> mRestrictionState;
  // The application's own ID.
  ThreadSafeProperty<std::string, std::shared_mutex> mClientID;
  SimpleSyncDelegate<long> mRestrictionListeners;
  // First in the lock order. Entries of one name keep their order of insertion.
  ThreadSafeProperty<Cache, std::recursive_mutex> mCache;
  // Last in the lock order; taken only for writing.
  ThreadSafeProperty<StoreQueue, std::shared_mutex> mStoreQueue;
  // Name to the domains seen saving it. Leaf lock.
  ThreadSafeProperty<std::map<std::string, int>, std::mutex> mRebootWatch;
};

template <typename T>
std::shared_ptr<TAppParam> TParamMan::SetParam(const std::string& name, T value, ParameterDomain domain,
                                               const std::string& caption, const std::string& description, bool flag)
{
  std::ostringstream text;
  text << value;
  if (text.fail()) return nullptr;
  return SetParam(name, text.str(), domain, caption, description, flag);
}

template <typename T>
std::shared_ptr<TAppParam> TParamMan::GetOrSetParam(const std::string& name, T value, const std::string& caption,
                                                    const std::string& description, ParameterReadWriteMode mode,
                                                    bool flag)
{
  std::ostringstream text;
  text << value;
  if (text.fail()) return nullptr;
  return GetOrSetParam(name, text.str(), caption, description, mode, flag);
}
}  // namespace duziv_sdl2
