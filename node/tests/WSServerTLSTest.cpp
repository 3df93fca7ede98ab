#include "node/WSServerTLS.h"

#include "TlsTestFiles.h"
#include "foundation/tests/LogCapture.h"
#include "foundation/tests/WsEchoClient.h"

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' own allocator's count (their allocator_interface.h, not installed here).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_client.hpp>

#include <dirent.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace
{
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

constexpr uint64_t kHourMs = 3'600'000;
constexpr uint64_t kClockStartMs = 1'000;

// Echoes every frame, counts the contexts it builds and reads the time from a clock the
// test moves.
class EchoTlsServer : public WSServerTLS
{
 public:
  EchoTlsServer()
  {
    endpoint.clear_access_channels(websocketpp::log::alevel::all);
    endpoint.clear_error_channels(websocketpp::log::elevel::all);
    endpoint.set_message_handler([this](websocketpp::connection_hdl hdl, Endpoint::message_ptr msg) {
      websocketpp::lib::error_code ec;
      endpoint.send(hdl, msg->get_payload(), msg->get_opcode(), ec);
    });
  }
  // The handlers above use this object: stop before it goes.
  ~EchoTlsServer() override { Stop(); }

  ContextPtr create_tls_context(std::weak_ptr<void> connection) const override
  {
    ++contextsBuilt;
    return WSServerTLS::create_tls_context(std::move(connection));
  }

  // Loads the configuration, initialises, listens on an ephemeral loopback port and starts.
  void Run(const Json::Value& config, const std::string& threadName = "tls-test")
  {
    LoadSubconfiguration(config, "tls.conf");
    ASSERT_EQ(InitServer(), 0);
    endpoint.listen(tcp::endpoint(boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(Port())));
    websocketpp::lib::asio::error_code ec;
    listeningPort = endpoint.get_local_endpoint(ec).port();
    ASSERT_FALSE(ec) << ec.message();
    Start(threadName);
  }

  uint16_t ListeningPort() const { return listeningPort; }
  void AdvanceClock(uint64_t ms) { clockMs += ms; }
  unsigned ContextsBuilt() const { return contextsBuilt; }

 protected:
  uint64_t NowMs() const override { return clockMs; }

 private:
  std::atomic<uint64_t> clockMs{kClockStartMs};
  mutable std::atomic<unsigned> contextsBuilt{0};
  uint16_t listeningPort = 0;
};

// The DER form of the certificate the server presented on the connection.
std::string PeerCertificateOf(websocketpp::client<websocketpp::config::asio_tls_client>& client,
                              websocketpp::connection_hdl hdl)
{
  websocketpp::lib::error_code ec;
  auto con = client.get_con_from_hdl(hdl, ec);
  if (ec) return {};
  X509* peer = ::SSL_get1_peer_certificate(con->get_socket().native_handle());
  if (!peer) return {};
  unsigned char* der = nullptr;
  const int length = ::i2d_X509(peer, &der);
  std::string text = length > 0 ? std::string(reinterpret_cast<char*>(der), static_cast<size_t>(length)) : "";
  OPENSSL_free(der);
  X509_free(peer);
  return text;
}

// An echo client over TLS that trusts only the given certificate and keeps the one the
// server presented.
class TlsClient : public nettest::WsEchoClient<websocketpp::config::asio_tls_client>
{
 public:
  TlsClient(uint16_t port, const fs::path& trusted) :
      WsEchoClient(
        "wss://127.0.0.1:" + std::to_string(port) + "/echo",
        [trusted](Client& configured) {
          configured.set_tls_init_handler([trusted](websocketpp::connection_hdl) {
            auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
            context->set_verify_mode(ssl::verify_peer);
            context->load_verify_file(trusted.string());
            return context;
          });
        },
        &PeerCertificateOf)
  {
  }
  // The DER form of the certificate the server presented.
  std::string PeerCertificate() { return OpenDetail(); }
};

size_t CountThreadsNamed(const std::string& name)
{
  size_t count = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return count;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string comm_name;
    if (std::getline(comm, comm_name) && comm_name == name) ++count;
  }
  ::closedir(dir);
  return count;
}

// A directory with a self-signed certificate, its key and DH parameters, and the
// configuration that names them.
class TlsServerTest : public ::testing::Test
{
 protected:
  TlsServerTest()
  {
    credentials.WriteCertificatePem(Dir() / "cert.pem");
    credentials.WriteKeyPem(Dir() / "key.pem");
    tlstest::WriteKnownDhParams(Dir() / "dh.pem");
  }

  const fs::path& Dir() const { return dir.Path(); }

  Json::Value Config(unsigned threads = 1) const
  {
    Json::Value config;
    config["port-wss"] = 0;
    config["threads"] = threads;
    Json::Value& tls = config["tls"];
    tls["shared-directory"] = Dir().string();
    tls["certificate"] = "cert.pem";
    tls["private-key"] = "key.pem";
    tls["dh-params"] = "dh.pem";
    tls["lifetime"] = 0;
    return config;
  }

  tlstest::TempDir dir;
  tlstest::SelfSigned credentials;
};

