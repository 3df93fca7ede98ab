#pragma once

// Test support: what a program test's clients ask over and over (a deposit, a bet, a win and a
// withdrawal, with amounts that keep every balance positive whatever fails), and the money the
// clients were told they moved, to set against the books.

#include "wallet/accounts/tests/MoneyBooks.h"
#include "wallet/records/CreditArray.h"

#include <mutex>
#include <string>

namespace wallet_testing
{
enum class EStep
{
  Deposit,
  Bet,
  Win,
  Withdraw,
};
constexpr EStep Cycle[] = {EStep::Deposit, EStep::Bet, EStep::Win, EStep::Withdraw};

constexpr long long CreditsOf(EStep step)
{
  switch (step) {
    case EStep::Deposit: return 10;
    case EStep::Bet: return 7;
    case EStep::Win: return 4;
    case EStep::Withdraw: return 5;
  }
  return 0;
}

// The step as a message names it.
constexpr const char* StepName(EStep step)
{
  switch (step) {
    case EStep::Deposit: return "deposit";
    case EStep::Bet: return "bet";
    case EStep::Win: return "win";
    case EStep::Withdraw: return "withdraw";
  }
  return "";
}

// An amount of credit type 0, as a request's JSON carries it.
inline std::string Credits(long long credits) { return "[" + std::to_string(credits) + ", 0, 0, 0, 0, 0]"; }

// The money the clients were told they moved; safe to count from many clients at once.
class MovedCredits
{
 public:
  void Count(EStep step, long long credits)
  {
    std::lock_guard<std::mutex> lock(mutex);
    switch (step) {
      case EStep::Deposit: paidIn += credits; break;
      case EStep::Bet: gameResult -= credits; break;
      case EStep::Win: gameResult += credits; break;
      case EStep::Withdraw: paidOut += credits; break;
    }
  }
  money_testing::Expected Expected() const
  {
    std::lock_guard<std::mutex> lock(mutex);
    money_testing::Expected expected;
    expected.paidIn = credit::CreditArray(credit::CreditType(0), paidIn);
    expected.paidOut = credit::CreditArray(credit::CreditType(0), paidOut);
    expected.gameResult = credit::CreditArray(credit::CreditType(0), gameResult);
    return expected;
  }

 private:
  mutable std::mutex mutex;
  long long paidIn = 0;
  long long paidOut = 0;
  long long gameResult = 0;
};
}  // namespace wallet_testing
