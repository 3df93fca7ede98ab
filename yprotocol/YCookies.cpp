/*
 * Keeps a client's cookies as name and value pairs behind a lock, filled from a header line or one
 * at a time. Options and path are not stored: Set passes them on to mOnCookieSet in a TCookie,
 * which can render itself as JSON.
 */
#include "yprotocol/YCookies.h"

namespace yserver
{
TCookie::TCookie(const std::string& cookieName, const std::string& cookieValue,
                 const std::vector<std::string>& cookieOptions, const std::string& cookiePath) :
    name(cookieName),
    value(cookieValue),
    options(cookieOptions),
    path(cookiePath)
{
}

Json::Value TCookie::AsJson() const
{
  Json::Value json(Json::objectValue);
  json["name"] = name;
  json["value"] = value;
  // The path travels as the last option: "Secure" with path "/" gives ["Secure", "Path=/"].
  Json::Value& list = json["options"] = Json::Value(Json::arrayValue);
  for (const std::string& option : options) list.append(option);
  list.append("Path=" + path);
  return json;
}

TCookies::TCookies(const TCookies& other) : mCookies(other.mCookies.getCopy()) {}

TCookies& TCookies::operator=(const TCookies& other)
{
  if (this == &other) return *this;
  // Copied first, so the two stores' locks are never held together.
  auto copy = other.mCookies.getCopy();
  ScopedLock lock(mCookies);
  *mCookies = std::move(copy);
  return *this;
}

// Replaces the whole store. "a=1; b=x=y" gives a the value 1 and b the value x=y, as only the
// first '=' splits. A repeated name keeps its last value.
void TCookies::SetCookieList(const std::string& header)
{
  ScopedLock lock(mCookies);
  mCookies->clear();
  std::size_t pos = 0;
  while (pos < header.size()) {
    pos = header.find_first_not_of(' ', pos);
    if (pos == std::string::npos) break;
    std::size_t end = header.find(';', pos);
    if (end == std::string::npos) end = header.size();
    const std::string segment = header.substr(pos, end - pos);
    if (!segment.empty()) {
      const std::size_t equals = segment.find('=');
      if (equals == std::string::npos)
        (*mCookies)[""] = segment;
      else
        (*mCookies)[segment.substr(0, equals)] = segment.substr(equals + 1);
    }
    pos = end + 1;
  }
}

std::string TCookies::Get(const std::string& name, const std::string& fallback) const
{
  ScopedLock lock(mCookies);
  const auto found = mCookies->find(name);
  return found == mCookies->end() ? fallback : found->second;
}

void TCookies::Set(const std::string& name, const std::string& value, const std::vector<std::string>& options,
                   const std::string& path)
{
  {
    // The lock ends with this block, so the handler below runs without it and may use this store.
    ScopedLock lock(mCookies);
    (*mCookies)[name] = value;
  }
  mOnCookieSet(TCookie(name, value, options, path));
}
}  // namespace yserver