TEST_F(TlsServerTest, EchoesOverTlsWithAVerifiedCertificate)
{
  nettest::LogCapture log(LogComponent);
  EchoTlsServer server;
  server.Run(Config(/*threads=*/3), "tls-thread-long-name");
  // One event-loop thread, whatever was asked for, and the operator is told.
  EXPECT_TRUE(log.Has(logs::EVerbosity::Warning,
                      "TLS server will use 1 thread, not 3: its TLS streams are not safe on several threads"));
  EXPECT_EQ(server.Threads(), 1u);
  EXPECT_EQ(server.WorkerCount(), 1u);
  EXPECT_EQ(CountThreadsNamed("tls-thread-long"), 1u);  // cut to 15 characters
  {
    TlsClient client(server.ListeningPort(), Dir() / "cert.pem");
    ASSERT_TRUE(client.WaitOpen());
    EXPECT_TRUE(client.Echoes("hello over tls"));
    EXPECT_TRUE(client.Echoes(std::string("\x00\x01\xff\x7f bin", 8), websocketpp::frame::opcode::binary));
    client.Close();
    EXPECT_TRUE(client.WaitClosed());
  }
  EXPECT_EQ(server.ContextsBuilt(), 1u);

  // Stop joins every server thread, and the port no longer accepts.
  server.Stop();
  EXPECT_EQ(server.WorkerCount(), 0u);
  EXPECT_EQ(CountThreadsNamed("tls-thread-long"), 0u);
  EXPECT_FALSE(server.Initialized());
  TlsClient late(server.ListeningPort(), Dir() / "cert.pem");
  EXPECT_FALSE(late.WaitOpen());
}

// The TLS server too takes RFC 6455 handshakes only: a draft-76 one (no version, Key1, Key2
// and eight bytes), whose processor would bound no message, is answered 426.
TEST_F(TlsServerTest, HandshakesOfOlderDraftsAreRefused)
{
  EchoTlsServer server;
  server.Run(Config());
  boost::asio::io_context io;
  ssl::context context(ssl::context::tls_client);
  context.set_verify_mode(ssl::verify_peer);
  context.load_verify_file((Dir() / "cert.pem").string());
  ssl::stream<tcp::socket> stream(io, context);
  stream.next_layer().connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), server.ListeningPort()));
  stream.handshake(ssl::stream_base::client);
  const std::string draft76 =
    "GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\nSec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\n\r\n^n:ds[4U";
  boost::asio::write(stream, boost::asio::buffer(draft76));
  boost::asio::streambuf answer;
  boost::system::error_code ec;
  boost::asio::read_until(stream, answer, "\r\n\r\n", ec);
  const std::string head(boost::asio::buffers_begin(answer.data()), boost::asio::buffers_end(answer.data()));
  EXPECT_EQ(head.rfind("HTTP/1.1 426 ", 0), 0u) << head;
  EXPECT_NE(head.find("\r\nSec-WebSocket-Version: 13\r\n"), std::string::npos) << head;

  TlsClient client(server.ListeningPort(), Dir() / "cert.pem");
  ASSERT_TRUE(client.WaitOpen());
  EXPECT_TRUE(client.Echoes("version 13"));
}

TEST_F(TlsServerTest, ClientRefusesAServerWhoseCertificateItDoesNotTrust)
{
  EchoTlsServer server;
  server.Run(Config());
  tlstest::SelfSigned other("other 127.0.0.1");
  other.WriteCertificatePem(Dir() / "other.pem");
  TlsClient client(server.ListeningPort(), Dir() / "other.pem");
  EXPECT_FALSE(client.WaitOpen());
}

TEST_F(TlsServerTest, ContextWithLifetimeZeroServesForGood)
{
  EchoTlsServer server;
  server.Run(Config());
  for (int i = 0; i < 3; ++i) {
    TlsClient client(server.ListeningPort(), Dir() / "cert.pem");
    ASSERT_TRUE(client.WaitOpen());
    EXPECT_TRUE(client.Echoes("ping"));
    server.AdvanceClock(365 * 24 * kHourMs);
  }
  EXPECT_EQ(server.ContextsBuilt(), 1u);
}

