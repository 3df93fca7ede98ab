/*
 * Runs wallet jobs against the game database and gives them shared steps: changing a counter, and
 * writing or looking up a work's name. WriteWorkName reports failure by throwing, which
 * RunWalletJob turns into the module's own exceptions; IncrementClientCounter returns false
 * instead, so its caller must check the result.
 */
#include "wallet/accounts/base/WalletJobs.h"

#include "gamedb/TDBManager.h"
#include "gamedb/TGameDBSrv.h"
#include "ground/Logger.h"
#include "wallet/records/CounterInfo.h"
#include "wallet/records/WalletConstants.h"

#include <soci/soci.h>

#include <limits>

void RunWalletJob(const WalletDBJob& job, TGameDBSrv& db, soci::session& sql)
{
  // A retry request becomes the module's rollback-and-run-again, a refusal its
  // rollback-and-give-up.
  try {
    job(db, sql);
  } catch (const WalletJobRetry& retry) {
    throw RollbackTransaction(retry.what());
  } catch (const WalletJobRefused& refusal) {
    throw RefuseTransaction(refusal.what());
  }
}

bool IncrementClientCounter(TGameDBSrv* db, const std::string& client, int counterID, long delta)
{
  if (delta == 0) return true;
  // An ID is game * GameStride + base; the reserved check below uses base alone, so it applies
  // alike to every game's counter.
  const int base = counterID % counter_ids::GameStride;
  const int game = counterID / counter_ids::GameStride;
  // Negating the smallest long would overflow; it cannot be a real counter change.
  if (delta == std::numeric_limits<long>::min()) return false;
  // Both calls take a positive amount: a delta of -5 becomes DecCounter with 5. The last argument
  // is false for reserved counters.
  const int result = delta < 0 ? db->DecCounter(client, counterID, -delta, RESERVED_COUNTER_IDS.count(base) == 0)
                               : db->IncCounter(client, counterID, delta);
  if (result == 0) return true;
  logs::Logger::Log(LogNano, logs::EVerbosity::Error, "Can't change counter %d(%d:%d) for player %s by %ld. Result=%d",
                    counterID, base, game, client.c_str(), delta, result);
  return false;
}

void WriteWorkName(TGameDBSrv& db, const std::string& client, const std::string& parameter, const std::string& name)
{
  // Any answer other than the name itself counts as a failed write and asks for a retry.
  if (db._SetParam(client, "Nano", parameter, name, "", "", SettingLanguage, /*writeChangeLog=*/false) != name)
    throw WalletJobRetry(parameter + " was not written");
}

bool WorkNameSeen(soci::session& sql, const std::string& client, const std::string& parameter, const std::string& name)
{
  std::string value;
  soci::indicator indicator = soci::i_null;
  std::string at = client;
  std::string attribute = parameter;
  sql << "SELECT FIRST 1 ATTR_STRING_VALUE FROM CONFIGURATION WHERE CLIENT_IP=? AND ATTR_NAME=?", soci::use(at),
    soci::use(attribute), soci::into(value, indicator);
  // A missing row, a NULL or a different name all give false.
  return sql.got_data() && indicator == soci::i_ok && value == name;
}
