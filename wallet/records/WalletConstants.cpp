/*
 * Defines the constants that wallet operations share, holds the salt in effect and decides which
 * user names are reserved. The constants are built before main, while the salt sits in a
 * function's static string, built at first use. SignatureSalt returns a reference to that string,
 * so a later SetSignatureSalt also changes what earlier callers hold.
 */
#include "wallet/records/WalletConstants.h"

// Built in this order within the unit; nothing here logs during static initialisation.
const std::set<int> RESERVED_COUNTER_IDS = {
  51, 52, 53, 54, 105, 106, 107, 108, GamesPlayedCounterId, GamesWonCounterId, GamesLostCounterId};
DEFINE_LOG_CATEGORY(LogNano, "nano", Debug);
const std::string PLAYER_ID = "PLAYER";
const std::string DEAD_PLAYER_CLIENT_IP = "DEAD_PLAYERS";
const std::string GlobalAccount = "GLOBAL";
const std::string MoneyInAccount = "MONEY_IN";
const std::string MoneyOutAccount = "MONEY_OUT";
const std::string HANDPAY_STATUS = "HANDPAY";
const std::string GAMEROUND_FILE_EXTENSION = ".ground";
const std::string TOKEN_FILE_EXTENSION = ".token";
const std::string SALT_KEY = SaltKeyDefault;

std::string WalletVersionText() { return std::string(WalletVersion) + "." + std::to_string(WalletBuildNumber); }

std::string GameroundFileName(uint64_t gid) { return std::to_string(gid) + GAMEROUND_FILE_EXTENSION; }

namespace
{
std::string& SaltInEffect()
{
  // Starts from the char array because SALT_KEY may not be built yet when another unit's static
  // initialisation calls this.
  static std::string salt = SaltKeyDefault;
  return salt;
}
}  // namespace

const std::string& SignatureSalt() { return SaltInEffect(); }

void SetSignatureSalt(const std::string& salt) { SaltInEffect() = salt; }
const std::filesystem::path HistoryFilename = "gamerounds.hist";
// 561/562 and 563/564 share their hidden counters.
const std::map<int, int> HiddenCounterMap = {{51, -1},   {52, -2},   {53, -3},   {54, -4},   {300, -5},  {504, -6},
                                             {322, -7},  {500, -8},  {501, -9},  {400, -10}, {401, -11}, {602, -12},
                                             {603, -13}, {561, -14}, {562, -14}, {563, -15}, {564, -15}};

namespace
{
bool AllDigits(const std::string& text, std::size_t from)
{
  // Without a digit there is no number: the bare "PLAYER_" (size 7, from 7) and an empty text
  // (from 0) give false.
  if (text.size() <= from) return false;
  for (std::size_t i = from; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}
}  // namespace

bool IsReservedAccountName(const std::string& username, const std::string& machineName)
{
  if (username == GlobalAccount || username == DEAD_PLAYER_CLIENT_IP || username == MoneyInAccount ||
      username == MoneyOutAccount)
    return true;
  // Without the first test an empty machine name would reserve the empty user name.
  if (!machineName.empty() && username == machineName) return true;
  const std::string numbered = PLAYER_ID + "_";
  // "PLAYER_12" matches in its first 7 characters and "12" is then checked; "PLAYER_12a" is not
  // reserved.
  if (username.compare(0, numbered.size(), numbered) == 0 && AllDigits(username, numbered.size())) return true;
  return AllDigits(username, 0);
}