// The endpoint asks for the context when it arms the accept of the next connection, so a
// rebuilt context serves from the connection after the one that found the old one outdated.
TEST_F(TlsServerTest, ContextIsRebuiltAfterItsLifetimeWhileOpenConnectionsKeepTheirs)
{
  // The clients trust the first certificate and its renewal alike and report which one they saw.
  tlstest::SelfSigned renewed("renewed 127.0.0.1");
  renewed.WriteCertificatePem(Dir() / "renewed.pem");
  {
    std::ofstream trust(Dir() / "trust.pem", std::ios::binary);
    trust << tlstest::ReadFile(Dir() / "cert.pem") << tlstest::ReadFile(Dir() / "renewed.pem");
  }
  const fs::path trusted = Dir() / "trust.pem";

  Json::Value config = Config();
  config["tls"]["lifetime"] = 24;
  EchoTlsServer server;
  server.Run(config);
  ASSERT_EQ(server.LifetimeMs(), 24 * kHourMs);

  TlsClient first(server.ListeningPort(), trusted);
  ASSERT_TRUE(first.WaitOpen());
  EXPECT_EQ(first.PeerCertificate(), credentials.CertificateDer());

  server.AdvanceClock(24 * kHourMs);  // exactly the lifetime: still current
  TlsClient second(server.ListeningPort(), trusted);
  ASSERT_TRUE(second.WaitOpen());
  EXPECT_EQ(second.PeerCertificate(), credentials.CertificateDer());
  EXPECT_EQ(server.ContextsBuilt(), 1u);

  // The certificate is renewed on disk; one millisecond later the context is outdated.
  renewed.WriteCertificatePem(Dir() / "cert.pem");
  renewed.WriteKeyPem(Dir() / "key.pem");
  server.AdvanceClock(1);
  TlsClient third(server.ListeningPort(), trusted);
  ASSERT_TRUE(third.WaitOpen());
  TlsClient fourth(server.ListeningPort(), trusted);
  ASSERT_TRUE(fourth.WaitOpen());
  EXPECT_EQ(fourth.PeerCertificate(), renewed.CertificateDer());
  EXPECT_EQ(server.ContextsBuilt(), 2u);

  // Connections set up before keep working on the context they were set up with.
  EXPECT_TRUE(first.Echoes("first still works"));
  EXPECT_TRUE(second.Echoes("second still works"));
  EXPECT_TRUE(third.Echoes("third works"));
  EXPECT_TRUE(fourth.Echoes("fourth works"));
}

TEST_F(TlsServerTest, ConcurrentHandshakesShareOneContext)
{
  Json::Value config = Config();
  config["tls"]["lifetime"] = 1;
  EchoTlsServer server;
  server.LoadSubconfiguration(config, "tls.conf");
  constexpr int kThreads = 8;
  constexpr int kCallsPerThread = 20;

  auto handshakeBurst = [&] {
    std::mutex mutex;  // guards seen
    std::set<WSServerTLS::ContextPtr> seen;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < kCallsPerThread; ++i) {
          WSServerTLS::ContextPtr context = server.on_tls_init({});
          std::lock_guard<std::mutex> lock(mutex);
          seen.insert(context);
        }
      });
    for (std::thread& thread : threads) thread.join();
    return seen;
  };

  const auto first = handshakeBurst();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_NE(*first.begin(), nullptr);
  EXPECT_EQ(server.ContextsBuilt(), 1u);

  // Outdated while many handshakes arrive at once: exactly one of them builds the next.
  server.AdvanceClock(kHourMs + 1);
  const auto second = handshakeBurst();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(*second.begin(), *first.begin());
  EXPECT_EQ(server.ContextsBuilt(), 2u);
}

struct PathCase
{
  const char* name;
  std::function<void(Json::Value& tls)> edit;
  std::string certificate;
  std::string privateKey;
  std::string dhParams;
  ssl::context::file_format keyFormat;
};

TEST(WSServerTLSConfig, ResolvesFilesAgainstTheSharedDirectory)
{
  const std::vector<PathCase> cases = {
    {"relative names join the shared directory with a slash",
     [](Json::Value& tls) { tls["shared-directory"] = "/etc/certs"; }, "/etc/certs/cert.pem", "/etc/certs/key.pem",
     "/etc/certs/dh.pem", ssl::context::pem},
    {"default shared directory and DH file",
     [](Json::Value& tls) {
       tls.removeMember("shared-directory");
       tls.removeMember("dh-params");
     },
     "./cert.pem", "./key.pem", "./dh.pem", ssl::context::pem},
    {"absolute names are used unchanged",
     [](Json::Value& tls) {
       tls["shared-directory"] = "/etc/certs";
       tls["certificate"] = "/srv/tls/site.crt";
       tls["private-key"] = "/srv/tls/site.key";
       tls["dh-params"] = "/srv/tls/dh2048.pem";
     },
     "/srv/tls/site.crt", "/srv/tls/site.key", "/srv/tls/dh2048.pem", ssl::context::pem},
    {"relative sub-paths stay relative to the shared directory",
     [](Json::Value& tls) {
       tls["shared-directory"] = "certs";
       tls["certificate"] = "live/cert.pem";
     },
     "certs/live/cert.pem", "certs/key.pem", "certs/dh.pem", ssl::context::pem},
    {"a .der key is ASN.1", [](Json::Value& tls) { tls["private-key"] = "key.der"; }, "./cert.pem", "./key.der",
     "./dh.pem", ssl::context::asn1},
    {"the extension is compared exactly", [](Json::Value& tls) { tls["private-key"] = "key.DER"; }, "./cert.pem",
     "./key.DER", "./dh.pem", ssl::context::pem},
    {"a key without extension is PEM", [](Json::Value& tls) { tls["private-key"] = "key"; }, "./cert.pem", "./key",
     "./dh.pem", ssl::context::pem},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.name);
    Json::Value config;
    config["port-wss"] = 8443;
    config["tls"]["shared-directory"] = ".";
    config["tls"]["certificate"] = "cert.pem";
    config["tls"]["private-key"] = "key.pem";
    c.edit(config["tls"]);
    WSServerTLS server;
    server.LoadSubconfiguration(config, "tls.conf");
    EXPECT_EQ(server.CertificateFile().string(), c.certificate);
    EXPECT_EQ(server.PrivateKeyFile().string(), c.privateKey);
    EXPECT_EQ(server.DhParamsFile().string(), c.dhParams);
    EXPECT_EQ(server.PrivateKeyFormat(), c.keyFormat);
    EXPECT_EQ(server.Port(), 8443);
  }
}

