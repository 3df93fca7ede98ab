#pragma once

// Shared helpers of the protocol tests: a settable monotonic clock, a capture of the
// protocol's log lines, and a fixture with a connected client over the in-memory transport.

#include "InMemoryTransport.h"

#include "ground/Logger.h"
#include "yprotocol/YProtocol.h"
#include "yprotocol/YProtocolClient.h"
#include "yprotocol/YRequestHandler.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ytest
{
// The protocol's monotonic clock while a test runs; each test case is its own process.
inline std::atomic<uint64_t> gFakeNowMs{100000};
inline uint64_t FakeClock() { return gFakeNowMs.load(); }

Json::Value ParseJson(const std::string& text);

class LogCapture
{
 public:
  explicit LogCapture(logs::LogCategory& category);
  // True when a line of that level and exactly that text was logged.
  bool Has(logs::EVerbosity level, const std::string& text) const;
  std::size_t Count(const std::string& text) const;

 private:
  mutable std::mutex mMutex;
  std::vector<std::pair<logs::EVerbosity, std::string>> mLines;
  DelegateHandle mHandle;
};

class ProtocolFixture : public ::testing::Test
{
 protected:
  void SetUp() override;
  void TearDown() override;
  // Filled before the client takes the table.
  virtual void RegisterMethods(yserver::YRequestHandler&) {}

  // One text in; what went out.
  std::vector<Json::Value> Exchange(const std::string& text);
  // The one message that went out; fails the test when there is not exactly one.
  Json::Value ExchangeOne(const std::string& text);

  LogCapture logLines{LogYProtocol};
  std::shared_ptr<yserver::YRequestHandler> handlers;
  std::shared_ptr<yserver::YProtocolClient> client;
  std::unique_ptr<InMemoryTransport> transport;  // destroyed first: it delivers closes to client
};
}  // namespace ytest
