// Start-up: the money parameters, the stored transactions, and the sessions, transfer tokens
// and archived rounds of the storage tree.
#include "wallet/server/Tekvarnano.h"

#include <optional>

void Tekvarnano::LoadMoneyParameters()
{
  Log(logs::EVerbosity::Info, "Loading money accounting parameters from DB...");
  const std::optional<FMoneyConversion> read = wallet->LoadMachineParameters();
  if (read) {
    if (read->toMoney == 0)
      // Money per credit would be undefined; the value stays what it was and is reported.
      Log(logs::EVerbosity::Critical, "BILL_CREDIT_TO_CURRENCY is 0: the denomination cannot be computed!");
    else {
      denomination = static_cast<double>(read->toCredit) / static_cast<double>(read->toMoney);
      denominationMoney = read->toCredit;
      denominationCredits = read->toMoney;
    }
  }
  Log(logs::EVerbosity::Important,
      "Connection established with EKVAR db '%s' at %s. Currency: %s  Jurisdiction: %s   Denomination: %.2f  Machine "
      "name: %s",
      dbName.c_str(), dbAddress.c_str(), wallet->Currency().c_str(), wallet->Jurisdiction().c_str(), denomination,
      wallet->MachineName().c_str());
}

void Tekvarnano::RestoreTransactions()
{
  wallet->LoadStoredTransactions();
  // Memory starts with the newest stored transactions (its window); older ones are read when
  // asked for, and those of the rounds in progress by their restore.
  Log(logs::EVerbosity::Info, "Loaded %lu transactions from database.",
      static_cast<unsigned long>(wallet->TransactionsInMemoryCount()));
}

void Tekvarnano::RestoreSessionsTokensAndArchive()
{
  wallet->RestoreOpenSessions();
  wallet->LoadTokenFiles();
  wallet->RestoreArchive(archiveLifetime);
}
