#include "node/WSServerTLS.h"

#include "foundation/WSCountedFrames.h"
#include "foundation/WSEndpointSteps.h"
#include "foundation/WSServer.h"
#include "ground/Timing.h"
#include "node/DhParams.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>

namespace
{
namespace ssl = boost::asio::ssl;

constexpr uint64_t kMsPerHour = 3'600'000;

// One event-loop thread. With Boost.Asio 1.74 the intermediate steps of a TLS stream's
// operations run outside the connection's strand, so a read and a shutdown of one connection
// can touch its OpenSSL state from two threads at once (a data race that loses OpenSSL's
// buffers and can corrupt them). Plain TCP servers are not affected.
constexpr unsigned kTlsThreadsMax = 1;

// A closed TLS connection can take the transport's whole socket-shutdown time-out to let go:
// with this Boost.Asio and OpenSSL the TLS shutdown often completes only by that timer. Stop
// waits a little longer than that, so connections that closed in time end on their own and
// only connections really left open are cut.
constexpr std::chrono::milliseconds kTlsShutdownTimeout{
  websocketpp::config::asio_tls::transport_config::timeout_socket_shutdown};
constexpr std::chrono::milliseconds kStopGraceTls = kTlsShutdownTimeout + std::chrono::milliseconds(1000);
static_assert(kStopGraceTls > kTlsShutdownTimeout, "Stop must outwait the TLS shutdown time-out");
// Each IPv6 address is a source of its own, as by default on the plain server.
constexpr unsigned kIpv6SourceBits = 128;
// Smaller DH parameters are refused by the schema: they no longer protect a key exchange.
constexpr unsigned kDhParamsBitsMin = 1024;

// Cipher strings: the modern one only with forward secrecy, the other also for old clients.
constexpr const char* kModernCiphers =
  "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:"
  "ECDHE-ECDSA-AES256-GCM-SHA384:DHE-RSA-AES128-GCM-SHA256:DHE-DSS-AES128-GCM-SHA256:"
  "kEDH+AESGCM:ECDHE-RSA-AES128-SHA256:ECDHE-ECDSA-AES128-SHA256:ECDHE-RSA-AES128-SHA:"
  "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES256-SHA384:ECDHE-ECDSA-AES256-SHA384:ECDHE-RSA-AES256-SHA:"
  "ECDHE-ECDSA-AES256-SHA:DHE-RSA-AES128-SHA256:DHE-RSA-AES128-SHA:DHE-DSS-AES128-SHA256:"
  "DHE-RSA-AES256-SHA256:DHE-DSS-AES256-SHA:DHE-RSA-AES256-SHA:!aNULL:!eNULL:!EXPORT:!DES:!RC4:"
  "!3DES:!MD5:!PSK";
constexpr const char* kCompatibleCiphers =
  "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:"
  "ECDHE-ECDSA-AES256-GCM-SHA384:DHE-RSA-AES128-GCM-SHA256:DHE-DSS-AES128-GCM-SHA256:"
  "kEDH+AESGCM:ECDHE-RSA-AES128-SHA256:ECDHE-ECDSA-AES128-SHA256:ECDHE-RSA-AES128-SHA:"
  "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES256-SHA384:ECDHE-ECDSA-AES256-SHA384:ECDHE-RSA-AES256-SHA:"
  "ECDHE-ECDSA-AES256-SHA:DHE-RSA-AES128-SHA256:DHE-RSA-AES128-SHA:DHE-DSS-AES128-SHA256:"
  "DHE-RSA-AES256-SHA256:DHE-DSS-AES256-SHA:DHE-RSA-AES256-SHA:AES128-GCM-SHA256:"
  "AES256-GCM-SHA384:AES128-SHA256:AES256-SHA256:AES128-SHA:AES256-SHA:AES:CAMELLIA:"
  "DES-CBC3-SHA:!aNULL:!eNULL:!EXPORT:!DES:!RC4:!MD5:!PSK:!aECDH:!EDH-DSS-DES-CBC3-SHA:"
  "!EDH-RSA-DES-CBC3-SHA:!KRB5-DES-CBC3-SHA";

JsonSchema Optional(Json::ValueType type, const char* description, const Json::Value& value)
{
  return JsonSchema(type, description, value, /*required=*/false);
}

JsonSchema BuildWSServerTLSSchema()
{
  JsonSchema dhParamsSize = Optional(Json::uintValue, "How many DH params to generate", Json::Value(2048u));
  dhParamsSize.AddConstraint(ValueLimit(ELimitType::MoreThanOrEqual, Json::Value(kDhParamsBitsMin)));
  const JsonSchema tls(
    {
      {"shared-directory", Optional(Json::stringValue, "Directory where to look for certificates", ".")},
      {"generate-dh-params-always", Optional(Json::booleanValue, "Generate DH params file on every boot", false)},
      {"modern-security", Optional(Json::booleanValue, "Use TLS 1.2", true)},
      {"dh-params", Optional(Json::stringValue, "Name of DH params file to generate", "dh.pem")},
      {"dh-params-size", dhParamsSize},
      {"certificate", JsonSchema(Json::stringValue, "Name of the certificate file to load")},
      {"private-key", JsonSchema(Json::stringValue, "Name of the private key file to load")},
      {"private-key-password",
       Optional(Json::stringValue, "If the private key is password protected, give a password for it here", "")},
      {"lifetime", Optional(Json::uintValue,
                            "How long before the TLS context has to be re-created [hours] (effectively the update "
                            "interval for the certificate)",
                            Json::Value(24u))},
    },
    "TLS configuration", /*required=*/true);
  return JsonSchema({{"tls", tls}}, "", /*required=*/true);
}
}  // namespace

