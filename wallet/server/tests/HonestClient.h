#pragma once

// Test support: the client on the terminals' network that attacks nothing. While other
// connections work against the program from 127.0.0.1, it pays in to a player of its own from
// 127.0.0.2 and must go on being served. And the fixture of the suites that attack the program
// from outside: the program with that client's player.

#include "wallet/server/tests/ProgramRun.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace wallet_testing
{
class HonestClient
{
 public:
  static const std::string Source;

  // Registers its player (Persistent, nickname "Ana") on the running program and is served
  // once.
  void Register(const ProgramRun& program);

  // The cashier's deposit of one credit to its player.
  std::string Deposit() const;
  // Pays in and reads the balance back: the deposit answered signed, the balance all it paid.
  void ExpectServed(const std::string& after);
  // Asks for the target that many times, one ask every so often, each answered 200, signed,
  // with the expected body.
  void ExpectReadsWhole(const std::string& target, const std::string& expected, int asks,
                        std::chrono::milliseconds every);
  // Deposits to its player, each carrying a description of that many bytes: the transactions in
  // memory (the "transactions" answer) grow by about as much each.
  void PayInDescribed(int deposits, std::size_t descriptionBytes);
  // A player's balance of credit type 0 (its own player's without a name).
  long long Balance(const std::string& name) const;
  long long Balance() const { return Balance(player); }

  std::string player;
  long long paidIn = 0;

 private:
  const ProgramRun* run = nullptr;
};

// The program on a fresh database, started by the test, with the honest client's player
// registered on it.
class ProgramWithHonestClient : public ::testing::Test
{
 protected:
  // Its "limits" as given over their defaults, in a small quarantine: what the attacks free
  // comes back to the machine.
  void Start(const Json::Value& limits = {});
  // With `extra` merged over its configuration.
  void StartProgram(const Json::Value& extra, ProgramOptions options);

  gamedb::testing::FreshDatabase database;
  TempDir dir;
  std::unique_ptr<ProgramRun> run;
  HonestClient honest;
};
}  // namespace wallet_testing
