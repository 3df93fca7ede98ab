#pragma once

// Shared pieces of the node's tests: temporary folders, configuration files, a trusted
// self-signed certificate for the fake hub, a node built the way the module builds it, and
// an application object for the module's tests.

#include "framework/TApplication.h"
#include "framework/tests/RecordingHostControl.h"
#include "framework/tests/TempDir.h"
#include "node/TNode.h"

#include "TestCert.h"
#include "TestDeadline.h"

#include <json/value.h>
#include <json/writer.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nodetest
{
namespace fs = std::filesystem;

using TempDir = fwtest::TempDir;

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

// A TCP socket listening on 127.0.0.1 at a port of its own, for a server of the test's that
// answers (or not) as the test decides.
class LoopbackListener
{
 public:
  LoopbackListener()
  {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(fd, SOMAXCONN);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  ~LoopbackListener() { ::close(fd); }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  uint16_t Port() const { return port; }
  // The next connection; -1 once Stop was called.
  int Accept() const { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }
  // Ends a waiting Accept, and every later one.
  void Stop() const { ::shutdown(fd, SHUT_RDWR); }

 private:
  int fd = -1;
  uint16_t port = 0;
};

// A hub that never answers: a listener on 127.0.0.1 that accepts connections and holds
// them, reading nothing and sending nothing.
class SilentHub
{
 public:
  SilentHub() : thread([this] { Accept(); }) {}
  ~SilentHub()
  {
    listener.Stop();
    thread.join();
    for (const int connection : connections) ::close(connection);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(listener.Port()); }
  bool WaitForConnection()
  {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, WaitDeadline, [this] { return !connections.empty(); });
  }

 private:
  void Accept()
  {
    for (;;) {
      const int connection = listener.Accept();
      if (connection < 0) return;
      std::lock_guard<std::mutex> lock(mutex);
      connections.push_back(connection);
      changed.notify_all();
    }
  }

  LoopbackListener listener;
  std::mutex mutex;  // guards connections
  std::condition_variable changed;
  std::vector<int> connections;
  std::thread thread;  // last
};

// The names of this process's threads, from /proc.
inline std::vector<std::string> ThreadNames()
{
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(name);
  }
  return names;
}

template <typename Predicate>
bool Eventually(Predicate predicate, std::chrono::milliseconds deadline = WaitDeadline)
{
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!predicate()) {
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
