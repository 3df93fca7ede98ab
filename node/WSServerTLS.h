#pragma once

#include "foundation/UnsentAccounting.h"
#include "foundation/WSCountedRequest.h"
#include "foundation/WSServerBase.h"

#include <boost/asio/ssl/context.hpp>
#include <websocketpp/config/asio.hpp>
#include <websocketpp/server.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

// The "tls" object every TLS WebSocket server reads: where its certificate, private key and
// Diffie-Hellman parameters are, how strict it is and how long one TLS context serves.
const JsonSchema& WSServerTLSSchema();

// The endpoint configuration of WSServerTLS: websocketpp's TLS server over Boost.Asio, a
// configuration of its own so that its choice of a connection's processor is the server's,
// whose requests are read by the plain server's request type (WSCountedRequest.h: a head of
// more header lines than it takes is answered 431, for each line costs a parsed entry of about
// a hundred bytes however short it is), and whose connections carry their account of what
// they hold.
struct WSServerTLSConfig : public websocketpp::config::asio_tls
{
  typedef wsrequest::request request_type;
  struct transport_config : public websocketpp::config::asio_tls::transport_config
  {
    typedef wsrequest::request request_type;
  };
  typedef websocketpp::transport::asio::endpoint<transport_config> transport_type;

  // A WebSocket server takes no request body: a request that announces one (a handshake, or a
  // plain HTTP request it would answer 426 anyway) is answered 413 at the end of its head,
  // before any of its body is read. The library's own bound read and held up to 32 MB for each
  // connection before it answered. A derived server that answers HTTP requests with bodies
  // sets its bound on the endpoint.
  static const std::size_t max_http_body_size = 0;

  // websocketpp derives every connection from this.
  struct connection_base
  {
    // What the server holds for the connection (the stream's message being read), counted
    // against its source and in all. Null for a connection whose address could not be read
    // (gone before it was looked at).
    std::shared_ptr<UnsentAccounting::FAccount> account;
  };
};

// Only RFC 6455 handshakes are taken (wsendpoint::ChooseProcessor, WSServerTLS.cpp), and a
// stream's message being read counts with its connection's account (wsframes::CountedFrames).
template <>
websocketpp::lib::error_code websocketpp::connection<WSServerTLSConfig>::initialize_processor();

// A WebSocket server over TLS (websocketpp over Boost.Asio and OpenSSL). It reads "port-wss",
// "threads" and the "tls" object from its configuration, makes its Diffie-Hellman parameter
// file when that is missing (or at every start when asked), and builds a TLS context at the
// first handshake and again at the first handshake after "tls.lifetime" hours, so a renewed
// certificate is picked up without a restart. Open connections keep the context they were
// set up with. Its event loop runs on one thread whatever "threads" asks for: TLS streams are
// not safe on several threads with this Boost.Asio.
//
// Life cycle as WSServerBase: construct, load the configuration, InitServer, install handlers
// on the endpoint (handshakes are checked in ValidateHandshake, and only RFC 6455 ones reach
// it; set no TCP pre-init handler: the server's gives each connection its account) and listen
// on Port(), Start, Stop, destroy. A derived server whose handlers
// use its own members calls Stop at the start of its own destructor.
class WSServerTLS : public WSServerBase
{
 public:
  using Endpoint = websocketpp::server<WSServerTLSConfig>;
  using ContextPtr = std::shared_ptr<boost::asio::ssl::context>;

  WSServerTLS();
  // Stops a server still running.
  ~WSServerTLS() override;

  void OnConfigLoaded(const std::filesystem::path& file) override;
  void RunServer() override;
  // Starts accepting; throws websocketpp::exception when the endpoint is not listening.
  void PreRun() override;
  // Stops listening, then lets the event loops end once the open connections have closed.
  void PreStop() override;
  // Closes the acceptor if PreStop could not do it safely.
  void PostStop() override;
  // Makes the DH parameter file when due (this blocks while it is generated), installs the
  // TLS init and pre-bind handlers, turns on address reuse and initialises the endpoint's I/O.
  int Initialize() override;

  // Builds a fresh context from the current settings. Problems are reported and the context
  // as far as it got is returned: a context without certificate or key fails its handshakes.
  virtual ContextPtr create_tls_context(std::weak_ptr<void> connection) const;

  // The endpoint's TLS init handler; any thread may call it at any time. The endpoint asks
  // for a connection's context when it prepares to accept that connection, so a context
  // rebuilt after the lifetime serves from the connection after the one that found it old.
  ContextPtr on_tls_init(std::weak_ptr<void> connection);
  // The private key's password, for OpenSSL's password callback. Never logged.
  const std::string& get_password() const { return privateKeyPassword; }

  // What the streams' messages being read hold, in all and of one source (its address, as
  // WSServer::SourceKey makes it), from a frame's header until its message is whole. Nothing
  // else of what the server holds is counted, and no bound acts on these.
  std::size_t NotedHeldTotal() const { return accounting.Total(); }
  std::size_t NotedHeldBy(const std::string& source) const { return accounting.SourceHeld(source); }

  Endpoint& GetEndpoint() { return endpoint; }
  const std::filesystem::path& DhParamsFile() const { return dhParamsFile; }
  const std::filesystem::path& CertificateFile() const { return certificateFile; }
  const std::filesystem::path& PrivateKeyFile() const { return privateKeyFile; }
  boost::asio::ssl::context::file_format PrivateKeyFormat() const { return privateKeyFormat; }
  uint64_t LifetimeMs() const { return lifetimeMs; }

 protected:
  void AbortServer() override;
  // The monotonic clock the context's age is measured on; tests drive it.
  virtual uint64_t NowMs() const;

 private:
  void GenerateDhParams();
  // The endpoint's TCP pre-init handler: gives each accepted connection its account before
  // anything of it is read.
  void OpenAccount(websocketpp::connection_hdl hdl);

  bool generateDhParamsAlways = false;
  bool modernSecurity = false;
  int32_t dhParamsSize = 2048;
  std::filesystem::path dhParamsFile;
  std::filesystem::path certificateFile;
  std::filesystem::path privateKeyFile;
  std::string privateKeyPassword;
  // 0: the first context serves for good.
  uint64_t lifetimeMs = 0;
  boost::asio::ssl::context::file_format privateKeyFormat = boost::asio::ssl::context::pem;

  // Guards currentContext and lastContextMs; taken alone, held while a context is built so
  // concurrent handshakes neither race on them nor each build one.
  std::mutex contextMutex;
  uint64_t lastContextMs = 0;
  ContextPtr currentContext;

  // Accounts and their holds may outlive it.
  UnsentAccounting accounting;

 protected:
  // Last: destroyed first, while everything its handlers could reach still exists.
  Endpoint endpoint;
};
