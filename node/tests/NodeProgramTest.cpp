// The ekvarnode program as a subprocess against the fake hub.

#include "foundation/tests/FreePort.h"
#include "foundation/tests/HttpProbe.h"

#include "FakeHub.h"
#include "NodeTestSupport.h"
#include "SubnodeServer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <map>

extern char** environ;

namespace
{
using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds ProgramDeadline{30};

// The program with its standard output and error in one pipe.
class Program
{
 public:
  explicit Program(const std::map<std::string, std::string>& changes)
  {
    std::map<std::string, std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry)
    {
      const std::string text = *entry;
      const std::size_t equals = text.find('=');
      if (equals != std::string::npos) env[text.substr(0, equals)] = text.substr(equals + 1);
    }
    env.erase("CONFIGURATION_USER");
    env.erase("CPU_FPS");
    for (const auto& [name, value] : changes) env[name] = value;
    std::vector<std::string> envText;
    for (const auto& [name, value] : env) envText.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& text : envText) envp.push_back(text.data());
    envp.push_back(nullptr);

    std::string path = EKVARNODE_PROGRAM;
    char* argv[] = {path.data(), nullptr};
    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDERR_FILENO);
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(pipeEnds[1]);
    output = pipeEnds[0];
  }
  ~Program()
  {
    if (pid > 0 && !reaped)
    {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (output >= 0) close(output);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool WaitForText(const std::string& wanted)
  {
    const auto deadline = Clock::now() + ProgramDeadline;
    while (text.find(wanted) == std::string::npos)
      if (!ReadSome(deadline)) return false;
    return true;
  }
  void Signal(int signal) { kill(pid, signal); }
  // Reads the rest of the output and reaps the process; false when it did not end in time.
  bool Finish()
  {
    const auto deadline = Clock::now() + ProgramDeadline;
    while (ReadSome(deadline))
    {
    }
    if (Clock::now() > deadline) return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    reaped = true;
    if (WIFEXITED(status)) exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) killedBy = WTERMSIG(status);
    return true;
  }
  bool Has(const std::string& wanted) const { return text.find(wanted) != std::string::npos; }

  int exitCode = -1;
  int killedBy = 0;
  std::string text;

 private:
  bool ReadSome(Clock::time_point deadline)
  {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd entry{output, POLLIN, 0};
    const int ready = poll(&entry, 1, int(left));
    if (ready < 0 && errno == EINTR) return true;
    if (ready <= 0) return false;
    char buffer[4096];
    const ssize_t got = read(output, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) return true;
    if (got <= 0) return false;
    text.append(buffer, std::size_t(got));
    return true;
  }

  pid_t pid = -1;
  int output = -1;
  bool reaped = false;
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
};
}  // namespace

TEST_F(ProgramFixture, ComesOnlineServesAndStopsCleanlyOnSigterm)
{
  nodetest::WriteText(dir.Path() / "nodes" / "echo.json",
                      nodetest::JsonText(nodetest::SubnodeJson("echo", "games", subnode.Port())));
  Program program(Environment(nodetest::WriteNodeConfig(dir.Path(), hub.Address(), utilityPort)));

  ASSERT_TRUE(program.WaitForText("======= EKVAR NODE v1.4.3 IS ONLINE =======")) << program.text;
  ASSERT_TRUE(hub.WaitForLinks(1));
  EXPECT_TRUE(program.Has("Loading Node module..."));
  EXPECT_TRUE(program.Has("Successfully connected to Vudide Zuz at " + hub.Address() + " with node ID node-1"));
  EXPECT_TRUE(hub.WaitForEvent("endpoint-added"));
  EXPECT_EQ(nettest::HttpRequest(utilityPort, "GET", "/GetInfo").body.rfind("{\"id\":\"node-1\",", 0), 0u);

  // One relayed client open at shutdown.
  Json::Value connect(Json::objectValue);
  connect["uri"] = "";
  connect["target"] = "echo";
  connect["ref"] = "p1";
  const auto answer = hub.WaitForAnswer(hub.SendRequest("connect", connect));
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["payload"], "p1");
  ASSERT_TRUE(subnode.WaitForConnections(1));

  program.Signal(SIGTERM);
  ASSERT_TRUE(program.Finish()) << program.text;
  EXPECT_EQ(program.killedBy, 0) << program.text;
  EXPECT_EQ(program.exitCode, SIGTERM) << program.text;
  EXPECT_TRUE(hub.WaitForLinkClosed());
  EXPECT_EQ(hub.LastCloseFromNode().first, 1001);
  // The relayed client was closed by the node, not dropped with the process.
  ASSERT_TRUE(subnode.WaitForCloses(1));
  EXPECT_EQ(subnode.LastCloseFromNode(), std::make_pair(1001, std::string("Node shutting down")));
  EXPECT_EQ(program.text.find("runtime error"), std::string::npos) << program.text;
  EXPECT_EQ(program.text.find("terminate called"), std::string::npos) << program.text;

  // The dated log file of the node.
  bool logFile = false;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path() / "logs"))
    logFile = logFile || entry.path().filename().string().rfind("NODE_", 0) == 0;
  EXPECT_TRUE(logFile);
}

TEST_F(ProgramFixture, ConfigurationThatBreaksTheSchemaStopsTheStart)
{
  nodetest::WriteText(dir.Path() / "bad.conf", R"({"node-dir": "nodes"})");
  Program program(Environment(dir.Path() / "bad.conf"));
  ASSERT_TRUE(program.Finish()) << program.text;
  EXPECT_TRUE(program.Has("Node config does not conform to schema: ")) << program.text;
  EXPECT_TRUE(program.Has("EKVAR NODE COULD NOT START")) << program.text;
  EXPECT_FALSE(program.Has("IS ONLINE"));
  EXPECT_EQ(program.exitCode, 254);  // -2
}

TEST_F(ProgramFixture, SigtermDuringARegistrationTheHubNeverAnswersEndsTheStart)
{
  // The registration would wait for the HTTP client's 30 s time-out, and the start would
  // try again 5 s later.
  nodetest::SilentHub silent;
  Program program(Environment(nodetest::WriteNodeConfig(dir.Path(), silent.Address(), utilityPort)));
  ASSERT_TRUE(silent.WaitForConnection()) << program.text;
  const auto signalled = Clock::now();
  program.Signal(SIGTERM);
  ASSERT_TRUE(program.Finish()) << program.text;
  const auto took = Clock::now() - signalled;
  std::printf("exit %lld ms after SIGTERM\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_EQ(program.killedBy, 0) << program.text;
  EXPECT_EQ(program.exitCode, SIGTERM) << program.text;
  // About 0.1 s on an idle machine. The bound leaves room for a loaded one, where the
  // process's own exit (log files, sanitizer checks) has taken seconds after the node had
  // stopped, and stays far below the registration's time-out.
  EXPECT_LT(took, std::chrono::seconds(10)) << program.text;
  EXPECT_FALSE(program.Has("Could not connect to Vudide Zuz")) << program.text;
  EXPECT_EQ(program.text.find("terminate called"), std::string::npos) << program.text;
}
