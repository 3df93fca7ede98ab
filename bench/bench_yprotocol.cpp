// Cost of handling one small request end to end (parse, envelope and payload checks, schema,
// dispatch, forming and writing the response) against parsing the same text with jsoncpp
// alone. Compare the medians of the two: the engine should stay within 3 times the parse.
//
//   bench_yprotocol --benchmark_repetitions=15 --benchmark_report_aggregates_only=true

#include "yprotocol/YProtocol.h"
#include "yprotocol/YProtocolClient.h"
#include "yprotocol/YRequestHandler.h"

#include "config/JsonSchema.h"

#include <benchmark/benchmark.h>
#include <json/reader.h>

#include <memory>
#include <string>

namespace
{
const std::string RequestText =
  R"({"type":"Request","sentTS":1700000000000,"contextID":1,"payload":{"request":"ping","data":{"n":1}}})";

// A transport that drops what it is given; the cost measured is the engine's.
class NullTransport : public yserver::YProtocol
{
 public:
  ~NullTransport() { CloseAllConnections(); }

  std::error_code SendMessage(ConnectionHandle, const std::string& text) override
  {
    benchmark::DoNotOptimize(text.data());
    return {};
  }
  bool SendPing(ConnectionHandle) override { return true; }
  bool Connect(yserver::YProtocolClient*) override { return true; }
  void DoDisconnect(ConnectionHandle, uint16_t, const std::string&) override {}
  using YProtocol::SendMessage;

  std::shared_ptr<int> connection = std::make_shared<int>(0);
};

void BM_OnMessageSmallRequest(benchmark::State& state)
{
  auto handlers = std::make_shared<yserver::YRequestHandler>();
  handlers->RegisterMethod(
    "ping", [](yserver::YProtocolClient&, const yserver::Request&) { return Json::Value(true); }, JsonSchema());
  NullTransport transport;
  auto client = std::make_shared<yserver::YProtocolClient>(&transport, handlers);
  client->SetSelfReference(client);
  client->StartConnect();
  transport.AddRemoveConnection(transport.connection, /*add=*/true);
  client->Reconnect(transport.connection);

  for (auto _ : state) transport.OnMessage(client.get(), RequestText);
}
BENCHMARK(BM_OnMessageSmallRequest);

void BM_JsoncppParseOnly(benchmark::State& state)
{
  for (auto _ : state) {
    // The same reader and mode the engine uses: the classic reader, comments collected.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    Json::Reader reader;
#pragma GCC diagnostic pop
    Json::Value root;
    benchmark::DoNotOptimize(reader.parse(RequestText, root, /*collectComments=*/true));
    benchmark::DoNotOptimize(root);
  }
}
BENCHMARK(BM_JsoncppParseOnly);
}  // namespace

BENCHMARK_MAIN();
