// Echo round trips per second through WSServer against a bare websocketpp echo server with the
// same thread count: many concurrent loopback clients, each keeping one message in flight.
// Both servers run in this one process, in alternating rounds; the reported ratio is the
// median of the per-round ratios (WSServer / bare).

#include "foundation/WSServer.h"

#include <benchmark/benchmark.h>
#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{
using Client = websocketpp::client<websocketpp::config::asio_client>;
using Bare = websocketpp::server<websocketpp::config::asio>;
using tcp = boost::asio::ip::tcp;

constexpr unsigned kServerThreads = 2;
constexpr unsigned kClientThreads = 2;
constexpr unsigned kConnections = 64;
constexpr unsigned kRounds = 5;  // per server, alternating
constexpr std::chrono::milliseconds kRoundLength{1000};
const std::string kPayload(32, 'x');

template <typename Endpoint>
void InstallEcho(Endpoint& endpoint)
{
  endpoint.clear_access_channels(websocketpp::log::alevel::all);
  endpoint.clear_error_channels(websocketpp::log::elevel::all);
  // The handler holds the endpoint by reference, so the endpoint must outlive every thread that
  // runs it. Send takes an error code because a connection may be closing when its echo is due;
  // without it, websocketpp would throw inside the handler.
  endpoint.set_message_handler([&endpoint](websocketpp::connection_hdl hdl, typename Endpoint::message_ptr msg) {
    websocketpp::lib::error_code ec;
    endpoint.send(hdl, msg->get_payload(), msg->get_opcode(), ec);
  });
}

class EchoWSServer : public WSServer
{
 public:
  explicit EchoWSServer(uint16_t listenPort)
  {
    InstallEcho(endpoint);
    SetPort(listenPort);
    SetThreads(kServerThreads);
    if (InitServer() != 0) throw std::runtime_error("InitServer failed");
    // Listening comes after InitServer has succeeded and before Start. It binds to loopback only,
    // and with port 0 the real port exists only from here on, which is why clients must ask
    // BoundPort.
    endpoint.listen(tcp::endpoint(boost::asio::ip::address_v4::loopback(), Port()));
    Start("bench-ws");
  }
  // Stops the server while this object is still whole, before the base class and its endpoint are
  // destroyed.
  ~EchoWSServer() override { Stop(); }
  uint16_t BoundPort()
  {
    websocketpp::lib::asio::error_code ec;
    return endpoint.get_local_endpoint(ec).port();
  }
};

