// The utility REST interface: local applications ask the node for its ID and its subnodes.

#include "node/TNode.h"

namespace
{
// A reply's task carries the failure of a client that went away; an unobserved failed task
// ends the process, so each one is looked at here.
void Answer(web::http::http_request& request, web::http::status_code status, const std::string& body,
            const std::string& contentType)
{
  request.reply(status, body, contentType).then([](pplx::task<void> done) {
    try {
      done.wait();
    } catch (const std::exception& e) {
      logs::Logger::Log(LogNode, logs::EVerbosity::Debug, "Reply not delivered: %s", e.what());
    }
  });
}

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
}  // namespace

void TNode::StartUtilServer() { utilityServer.Start(); }

void TNode::OnGetInfo(web::http::http_request request)
{
  Json::Value result(Json::objectValue);
  result["id"] = NodeId();
  result["server-hub"] = hubAddress;
  result["info"] = info;
  Answer(request, web::http::status_codes::OK, NodeJsonLine(result), "application/json");
}

void TNode::OnGetSubNodes(web::http::http_request request)
{
  // The path as it came: the library's relative form merges repeated slashes, and a
  // remainder of only slashes ("//") is a malformed request here.
  static const std::string resource = "/GetSubNodes";
  std::string path = request.request_uri().path();
  path = path.rfind(resource, 0) == 0 ? path.substr(resource.size()) : request.relative_uri().path();
  std::string group;
  bool filtered = false;
  if (!path.empty() && path != "/") {
    const std::vector<std::string> segments = PathSegments(path);
    if (segments.empty() || segments.size() >= 3) {
      Answer(request, web::http::status_codes::BadRequest, "Bad request format", "text/plain; charset=utf-8");
      return;
    }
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
  Answer(request, web::http::status_codes::OK, NodeJsonLine(result), "application/json");
}
