#include "wallet/accounts/TNanoWallet.h"

#include "gamedb/TDBManager.h"
#include "wallet/records/WalletConstants.h"

namespace
{
TDBManager* ModuleOf(const TNanoWallet& wallet, EWalletDB module)
{
  return module == EWalletDB::Players ? wallet.dbManager1 : wallet.dbManager2;
}

// A wallet job as a module job: a retry request becomes the module's rollback-and-run-again.
template <typename R>
std::function<R(TGameDBSrv*, soci::session&)> AsModuleJob(const WalletDBJob& job, R done)
{
  return [job, done](TGameDBSrv* db, soci::session& sql) -> R {
    try {
      job(*db, sql);
    } catch (const WalletJobRetry& retry) {
      throw RollbackTransaction(retry.what());
    }
    return done;
  };
}
}  // namespace

bool TNanoWallet::RunDBJobSync(EWalletDB module, const WalletDBJob& job, bool readOnly)
{
  TDBManager* manager = ModuleOf(*this, module);
  if (!manager) {
    logs::Logger::Log(LogNano, logs::EVerbosity::Error, "No database module for a wallet job!");
    return false;
  }
  TDBManager::TransactionOptions options;
  if (readOnly) options.insert(ETransactionFlags::ReadOnly);
  // Only a run whose commit succeeded yields true; anything else gives the default.
  return manager->ExecuteSync<TGameDBSrv, bool>(AsModuleJob(job, true), /*def=*/false, /*timeoutMs=*/0,
                                                /*shareable=*/false, /*transactional=*/true, options);
}

void TNanoWallet::RunDBJobAsync(EWalletDB module, const WalletDBJob& job)
{
  TDBManager* manager = ModuleOf(*this, module);
  if (!manager) {
    logs::Logger::Log(LogNano, logs::EVerbosity::Error, "No database module for a wallet job!");
    return;
  }
  const auto wrapped = AsModuleJob(job, 0);
  manager->ExecuteAsync([wrapped](TGameDBSrv* db, soci::session& sql) { wrapped(db, sql); }, /*shareable=*/true,
                        /*transactional=*/true, {});
}
