// The node module: the blocking start, and the supervision of the link from the main loop
// (pings, close on an unanswered ping, reconnect after a close), with shortened periods.

#include "foundation/tests/FreePort.h"
#include "foundation/tests/HttpProbe.h"
#include "foundation/tests/LogCapture.h"
#include "ground/AppLogCategories.h"
#include "node/NodeLog.h"
#include "node/TNode.h"
#include "node/TNodeApp.h"
#include "node/TNodeModule.h"

#include "FakeHub.h"
#include "NodeTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <future>

using logs::EVerbosity;
using namespace std::chrono_literals;

namespace
{
bool AnyThreadNamed(const std::function<bool(const std::string&)>& match)
{
  const std::vector<std::string> names = nodetest::ThreadNames();
  return std::any_of(names.begin(), names.end(), match);
}

struct ModuleFixture : ::testing::Test
{
  nodetest::TempDir dir;
  nodetest::TestCert cert = nodetest::TrustedCert(dir.Path());
  nodetest::FakeHub hub{cert};
  uint16_t utilityPort = nettest::FreeLoopbackPort();
  nettest::LogCapture appLog{LogNodeApp};
  nettest::LogCapture moduleLog{LogAppModule};
  nodetest::NodeTestApp app;
  TNodeModule* module = nullptr;  // owned by the application

  void SetUp() override
  {
    const auto config = nodetest::WriteNodeConfig(dir.Path(), hub.Address(), utilityPort);
    app.SetParam("Config", config.string(), ParameterDomainCache, "", "", false);
    app.SetParam("UserConfig", "", ParameterDomainCache, "", "", false);
  }

  int Load(const TNodeTimings& timings)
  {
    module = new TNodeModule(timings);
    return module->InitAndLoad("Node", nullptr, -1);
  }
  TNode& Node() { return *module->Node(); }
  // Short periods, so that pings and reconnects come within a test.
  static TNodeTimings FastTimings()
  {
    TNodeTimings timings;
    timings.pingIntervalMs = 500;
    timings.reconnectDelayMs = 20;
    return timings;
  }
  // Loads the module; both sides of the link are open when it returns (the node may see
  // the link open before the hub's side has it).
  void LoadLinked(const TNodeTimings& timings)
  {
    ASSERT_EQ(Load(timings), 0);
    ASSERT_TRUE(hub.WaitForLinks(1));
  }

  // The main loop's part: polls the module until the condition holds.
  bool PollUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline = nodetest::WaitDeadline)
  {
    return nodetest::Eventually(
      [&] {
        module->Poll();
        return condition();
      },
      deadline);
  }
  // Loads against the hub address with a minute between start attempts; once waiting()
  // holds, the program is told to stop, and the start must end well before any of its waits
  // would have.
  void ExpectStopEndsTheStart(const std::string& hubAddress, const std::function<bool()>& waiting)
  {
    app.SetParam("Config", nodetest::WriteNodeConfig(dir.Path(), hubAddress, utilityPort).string(),
                 ParameterDomainCache, "", "", false);
    TNodeTimings timings;
    timings.startRetryMs = 60000;
    auto loading = std::async(std::launch::async, [&] { return Load(timings); });
    ASSERT_TRUE(waiting());
    const std::size_t failures = Count(appLog, "Could not connect to Vudide Zuz at ");

    app.setStatus(duziv_sdl2::TApplication::EApplicationState(7));
    // Far below the waits it cuts short; a loaded machine's delays fit in it.
    ASSERT_EQ(loading.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(loading.get(), 0);
    // The cancelled attempt is no failure of the hub's.
    EXPECT_EQ(Count(appLog, "Could not connect to Vudide Zuz at "), failures);
    EXPECT_FALSE(Node().Connected());
  }
  std::size_t Count(nettest::LogCapture& log, const std::string& prefix)
  {
    return log.MessagesStartingWith(prefix).size();
  }
};
}  // namespace

TEST_F(ModuleFixture, StartRetriesUntilTheHubRegistersTheNode)
{
  hub.SetRegistrationReply(503, "Service Unavailable", std::string("later"));
  TNodeTimings timings;
  timings.startRetryMs = 20;
  auto loading = std::async(std::launch::async, [&] { return Load(timings); });

  const std::string failure =
    "Could not connect to Vudide Zuz at " + hub.Address() + " - Registration returned 503: Service Unavailable";
  ASSERT_TRUE(nodetest::Eventually([&] { return Count(appLog, failure) >= 3; }));
  // The utility interface answers while the start waits, with no ID yet.
  nettest::HttpReply info = nettest::HttpRequest(utilityPort, "GET", "/GetInfo");
  EXPECT_EQ(info.status, 200);
  EXPECT_EQ(info.body.rfind("{\"id\":\"\",", 0), 0u) << info.body;

  hub.ResetRegistrationReply();
  ASSERT_EQ(loading.wait_for(nodetest::WaitDeadline), std::future_status::ready);
  EXPECT_EQ(loading.get(), 0);
  EXPECT_TRUE(Node().Connected());
  EXPECT_TRUE(appLog.Has(EVerbosity::Important, "Loading Node configuration..."));
}

