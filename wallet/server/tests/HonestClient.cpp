#include "wallet/server/tests/HonestClient.h"

#include <gtest/gtest.h>

#include <thread>
#include <utility>

namespace wallet_testing
{
const std::string HonestClient::Source = "127.0.0.2";

void HonestClient::Register(const ProgramRun& program)
{
  run = &program;
  const HttpAnswer created =
    run->SendFrom(Source, "/register", R"({"type": "Persistent", "pass": "", "nickname": "Ana"})");
  ASSERT_EQ(created.status, 200) << created.reason;
  player = created.Json()["username"].asString();
  ExpectServed("start");
}

std::string HonestClient::Deposit() const
{
  return R"({"username": ")" + player + R"(", "source": "CASHIER", "time": 1, "credits": [1, 0, 0, 0, 0, 0]})";
}

void HonestClient::ExpectServed(const std::string& after)
{
  const HttpAnswer paid = run->SendFrom(Source, "/deposit", Deposit());
  EXPECT_EQ(paid.status, 200) << after << ": " << paid.reason;
  EXPECT_TRUE(paid.Signed()) << after;
  ++paidIn;
  EXPECT_EQ(Balance(), paidIn) << after;
}

void HonestClient::ExpectReadsWhole(const std::string& target, const std::string& expected, int asks,
                                    std::chrono::milliseconds every)
{
  auto next = std::chrono::steady_clock::now();
  for (int ask = 0; ask < asks; ++ask, next += every) {
    std::this_thread::sleep_until(next);
    const HttpAnswer read = run->SendFrom(Source, target);
    EXPECT_EQ(read.status, 200) << ask << ": " << read.reason;
    EXPECT_TRUE(read.body == expected) << ask << ": " << read.body.size() << " bytes";
    EXPECT_TRUE(read.Signed()) << ask;
  }
}

void HonestClient::PayInDescribed(int deposits, std::size_t descriptionBytes)
{
  const std::string description(descriptionBytes, 'd');
  for (int i = 0; i < deposits; ++i) {
    const HttpAnswer paid = run->SendFrom(
      Source, "/deposit",
      R"({"username": ")" + player +
        R"(", "source": "CASHIER", "time": 1, "credits": [1, 0, 0, 0, 0, 0], "description": ")" + description + "\"}");
    ASSERT_EQ(paid.status, 200) << i << ": " << paid.reason;
    ++paidIn;
  }
}

long long HonestClient::Balance(const std::string& name) const
{
  const HttpAnswer info = run->SendFrom(Source, "/info", R"({"username": ")" + name + "\"}");
  EXPECT_EQ(info.status, 200) << info.reason;
  return info.Json()["balance"][0].asInt64();
}

void ProgramWithHonestClient::Start(const Json::Value& limits)
{
  Json::Value extra;
  if (!limits.isNull()) extra["limits"] = limits;
  StartProgram(extra, SmallQuarantine());
}

void ProgramWithHonestClient::StartProgram(const Json::Value& extra, ProgramOptions options)
{
  run = std::make_unique<ProgramRun>(database, dir, extra, std::move(options));
  run->WaitOnline();
  run->DrainOutput();
  ASSERT_NO_FATAL_FAILURE(honest.Register(*run));
}
}  // namespace wallet_testing
