// Load driver for the node's WebSocket relay: what one relayed client costs the node. Starts
// the real ekvarnode program against the tests' fake hub and one plain subnode of the tests'
// own (both in this process, so the node's figures are its own), has the hub open the given
// numbers of relayed clients, and reads the program's threads, resident memory and open file
// descriptors from /proc before, with all of them open, and after the hub has closed them
// again. It ends with one "connect" beyond the limit (refused) and a SIGTERM (timed).
//
//   load_node [--clients 50,200] [--program path]
//
// Run it on a release build on a quiet machine; the program is the one built beside the
// driver unless --program names another.
#include "foundation/tests/FreePort.h"
#include "framework/tests/ChildProgram.h"
#include "node/tests/FakeHub.h"
#include "node/tests/NodeTestSupport.h"
#include "node/tests/SubnodeServer.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct ProcessFigures
{
  long threads = 0;
  long rssKb = 0;
  long descriptors = 0;
};

ProcessFigures Read(pid_t pid)
{
  ProcessFigures figures;
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  std::ifstream status(proc / "status");
  for (std::string line; std::getline(status, line);) {
    std::istringstream fields(line);
    std::string name;
    fields >> name;
    if (name == "Threads:") fields >> figures.threads;
    if (name == "VmRSS:") fields >> figures.rssKb;
  }
  std::error_code error;
  for (fs::directory_iterator entry(proc / "fd", error), end; !error && entry != end; entry.increment(error))
    ++figures.descriptors;
  return figures;
}

void Print(const char* when, const ProcessFigures& figures)
{
  std::printf("  %-28s threads %5ld  RSS %8ld kB  descriptors %5ld\n", when, figures.threads, figures.rssKb,
              figures.descriptors);
}

std::vector<int> ParseCounts(const std::string& text)
{
  std::vector<int> counts;
  std::istringstream list(text);
  for (std::string item; std::getline(list, item, ',');) counts.push_back(std::stoi(item));
  return counts;
}

Json::Value ConnectData(const std::string& reference)
{
  Json::Value data(Json::objectValue);
  data["uri"] = "";
  data["target"] = "echo";
  data["ref"] = reference;
  return data;
}
}  // namespace

int main(int argc, char** argv)
{
  std::vector<int> counts{50, 200};
  std::string programPath = EKVARNODE_PROGRAM;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--clients")
      counts = ParseCounts(argv[i + 1]);
    else if (option == "--program")
      programPath = argv[i + 1];
    else {
      std::fprintf(stderr, "unknown option %s\n", option.c_str());
      return 2;
    }
  }
  int most = 0;
  for (const int count : counts) most = std::max(most, count);

  nodetest::TempDir dir;
  const nodetest::TestCert cert = nodetest::TrustedCert(dir.Path());
  nodetest::FakeHub hub(cert);
  nodetest::SubnodeServer subnode;
  nodetest::WriteText(dir.Path() / "nodes" / "echo.json",
                      nodetest::JsonText(nodetest::SubnodeJson("echo", "games", subnode.Port())));
  Json::Value extra(Json::objectValue);
  extra["max-relayed-clients"] = most;
  const fs::path config = nodetest::WriteNodeConfig(dir.Path(), hub.Address(), nettest::FreeLoopbackPort(), extra);
  fs::create_directories(dir.Path() / "logs");
  fwtest::ChildProgram program(programPath, {},
                               {{"CONFIGURATION", config.string()},
                                {"CONFIGURATION_USER", std::nullopt},
                                {"OLD_GAMES_DIR", (dir.Path() / "logs").string()},
                                {"SSL_CERT_FILE", cert.certPath}});
  if (!program.WaitForText("IS ONLINE") || !hub.WaitForLinks(1)) {
    std::fprintf(stderr, "the node did not come online:\n%s\n", program.Output().c_str());
    return 1;
  }

  std::printf("ekvarnode %s, limit %d relayed clients\n", programPath.c_str(), most);
  // The node logs a line for each client that comes and goes: read between the batches, so
  // its output never fills the pipe.
  int opened = 0;
  int closed = 0;
  for (std::size_t batch = 0; batch < counts.size(); ++batch) {
    const int count = counts[batch];
    const auto reference = [&](int i) { return "b" + std::to_string(batch) + "-" + std::to_string(i); };
    const ProcessFigures before = Read(program.Pid());
    std::vector<uint64_t> requests;
    for (int i = 0; i < count; ++i) requests.push_back(hub.SendRequest("connect", ConnectData(reference(i))));
    for (const uint64_t request : requests)
      if (!hub.WaitForAnswer(request)) return std::fprintf(stderr, "a connect went unanswered\n"), 1;
    opened += count;
    if (!subnode.WaitForConnections(opened)) return std::fprintf(stderr, "the subnode saw too few clients\n"), 1;
    program.WaitForText("New WS client with id " + reference(count - 1) + " ");
    const ProcessFigures open = Read(program.Pid());

    for (int i = 0; i < count; ++i) hub.SendRequest("disconnect", Json::Value(reference(i)));
    closed += count;
    if (!subnode.WaitForCloses(closed)) return std::fprintf(stderr, "the clients did not close\n"), 1;
    for (int i = 0; i < count; ++i) {
      const std::string wanted = reference(i);
      if (!hub.WaitForEvent("ws-closed", [&](const Json::Value& data) { return data["client"] == wanted; }))
        return std::fprintf(stderr, "no ws-closed for %s\n", wanted.c_str()), 1;
    }
    program.WaitForText("WS client with id " + reference(count - 1) + " disconnected");
    const ProcessFigures after = Read(program.Pid());

    std::printf("%d relayed clients:\n", count);
    Print("before", before);
    Print("all open", open);
    Print("all closed again", after);
    std::printf("  per client: %.2f threads, %.1f kB RSS, %.2f descriptors\n",
                double(open.threads - before.threads) / count, double(open.rssKb - before.rssKb) / count,
                double(open.descriptors - before.descriptors) / count);
  }

  // One more than the limit: the last is refused.
  std::vector<uint64_t> requests;
  for (int i = 0; i <= most; ++i) requests.push_back(hub.SendRequest("connect", ConnectData("c" + std::to_string(i))));
  std::string refusal;
  for (const uint64_t request : requests) {
    const auto answer = hub.WaitForAnswer(request);
    if (answer && (*answer)["type"] == "error") refusal = (*answer)["payload"]["message"].asString();
  }
  std::printf("connect number %d: %s\n", most + 1, refusal.empty() ? "accepted" : refusal.c_str());
  if (!subnode.WaitForConnections(opened + most)) return std::fprintf(stderr, "the subnode saw too few clients\n"), 1;
  program.WaitForText("New WS client with id c" + std::to_string(most - 1) + " ");
  Print("limit reached", Read(program.Pid()));

  const auto signalled = Clock::now();
  program.Signal(SIGTERM);
  if (!program.Finish()) return std::fprintf(stderr, "the node did not end\n"), 1;
  std::printf(
    "SIGTERM with %d relayed clients open: exit %d after %lld ms\n", most, program.ExitCode(),
    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled).count()));
  return 0;
}