TEST(WSServerTLSConfig, DefaultsOfTheTlsObject)
{
  Json::Value config;
  config["port-wss"] = 443;
  config["tls"]["certificate"] = "cert.pem";
  config["tls"]["private-key"] = "key.pem";
  WSServerTLS server;
  server.LoadSubconfiguration(config, "tls.conf");
  EXPECT_EQ(server.GetConfig("tls.shared-directory").asString(), ".");
  EXPECT_FALSE(server.GetConfig("tls.generate-dh-params-always").asBool());
  EXPECT_TRUE(server.GetConfig("tls.modern-security").asBool());
  EXPECT_EQ(server.GetConfig("tls.dh-params").asString(), "dh.pem");
  EXPECT_EQ(server.GetConfig("tls.dh-params-size").asUInt(), 2048u);
  EXPECT_EQ(server.GetConfig("tls.private-key-password").asString(), "");
  EXPECT_EQ(server.GetConfig("tls.lifetime").asUInt(), 24u);
  EXPECT_EQ(server.LifetimeMs(), 24 * kHourMs);
  EXPECT_EQ(server.Threads(), 1u);
  EXPECT_EQ(server.get_password(), "");

  // A lifetime too long for milliseconds means never renew, not a short wrapped one.
  config["tls"]["lifetime"] = Json::UInt64(UINT64_MAX / 1000);
  server.LoadSubconfiguration(config, "tls.conf");
  EXPECT_EQ(server.LifetimeMs(), UINT64_MAX);
}

struct RefusedCase
{
  const char* name;
  std::function<void(Json::Value& config)> edit;
  bool configError;  // else SchemaError
  std::string messagePart;
};

TEST(WSServerTLSConfig, RefusesBadTlsObjects)
{
  const std::vector<RefusedCase> cases = {
    {"no tls object", [](Json::Value& c) { c.removeMember("tls"); }, false, "tls"},
    {"tls is not an object", [](Json::Value& c) { c["tls"] = "cert.pem"; }, false, "tls"},
    {"no certificate", [](Json::Value& c) { c["tls"].removeMember("certificate"); }, false, "certificate"},
    {"no private key", [](Json::Value& c) { c["tls"].removeMember("private-key"); }, false, "private-key"},
    {"DH parameters below 1024 bits", [](Json::Value& c) { c["tls"]["dh-params-size"] = 1023; }, false,
     "dh-params-size"},
    {"negative lifetime", [](Json::Value& c) { c["tls"]["lifetime"] = -1; }, false, "lifetime"},
    {"fractional lifetime", [](Json::Value& c) { c["tls"]["lifetime"] = 1.5; }, false, "lifetime"},
    {"modern-security not a bool", [](Json::Value& c) { c["tls"]["modern-security"] = "yes"; }, false,
     "modern-security"},
    {"no port", [](Json::Value& c) { c.removeMember("port-wss"); }, false, "port-wss"},
    {"zero threads", [](Json::Value& c) { c["threads"] = 0; }, false, "threads"},
    {"DH size beyond 32 bits", [](Json::Value& c) { c["tls"]["dh-params-size"] = Json::UInt64(1) << 31; }, true,
     "dh-params-size"},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    Json::Value config;
    config["port-wss"] = 8443;
    config["tls"]["certificate"] = "cert.pem";
    config["tls"]["private-key"] = "key.pem";
    c.edit(config);
    WSServerTLS server;
    try {
      server.LoadSubconfiguration(config, "tls.conf");
      ADD_FAILURE() << "accepted";
    } catch (const SchemaError& e) {
      EXPECT_FALSE(c.configError) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.messagePart), std::string::npos) << e.what();
    } catch (const ConfigError& e) {
      EXPECT_TRUE(c.configError) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.messagePart), std::string::npos) << e.what();
    }
    // A refused document leaves the server unconfigured.
    EXPECT_TRUE(server.RootConfigNode().isNull());
  }

  // The smallest DH size allowed is accepted.
  Json::Value config;
  config["port-wss"] = 8443;
  config["tls"]["certificate"] = "cert.pem";
  config["tls"]["private-key"] = "key.pem";
  config["tls"]["dh-params-size"] = 1024;
  WSServerTLS server;
  EXPECT_NO_THROW(server.LoadSubconfiguration(config, "tls.conf"));
}

enum class KeyForm
{
  Pem,
  EncryptedPem,
  Der
};

struct KeyCase
{
  const char* name;
  const char* fileName;
  KeyForm form;
  const char* password;
  bool loads;
};

