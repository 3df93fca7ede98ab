/*
 * Runs the program against a fresh database, optionally through a relay, and drives it with one
 * thread per player. Configuration changes gather in extra and have to be made before Launch
 * passes it on. Each client thread sends a transfer, lets Heard see the answer, counts booked
 * credits in moved and appends the result to answers. The test thread waits on that list through a
 * condition variable, so answers is touched only under answersMutex.
 */
#include "wallet/server/tests/RelayedProgram.h"

#include "foundation/THash.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <map>

namespace wallet_testing
{
// The threads use members that are destroyed after this body, and destroying a joinable
// std::thread ends the process. A derived test whose Heard uses its own members has to stop the
// clients earlier, as those members are already gone here.
RelayedProgramTest::~RelayedProgramTest() { StopClients(); }

void RelayedProgramTest::DatabaseThroughRelay() { extra["db"]["address"] = relay.ServerAddress(); }

// Sets only the user and password, so it combines with DatabaseThroughRelay in either order.
void RelayedProgramTest::AsProgramsUser(bool mayEndAttachments)
{
  if (!mayEndAttachments) database.RevokeAttachmentEnding();
  extra["db"]["username"] = CredentialConfigValue(database.ProgramsUser().user);
  extra["db"]["password"] = CredentialConfigValue(database.ProgramsUser().password);
}

// The new ProgramRun is constructed before the assignment destroys the previous one, so an earlier
// program has to be stopped or killed first.
void RelayedProgramTest::Launch() { run = std::make_unique<ProgramRun>(database, dir, extra); }

void RelayedProgramTest::WaitOnline()
{
  // A fatal assertion returns only from the function it stands in. The wrapper passes the failure
  // on, so the output of a program that did not come up is not drained.
  ASSERT_NO_FATAL_FAILURE(run->WaitOnline());
  run->DrainOutput();
}

void RelayedProgramTest::StartProgram()
{
  Launch();
  ASSERT_NO_FATAL_FAILURE(WaitOnline());
}

void RelayedProgramTest::StartThroughRelay()
{
  DatabaseThroughRelay();
  ASSERT_NO_FATAL_FAILURE(StartProgram());
  // Read before any player exists, so the test can set later books against these and the credits
  // in moved.
  opened = ReadMoneyBooks(*run, database);
}

RelayedProgramTest::FPlayer RelayedProgramTest::NewPlayer(ERound round)
{
  FPlayer player;
  const HttpAnswer created = run->Send("/register", R"({"type": "Persistent", "pass": "", "nickname": "Ana"})");
  EXPECT_EQ(created.status, 200) << created.reason;
  if (created.status != 200) return player;
  player.name = created.Json()["username"].asString();
  const HttpAnswer paidIn = Transfer(player, EStep::Deposit, OpeningDeposit, ProgramDeadline);
  EXPECT_EQ(paidIn.status, 200) << paidIn.reason;
  if (paidIn.status != 200) return player;
  // Transfer itself counts nothing. The deposit is added only after a 200, as the client threads
  // do for their own transfers.
  moved.Count(EStep::Deposit, OpeningDeposit);
  player.depositTrid = paidIn.Json()["transaction"]["trid"].asUInt64();
  LogIn(player);
  if (player.session.empty() || round == ERound::NotStarted) return player;
  const HttpAnswer started = Action(player, "GameStart");
  EXPECT_EQ(started.status, 200) << started.reason;
  EXPECT_NE(started.body, "");
  player.gid = started.body;
  return player;
}

void RelayedProgramTest::LogIn(FPlayer& player)
{
  const HttpAnswer login = run->Send("/session", R"({"username": ")" + player.name + R"(", "pass": ""})");
  EXPECT_EQ(login.status, 200) << login.reason;
  // A failed login clears the old session, so later actions do not go on with one from before a
  // restart.
  player.session = login.status == 200 ? login.body : std::string();
}

// Deposits and withdrawals name the player, while bets and wins go through its session, which
// LogIn must have filled. Exceptions become an answer carrying their text as the reason; one that
// escaped on a client thread would end the whole test process.
HttpAnswer RelayedProgramTest::Transfer(const FPlayer& player, EStep step, long long credits,
                                        std::chrono::milliseconds patience) const
{
  const std::string cashier = R"(", "source": "CASHIER", "time": 1, "handpay-behavior": )"
                              R"("AdjustHandpayAndDoTransfer", "credits": )";
  try {
    switch (step) {
      case EStep::Deposit:
        return run->Send("/deposit", R"({"username": ")" + player.name + cashier + Credits(credits) + "}", patience);
      case EStep::Withdraw:
        return run->Send("/withdraw", R"({"username": ")" + player.name + cashier + Credits(credits) + "}", patience);
      case EStep::Bet:
      case EStep::Win:
        return Action(player, "Transaction",
                      std::string(R"({"type": ")") + (step == EStep::Bet ? "Bet" : "Win") + R"(", "amount": )" +
                        Credits(credits) + R"(, "gameround": 0})",
                      patience);
    }
  } catch (const std::exception& error) {
    HttpAnswer failed;
    failed.reason = error.what();
    return failed;
  }
  return {};
}

