/*
 * Routes HTTP requests to registered handlers, with one cpprestsdk listener for each full URI.
 * AddHandler creates or extends the group stored under that URI, Start opens the groups'
 * listeners, and an arriving request is dispatched inside its group by method name. The base
 * address has to be configured before handlers are added, because it becomes part of their key.
 * Stop closes what was opened and empties the table, so handlers must be registered again before
 * another Start.
 */
#include "foundation/RESTServer.h"

#include <cpprest/uri_builder.h>

#include <stdexcept>

using web::http::http_request;
using web::http::status_code;

namespace
{
// A reply's task carries the failure of a client that went away; pplx ends the process for a
// failed task nobody looked at, so every reply is observed here.
void ObserveReply(pplx::task<void> reply)
{
  // The continuation takes the task rather than its result, so it runs after a failure too; wait()
  // then rethrows that failure into the catch block.
  reply.then([](pplx::task<void> done) {
    try {
      done.wait();
    } catch (const std::exception& e) {
      logs::Logger::Log(LogComponent, logs::EVerbosity::Debug, "Reply not delivered: %s", e.what());
    }
  });
}

std::string PathOf(const web::http::experimental::listener::http_listener& listener) { return listener.uri().path(); }
}  // namespace

RESTServer::ListenerEndpointGroup::ListenerEndpointGroup(const std::string& uri, const ListenerConfig& settings) :
    listener(web::uri(uri), settings)
{
  // The callback holds this, so a group must stay at one address while its listener lives; the
  // endpoint table keeps groups behind unique_ptr for that.
  listener.support([this](http_request request) { InternalHandleRequest(std::move(request)); });
}

// The checks keep a catch-all handler and per-method handlers apart. GET followed by POST is
// accepted; an empty method after them is refused by the second check, and GET after an empty
// method by the first. The map changes only after all three have passed.
void RESTServer::ListenerEndpointGroup::AddListener(std::string method, const Handler& handler)
{
  const std::string shown = method.empty() ? "all" : method;
  if (handlers.count(std::string())) {
    throw std::runtime_error("Cannot add a listener for '" + shown + "' on " + PathOf(listener) +
                             " because there is already a listener for " + "all");
  }
  if (method.empty() && !handlers.empty()) {
    throw std::runtime_error("Cannot add a listener for 'all' on " + PathOf(listener) +
                             " because there is already a listener on this endpoint");
  }
  if (handlers.count(method)) {
    throw std::runtime_error("Cannot add a listener for '" + method + "' on " + PathOf(listener) +
                             " because there is already a listener for " + method);
  }
  handlers.emplace(std::move(method), handler);
}

void RESTServer::ListenerEndpointGroup::AddListener(const Handler& handler) { AddListener(std::string(), handler); }

void RESTServer::ListenerEndpointGroup::InternalHandleRequest(http_request request)
{
  if (handlers.empty()) return;
  // When a catch-all exists it is the sole entry, so looking it up first cannot hide a handler for
  // a specific method.
  auto all = handlers.find(std::string());
  if (all != handlers.end()) {
    all->second(request);
    return;
  }
  auto exact = handlers.find(request.method());
  if (exact != handlers.end()) {
    exact->second(request);
    return;
  }
  // The URI is known but the method has no handler: the client gets 501.
  ObserveReply(request.reply(web::http::status_codes::NotImplemented));
}

RESTServer::RESTServer() : logCategory(&LogComponent) {}

RESTServer::~RESTServer() { Stop(); }

void RESTServer::ConfigureServer(const std::string& host, int port)
{
  // The host text is placed before the port unchanged, so it has to bring the scheme with it.
  baseURI = web::uri_builder(web::uri(host + ":" + std::to_string(port))).to_uri();
}

void RESTServer::AddHandler(const web::uri& uri, std::string method, const Handler& handler)
{
  web::uri_builder builder(baseURI);
  builder.append(uri);
  // The complete text is the key, so GET and POST on one path share a listener instead of
  // competing for the same address.
  const std::string full = builder.to_string();
  auto found = endpoints.find(full);
  if (found != endpoints.end()) {
    found->second->AddListener(std::move(method), handler);
    return;
  }
  // Built apart and inserted only once it holds its handler, so a refused URI leaves no group.
  auto group = std::make_unique<ListenerEndpointGroup>(full, listenerSettings);
  group->AddListener(std::move(method), handler);
  endpoints.emplace(full, std::move(group));
}

void RESTServer::AddHandler(const web::uri& uri, const Handler& handler) { AddHandler(uri, std::string(), handler); }

void RESTServer::AddDefaultListener()
{
  // Appending an empty URI leaves the base itself. OnRequest is called through this, so an
  // override in a derived server is the one that runs.
  AddHandler(web::uri(), [this](http_request request) { OnRequest(std::move(request)); });
}

void RESTServer::OnRequest(http_request request)
{
  ObserveReply(request.reply(web::http::status_codes::NotImplemented));
}

void RESTServer::Start()
{
  for (auto& [uri, group] : endpoints) {
    try {
      // wait() blocks until the listener is open and rethrows a failure, so the flag below is set
      // only for listeners that really opened.
      group->listener.open().wait();
    } catch (const std::exception& e) {
      Log(logs::EVerbosity::Error, "Failed to open listener at %s: %s", uri.c_str(), e.what());
      continue;
    }
    group->opened = true;
    Log(logs::EVerbosity::Info, "Listening for requests on %s", uri.c_str());
  }
}

// Blocks while the listeners close one after another; groups that never opened are skipped. A
// second call finds an empty table and does nothing, so an explicit Stop before destruction is
// fine.
void RESTServer::Stop()
{
  for (auto& [uri, group] : endpoints) {
    if (!group->opened) continue;
    try {
      group->listener.close().wait();
    } catch (const std::exception& e) {
      Log(logs::EVerbosity::Warning, "Failed to close listener at %s: %s", uri.c_str(), e.what());
      continue;
    }
    group->opened = false;
    Log(logs::EVerbosity::Debug, "Closed listener for requests on %s", uri.c_str());
  }
  // Groups own the handlers that requests run, so they are destroyed only after the close
  // attempts.
  endpoints.clear();
}

size_t RESTServer::OpenedEndpointCount() const
{
  size_t count = 0;
  for (const auto& [uri, group] : endpoints) count += group->opened ? 1 : 0;
  return count;
}

// Returns without waiting for delivery; a failure shows up only in the debug log. An empty body is
// sent as a bare status without the text content type.
void RESTServer::RespondToRequest(http_request& request, unsigned short status, const std::string& body)
{
  if (body.empty())
    ObserveReply(request.reply(status_code(status)));
  else
    ObserveReply(request.reply(status_code(status), body, "text/plain; charset=utf-8"));
}