TEST_F(ModuleFixture, StopDuringARegistrationTheHubNeverAnswersEndsTheStart)
{
  // The registration would wait for the HTTP client's 30 s time-out.
  nodetest::SilentHub silent;
  ExpectStopEndsTheStart(silent.Address(), [&] { return silent.WaitForConnection(); });
}

TEST_F(ModuleFixture, StopBetweenTwoStartAttemptsEndsTheStart)
{
  ExpectStopEndsTheStart("127.0.0.1:" + std::to_string(nettest::FreeLoopbackPort()), [&] {
    return nodetest::Eventually([&] { return Count(appLog, "Could not connect to Vudide Zuz at ") >= 1; });
  });
}

TEST_F(ModuleFixture, ConfigurationFailuresFailTheLoad)
{
  nodetest::WriteText(dir.Path() / "bad.conf", R"({"node-dir": "nodes"})");
  app.SetParam("Config", (dir.Path() / "bad.conf").string(), ParameterDomainCache, "", "", false);
  EXPECT_EQ(Load(TNodeTimings()), -1);
  EXPECT_EQ(Count(appLog, "Node config does not conform to schema: "), 1u);

  const std::string absent = (dir.Path() / "absent.conf").string();
  app.SetParam("Config", absent, ParameterDomainCache, "", "", false);
  auto* second = new TNodeModule();
  EXPECT_EQ(second->InitAndLoad("Node2", nullptr, -1), -1);
  EXPECT_EQ(Count(appLog, "CONFIG FILE " + absent + " COULD NOT LOAD: "), 1u);
}

TEST_F(ModuleFixture, UserFileDoesNotChangeTheSettings)
{
  nodetest::WriteText(dir.Path() / "user.conf", R"({"server-hub": "elsewhere.example:1"})");
  app.SetParam("UserConfig", (dir.Path() / "user.conf").string(), ParameterDomainCache, "", "", false);
  ASSERT_EQ(Load(TNodeTimings()), 0);
  EXPECT_EQ(Node().Address(), hub.Address());
  EXPECT_TRUE(Node().Connected());
}

TEST_F(ModuleFixture, PingsAndAnUnansweredPingClosesAndReconnects)
{
  // A pong has two seconds to come back before the next ping is due: far more than a
  // loaded machine has been seen to take (half a second was not enough).
  TNodeTimings timings = FastTimings();
  timings.pingIntervalMs = 2000;
  LoadLinked(timings);

  // Answered pings keep the link.
  ASSERT_TRUE(PollUntil([&] { return hub.PingsReceived() >= 2; }));
  EXPECT_EQ(hub.LinksOpened(), 1);
  EXPECT_TRUE(Node().Connected());

  // The second unanswered ping closes the link; a reconnect follows. The new link's pings
  // are answered again, so it stays.
  hub.SetAnswerPings(false);
  ASSERT_TRUE(PollUntil([&] { return Node().ConnectionState() == yserver::YProtocolClient::StateClosed; }));
  hub.SetAnswerPings(true);
  ASSERT_TRUE(PollUntil([&] { return Node().Connected(); }));
  ASSERT_TRUE(hub.WaitForLinks(2));
  // The hub learns of the close after the node has already moved on.
  EXPECT_TRUE(nodetest::Eventually(
    [&] { return hub.LastCloseFromNode() == std::make_pair(1001, std::string("Shutting down!")); }));
  EXPECT_EQ(Count(moduleLog, "Attempting reconnect in 5 seconds..."), 1u);
  EXPECT_EQ(hub.Registrations(), 2);
  EXPECT_EQ(Node().NodeId(), "node-2");
}