HttpAnswer RelayedProgramTest::Action(const FPlayer& player, const std::string& what, const std::string& body,
                                      std::chrono::milliseconds patience) const
{
  return run->Send("/action/" + player.session + "/" + what, body, patience);
}

void RelayedProgramTest::StartClients(const std::vector<FPlayer>& players, std::chrono::milliseconds patience)
{
  // Each thread copies its player, so the caller's vector may go away, but a later LogIn does not
  // reach clients already running. Numbering starts at 0 on each call, so earlier clients have to
  // be stopped first for the numbers to match their places in clients.
  for (int client = 0; client < int(players.size()); ++client)
    clients.emplace_back([this, client, patience, player = players[client]] {
      for (std::size_t i = 0; !stop.load(); ++i) {
        FAnswered answered;
        answered.client = client;
        answered.step = Cycle[i % std::size(Cycle)];
        answered.sent = Clock::now();
        const HttpAnswer answer = Transfer(player, answered.step, CreditsOf(answered.step), patience);
        answered.answered = Clock::now();
        answered.status = answer.status;
        answered.reason = answer.reason;
        answered.body = answer.body;
        // Heard comes before Booked is asked because it may set outcome: a 500 whose transaction
        // is then read back with 200 still counts as moved.
        Heard(answered, answer);
        if (answered.Booked()) moved.Count(answered.step, CreditsOf(answered.step));
        {
          std::lock_guard<std::mutex> lock(answersMutex);
          answers.push_back(answered);
        }
        answersChanged.notify_all();
      }
    });
}

void RelayedProgramTest::Heard(FAnswered&, const HttpAnswer&) {}

// Each client finishes the request it is in before its thread ends. The flag is reset only after
// all joins, so that StartClients can be used again; recorded answers are kept.
void RelayedProgramTest::StopClients()
{
  stop = true;
  for (std::thread& client : clients) client.join();
  clients.clear();
  stop = false;
}

// Returns a copy, so the caller can go through it while clients keep adding answers.
std::vector<FAnswered> RelayedProgramTest::Answers()
{
  std::lock_guard<std::mutex> lock(answersMutex);
  return answers;
}

void RelayedProgramTest::ForgetAnswers()
{
  std::lock_guard<std::mutex> lock(answersMutex);
  answers.clear();
}

// The filter runs with answersMutex held, so it must not call Answers or ForgetAnswers. Client
// numbers index the tally directly, so answers sent since from must belong to the present clients.
// With a count of 2, tallies of 3 and 1 keep waiting, while 3 and 2 are enough.
bool RelayedProgramTest::WaitForEachClient(Clock::time_point from, int count,
                                           const std::function<bool(const FAnswered&)>& filter)
{
  std::unique_lock<std::mutex> lock(answersMutex);
  return answersChanged.wait_until(lock, Clock::now() + ProgramDeadline, [&] {
    std::vector<int> per(clients.size(), 0);
    for (const FAnswered& answer : answers)
      if (answer.sent >= from && filter(answer)) ++per[answer.client];
    return std::all_of(per.begin(), per.end(), [&](int got) { return got >= count; });
  });
}

// Equal answers are merged into one line with their number, such as "3 x" and the text. With
// answeredAfter, a request sent before from but answered later is included too.
std::string RelayedProgramTest::AnswersSince(Clock::time_point from, bool answeredAfter)
{
  std::map<std::string, int> tally;
  for (const FAnswered& answer : Answers())
    if ((answeredAfter ? answer.answered : answer.sent) >= from)
      ++tally[std::string(StepName(answer.step)) + " " + std::to_string(answer.status) + " " + answer.reason +
              (answer.inDoubt ? ", then read " + std::to_string(answer.outcome) : "")];
  std::string text;
  for (const auto& [what, count] : tally) text += "\n  " + std::to_string(count) + " x " + what;
  return text;
}

std::string RelayedProgramTest::LogTail() const
{
  const std::string log = run->Log();
  // Keeps the last 20000 characters: a log of 25000 loses its first 5000, and the text may begin
  // in the middle of a line.
  return log.size() > 20000 ? log.substr(log.size() - 20000) : log;
}
}  // namespace wallet_testing
