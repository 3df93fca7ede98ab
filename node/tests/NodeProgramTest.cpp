// The ekvarnode program as a subprocess against the fake hub.

#include "foundation/tests/FreePort.h"
#include "foundation/tests/HttpProbe.h"
#include "framework/tests/ChildProgram.h"

#include "FakeHub.h"
#include "NodeTestSupport.h"
#include "SubnodeServer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <optional>

namespace
{
using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds ProgramDeadline{30};

// The program with its standard output and error in one pipe; the user file and the frame
// rate of the test's own environment do not reach it.
class Program : public fwtest::ChildProgram
{
 public:
  explicit Program(const std::map<std::string, std::string>& changes) :
      fwtest::ChildProgram(EKVARNODE_PROGRAM, {}, Changes(changes), ProgramDeadline)
  {
  }

 private:
  static EnvChanges Changes(const std::map<std::string, std::string>& changes)
  {
    EnvChanges result{{"CONFIGURATION_USER", std::nullopt}, {"CPU_FPS", std::nullopt}};
    for (const auto& [name, value] : changes) result[name] = value;
    return result;
  }
};

struct ProgramFixture : ::testing::Test
{
  nodetest::TempDir dir;
  nodetest::TestCert cert = nodetest::TrustedCert(dir.Path());
  nodetest::FakeHub hub{cert};
  nodetest::SubnodeServer subnode;
  uint16_t utilityPort = nettest::FreeLoopbackPort();

  std::map<std::string, std::string> Environment(const std::filesystem::path& config)
  {
    std::filesystem::create_directories(dir.Path() / "logs");
    return {{"OLD_GAMES_DIR", (dir.Path() / "logs").string()},
            {"CONFIGURATION", config.string()},
            {"SSL_CERT_FILE", cert.certPath}};
  }
  // A node with the one subnode "echo", linked to the fake hub.
  std::map<std::string, std::string> EchoEnvironment()
  {
    nodetest::WriteText(dir.Path() / "nodes" / "echo.json",
                        nodetest::JsonText(nodetest::SubnodeJson("echo", "games", subnode.Port())));
    return Environment(nodetest::WriteNodeConfig(dir.Path(), hub.Address(), utilityPort));
  }
  // The hub relays a client of its own to "echo"; the node's answer.
  std::optional<Json::Value> RelayToEcho(const std::string& reference)
  {
    Json::Value connect(Json::objectValue);
    connect["uri"] = "";
    connect["target"] = "echo";
    connect["ref"] = reference;
    return hub.WaitForAnswer(hub.SendRequest("connect", connect));
  }
  // Sends SIGTERM and reads the program to its end; how long that took (printed), nothing
  // when it did not end in time.
  static std::optional<Clock::duration> Sigterm(Program& program, const char* situation)
  {
    const auto signalled = Clock::now();
    program.Signal(SIGTERM);
    if (!program.Finish()) return std::nullopt;
    const auto took = Clock::now() - signalled;
    std::printf("exit %lld ms after SIGTERM %s\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()), situation);
    return took;
  }
};
}  // namespace

TEST_F(ProgramFixture, ComesOnlineServesAndStopsCleanlyOnSigterm)
{
  // Started with the usual umask (others may read): its files are for its account only all the same.
  const mode_t testUmask = umask(S_IWGRP | S_IWOTH);
  Program program(EchoEnvironment());
  umask(testUmask);

  ASSERT_TRUE(program.WaitForText("======= EKVAR NODE v1.4.3 IS ONLINE =======")) << program.Output();
  ASSERT_TRUE(hub.WaitForLinks(1));
  EXPECT_TRUE(program.Has("Loading Node module..."));
  EXPECT_TRUE(program.Has("Successfully connected to Vudide Zuz at " + hub.Address() + " with node ID node-1"));
  EXPECT_TRUE(hub.WaitForEvent("endpoint-added"));
  const std::string info = nettest::HttpRequest(utilityPort, "GET", "/GetInfo").body;
  EXPECT_EQ(info.rfind("{\"id\":\"node-1\",", 0), 0u) << info << "\n" << program.Output();

  // One relayed client open at shutdown.
  const auto answer = RelayToEcho("p1");
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["payload"], "p1");
  ASSERT_TRUE(subnode.WaitForConnections(1));

