#pragma once

// Shared pieces of the node's tests: temporary folders, configuration files, a trusted
// self-signed certificate for the fake hub, a node built the way the module builds it, and
// an application object for the module's tests.

#include "framework/TApplication.h"
#include "framework/tests/RecordingHostControl.h"
#include "node/TNode.h"

#include "TestCert.h"

#include <json/value.h>
#include <json/writer.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace nodetest
{
namespace fs = std::filesystem;

class TempDir
{
 public:
  TempDir()
  {
    std::string pattern = (fs::temp_directory_path() / "ekvar-node-XXXXXX").string();
    path = mkdtemp(pattern.data());
  }
  ~TempDir()
  {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& Path() const { return path; }

 private:
  fs::path path;
};

inline void WriteText(const fs::path& file, const std::string& text)
{
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

inline std::string JsonText(const Json::Value& value)
{
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "  ";
  return Json::writeString(builder, value);
}

inline Json::Value SubnodeJson(const std::string& name, const std::string& group, uint16_t port)
{
  Json::Value subnode(Json::objectValue);
  subnode["name"] = name;
  subnode["group"] = group;
  subnode["port"] = port;
  return subnode;
}

// The node's main file in dir ("node.conf") with its subnode folder "nodes".
inline fs::path WriteNodeConfig(const fs::path& dir, const std::string& hubAddress, uint16_t utilityPort,
                                const Json::Value& extra = Json::Value(Json::objectValue))
{
  Json::Value config(Json::objectValue);
  config["server-hub"] = hubAddress;
  config["node-dir"] = "nodes";
  config["utility-port"] = utilityPort;
  config["async-workers"] = 4;
  for (const std::string& name : extra.getMemberNames()) config[name] = extra[name];
  const fs::path file = dir / "node.conf";
  WriteText(file, JsonText(config));
  return file;
}

// OpenSSL's default trust store takes SSL_CERT_FILE: the node then trusts the test's own
// certificate exactly as it trusts the system's. Set before any thread starts.
inline TestCert TrustedCert(const fs::path& dir)
{
  TestCert cert = MakeSelfSignedCert(dir, "trusted", "ekvar test hub", "IP:127.0.0.1,DNS:localhost");
  setenv("SSL_CERT_FILE", cert.certPath.c_str(), 1);
  return cert;
}

inline std::shared_ptr<TNode> MakeNode()
{
  auto node = std::make_shared<TNode>();
  node->SetSelfReference(std::static_pointer_cast<yserver::YProtocolClient>(node));
  return node;
}

template <typename Predicate>
bool Eventually(Predicate predicate, std::chrono::milliseconds deadline = std::chrono::seconds(10))
{
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!predicate())
  {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The application object the module needs (pApp), acting on a recording host control.
class NodeTestApp : public duziv_sdl2::TApplication
{
 public:
  NodeTestApp() : TApplication("NODE")
  {
    SetHostControl(&host);
    duziv_sdl2::SetGlobalApplication(this);
  }
  ~NodeTestApp() override { Destroy(); }

 private:
  fwtest::RecordingHostControl host;
};
}  // namespace nodetest