TEST_F(ModuleFixture, UnansweredPingClosesTheLinkWithoutStallingTheMainLoop)
{
  LoadLinked(FastTimings());

  // A hub that hangs answers neither the pings nor the closing handshake: the link ends only
  // after the node's close time-out and its TLS shutdown time-out (seconds). Meanwhile the
  // main loop goes on as the program runs it: a pass every logic interval.
  hub.Freeze();
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  Clock::duration longestPass{};
  int passes = 0;
  while (Node().ConnectionState() != yserver::YProtocolClient::StateClosed && Clock::now() - start < 60s) {
    const Clock::time_point passStart = Clock::now();
    module->Poll();
    longestPass = std::max(longestPass, Clock::now() - passStart);
    ++passes;
    std::this_thread::sleep_for(std::chrono::milliseconds(TNodeApp::LogicIntervalMs));
  }
  const auto elapsed = Clock::now() - start;
  hub.Thaw();
  ASSERT_EQ(Node().ConnectionState(), yserver::YProtocolClient::StateClosed);

  const auto longestMs = std::chrono::duration_cast<std::chrono::milliseconds>(longestPass).count();
  const double seconds = std::chrono::duration<double>(elapsed).count();
  RecordProperty("main_loop_passes_while_closing", passes);
  RecordProperty("longest_pass_ms", int(longestMs));
  std::printf("closing a hung link took %.1f s: %d main loop passes (%.0f per second), longest %lld ms\n", seconds,
              passes, passes / seconds, static_cast<long long>(longestMs));
  // A pass that waited for the link would take the whole close (the close time-out alone is
  // a second); a busy machine's scheduling delays are far below that.
  EXPECT_LT(longestPass, 1s);
  EXPECT_GT(seconds, 0.5) << "the hung hub was not waited for at all";

  // The reconnect follows as after any close.
  ASSERT_TRUE(PollUntil([&] { return hub.LinksOpened() >= 2 && Node().Connected(); }, 30s));
}

TEST_F(ModuleFixture, ReconnectAfterTheHubClosesAndAfterFailedAttempts)
{
  TNodeTimings timings;
  timings.reconnectDelayMs = 20;
  LoadLinked(timings);

  hub.SetRegistrationReply(503, "Service Unavailable", std::string("later"));
  hub.CloseLink(1000, "maintenance");
  ASSERT_TRUE(PollUntil([&] { return Count(moduleLog, "Connection failed: ") >= 2; }));
  EXPECT_TRUE(moduleLog.Has(EVerbosity::Warning, "Connection failed: Registration returned 503: Service Unavailable"));
  EXPECT_GE(Count(moduleLog, "Attempting reconnect in 5 seconds..."), 2u);

  hub.ResetRegistrationReply();
  ASSERT_TRUE(PollUntil([&] { return Node().Connected(); }));
  // The node sees the link open before the hub's side may have it.
  ASSERT_TRUE(hub.WaitForLinks(2));
  EXPECT_EQ(hub.LinksOpened(), 2);
  // While connected, no further attempt is scheduled.
  const std::size_t attempts = Count(moduleLog, "Attempting reconnect in 5 seconds...");
  for (int i = 0; i < 50; ++i) module->Poll();
  EXPECT_EQ(Count(moduleLog, "Attempting reconnect in 5 seconds..."), attempts);
}

TEST_F(ModuleFixture, ShutdownClosesTheLinkAndEndsEveryThread)
{
  LoadLinked(TNodeTimings());

  app.setStatus(duziv_sdl2::TApplication::EApplicationState(7));
  // The poll starts the close and returns; the hub's answer ends it.
  module->Poll();
  EXPECT_TRUE(nodetest::Eventually([&] { return Node().ConnectionState() == yserver::YProtocolClient::StateClosed; }));
  ASSERT_TRUE(hub.WaitForLinkClosed());
  EXPECT_EQ(hub.LastCloseFromNode(), std::make_pair(1001, std::string("Shutting down!")));
  // Shutting down schedules no reconnect.
  for (int i = 0; i < 20; ++i) module->Poll();
  EXPECT_EQ(Count(moduleLog, "Attempting reconnect in 5 seconds..."), 0u);

  module->RequestClose();
  app.Destroy();
  EXPECT_FALSE(AnyThreadNamed([](const std::string& name) {
    return name == "hub-con" || name.rfind("node-ws-", 0) == 0 || name.rfind("async.", 0) == 0;
  }));
}

TEST_F(ModuleFixture, ShutdownDuringAReconnectAttempt)
{
  TNodeTimings timings;
  timings.reconnectDelayMs = 0;
  LoadLinked(timings);
  // The link will not open again: the attempt waits in the handshake when shutdown comes.
  hub.SetRefuseLink(true);
  hub.CloseLink(1000, "bye");
  ASSERT_TRUE(PollUntil([&] { return Count(moduleLog, "Attempting reconnect in 5 seconds...") >= 1; }));
  app.setStatus(duziv_sdl2::TApplication::EApplicationState(7));
  for (int i = 0; i < 20; ++i) module->Poll();
  module->RequestClose();
  app.Destroy();
  EXPECT_FALSE(AnyThreadNamed([](const std::string& name) { return name == "hub-con"; }));
}