const JsonSchema& WSServerTLSSchema()
{
  static const JsonSchema schema = BuildWSServerTLSSchema();
  return schema;
}

WSServerTLS::WSServerTLS()
{
  Schema() += WSServerTLSSchema();
  SetStopGrace(kStopGraceTls);
}

WSServerTLS::~WSServerTLS()
{
  if (WorkerCount() != 0) {
    Log(logs::EVerbosity::Warning, "Server destroyed without Stop; stopping it");
    Stop();
  }
}

void WSServerTLS::OnConfigLoaded(const std::filesystem::path& file)
{
  WSServerBase::OnConfigLoaded(file);
  const Json::Value size = GetConfig("tls.dh-params-size");
  if (size.asUInt64() > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
    throw ConfigError("Value of member 'tls.dh-params-size' is too large", size);

  if (threads > kTlsThreadsMax) {
    Log(logs::EVerbosity::Warning,
        "TLS server will use %u thread, not %u: its TLS streams are not safe on several threads", kTlsThreadsMax,
        threads);
    threads = kTlsThreadsMax;
  }

  const std::filesystem::path shared = GetConfig("tls.shared-directory").asString() + "/";
  const auto resolve = [&shared](const Json::Value& name) {
    const std::filesystem::path path(name.asString());
    return path.has_root_directory() ? path : shared / path;
  };
  generateDhParamsAlways = GetConfig("tls.generate-dh-params-always").asBool();
  modernSecurity = GetConfig("tls.modern-security").asBool();
  dhParamsFile = resolve(GetConfig("tls.dh-params"));
  dhParamsSize = static_cast<int32_t>(size.asUInt64());
  certificateFile = resolve(GetConfig("tls.certificate"));
  privateKeyFile = resolve(GetConfig("tls.private-key"));
  // Exactly ".der": any other spelling is read as PEM.
  privateKeyFormat = privateKeyFile.extension() == ".der" ? ssl::context::asn1 : ssl::context::pem;
  privateKeyPassword = GetConfig("tls.private-key-password").asString();
  // Saturates: a lifetime beyond the 64-bit range of milliseconds means never renew.
  const uint64_t hours = GetConfig("tls.lifetime").asUInt64();
  lifetimeMs = hours > std::numeric_limits<uint64_t>::max() / kMsPerHour ? std::numeric_limits<uint64_t>::max()
                                                                         : hours * kMsPerHour;
}

template <>
websocketpp::lib::error_code websocketpp::connection<WSServerTLSConfig>::initialize_processor()
{
  return wsendpoint::ChooseProcessor(m_request, m_response, [this] {
    if (!account) {
      m_processor = get_processor(wsendpoint::WebSocketVersion);
      return;
    }
    m_processor = lib::make_shared<wsframes::CountedFrames<WSServerTLSConfig>>(
      transport_con_type::is_secure(), m_is_server, m_msg_manager, lib::ref(m_rng), account, m_max_message_size);
  });
}

void WSServerTLS::OpenAccount(websocketpp::connection_hdl hdl)
{
  websocketpp::lib::error_code ec;
  const Endpoint::connection_ptr con = endpoint.get_con_from_hdl(hdl, ec);
  if (ec || !con) return;
  boost::system::error_code socketError;
  const auto remote = con->get_raw_socket().remote_endpoint(socketError);
  // A client already gone: its first read fails and ends the connection.
  if (socketError) return;
  con->account = accounting.Open(con, WSServer::SourceKey(remote.address(), kIpv6SourceBits));
}

int WSServerTLS::Initialize()
{
  std::error_code ec;
  if (generateDhParamsAlways || !std::filesystem::exists(dhParamsFile, ec)) GenerateDhParams();

  endpoint.set_tcp_pre_init_handler([this](websocketpp::connection_hdl hdl) { OpenAccount(std::move(hdl)); });
  endpoint.set_tls_init_handler([this](websocketpp::connection_hdl hdl) { return on_tls_init(hdl); });
  // Dispatched virtually: a derived server's own pre_tcp_bind is honoured.
  endpoint.set_tcp_pre_bind_handler(
    [this](std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor) { return pre_tcp_bind(std::move(acceptor)); });
  // Only RFC 6455 handshakes get here (initialize_processor below).
  endpoint.set_validate_handler([this](websocketpp::connection_hdl hdl) { return ValidateHandshake(std::move(hdl)); });
  endpoint.set_reuse_addr(true);
  endpoint.init_asio();
  return 0;
}

void WSServerTLS::GenerateDhParams()
{
  Log(logs::EVerbosity::Important, "Generating DH param file (%d) at %s... This will take a while, pe patient!\n",
      dhParamsSize, dhParamsFile.c_str());
  // Generated in-process: no shell and no program found on PATH sees the configured path.
  std::string error;
  if (!tlsparams::GenerateDhParamsFile(dhParamsFile, dhParamsSize, error)) {
    // Loading the file then fails at the first handshake and is reported there too.
    Log(logs::EVerbosity::Error, "DH param file %s could not be generated: %s", dhParamsFile.c_str(), error.c_str());
    return;
  }
  Log(logs::EVerbosity::Important, "DONE!");
}

uint64_t WSServerTLS::NowMs() const { return ytime::GetTimeMsec(); }

WSServerTLS::ContextPtr WSServerTLS::on_tls_init(std::weak_ptr<void> connection)
{
  std::lock_guard<std::mutex> lock(contextMutex);
  const uint64_t now = NowMs();
  // Measured as an age, not as last + lifetime, so a huge lifetime cannot wrap around.
  const bool outdated = lifetimeMs != 0 && now > lastContextMs && now - lastContextMs > lifetimeMs;
  if (!currentContext || outdated) {
    currentContext = create_tls_context(std::move(connection));
    lastContextMs = NowMs();
  }
  return currentContext;
}

WSServerTLS::ContextPtr WSServerTLS::create_tls_context(std::weak_ptr<void> connection) const
{
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  try {
    if (modernSecurity)
      context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv3 | ssl::context::no_tlsv1);
    else
      context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv3);

    if (privateKeyFormat == ssl::context::pem)
      context->set_password_callback([this](std::size_t, ssl::context::password_purpose) { return get_password(); });

    std::error_code ec;
    if (!std::filesystem::exists(certificateFile, ec))
      Log(logs::EVerbosity::Warning, "Certificate file %s does not exist!", certificateFile.c_str());
    else
      context->use_certificate_chain_file(certificateFile.string());

    if (!std::filesystem::exists(privateKeyFile, ec))
      Log(logs::EVerbosity::Warning, "Private key file %s does not exist!", privateKeyFile.c_str());
    else
      context->use_private_key_file(privateKeyFile.string(), privateKeyFormat);

    context->use_tmp_dh_file(dhParamsFile.string());

    if (::SSL_CTX_set_cipher_list(context->native_handle(), modernSecurity ? kModernCiphers : kCompatibleCiphers) !=
        1) {
      ::ERR_clear_error();
      std::cout << "Error setting cipher list" << std::endl;
      Log(logs::EVerbosity::Error, "Error setting cipher list");
    }
  } catch (const std::exception& e) {
    // The texts name the failed step and OpenSSL's reason, never the password.
    std::cout << "Exception: " << e.what() << std::endl;
    Log(logs::EVerbosity::Error, "Exception: %s", e.what());
  }
  return context;
}

void WSServerTLS::RunServer() { endpoint.run(); }

void WSServerTLS::PreRun() { wsendpoint::StartAccepting(endpoint); }

void WSServerTLS::PreStop() { wsendpoint::StopAccepting(*this, endpoint); }

void WSServerTLS::PostStop() { wsendpoint::CloseAcceptor(*this, endpoint); }

void WSServerTLS::AbortServer() { endpoint.stop(); }