class BareServer
{
 public:
  BareServer()
  {
    InstallEcho(endpoint);
    // Address reuse is applied when the listening socket is opened, so it has to be set before
    // listen.
    endpoint.set_reuse_addr(true);
    endpoint.init_asio();
    endpoint.listen(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    // The pending accept gives the io_context work; threads that called run before it could return
    // at once.
    endpoint.start_accept();
    for (unsigned i = 0; i < kServerThreads; ++i) threads.emplace_back([this] { endpoint.run(); });
  }
  ~BareServer()
  {
    endpoint.stop_listening();
    // Ends the event loop without waiting for open connections, so each run call returns and the
    // joins below can finish.
    endpoint.stop();
    for (auto& t : threads) t.join();
  }
  uint16_t BoundPort()
  {
    websocketpp::lib::asio::error_code ec;
    return endpoint.get_local_endpoint(ec).port();
  }

 private:
  Bare endpoint;
  std::vector<std::thread> threads;
};

// kConnections clients that echo back what they receive; counts the round trips.
class Load
{
 public:
  explicit Load(uint16_t port)
  {
    client.clear_access_channels(websocketpp::log::alevel::all);
    client.clear_error_channels(websocketpp::log::elevel::all);
    client.init_asio();
    client.set_open_handler([this](websocketpp::connection_hdl hdl) {
      ++opened;
      websocketpp::lib::error_code ec;
      // The first message starts the cycle: each reply triggers the next send, so a connection has
      // one message in flight, 64 over all connections.
      client.send(hdl, kPayload, websocketpp::frame::opcode::text, ec);
    });
    client.set_message_handler([this](websocketpp::connection_hdl hdl, Client::message_ptr msg) {
      // Relaxed order is enough, as the counter guards no other data. A reply that arrives while
      // stopping is still counted but not answered, which ends that connection's cycle.
      roundTrips.fetch_add(1, std::memory_order_relaxed);
      if (stopping.load(std::memory_order_relaxed)) return;
      websocketpp::lib::error_code ec;
      client.send(hdl, msg->get_payload(), msg->get_opcode(), ec);
    });
    for (unsigned i = 0; i < kConnections; ++i) {
      websocketpp::lib::error_code ec;
      auto con = client.get_connection("ws://127.0.0.1:" + std::to_string(port) + "/", ec);
      if (ec) throw std::runtime_error(ec.message());
      handles.push_back(con->get_handle());
      client.connect(con);
    }
    // Started only after the connects are queued, because run returns as soon as it has no work.
    for (unsigned i = 0; i < kClientThreads; ++i) threads.emplace_back([this] { client.run(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits until every client is open, so that no measurement includes connection set-up.
    while (opened.load() < kConnections) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("clients did not connect");
      std::this_thread::yield();
    }
  }
  ~Load()
  {
    // Set before the closes so that handlers stop sending. Once the connections have closed, the
    // client has no work left, run returns and the threads can be joined.
    stopping = true;
    for (auto& hdl : handles) {
      websocketpp::lib::error_code ec;
      client.close(hdl, websocketpp::close::status::going_away, "", ec);
    }
    for (auto& t : threads) t.join();
  }
  // Round trips per second over one window.
  double Measure(std::chrono::milliseconds window)
  {
    const uint64_t before = roundTrips.load();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(window);
    const uint64_t after = roundTrips.load();
    // Divides by the time that really passed, since a sleep may overrun: 60000 trips in 1.2 s give
    // 50000 per second, not 60000.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return static_cast<double>(after - before) / seconds;
  }

 private:
  Client client;
  std::vector<websocketpp::connection_hdl> handles;
  std::atomic<unsigned> opened{0};
  std::atomic<uint64_t> roundTrips{0};
  std::atomic<bool> stopping{false};
  std::vector<std::thread> threads;
};

template <typename Server>
double Round(const std::function<std::unique_ptr<Server>()>& make)
{
  auto server = make();
  // Declared after the server, so it is destroyed first and its close handshakes still find a
  // running server.
  Load load(server->BoundPort());
  load.Measure(std::chrono::milliseconds(200));  // warm-up
  return load.Measure(kRoundLength);
}

double Median(std::vector<double> values)
{
  std::sort(values.begin(), values.end());
  // Takes the middle element, index 2 for five rounds, and the upper of the two middle ones for an
  // even count. The list must not be empty. It is passed by value, so sorting leaves the caller's
  // order alone.
  return values[values.size() / 2];
}

void BM_EchoWSServerVsBare(benchmark::State& state)
{
  std::vector<double> ours, bare, ratios;
  for (auto _ : state) {
    for (unsigned round = 0; round < kRounds; ++round) {
      const double b = Round<BareServer>([] { return std::make_unique<BareServer>(); });
      const double o = Round<EchoWSServer>([] {
        // Port 0: the kernel picks one; BoundPort reads it back.
        return std::make_unique<EchoWSServer>(0);
      });
      bare.push_back(b);
      ours.push_back(o);
      // Each ratio pairs two neighbouring runs, so slow drift of the machine largely cancels out.
      // The median of the ratios can differ from the ratio of the medians: bare 100, 200, 300 with
      // ours 90, 100, 270 gives 0.9 against 0.5.
      ratios.push_back(o / b);
    }
  }
  state.counters["wsserver_rps"] = Median(ours);
  state.counters["bare_rps"] = Median(bare);
  state.counters["ratio"] = Median(ratios);
}
// One iteration already holds all the rounds. Real time is used because the work happens on other
// threads while this one mostly sleeps.
BENCHMARK(BM_EchoWSServerVsBare)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
}  // namespace

BENCHMARK_MAIN();
