#include "wallet/server/tests/ServerFixture.h"

#include "foundation/THash.h"
#include "framework/tests/RecordingHostControl.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <json/writer.h>

#include <cstdlib>
#include <fstream>
#include <istream>

namespace wallet_testing
{
namespace
{
fwtest::RecordingHostControl& TestHost()
{
  static fwtest::RecordingHostControl host;
  return host;
}
}  // namespace

void MergeInto(Json::Value& target, const Json::Value& extra)
{
  for (const std::string& name : extra.getMemberNames()) {
    if (extra[name].isObject() && target[name].isObject())
      MergeInto(target[name], extra[name]);
    else
      target[name] = extra[name];
  }
}

Json::Value MinimalConfig(const std::filesystem::path& storage)
{
  Json::Value config(Json::objectValue);
  config["port-wss"] = 0;
  config["db"]["username"] = CredentialConfigValue("SYSDBA");
  config["db"]["password"] = CredentialConfigValue("masterkey");
  config["player"] = Json::Value(Json::objectValue);
  config["storage-dir"] = storage.string();
  return config;
}

Json::Value ConfigFor(const gamedb::testing::FreshDatabase& database, const std::filesystem::path& storage)
{
  Json::Value config = MinimalConfig(storage);
  config["db"]["address"] = database.Server().host;
  config["db"]["name"] = database.Path();
  config["db"]["username"] = CredentialConfigValue(database.Server().user);
  config["db"]["password"] = CredentialConfigValue(database.Server().password);
  config["jackpot"]["available"] = 0;
  return config;
}

std::filesystem::path WriteJsonFile(const std::filesystem::path& path, const Json::Value& json)
{
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  Json::StyledStreamWriter writer;
  writer.write(out, json);
  return path;
}

ServerFixture::ServerFixture()
{
  setenv("OLD_GAMES_DIR", (dir.Path() / "logs").c_str(), 1);
  std::filesystem::create_directories(dir.Path() / "logs");
  unsetenv("CONFIGURATION");
  unsetenv("CONFIGURATION_USER");
  app = std::make_unique<Tekvarnano>();
  app->SetHostControl(&TestHost());
  duziv_sdl2::SetGlobalApplication(app.get());
}

ServerFixture::~ServerFixture()
{
  if (app) {
    app->Destroy();
    app.reset();
  }
}

int ServerFixture::Init(const Json::Value& config)
{
  const auto file = WriteJsonFile(dir.Path() / "ekvarnano.conf", config);
  return app->Init({file.string()});
}

std::string HandshakeResponse(int port, const std::string& path)
{
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), uint16_t(port)));
  const std::string request = "GET " + path +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  boost::asio::write(socket, boost::asio::buffer(request));
  boost::asio::streambuf response;
  boost::asio::read_until(socket, response, "\r\n\r\n");
  std::istream in(&response);
  std::string head;
  std::string line;
  while (std::getline(in, line) && line != "\r") head += line + "\n";
  return head;
}
}  // namespace wallet_testing