  program.Signal(SIGTERM);
  ASSERT_TRUE(program.Finish()) << program.Output();
  EXPECT_EQ(program.KilledBy(), 0) << program.Output();
  EXPECT_EQ(program.ExitCode(), SIGTERM) << program.Output();
  EXPECT_TRUE(hub.WaitForLinkClosed());
  EXPECT_EQ(hub.LastCloseFromNode().first, 1001);
  // The relayed client was closed by the node, not dropped with the process.
  ASSERT_TRUE(subnode.WaitForCloses(1));
  EXPECT_EQ(subnode.LastCloseFromNode(), std::make_pair(1001, std::string("Node shutting down")));
  EXPECT_EQ(program.Output().find("runtime error"), std::string::npos) << program.Output();
  EXPECT_EQ(program.Output().find("terminate called"), std::string::npos) << program.Output();

  // The dated log file of the node, for its account only.
  bool logFile = false;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path() / "logs")) {
    if (entry.path().filename().string().rfind("NODE_", 0) != 0) continue;
    logFile = true;
    EXPECT_EQ(
      entry.symlink_status().permissions() & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
      std::filesystem::perms::none)
      << entry.path();
  }
  EXPECT_TRUE(logFile);
}

TEST_F(ProgramFixture, ConfigurationThatBreaksTheSchemaStopsTheStart)
{
  nodetest::WriteText(dir.Path() / "bad.conf", R"({"node-dir": "nodes"})");
  Program program(Environment(dir.Path() / "bad.conf"));
  ASSERT_TRUE(program.Finish()) << program.Output();
  EXPECT_TRUE(program.Has("Node config does not conform to schema: ")) << program.Output();
  EXPECT_TRUE(program.Has("EKVAR NODE COULD NOT START")) << program.Output();
  EXPECT_FALSE(program.Has("IS ONLINE"));
  EXPECT_EQ(program.ExitCode(), 254);  // -2
}

TEST_F(ProgramFixture, SigtermDuringARegistrationTheHubNeverAnswersEndsTheStart)
{
  // The registration would wait for the HTTP client's 30 s time-out, and the start would
  // try again 5 s later.
  nodetest::SilentHub silent;
  Program program(Environment(nodetest::WriteNodeConfig(dir.Path(), silent.Address(), utilityPort)));
  ASSERT_TRUE(silent.WaitForConnection()) << program.Output();
  const auto took = Sigterm(program, "during the registration");
  ASSERT_TRUE(took) << program.Output();
  EXPECT_EQ(program.KilledBy(), 0) << program.Output();
  EXPECT_EQ(program.ExitCode(), SIGTERM) << program.Output();
  // About 0.1 s on an idle machine. The bound leaves room for a loaded one, where the
  // process's own exit (log files, sanitizer checks) has taken seconds after the node had
  // stopped, and stays far below the registration's time-out.
  EXPECT_LT(*took, std::chrono::seconds(10)) << program.Output();
  EXPECT_FALSE(program.Has("Could not connect to Vudide Zuz")) << program.Output();
  EXPECT_EQ(program.Output().find("terminate called"), std::string::npos) << program.Output();
}

TEST_F(ProgramFixture, SigtermWhileTheHubHangsEndsPromptly)
{
  Program program(EchoEnvironment());
  ASSERT_TRUE(program.WaitForText("IS ONLINE")) << program.Output();
  ASSERT_TRUE(hub.WaitForLinks(1));
  ASSERT_TRUE(RelayToEcho("h1"));
  ASSERT_TRUE(subnode.WaitForConnections(1));

  // The hub answers nothing from now on: neither the closing handshake nor the TLS close.
  hub.Freeze();
  const auto took = Sigterm(program, "with the hub hung");
  ASSERT_TRUE(took) << program.Output();
  EXPECT_EQ(program.KilledBy(), 0) << program.Output();
  EXPECT_EQ(program.ExitCode(), SIGTERM) << program.Output();
  // The node gives the hub one second; about 1.1 s on a loaded machine under the sanitizers,
  // against 6.3 s when the node waited out the library's own close and TLS time-outs.
  EXPECT_LT(*took, std::chrono::milliseconds(2500)) << program.Output();
  EXPECT_TRUE(program.Has("Vudide Zuz did not finish closing the link in time: cut off")) << program.Output();
  // The subnode was closed by the node all the same.
  ASSERT_TRUE(subnode.WaitForCloses(1));
  EXPECT_EQ(subnode.LastCloseFromNode(), std::make_pair(1001, std::string("Node shutting down")));
  EXPECT_EQ(program.Output().find("terminate called"), std::string::npos) << program.Output();
}
