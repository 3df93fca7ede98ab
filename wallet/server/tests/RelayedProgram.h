#pragma once

// Test support: the ekvarnano program with a relay between it and Firebird, as the tests of its
// links run it (a link frozen or lost, a commit held at the server, the jackpot's work across a
// kill): a fresh game database, the relay, the program's directory and configuration, the
// program started on them, players with money and a session, and their clients going through
// the transfer cycle under load.

#include "gamedb/tests/FreshDatabase.h"
#include "gamedb/tests/TcpRelay.h"
#include "wallet/server/tests/ProgramRun.h"
#include "wallet/server/tests/TransferCycle.h"

#include <json/value.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace wallet_testing
{
// One request of a cycling client, and what became of it.
struct FAnswered
{
  int client = 0;
  EStep step = EStep::Deposit;
  Clock::time_point sent;
  Clock::time_point answered;
  int status = 0;
  std::string reason;
  std::string body;
  // A 500 that named its transaction in doubt, for a test whose clients read it back: the
  // transaction, and what "transaction/N" said once it was settled (200 or 404; 0 when the
  // client could not learn it).
  std::optional<uint64_t> inDoubt;
  int outcome = 0;
  bool Booked() const { return status == 200 || outcome == 200; }
};

class RelayedProgramTest : public ::testing::Test
{
 protected:
  // Clients still running are stopped.
  ~RelayedProgramTest() override;

  static constexpr uint16_t FirebirdPort = 3050;
  // What a new player is paid in.
  static constexpr long long OpeningDeposit = 100;

  // A player with money and a session.
  struct FPlayer
  {
    std::string name;
    std::string session;
    // The game round started at its making; empty when none was.
    std::string gid;
    // The transfer of its opening deposit; 0 when that was not answered 200.
    uint64_t depositTrid = 0;
  };
  enum class ERound
  {
    Started,
    NotStarted,
  };

  // The program reaches its game database through the relay.
  void DatabaseThroughRelay();
  // The program logs in as the programs' user, with the rights our scripts give it, or without
  // the right to end its own attachments (as on a database made before they gave it).
  void AsProgramsUser(bool mayEndAttachments = true);

  // The program made on the configuration (again after a stop or a kill), not waited for.
  void Launch();
  // Until the program serves; its console is read from then on.
  void WaitOnline();
  // The program made and serving.
  void StartProgram();
  // The program reaching its game database through the relay, serving, and the books as it
  // found them read.
  void StartThroughRelay();

  // A player registered, paid OpeningDeposit in (counted as moved) and logged in, with a game
  // round started unless asked otherwise. A step that fails is a test failure, and the player
  // is returned as far as it was made.
  FPlayer NewPlayer(ERound round = ERound::Started);
  // A session of the player (again after a restart).
  void LogIn(FPlayer& player);
  // A step of the transfer cycle, as the player's terminal and cashier ask it: the cashier's
  // transfers go on whatever handpay an earlier failed pay-out left. With a patience (0: none)
  // an answer not complete by then has status 0, as has a connection that failed.
  HttpAnswer Transfer(const FPlayer& player, EStep step, long long credits,
                      std::chrono::milliseconds patience = std::chrono::milliseconds::zero()) const;
  // An action of the player's session.
  HttpAnswer Action(const FPlayer& player, const std::string& what, const std::string& body = std::string(),
                    std::chrono::milliseconds patience = std::chrono::milliseconds::zero()) const;

  // Clients, one a player's, that go through the cycle until told to stop, each request with
  // that patience. Each answer is shown to Heard on its client's thread, then counted as moved
  // when booked, and recorded.
  void StartClients(const std::vector<FPlayer>& players, std::chrono::milliseconds patience);
  // What a test's clients do with an answer before it is counted and recorded: nothing more.
  virtual void Heard(FAnswered& answered, const HttpAnswer& answer);
  // Stops the clients and waits for their ends.
  void StopClients();
  std::vector<FAnswered> Answers();
  void ForgetAnswers();
  // Waits until every client has `count` answers to requests sent after `from` that match the
  // filter; false when the deadline passed first.
  bool WaitForEachClient(Clock::time_point from, int count, const std::function<bool(const FAnswered&)>& filter);
  // What the answers to requests sent (or answered) after `from` were, for a message.
  std::string AnswersSince(Clock::time_point from, bool answeredAfter = false);

  // How often the text stands in this run's log.
  std::size_t LogCount(const std::string& text) const { return CountOf(run->Log(), text); }
  // The end of this run's log, for a message.
  std::string LogTail() const;

  gamedb::testing::FreshDatabase database;
  gamedb::testing::TcpRelay relay{database.Server().host, FirebirdPort};
  TempDir dir;
  // Merged over the configuration for the database.
  Json::Value extra;
  std::unique_ptr<ProgramRun> run;
  // The books as the test found them before its players were made.
  money_testing::Books opened;
  // What the players' clients were told they moved, the opening deposits included.
  MovedCredits moved;
  // The clients under load, and what they heard.
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  std::mutex answersMutex;  // guards answers; taken alone
  std::condition_variable answersChanged;
  std::vector<FAnswered> answers;
};
}  // namespace wallet_testing
