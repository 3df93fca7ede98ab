#include "yprotocol/YRequestHandler.h"

namespace yserver
{
YRequestHandler::MethodInfo::MethodInfo(const JsonSchema& schema, MethodFunction methodFunction, bool isDeferred) :
    TConfiguration(schema),
    function(std::move(methodFunction)),
    deferred(isDeferred)
{
}

const YRequestHandler::MethodInfo& YRequestHandler::EmptyMethod()
{
  // Built on first use: the schema machinery's statics must exist before any schema.
  static const MethodInfo empty;
  return empty;
}

const YRequestHandler::MethodInfo& YRequestHandler::GetRequestHandlerFor(const Request& request,
                                                                         const YProtocolClient&) const
{
  const auto found = mMethods.find(request.Method());
  return found == mMethods.end() ? EmptyMethod() : found->second;
}

void YRequestHandler::RegisterMethod(const std::string& name, const MethodFunction& function, const JsonSchema& schema)
{
  mMethods.try_emplace(name, schema, function, /*deferred=*/false);
}

void YRequestHandler::RegisterDeferredMethod(const std::string& name, const DeferredMethodFunction& function,
                                             const JsonSchema& schema)
{
  MethodFunction wrapper;
  // An empty function stays empty, so the engine answers "No such method!" for it, as for
  // any name without an entry.
  if (function)
    wrapper = [function](YProtocolClient& client, const Request& request) {
      function(client, request);
      return Json::Value();
    };
  mMethods.try_emplace(name, schema, std::move(wrapper), /*deferred=*/true);
}
}  // namespace yserver
