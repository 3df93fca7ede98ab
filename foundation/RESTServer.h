#pragma once

#include "ground/Logger.h"

// cpprestsdk's U() macro breaks other headers (GoogleTest's); the build also defines this.
#ifndef _TURN_OFF_PLATFORM_STRING
#define _TURN_OFF_PLATFORM_STRING
#endif
#include <cpprest/http_listener.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>

// A small HTTP front end over cpprestsdk's listener. The owner configures the base address,
// registers handlers per path and method, then starts and stops every listener together.
//
// Threads: requests run on the REST library's threads, several at once, and read the handler
// maps without a lock. So handlers are added before Start and only removed by Stop; a handler
// answers its request itself and locks what it shares.
class RESTServer : public logs::LoggingComponent
{
 public:
  using Handler = std::function<void(web::http::http_request)>;
  using ListenerConfig = web::http::experimental::listener::http_listener_config;

  // One listener per full URI and its handlers: either one handler for every method (stored
  // under the empty method name) or any number under distinct method names.
  class ListenerEndpointGroup
  {
   public:
    ListenerEndpointGroup(const std::string& uri, const ListenerConfig& settings);

    // Refusals throw std::runtime_error with the conflict text and change nothing.
    void AddListener(std::string method, const Handler& handler);
    void AddListener(const Handler& handler);
    void InternalHandleRequest(web::http::http_request request);

    web::http::experimental::listener::http_listener listener;
    std::atomic<bool> opened{false};
    std::map<std::string, Handler> handlers;
  };

  RESTServer();
  // Stops first: closes the listeners before the handlers they call are gone.
  virtual ~RESTServer();
  RESTServer(const RESTServer&) = delete;
  RESTServer& operator=(const RESTServer&) = delete;

  // Base of every handler URI added afterwards: host, ":" and the port.
  void ConfigureServer(const std::string& host, int port);
  // uri is appended to the base URI. Throws the library's URI or argument exception for a URI
  // it cannot listen on, std::runtime_error for a conflicting registration.
  void AddHandler(const web::uri& uri, std::string method, const Handler& handler);
  void AddHandler(const web::uri& uri, const Handler& handler);
  // The base URI itself, every method, served by OnRequest.
  virtual void AddDefaultListener();
  // Answers 501; derived servers override it to serve the default listener.
  virtual void OnRequest(web::http::http_request request);

  // Opens every listener; one that cannot open is logged and the others still open.
  void Start();
  // Closes the open listeners and forgets every endpoint and handler.
  void Stop();

  static void RespondToRequest(web::http::http_request& request, unsigned short status, const std::string& body);

  const web::uri& BaseURI() const { return baseURI; }
  void SetLogCategory(const logs::LogCategory& category) { logCategory = &category; }
  const logs::LogCategory& GetLogCategory() const override { return *logCategory; }

  // Number of endpoint groups (one per full URI) and how many of them are open.
  size_t EndpointCount() const { return endpoints.size(); }
  size_t OpenedEndpointCount() const;

 private:
  web::uri baseURI;
  std::map<std::string, std::unique_ptr<ListenerEndpointGroup>> endpoints;
  const logs::LogCategory* logCategory;
  ListenerConfig listenerSettings;
};
