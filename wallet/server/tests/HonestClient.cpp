#include "wallet/server/tests/HonestClient.h"

#include <gtest/gtest.h>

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

long long HonestClient::Balance(const std::string& name) const
{
  const HttpAnswer info = run->SendFrom(Source, "/info", R"({"username": ")" + name + "\"}");
  EXPECT_EQ(info.status, 200) << info.reason;
  return info.Json()["balance"][0].asInt64();
}
}  // namespace wallet_testing
