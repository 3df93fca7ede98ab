// Start-up: what the start reads of the players' database besides the players: the machine's
// parameters and money conversion, the last game-round ID, and the jackpot database's settings.
#include "wallet/accounts/TNanoWallet.h"

#include "config/Parameters.h"
#include "gamedb/TGameDBSrv.h"
#include "ground/FormatHelpers.h"
#include "wallet/records/WalletConstants.h"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace
{
const std::string GlobalAddress = "GLOBAL";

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

bool TNanoWallet::RunStartJobSync(const WalletDBJob& job)
{
  // As RunDBJobSync (no older player write reaches the database after it), without its bound:
  // a start waits for its database, and its reads grow with the books (thousands of players).
  FlushPlayerWrites();
  return RunOnModuleSync(EWalletDB::Players, job, /*readOnly=*/false, /*boundMs=*/0);
}

std::optional<FMoneyConversion> TNanoWallet::LoadMachineParameters()
{
  FMachineParameters read;
  FMoneyConversion conversion;
  const bool committed = RunStartJobSync([&read, &conversion](TGameDBSrv& db, soci::session&) {
    conversion.toCredit = db._GetOrSetParam(GlobalAddress, "BILL_CURRENCY_TO_CREDIT", "1", "Conversion To Credit",
                                            "Value in money for BILL_CREDIT_TO_CURRENCY credits (stevec v denom)")
                            .AsInteger(0);
    conversion.toMoney = db._GetOrSetParam(GlobalAddress, "BILL_CREDIT_TO_CURRENCY", "1", "Conversion To Money",
                                           "Credits for BILL_CURRENCY_TO_CREDIT money (imenovalec v denom)")
                           .AsInteger(0);
    read.currency = db._GetOrSetParam(GlobalAddress, "BILL_CURRENCY", "NONE", "Currency ISO code",
                                      "The currency used by this machine")
                      .AsString();
    read.jurisdiction = db._GetParamForIP(GlobalAddress, "JURISDICTION", SettingLanguage).AsString();
    read.locale =
      db._GetOrSetParam(GlobalAddress, "LOCALE", "en_us", "The default locale", "The default locale on this machine")
        .AsString();
    read.machineName = db.GetMachineID();
  });
  if (!committed) return std::nullopt;
  SetMachineParameters(std::move(read));
  return conversion;
}

void TNanoWallet::LoadLastGameroundId()
{
  std::string text;
  const bool committed =
    RunStartJobSync([address = machineParameters.machineName, &text](TGameDBSrv& db, soci::session&) {
      text = db._GetOrSetParam(address, "GAMEROUND_ID", "1", "Gameround ID", "The last gameround ID").Value();
    });
  // Guessing would hand out round numbers that were given before: a value that cannot be
  // read, or is no whole decimal number, fails the start.
  if (!committed) throw std::runtime_error("The last gameround ID could not be read from the database");
  uint64_t last = 0;
  if (!ParseGameroundId(text, last))
    throw std::runtime_error("The last gameround ID in the database is not a number: '" +
                             text.substr(0, GameroundIdShownMax) + "'");
  // A stored 0 never makes the counter hand out 0.
  gameroundIds.SetStored(last < 1 ? 1 : last);
  ServerLog(logs::EVerbosity::Info,
            yutils::Format<logs::LogBufferSize + 1>("Got last gameround ID %lu. Will continue from here.",
                                                    static_cast<unsigned long>(last)));
}

std::optional<FJackpotDatabase> TNanoWallet::ReadJackpotDatabase(const FJackpotDatabase& configured,
                                                                 const FJackpotDatabase& defaults)
{
  struct Setting
  {
    std::string FJackpotDatabase::*value;
    const char* parameter;
    const char* caption;
    const char* description;
  };
  static const std::vector<Setting> parameters = {
    {&FJackpotDatabase::address, "JACKPOT_DB_SRV", "Jackpot DBServer Socket",
     "IP/Port pair for jackpot db server. Default is 127.0.0.1/3050"},
    {&FJackpotDatabase::name, "JACKPOT_DB_NAME", "Jackpot DBServer database name",
     "The database file name to use when connecting"},
    {&FJackpotDatabase::user, "JACKPOT_DB_USER", "Jackpot DBServer Username",
     "The username to use when connecting to the database"},
    {&FJackpotDatabase::password, "JACKPOT_DB_PASS", "Jackpot DBServer Password",
     "The password to use when connecting to the database"},
  };
  FJackpotDatabase read;
  const bool committed = RunStartJobSync([&](TGameDBSrv& db, soci::session&) {
    read = FJackpotDatabase();
    for (const Setting& setting : parameters) {
      if (!(configured.*setting.value).empty()) continue;
      if (setting.value == &FJackpotDatabase::password) {
        // Read, never created: the default is the game database's password, which must not
        // be written into a table every database client can read.
        const Parameter stored = db._GetParamForIP(GlobalAddress, setting.parameter, SettingLanguage);
        read.password = stored.IsNull() ? defaults.password : stored.AsString();
        continue;
      }
      read.*setting.value = db._GetOrSetParam(GlobalAddress, setting.parameter, defaults.*setting.value,
                                              setting.caption, setting.description)
                              .AsString();
    }
  });
  if (!committed) return std::nullopt;
  return read;
}
