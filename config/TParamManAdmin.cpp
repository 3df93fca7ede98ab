/*
 * Carries out the parameter manager's housekeeping: restriction changes, limit rules, reboot
 * tracking, client ID changes and a printed list. The limit rules sit in one static ruleset behind
 * its own shared mutex, apart from the cached parameters, so LoadLimits first swaps the ruleset
 * and then pushes the rules into the cache. A client ID change takes the affected parameters out
 * of the cache, builds successors and adds those again under one hold of the cache lock. Where
 * locks nest here, the cache lock comes first.
 */
#include "config/TParamMan.h"

namespace duziv_sdl2
{
namespace
{
// Value column of the parameter list: longer values are cut to 37 characters and "...".
constexpr size_t kListValueWidthMax = 40;
constexpr size_t kListValueCutLength = 37;
static_assert(kListValueCutLength + 3 == kListValueWidthMax, "a cut value and its dots fill the column");
constexpr size_t kListRuleLength = 150;

// Guards the static limits: written by LoadLimits, read by every set and lookup.
std::shared_mutex& LimitsMutex()
{
  static std::shared_mutex mutex;
  return mutex;
}

std::string ListValue(const TAppParam& param)
{
  if (param.IsRestricted(EParameterRestrictions::Hidden)) return TParamMan::LoggableValue(param);
  std::string value = param.Value();
  // A value of exactly 40 characters stays whole, one of 41 becomes 37 plus three dots. The quotes
  // bring the longest text to 42, the width of the printed column.
  if (value.size() > kListValueWidthMax) value = value.substr(0, kListValueCutLength) + "...";
  return "\"" + value + "\"";
}
}  // namespace

// The atomic fetch returns the state before the change, so listeners run only when a bit really
// flips. With state 1, adding 3 reports 3, adding it again reports nothing, and removing 1 then
// reports 2.
void TParamMan::SetRestriction(EParameterRestrictions restrictions, bool add)
{
  const int64_t bits = restrictions._to_integral();
  if (add) {
    const int64_t before = mRestrictionState.fetch_or(bits);
    if ((before | bits) != before) mRestrictionListeners(static_cast<long>(before | bits));
    return;
  }
  const int64_t before = mRestrictionState.fetch_and(~bits);
  if (before & bits) mRestrictionListeners(static_cast<long>(before & ~bits));
}

DelegateHandle TParamMan::AddRestrictionListener(const std::function<void(long)>& listener, bool callNow)
{
  // Bound before the immediate call, so a change between the two still reaches the listener, which
  // may then hear the same state twice.
  DelegateHandle handle = mRestrictionListeners.bind(listener);
  if (callNow && listener) listener(GetRestrictionState());
  return handle;
}

ParameterRuleset& TParamMan::Limits()
{
  static ParameterRuleset sLimits;
  return sLimits;
}

ParameterRule TParamMan::LimitRuleFor(const std::string& name)
{
  std::shared_lock<std::shared_mutex> lock(LimitsMutex());
  return Limits().Find(JsonPath(name));
}

void TParamMan::LoadLimits(const ParameterRuleset& limits)
{
  {
    // This lock ends before the cache lock is taken, so the two are not nested; lookups from here
    // on get the new rules.
    std::unique_lock<std::shared_mutex> lock(LimitsMutex());
    Limits() = limits;
  }
  ScopedLock lock(mCache);
  for (const auto& [pattern, rule] : limits) {
    if (pattern.IsEmpty() || pattern.First().IsIndex()) continue;
    const std::string& first = pattern.First().name;
    if (first == "*") {
      for (auto& [name, param] : *mCache) {
        ScopedLock paramLock(*param);
        param->SetRule(rule);
      }
      continue;
    }
    // Every name the pattern can match begins with its first step, so they lie together
    // from the first name not below it. Names between them that do not match are passed
    // over, not taken as the end: "db.host" sorts between "db" and "db.password".
    for (auto it = mCache->lower_bound(first); it != mCache->end() && it->first.compare(0, first.size(), first) == 0;
         ++it) {
      // The prefix test works on characters, not steps: "db" also lets "dbx" through, and Match
      // refuses it.
      if (!pattern.Match(JsonPath(it->first))) continue;
      ScopedLock paramLock(*it->second);
      it->second->SetRule(rule);
    }
  }
}

// Collects the domains in which the parameter is cached now as a bit mask for OnParameterSaved. A
// name not in the cache starts at 0, and a repeated call replaces the mask.
void TParamMan::RebootOnParam(const std::string& name)
{
  int domains = 0;
  {
    const std::string clientID = GetClientID();
    ScopedLock lock(mCache);
    const auto range = mCache->equal_range(name);
    for (auto it = range.first; it != range.second; ++it) domains |= it->second->Domain(clientID);
  }
  ScopedLock lock(mRebootWatch);
  (*mRebootWatch)[name] = domains;
}

// A save in a domain already in the mask asks for a reboot, while the first save in another domain
// just adds its bit. From mask 0, a save in domain 2 leaves mask 2, and a second one triggers the
// reboot.
void TParamMan::OnParameterSaved(const std::string& name, ParameterDomain domain)
{
  bool rebootRequired = false;
  {
    ScopedLock lock(mRebootWatch);
    const auto found = mRebootWatch->find(name);
    if (found == mRebootWatch->end()) return;
    if (found->second & domain)
      rebootRequired = true;
    else
      found->second |= domain;
  }
  if (rebootRequired) OnRebootRequired();
}

// The caller holds the cache lock and puts the successors back itself. Inserted here, they could
// be met again by this same walk when both IDs are equal, and be replaced without end.
void TParamMan::MoveOwnIDParams_AssumesLocked(const std::string& newID, const std::string& oldID,
                                              std::vector<std::shared_ptr<TAppParam>>& moved)
{
  for (auto it = mCache->begin(); it != mCache->end();) {
    const std::shared_ptr<TAppParam> old = it->second;
    if (old->GetRawDomain() != oldID) {
      ++it;
      continue;
    }
    {
      ScopedLock oldLock(*old);
      auto successor = std::make_shared<TAppParam>(old->Name(), Parameter(newID));
      {
        ScopedLock successorLock(*successor);
        successor->Load(*old);
      }
      successor->AddListenersOf(*old);
      {
        ScopedLock queueLock(mStoreQueue);
        // A store still waiting in the queue passes to the successor, as the old parameter is
        // about to leave the cache.
        if (mStoreQueue->erase(std::weak_ptr<TAppParam>(old)) != 0) mStoreQueue->insert(successor);
      }
      moved.push_back(successor);
    }
    it = mCache->erase(it);
  }
}

// Leaves the stored client ID alone and re-adds the successors against it, unlike SetClientID,
// which replaces it in between.
void TParamMan::UpdateClientID(const std::string& newID, const std::string& oldID)
{
  std::vector<std::shared_ptr<TAppParam>> moved;
  ScopedLock lock(mCache);
  MoveOwnIDParams_AssumesLocked(newID, oldID, moved);
  const std::string clientID = GetClientID();
  for (const auto& param : moved) AddParamToCache_AssumesLocked(param, clientID);
}

void TParamMan::SetClientID(const std::string& id)
{
  std::vector<std::shared_ptr<TAppParam>> moved;
  ScopedLock lock(mCache);
  MoveOwnIDParams_AssumesLocked(id, GetClientID(), moved);
  {
    ScopedLock idLock(mClientID);
    *mClientID = id;
  }
  // Checked against the new ID: against the old one a move to the empty ID would count
  // every moved parameter as a cache parameter and drop it from the cache.
  for (const auto& param : moved) AddParamToCache_AssumesLocked(param, id);
}

void TParamMan::PrintParamList() const
{
  const std::string rule(kListRuleLength, '=');
  logs::Logger::Log(LogParams, logs::EVerbosity::Normal, " #  : %-40s | %-15s | %-6s | %-42s | %-40s | %s", "Name",
                    "Domain", "Restr.", "Value", "Caption", "Description");
  logs::Logger::Log(LogParams, logs::EVerbosity::Normal, "%s", rule.c_str());
  {
    // Held across all rows, so the numbering from 0 describes one unchanged set of entries.
    ScopedLock lock(mCache);
    int number = 0;
    for (const auto& [name, param] : *mCache) {
      logs::Logger::Log(LogParams, logs::EVerbosity::Normal, "%-4d: %-40s | %-15s | %-6ld | %-42s | %-40s | %s",
                        number++, name.c_str(), param->GetRawDomain().c_str(),
                        static_cast<long>(param->Rule().restrictions), ListValue(*param).c_str(),
                        param->Caption().c_str(), param->Description().c_str());
    }
  }
  logs::Logger::Log(LogParams, logs::EVerbosity::Normal, "%s", rule.c_str());
  logs::Logger::Log(LogParams, logs::EVerbosity::Normal, "# od data instances: %lu",
                    static_cast<unsigned long>(ParameterData::GetNumInstances()));
  logs::Logger::Log(LogParams, logs::EVerbosity::Normal, "%s", rule.c_str());
}
}  // namespace duziv_sdl2
