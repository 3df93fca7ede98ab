#pragma once

// The protocol's cookie store: a name-to-value map filled from an HTTP Cookie header or set
// one cookie at a time, with a notification for every cookie set.

#include "ground/Lockable.h"
#include "ground/YDelegate.h"

#include <json/value.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace yserver
{
struct TCookie
{
  TCookie(const std::string& name, const std::string& value, const std::vector<std::string>& options,
          const std::string& path);

  // {"name", "value", "options": [each option, then "Path=" + path]}
  Json::Value AsJson() const;

  std::string name;
  std::string value;
  std::vector<std::string> options;
  std::string path;
};

class TCookies
{
 public:
  TCookies() = default;
  TCookies(const TCookies& other);
  // Copies the map only; subscribers stay with their store.
  TCookies& operator=(const TCookies& other);

  // Replaces the map with the cookies of a Cookie header ("a=1; b=2").
  void SetCookieList(const std::string& header);
  std::string Get(const std::string& name, const std::string& fallback) const;
  // Stores the value, then tells the subscribers outside the lock.
  void Set(const std::string& name, const std::string& value, const std::vector<std::string>& options,
           const std::string& path);

  void Lock() const { mCookies.Lock(); }
  void Unlock() const { mCookies.Unlock(); }

  std::map<std::string, std::string> GetCopy() const { return mCookies.getCopy(); }
  SimpleSyncDelegate<const TCookie&>& OnCookieSet() { return mOnCookieSet; }

 private:
  // Name to value; a leaf lock, never held while subscribers run.
  ThreadSafeProperty<std::map<std::string, std::string>, std::recursive_mutex> mCookies;
  SimpleSyncDelegate<const TCookie&> mOnCookieSet;
};
}  // namespace yserver