TEST_F(TlsServerTest, LoadsThePrivateKeyInItsFormat)
{
  const std::string secret = "s3cret-Pa55";
  const std::vector<KeyCase> cases = {
    {"plain PEM", "key.pem", KeyForm::Pem, "", true},
    {"PEM with another extension", "key.key", KeyForm::Pem, "", true},
    {"encrypted PEM with its password", "enc.pem", KeyForm::EncryptedPem, "s3cret-Pa55", true},
    {"encrypted PEM with a wrong password", "enc.pem", KeyForm::EncryptedPem, "wrong-Pa55", false},
    {"encrypted PEM without password", "enc.pem", KeyForm::EncryptedPem, "", false},
    {"DER named .der", "key.der", KeyForm::Der, "", true},
    {"DER named .DER is read as PEM", "key.DER", KeyForm::Der, "", false},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path keyFile = Dir() / c.fileName;
    switch (c.form) {
      case KeyForm::Pem: credentials.WriteKeyPem(keyFile); break;
      case KeyForm::EncryptedPem: credentials.WriteKeyPem(keyFile, secret); break;
      case KeyForm::Der: credentials.WriteKeyDer(keyFile); break;
    }
    Json::Value config = Config();
    config["tls"]["private-key"] = c.fileName;
    config["tls"]["private-key-password"] = c.password;

    nettest::LogCapture log(LogComponent);
    EchoTlsServer server;
    server.LoadSubconfiguration(config, "tls.conf");
    testing::internal::CaptureStdout();
    const WSServerTLS::ContextPtr context = server.create_tls_context({});
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_NE(context, nullptr);
    const bool keyLoaded = ::SSL_CTX_check_private_key(context->native_handle()) == 1;
    EXPECT_EQ(keyLoaded, c.loads);
    if (c.loads) {
      EXPECT_EQ(printed, "");
    } else {
      EXPECT_EQ(printed.rfind("Exception: use_private_key_file", 0), 0u) << printed;
      EXPECT_FALSE(log.MessagesStartingWith("Exception: use_private_key_file").empty());
    }
    // Passwords appear nowhere.
    EXPECT_EQ(printed.find("Pa55"), std::string::npos);
    for (const std::string& line : log.MessagesStartingWith(""))
      EXPECT_EQ(line.find("Pa55"), std::string::npos) << line;
  }
}

TEST_F(TlsServerTest, ServesWithAPasswordProtectedKey)
{
  credentials.WriteKeyPem(Dir() / "enc.pem", "open sesame");
  Json::Value config = Config();
  config["tls"]["private-key"] = "enc.pem";
  config["tls"]["private-key-password"] = "open sesame";
  EchoTlsServer server;
  server.Run(config);
  TlsClient client(server.ListeningPort(), Dir() / "cert.pem");
  ASSERT_TRUE(client.WaitOpen());
  EXPECT_TRUE(client.Echoes("hello"));
}

TEST_F(TlsServerTest, MissingCertificateOrKeyIsReportedAndHandshakesFail)
{
  struct Case
  {
    const char* member;
    const char* warningFormat;
  };
  for (const Case& c : {Case{"certificate", "Certificate file %s does not exist!"},
                        Case{"private-key", "Private key file %s does not exist!"}}) {
    SCOPED_TRACE(c.member);
    Json::Value config = Config();
    config["tls"][c.member] = "missing.pem";
    nettest::LogCapture log(LogComponent);
    EchoTlsServer server;
    server.Run(config);
    TlsClient client(server.ListeningPort(), Dir() / "cert.pem");
    EXPECT_FALSE(client.WaitOpen());
    const std::string missing = Dir().string() + "/missing.pem";
    char expected[512];
    std::snprintf(expected, sizeof(expected), c.warningFormat, missing.c_str());
    EXPECT_TRUE(log.Has(logs::EVerbosity::Warning, expected)) << expected;
    EXPECT_EQ(server.ContextsBuilt(), 1u);
  }
}

