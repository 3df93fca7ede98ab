#include "wallet/accounts/TNanoWallet.h"

#include "gamedb/TDBManager.h"
#include "wallet/accounts/players/PlayerWrites.h"
#include "wallet/records/WalletConstants.h"

namespace
{
TDBManager* ModuleOf(const TNanoWallet& wallet, EWalletDB module)
{
  return module == EWalletDB::Players ? wallet.dbManager1 : wallet.dbManager2;
}

// A wallet job as a module job.
template <typename R>
std::function<R(TGameDBSrv*, soci::session&)> AsModuleJob(const WalletDBJob& job, R done)
{
  return [job, done](TGameDBSrv* db, soci::session& sql) -> R {
    RunWalletJob(job, *db, sql);
    return done;
  };
}
}  // namespace

bool TNanoWallet::RunDBJobSync(EWalletDB module, const WalletDBJob& job, bool readOnly)
{
  // An older counter change or activity must not reach the database after this job (a reset,
  // a deletion, a RAM clear). A job on the players' DB thread runs inline instead.
  if (module == EWalletDB::Players && !(dbManager1 != nullptr && dbManager1->IsInDBThread())) FlushPlayerWrites();
  return RunOnModuleSync(module, job, readOnly);
}

bool TNanoWallet::RunOnModuleSync(EWalletDB module, const WalletDBJob& job, bool readOnly)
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

namespace
{
// Reads what is committed, and meets what an open transaction holds as a conflict at once.
bool RunFenced(TDBManager* manager, const WalletDBJob& job, bool readOnly)
{
  if (!manager) {
    logs::Logger::Log(LogNano, logs::EVerbosity::Error, "No database module for a wallet job!");
    return false;
  }
  TDBManager::TransactionOptions options{ETransactionFlags::ReadCommitted, ETransactionFlags::FailOnLock};
  if (readOnly) options.insert(ETransactionFlags::ReadOnly);
  return manager->ExecuteSync<TGameDBSrv, bool>(AsModuleJob(job, true), /*def=*/false, /*timeoutMs=*/0,
                                                /*shareable=*/false, /*transactional=*/true, options);
}
}  // namespace

bool TNanoWallet::RunFencedReadSync(EWalletDB module, const WalletDBJob& job)
{
  return RunFenced(ModuleOf(*this, module), job, /*readOnly=*/true);
}

std::optional<bool> TNanoWallet::LostCommitsMayLand(EWalletDB module)
{
  TDBManager* manager = ModuleOf(*this, module);
  if (!manager) return std::nullopt;
  return manager->LostCommitsMayLand();
}

bool TNanoWallet::RunPlayerFencedJobSync(const WalletDBJob& job)
{
  // As RunDBJobSync: no older player write reaches the database after it.
  if (!(dbManager1 != nullptr && dbManager1->IsInDBThread())) FlushPlayerWrites();
  return RunFenced(dbManager1, job, /*readOnly=*/false);
}

bool TNanoWallet::RunJobOnModule(EWalletDB module, const std::shared_ptr<gamedb::IDBJob>& job, bool readOnly)
{
  TDBManager* manager = ModuleOf(*this, module);
  if (!manager) {
    logs::Logger::Log(LogNano, logs::EVerbosity::Error, "No database module for a wallet job!");
    return false;
  }
  TDBManager::FJobOptions options;
  if (readOnly) options.transaction.insert(ETransactionFlags::ReadOnly);
  return manager->ExecuteJob(job, options);
}

bool TNanoWallet::RunTransferJob(const std::shared_ptr<gamedb::IDBJob>& job, bool chainable)
{
  TDBManager* manager = ModuleOf(*this, EWalletDB::Transfers);
  if (!manager) {
    logs::Logger::Log(LogNano, logs::EVerbosity::Error, "No database module for a wallet job!");
    return false;
  }
  TDBManager::FJobOptions options;
  options.grouped = true;
  options.chainable = chainable;
  return manager->ExecuteJob(job, options);
}

bool TNanoWallet::RunPlayerJobSync(const WalletDBJob& job, bool readOnly)
{
  return RunDBJobSync(EWalletDB::Players, job, readOnly);
}

void TNanoWallet::RunPlayerJobAsync(const WalletDBJob& job) { RunDBJobAsync(EWalletDB::Players, job); }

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

void TNanoWallet::QueueCounterChanges(const std::string& username, const std::set<int>& ids, long delta)
{
  playerWrites->AddCounterChanges(username, ids, delta);
}

void TNanoWallet::NoteActivity(const std::string& username, const std::string& macAddress, bool writeNow)
{
  playerWrites->NoteActivity(username, macAddress, writeNow);
}

void TNanoWallet::WriteActivityNow(const std::string& username) { playerWrites->WriteActivityNow(username); }

bool TNanoWallet::FlushPlayerWrites() { return playerWrites->Flush(); }

void TNanoWallet::StopPlayerWrites()
{
  gameroundIds.StopRefill();
  playerWrites->Stop();
}

std::size_t TNanoWallet::PendingCounterChanges() const { return playerWrites->PendingCounterChanges(); }
