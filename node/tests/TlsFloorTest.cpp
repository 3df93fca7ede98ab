// TLS 1.2 is the floor on every link the node opens: the hub's registration and link, the
// relayed WebSocket and the relayed HTTP request towards a secure subnode. The tests run
// with an OpenSSL configuration that allows TLS 1.1, so that a refusal is the node's own.

#include "RelayFixture.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

#include <openssl/ssl.h>

#include <cstdlib>

namespace
{
// OpenSSL reads its configuration once, when it is first used: before main, and so before
// any test touches it.
const bool tls11AllowedConfiguration = [] {
  setenv("OPENSSL_CONF", EKVAR_SOURCE_DIR "/node/tests/openssl-tls11-allowed.cnf", 1);
  return true;
}();

// The protocol version a client without a floor of its own agrees with the server; 0 when
// the handshake fails.
int NegotiatedVersion(uint16_t port)
{
  namespace ssl = boost::asio::ssl;
  using tcp = boost::asio::ip::tcp;
  boost::asio::io_context io;
  ssl::context context(ssl::context::tls_client);
  context.set_verify_mode(ssl::verify_none);
  ssl::stream<tcp::socket> stream(io, context);
  boost::system::error_code error;
  stream.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), error);
  if (!error) stream.handshake(ssl::stream_base::client, error);
  return error ? 0 : SSL_version(stream.native_handle());
}

struct TlsFloorFixture : nodetest::RelayFixture
{
  nodetest::SubnodeServer legacy{cert, nodetest::TlsOffer::Tls11Only};

  void SetUp() override
  {
    ASSERT_TRUE(tls11AllowedConfiguration);
    WriteTlsSubnode("legacy", legacy.Port(), /*verify=*/false);
    nodetest::RelayFixture::SetUp();
  }
};
}  // namespace

// Without this, the refusals below would prove nothing about the node.
TEST_F(TlsFloorFixture, ThePlatformHereSpeaksTls11)
{
  EXPECT_EQ(NegotiatedVersion(legacy.Port()), TLS1_1_VERSION);
  EXPECT_EQ(NegotiatedVersion(secure.Port()), TLS1_3_VERSION);
}

TEST_F(TlsFloorFixture, SubnodeOfferingOnlyTls11IsRefusedOnBothRelays)
{
  // The WebSocket relay: answered when the attempt starts, then the failure.
  EXPECT_TRUE(IsResponse(Connect("w1", "legacy"), "w1"));
  const auto closed = Event("ws-closed", "w1");
  EXPECT_EQ(closed.value_or(Json::Value())["close-type"], 1006);
  EXPECT_TRUE(legacy.Resources().empty());

  // The HTTP relay.
  const Json::Value answer = Http(Data("legacy", "GET", "/"));
  ASSERT_EQ(answer["type"], "response") << nodetest::JsonText(answer);
  EXPECT_EQ(answer["payload"]["statusCode"], 500);
  EXPECT_TRUE(legacy.HttpRequests().empty());

  // The same subnode settings over TLS 1.2 or newer work.
  EXPECT_EQ(Http(Data("secure", "GET", "/"))["payload"]["statusCode"], 200);
  ASSERT_TRUE(IsResponse(Connect("w2", "secure"), "w2"));
  EXPECT_TRUE(IsResponse(WsWhenOpen("w2", "modern"), Json::Value()));
}

TEST_F(TlsFloorFixture, HubOfferingOnlyTls11IsRefused)
{
  using nodetest::TlsOffer;
  struct Case
  {
    const char* name;
    TlsOffer registration;
    TlsOffer link;
  };
  const Case cases[] = {
    {"registration", TlsOffer::Tls11Only, TlsOffer::Modern},
    {"link", TlsOffer::Modern, TlsOffer::Tls11Only},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nodetest::FakeHub legacyHub(cert, std::nullopt, c.registration, c.link);
    const bool registers = c.registration == TlsOffer::Modern;
    auto legacyNode = nodetest::MakeNode();
    legacyNode->LoadConfiguration(
      nodetest::WriteNodeConfig(dir.Path(), legacyHub.Address(), nettest::FreeLoopbackPort()));
    std::string failure = "no failure";
    try {
      legacyNode->ConnectToServerHub();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    EXPECT_EQ(legacyHub.Registrations(), registers ? 1 : 0) << failure;
    if (registers) {
      EXPECT_EQ(failure, "Could not connect to Vudide Zuz: ");
    }
    EXPECT_NE(failure, "no failure");
    EXPECT_EQ(legacyHub.LinksOpened(), 0);
    EXPECT_FALSE(legacyNode->Connected());
  }
}
