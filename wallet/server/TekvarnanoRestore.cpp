// Start-up: the money parameters, the stored transactions, the game-round counter, and the
// sessions, transfer tokens and archived rounds of the storage tree.
#include "wallet/server/Tekvarnano.h"

#include "gamedb/TDBManager.h"
#include "wallet/records/WalletConstants.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <stdexcept>

namespace
{
const std::string GlobalAddress = "GLOBAL";

struct MoneyParameters
{
  long toCredit = 0;
  long toMoney = 0;
  std::string currency;
  std::string jurisdiction;
  std::string locale;
  std::string machineName;
};
}  // namespace

void Tekvarnano::LoadMoneyParameters()
{
  Log(logs::EVerbosity::Info, "Loading money accounting parameters from DB...");
  auto read = dbManager1->ExecuteSync<TGameDBSrv, std::shared_ptr<MoneyParameters>>(
    [](TGameDBSrv* db, soci::session&) {
      auto values = std::make_shared<MoneyParameters>();
      values->toCredit = db->_GetOrSetParam(GlobalAddress, "BILL_CURRENCY_TO_CREDIT", "1", "Conversion To Credit",
                                            "Value in money for BILL_CREDIT_TO_CURRENCY credits (stevec v denom)")
                           .AsInteger(0);
      values->toMoney = db->_GetOrSetParam(GlobalAddress, "BILL_CREDIT_TO_CURRENCY", "1", "Conversion To Money",
                                           "Credits for BILL_CURRENCY_TO_CREDIT money (imenovalec v denom)")
                          .AsInteger(0);
      values->currency = db->_GetOrSetParam(GlobalAddress, "BILL_CURRENCY", "NONE", "Currency ISO code",
                                            "The currency used by this machine")
                           .AsString();
      values->jurisdiction = db->_GetParamForIP(GlobalAddress, "JURISDICTION", SettingLanguage).AsString();
      values->locale =
        db->_GetOrSetParam(GlobalAddress, "LOCALE", "en_us", "The default locale", "The default locale on this machine")
          .AsString();
      values->machineName = db->GetMachineID();
      return values;
    },
    /*def=*/nullptr, /*timeoutMs=*/0, /*shareable=*/false, /*transactional=*/true, {});
  if (read) {
    if (read->toMoney == 0)
      // Money per credit would be undefined; the value stays what it was and is reported.
      Log(logs::EVerbosity::Critical, "BILL_CREDIT_TO_CURRENCY is 0: the denomination cannot be computed!");
    else {
      denomination = static_cast<double>(read->toCredit) / static_cast<double>(read->toMoney);
      denominationMoney = read->toCredit;
      denominationCredits = read->toMoney;
    }
    wallet->SetMachineParameters({read->machineName, read->currency, read->jurisdiction, read->locale});
  }
  Log(logs::EVerbosity::Important,
      "Connection established with EKVAR db '%s' at %s. Currency: %s  Jurisdiction: %s   Denomination: %.2f  Machine "
      "name: %s",
      dbName.c_str(), dbAddress.c_str(), wallet->Currency().c_str(), wallet->Jurisdiction().c_str(), denomination,
      wallet->MachineName().c_str());
}

namespace
{
// What of a broken GAMEROUND_ID value the start's error shows.
constexpr std::size_t GameroundIdShownMax = 32;
// Digits of the largest 64-bit value: a longer number cannot fit.
constexpr std::size_t GameroundIdDigitsMax = 20;

// A whole decimal number that fits 64 bits, nothing around it.
bool ParseGameroundId(const std::string& text, uint64_t& value)
{
  if (text.empty() || text.size() > GameroundIdDigitsMax) return false;
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  errno = 0;
  const unsigned long long parsed = std::strtoull(text.c_str(), nullptr, 10);
  if (errno == ERANGE) return false;
  value = parsed;
  return true;
}
}  // namespace

void Tekvarnano::RestoreTransactions()
{
  wallet->LoadStoredTransactions();
  // Memory starts with the newest stored transactions (its window); older ones are read when
  // asked for, and those of the rounds in progress by their restore.
  Log(logs::EVerbosity::Info, "Loaded %lu transactions from database.",
      static_cast<unsigned long>(wallet->TransactionsInMemoryCount()));
}

void Tekvarnano::LoadLastGameroundId()
{
  const std::string address = wallet->MachineName();
  const std::optional<std::string> text = dbManager1->ExecuteSync<TGameDBSrv, std::optional<std::string>>(
    [address](TGameDBSrv* db, soci::session&) -> std::optional<std::string> {
      return db->_GetOrSetParam(address, "GAMEROUND_ID", "1", "Gameround ID", "The last gameround ID").Value();
    },
    /*def=*/std::nullopt, /*timeoutMs=*/0, /*shareable=*/false, /*transactional=*/true, {});
  // Guessing would hand out round numbers that were given before: a value that cannot be
  // read, or is no whole decimal number, fails the start.
  if (!text) throw std::runtime_error("The last gameround ID could not be read from the database");
  uint64_t last = 0;
  if (!ParseGameroundId(*text, last))
    throw std::runtime_error("The last gameround ID in the database is not a number: '" +
                             text->substr(0, GameroundIdShownMax) + "'");
  // A stored 0 never makes the counter hand out 0.
  wallet->SetLastGameroundId(last < 1 ? 1 : last);
  Log(logs::EVerbosity::Info, "Got last gameround ID %lu. Will continue from here.", static_cast<unsigned long>(last));
}

void Tekvarnano::RestoreSessionsTokensAndArchive()
{
  wallet->RestoreOpenSessions();
  wallet->LoadTokenFiles();
  wallet->RestoreArchive(archiveLifetime);
}