TEST_F(TlsServerTest, ModernSecurityChoosesProtocolsAndCiphers)
{
  struct Case
  {
    const char* name;
    Json::Value modern;  // null: not configured
    bool refusesTls10;
    bool legacyCiphers;
  };
  const std::vector<Case> cases = {
    {"modern", true, true, false},
    {"compatible", false, false, true},
    {"modern by default", Json::Value(), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json::Value config = Config();
    if (!c.modern.isNull()) config["tls"]["modern-security"] = c.modern;
    EchoTlsServer server;
    server.LoadSubconfiguration(config, "tls.conf");
    testing::internal::CaptureStdout();
    const WSServerTLS::ContextPtr context = server.create_tls_context({});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    SSL_CTX* native = context->native_handle();
    const uint64_t options = ::SSL_CTX_get_options(native);
    EXPECT_EQ(options & SSL_OP_ALL, static_cast<uint64_t>(SSL_OP_ALL));
    EXPECT_NE(options & SSL_OP_NO_SSLv3, 0u);
    EXPECT_EQ((options & SSL_OP_NO_TLSv1) != 0, c.refusesTls10);

    std::set<std::string> ciphers;
    STACK_OF(SSL_CIPHER)* list = ::SSL_CTX_get_ciphers(native);
    for (int i = 0; i < sk_SSL_CIPHER_num(list); ++i)
      ciphers.insert(::SSL_CIPHER_get_name(sk_SSL_CIPHER_value(list, i)));
    EXPECT_EQ(ciphers.count("ECDHE-ECDSA-AES128-GCM-SHA256"), 1u);
    EXPECT_EQ(ciphers.count("AES128-SHA") == 1, c.legacyCiphers);
    EXPECT_EQ(ciphers.count("RC4-SHA"), 0u);
    EXPECT_EQ(::SSL_CTX_check_private_key(native), 1);
  }
}

// Reads a PEM DH parameter file back: its size in bits, 0 when it is not one.
int DhParamsBits(const fs::path& file)
{
  BIO* bio = BIO_new_file(file.c_str(), "r");
  if (!bio) return 0;
  EVP_PKEY* params = PEM_read_bio_Parameters(bio, nullptr);
  BIO_free(bio);
  const int bits = params ? EVP_PKEY_get_bits(params) : 0;
  EVP_PKEY_free(params);
  return bits;
}

std::vector<std::string> FilesIn(const fs::path& dir)
{
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(TlsServerTest, GeneratesAMissingDhFileAndServesWithIt)
{
  Json::Value config = Config();
  config["tls"]["dh-params"] = "dh-new.pem";
  config["tls"]["dh-params-size"] = 1024;
  nettest::LogCapture log(LogComponent);
  EchoTlsServer server;
  server.Run(config);
  const fs::path generated = Dir() / "dh-new.pem";
  EXPECT_TRUE(log.Has(logs::EVerbosity::Important, "Generating DH param file (1024) at " + generated.string() +
                                                     "... This will take a while, pe patient!\n"));
  EXPECT_TRUE(log.Has(logs::EVerbosity::Important, "DONE!"));
  EXPECT_EQ(tlstest::ReadFile(generated).rfind("-----BEGIN DH PARAMETERS-----\n", 0), 0u);
  EXPECT_EQ(DhParamsBits(generated), 1024);
  EXPECT_EQ(FilesIn(Dir()), (std::vector<std::string>{"cert.pem", "dh-new.pem", "dh.pem", "key.pem"}));
  EXPECT_EQ(fs::status(generated).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  testing::internal::CaptureStdout();
  TlsClient client(server.ListeningPort(), Dir() / "cert.pem");
  const bool opened = client.WaitOpen();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(opened);
  EXPECT_TRUE(client.Echoes("dh ok"));
}

TEST_F(TlsServerTest, ExistingDhFileIsKeptUnlessAlwaysRegenerated)
{
  const std::string known = tlstest::ReadFile(Dir() / "dh.pem");
  for (bool always : {false, true}) {
    SCOPED_TRACE(always);
    Json::Value config = Config();
    config["tls"]["generate-dh-params-always"] = always;
    config["tls"]["dh-params-size"] = 1024;
    nettest::LogCapture log(LogComponent);
    EchoTlsServer server;
    server.LoadSubconfiguration(config, "tls.conf");
    ASSERT_EQ(server.InitServer(), 0);
    const std::string now = tlstest::ReadFile(Dir() / "dh.pem");
    EXPECT_EQ(now == known, !always);
    EXPECT_EQ(DhParamsBits(Dir() / "dh.pem"), always ? 1024 : 2048);
    EXPECT_EQ(log.Has(logs::EVerbosity::Important, "DONE!"), always);
  }
}

TEST_F(TlsServerTest, FailedDhGenerationIsReportedAndLeavesNoFile)
{
  Json::Value config = Config();
  config["tls"]["dh-params"] = "no-such-dir/dh.pem";
  config["tls"]["dh-params-size"] = 1024;
  nettest::LogCapture log(LogComponent);
  EchoTlsServer server;
  server.LoadSubconfiguration(config, "tls.conf");
  EXPECT_EQ(server.InitServer(), 0);
  const std::string prefix = "DH param file " + (Dir() / "no-such-dir/dh.pem").string() + " could not be generated: ";
  EXPECT_EQ(log.MessagesStartingWith(prefix).size(), 1u);
  EXPECT_FALSE(log.Has(logs::EVerbosity::Important, "DONE!"));
  EXPECT_FALSE(fs::exists(Dir() / "no-such-dir"));

  // The context then lacks DH parameters, which is printed, and is returned all the same.
  testing::internal::CaptureStdout();
  const WSServerTLS::ContextPtr context = server.create_tls_context({});
  EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("Exception: use_tmp_dh_file", 0), 0u);
  EXPECT_NE(context, nullptr);
}

TEST_F(TlsServerTest, StartWithoutListeningThrowsAndStartsNoThread)
{
  EchoTlsServer server;
  server.LoadSubconfiguration(Config(), "tls.conf");
  ASSERT_EQ(server.InitServer(), 0);
  EXPECT_EQ(server.InitServer(), 1);
  EXPECT_THROW(server.Start("tls-nolisten"), websocketpp::exception);
  EXPECT_EQ(server.WorkerCount(), 0u);
  EXPECT_EQ(CountThreadsNamed("tls-nolisten"), 0u);
}

TEST_F(TlsServerTest, StopEndsEveryThreadDespiteOpenConnections)
{
  nettest::LogCapture log(LogComponent);
  auto server = std::make_unique<EchoTlsServer>();
  server->SetStopGrace(200ms);
  server->Run(Config(), "tls-stop");
  TlsClient client(server->ListeningPort(), Dir() / "cert.pem");
  ASSERT_TRUE(client.WaitOpen());
  server->Stop();
  EXPECT_EQ(server->WorkerCount(), 0u);
  EXPECT_EQ(CountThreadsNamed("tls-stop"), 0u);
  EXPECT_TRUE(log.Has(logs::EVerbosity::Warning, "Connections still open 200 ms after stop; closing them"));
  server->Stop();  // nothing left to do
  server.reset();
  EXPECT_TRUE(client.WaitClosed());
}

// What the process's allocator holds in all (the server's and the test's own).
int64_t AllocatedBytes()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return int64_t(__sanitizer_get_current_allocated_bytes());
#else
  return int64_t(mallinfo2().uordblks);
#endif
}

// Waits for the condition, with a deadline generous enough for a busy machine.
bool Eventually(const std::function<bool()>& condition)
{
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A TLS client that writes the bytes it is given, from a loopback address of its choice (any
// 127.x.y.z is a source of its own), and reads the answer's head within a generous deadline.
class RawTlsClient
{
 public:
  RawTlsClient(uint16_t port, const fs::path& trusted, const char* source = "127.0.0.1") :
      context(TrustOnly(trusted)),
      stream(io, context)
  {
    tcp::socket& socket = stream.next_layer();
    socket.open(tcp::v4());
    socket.bind(tcp::endpoint(boost::asio::ip::make_address_v4(source), 0));
    socket.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
    stream.handshake(ssl::stream_base::client);
  }

  bool Write(const std::string& bytes)
  {
    boost::system::error_code ec;
    boost::asio::write(stream, boost::asio::buffer(bytes), ec);
    return !ec;
  }

  // The status of the answer's head ("HTTP/1.1 431 ..."), 0 when none came in time.
  int ReadStatus()
  {
    bool done = false;
    boost::system::error_code readError;
    boost::asio::async_read_until(stream, received, "\r\n\r\n", [&](const boost::system::error_code& ec, size_t) {
      readError = ec;
      done = true;
    });
    io.restart();
    io.run_for(30s);
    if (!done) {
      boost::system::error_code ignored;
      stream.next_layer().close(ignored);
      io.restart();
      io.run();
      return 0;
    }
    const std::string head(boost::asio::buffers_begin(received.data()), boost::asio::buffers_end(received.data()));
    return !readError && head.rfind("HTTP/1.1 ", 0) == 0 && head.size() >= 12 ? std::stoi(head.substr(9, 3)) : 0;
  }

 private:
  static ssl::context TrustOnly(const fs::path& trusted)
  {
    ssl::context made(ssl::context::tls_client);
    made.set_verify_mode(ssl::verify_peer);
    made.load_verify_file(trusted.string());
    return made;
  }

  boost::asio::io_context io;
  ssl::context context;
  ssl::stream<tcp::socket> stream;
  boost::asio::streambuf received;
};

// An RFC 6455 handshake's head with the given lines among its headers.
std::string Handshake(const std::string& lines = "")
{
  return "GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
         lines + "\r\n";
}

// Heads of many short header names (32 connections each): a head takes at most as many header
// lines as the plain server's, past which it is answered 431, so that what one holds parsed
// stays within the bound of its bytes (16,000) read and parsed and of its entries. With the
// library's own request type, 2,600 distinct names of two characters (13 kB) opened a stream
// that held them parsed, about 100 bytes each, for its whole life.
TEST_F(TlsServerTest, AHeadHoldsNoMoreThanItsBoundParsed)
{
  constexpr int Connections = 32;
  // What a connection holds beside its head varies by a few kilobytes from one to the next.
  constexpr int64_t ConnectionNoiseBytes = 8 * 1024;
  // A head refused holds what it parsed until its connection has gone: the lines it may have,
  // and those of the shortest ("a:\r\n") that one slice of the parser's took past them.
  constexpr std::size_t ShortestLineBytes = 4;
  constexpr int64_t HeadHeldMax =
    int64_t(2 * websocketpp::http::max_header_size +
            (wsrequest::request::HeaderLinesMax + wsrequest::request::ParseSliceBytes / ShortestLineBytes) *
              wsrequest::request::HeaderEntryBytes);
  struct Case
  {
    const char* name;
    int headerLines;
    int status;
  };
  const Case cases[] = {
    {"a few header lines", 8, 101},
    {"many header lines", 90, 101},
    {"thousands of short header names", 2'600, 431},
  };
  for (const Case& c : cases) {
    EchoTlsServer server;
    server.Run(Config());
    // Distinct names of two characters (names differ in more than their letters' case).
    const auto lines = [](int count) {
      const std::string token = "abcdefghijklmnopqrstuvwxyz0123456789!#$%&'*+-.^_`|~";
      std::string text;
      for (int line = 0; line < count; ++line)
        text += std::string{token[std::size_t(line) / token.size()], token[std::size_t(line) % token.size()]} + ":\r\n";
      return text;
    };
    // Each connection's answer waited for: its head was read whole, or refused. The answers
    // other than the status.
    const auto hold = [&](std::vector<std::unique_ptr<RawTlsClient>>& clients, int count, int status) {
      const std::string head = Handshake(lines(count));
      int others = 0;
      for (int i = 0; i < Connections; ++i) {
        clients.push_back(std::make_unique<RawTlsClient>(server.ListeningPort(), Dir() / "cert.pem"));
        others += clients.back()->Write(head) && clients.back()->ReadStatus() == status ? 0 : 1;
      }
      return others;
    };
    // What as many connections with plain heads hold is taken off.
    const int64_t before = AllocatedBytes();
    std::vector<std::unique_ptr<RawTlsClient>> plain;
    ASSERT_EQ(hold(plain, 0, 101), 0) << c.name;
    const int64_t plainAllocated = AllocatedBytes();
    std::vector<std::unique_ptr<RawTlsClient>> many;
    EXPECT_EQ(hold(many, c.headerLines, c.status), 0) << c.name << ": answers other than " << c.status;
    const int64_t allocated = AllocatedBytes() - plainAllocated - (plainAllocated - before);
    EXPECT_LE(allocated, Connections * (HeadHeldMax + ConnectionNoiseBytes))
      << c.name << ": " << allocated / Connections << " bytes a connection";
  }
}

// A WebSocket server takes no request body: one announced is answered 413 as soon as the head
// has come, before any of the body is sent. The library's own bound read up to 32 MB of it and
// answered only then, the body held meanwhile.
TEST_F(TlsServerTest, ARequestThatAnnouncesABodyIsRefusedAtItsHead)
{
  struct Case
  {
    const char* name;
    std::string head;
    int status;
  };
  const Case cases[] = {
    {"a handshake that announces a body", Handshake("Content-Length: 1000000\r\n"), 413},
    {"a plain request with a body", "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000\r\n\r\n", 413},
    {"a handshake with an empty body", Handshake("Content-Length: 0\r\n"), 101},
  };
  EchoTlsServer server;
  server.Run(Config());
  for (const Case& c : cases) {
    RawTlsClient client(server.ListeningPort(), Dir() / "cert.pem");
    ASSERT_TRUE(client.Write(c.head)) << c.name;
    EXPECT_EQ(client.ReadStatus(), c.status) << c.name;
  }
}

// A client frame of the opcode announcing a payload of 65,535 bytes, final or not, masked with a
// zero key (its payload goes as it is).
std::string FrameHeader(unsigned char opcode, bool fin)
{
  return std::string{char((fin ? 0x80 : 0) | opcode), char(0x80 | 126), char(0xff), char(0xff), 0, 0, 0, 0};
}

// A stream message being read counts against its address and in all while it is read, and
// nothing once its streams are gone. Counted nowhere, what a stream announced and sent but a
// byte of held it for as long as the stream was open.
TEST_F(TlsServerTest, AStreamMessageBeingReadCounts)
{
  constexpr std::size_t FrameBytes = 65'535;
  constexpr int Streams = 4;
  struct Case
  {
    const char* name;
    const char* source;
    std::string sent;
    // Bytes each stream's message being read holds at least.
    std::size_t heldMin;
  };
  const Case cases[] = {
    {"a frame announced and sent but its last byte", "127.0.0.61",
     FrameHeader(0x1, /*fin=*/false) + std::string(FrameBytes - 1, 'm'), FrameBytes},
    {"a message whose first frame came whole and whose second is being read", "127.0.0.62",
     FrameHeader(0x1, /*fin=*/false) + std::string(FrameBytes, 'm') + FrameHeader(0x0, /*fin=*/true) +
       std::string(FrameBytes - 1, 'm'),
     2 * FrameBytes},
  };
  EchoTlsServer server;
  server.Run(Config());
  for (const Case& c : cases) {
    std::vector<std::unique_ptr<RawTlsClient>> clients;
    for (int i = 0; i < Streams; ++i) {
      clients.push_back(std::make_unique<RawTlsClient>(server.ListeningPort(), Dir() / "cert.pem", c.source));
      ASSERT_TRUE(clients.back()->Write(Handshake())) << c.name;
      ASSERT_EQ(clients.back()->ReadStatus(), 101) << c.name;
      ASSERT_TRUE(clients.back()->Write(c.sent)) << c.name;
    }
    EXPECT_TRUE(Eventually([&] { return server.NotedHeldBy(c.source) >= Streams * c.heldMin; }))
      << c.name << ": " << server.NotedHeldBy(c.source);
    EXPECT_GE(server.NotedHeldTotal(), server.NotedHeldBy(c.source)) << c.name;
    clients.clear();
    EXPECT_TRUE(Eventually([&] { return server.NotedHeldTotal() == 0; })) << c.name << ": " << server.NotedHeldTotal();
  }
}

// An owner that forgets Stop: the destructor stops and joins before anything goes.
TEST_F(TlsServerTest, DestroyingARunningServerJoinsItsThreads)
{
  {
    WSServerTLS server;
    server.GetEndpoint().clear_access_channels(websocketpp::log::alevel::all);
    server.LoadSubconfiguration(Config(), "tls.conf");
    ASSERT_EQ(server.InitServer(), 0);
    server.GetEndpoint().listen(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    server.Start("tls-forgotten");
    EXPECT_EQ(CountThreadsNamed("tls-forgotten"), 1u);
  }
  EXPECT_EQ(CountThreadsNamed("tls-forgotten"), 0u);
}
}  // namespace
