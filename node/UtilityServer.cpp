// The utility interface: local applications ask the node for its ID and its subnodes.

#include "node/TNode.h"

namespace
{
const char* const JsonType = "application/json";
const char* const TextType = "text/plain; charset=utf-8";

std::vector<std::string> PathSegments(const std::string& path)
{
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::size_t end = slash == std::string::npos ? path.size() : slash;
    if (end > start) segments.push_back(path.substr(start, end - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return segments;
}

// The resource's path itself, or a path below it.
bool Under(const std::string& path, const std::string& resource)
{
  return path.rfind(resource, 0) == 0 && (path.size() == resource.size() || path[resource.size()] == '/');
}
}  // namespace

void TNode::StartUtilServer() { utilityServer.Start(); }

TUtilityHttp::FAnswer TNode::UtilityAnswer(const std::string& method, const std::string& path) const
{
  static const std::string infoPath = "/GetInfo";
  static const std::string subNodesPath = "/GetSubNodes";
  const bool isInfo = Under(path, infoPath);
  if (!isInfo && !Under(path, subNodesPath)) return {404, "", ""};
  // Each resource answers GET only.
  if (method != "GET") return {501, "", ""};
  return isInfo ? GetInfoAnswer() : GetSubNodesAnswer(path.substr(subNodesPath.size()));
}

TUtilityHttp::FAnswer TNode::GetInfoAnswer() const
{
  Json::Value result(Json::objectValue);
  result["id"] = NodeId();
  result["server-hub"] = hubAddress;
  result["info"] = info;
  return {200, NodeJsonLine(result), JsonType};
}

TUtilityHttp::FAnswer TNode::GetSubNodesAnswer(const std::string& path) const
{
  // The path after the resource as it came: a remainder of only slashes ("//") is a
  // malformed request.
  std::string group;
  bool filtered = false;
  if (!path.empty() && path != "/") {
    const std::vector<std::string> segments = PathSegments(path);
    if (segments.empty() || segments.size() >= 3) return {400, "Bad request format", TextType};
    // A second segment is accepted and ignored.
    group = segments.front();
    filtered = true;
  }

  Json::Value result(Json::objectValue);
  {
    SharedScopedLock lock(endpoints);
    for (const auto& [name, endpoint] : *endpoints) {
      if (filtered && endpoint.group != group) continue;
      Json::Value entry(Json::objectValue);
      entry["name"] = endpoint.name;
      entry["group"] = endpoint.group;
      entry["port"] = Json::Int64(endpoint.port);
      entry["external-port"] = Json::Int64(endpoint.externalPort);
      entry["secure"] = endpoint.secure;
      result[endpoint.id] = entry;
    }
  }
  return {200, NodeJsonLine(result), JsonType};
}
