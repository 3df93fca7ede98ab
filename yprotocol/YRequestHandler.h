#pragma once

// Request-handler tables: method name to the function that serves it, the schema of its
// parameters and whether it answers at once or later (through YProtocolClient::Reply).
// A table is filled while it is built and only read once a client holds it, so it has no lock.

#include "config/TConfiguration.h"
#include "yprotocol/YProtocolTypes.h"

#include <json/value.h>

#include <functional>
#include <map>
#include <string>

namespace yserver
{
class YProtocolClient;

class YRequestHandler
{
 public:
  using MethodFunction = std::function<Json::Value(YProtocolClient&, const Request&)>;
  using DeferredMethodFunction = std::function<void(YProtocolClient&, const Request&)>;

  // One table entry; its configuration schema is the method's parameter schema.
  class MethodInfo : public TConfiguration
  {
   public:
    MethodInfo() = default;
    MethodInfo(const JsonSchema& schema, MethodFunction function, bool deferred);

    // Empty for a name without an entry.
    MethodFunction function;
    // The function answers later; the engine sends nothing for it.
    bool deferred = false;
  };

  YRequestHandler() = default;
  virtual ~YRequestHandler() = default;

  // The entry whose name equals the request's method exactly (case matters); the empty
  // entry when there is none. The client is not consulted.
  virtual const MethodInfo& GetRequestHandlerFor(const Request& request, const YProtocolClient& client) const;

  // A name already in the table keeps its first entry; later registrations are dropped.
  void RegisterMethod(const std::string& name, const MethodFunction& function, const JsonSchema& schema);
  // The entry's function runs the given one and returns null.
  void RegisterDeferredMethod(const std::string& name, const DeferredMethodFunction& function,
                              const JsonSchema& schema);

  const std::map<std::string, MethodInfo>& Methods() const { return mMethods; }

  // Stands for every name without an entry: empty schema, no function, not deferred.
  static const MethodInfo& EmptyMethod();

 private:
  std::map<std::string, MethodInfo> mMethods;
};

// A table whose methods take the client as its concrete type T.
template <typename T, typename Base = YRequestHandler>
class YDedicatedRequestHandler : public Base
{
 public:
  using DedicatedFunction = std::function<Json::Value(T&, const Request&)>;
  using DedicatedDeferredFunction = std::function<void(T&, const Request&)>;

  void RegisterMethod(const std::string& name, const DedicatedFunction& function, const JsonSchema& schema)
  {
    if (!function) {
      Base::RegisterMethod(name, {}, schema);
      return;
    }
    Base::RegisterMethod(
      name,
      [function](YProtocolClient& client, const Request& request) {
        // std::bad_cast when a table is handed to a client of another type.
        return function(dynamic_cast<T&>(client), request);
      },
      schema);
  }

  void RegisterDeferredMethod(const std::string& name, const DedicatedDeferredFunction& function,
                              const JsonSchema& schema)
  {
    if (!function) {
      Base::RegisterDeferredMethod(name, {}, schema);
      return;
    }
    Base::RegisterDeferredMethod(
      name,
      [function](YProtocolClient& client, const Request& request) { function(dynamic_cast<T&>(client), request); },
      schema);
  }
};
}  // namespace yserver
