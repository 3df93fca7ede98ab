#include "wallet/server/Tekvarnano.h"

#include "config/TConfiguration.h"
#include "foundation/NetInterfaces.h"
#include "foundation/THash.h"
#include "gamedb/TDBManager.h"
#include "wallet/http/WalletHttp.h"
#include "wallet/jackpot/TNanoJackpot.h"
#include "wallet/records/WalletConfigSchema.h"
#include "wallet/records/WalletConstants.h"

#include <SDL2/SDL_timer.h>
#include <boost/asio/ip/tcp.hpp>

namespace
{
constexpr int DBManager1Priority = 99;
constexpr int DBManager2Priority = 100;
constexpr int JackpotDBManagerPriority = 99;
constexpr int ClientPort = 10036;
constexpr int ClientSSHPort = 22;
constexpr int OnlineState = 4;
constexpr int ExitRequestedState = 7;
// Domain 1: the application's own parameters.
constexpr auto OwnDomain = ParameterDomainCache;
}  // namespace

const char* const Tekvarnano::VersionNumber = WalletVersion;

Tekvarnano::Tekvarnano() :
    duziv_sdl2::TApplication("DEVO"),
    // The database's commands for the main thread go to the next pass of its loop.
    TDBEventHandler(
      [this](const std::function<void()>& call) { return Defer(call, /*forceQueue=*/false, /*wait=*/false); })
{
  SetPort(PresetPort);
  Schema() += EkvarnanoConf;
  SetLogicInterval(LogicIntervalMs);
}

Tekvarnano::~Tekvarnano()
{
  // Handlers, the dead-player task and the database jobs use the wallet's maps, which die
  // before the framework's part of the object: everything of ours stops here.
  if (wallet) wallet->StopSettling();
  StopServerThreads();
  // The interface points at the jackpot, which is declared after it and so would die first.
  http.reset();
  DestroyChecked();
}

void Tekvarnano::StopServerThreads()
{
  if (WSServer::WorkerCount() == 0) return;
  broadcasts.StopPauses();
  // The close frames go out on the server threads, which Stop lets run until the
  // connections have ended (or its grace has passed).
  CloseStreamsForShutdown();
  // Stop lets the requests being handled answer (their exchanges keep the event loop
  // running); then the request workers end before the endpoint their exchanges use goes,
  // and before the file writes and player writes they queue are finished.
  WSServer::Stop();
  // What the closes handed to the task runner (players going offline) runs while the
  // request workers and the database modules still do.
  FinishStreamTasks();
  if (http) http->Http().StopRequestWorkers();
  Log(logs::EVerbosity::Important, "Server stopped on port %d.", Port());
}

void Tekvarnano::StopOurWork()
{
  // A clear still waiting for the database lets the requests' workers stop.
  if (wallet) wallet->StopSettling();
  StopServerThreads();
  StopJackpot();
  // Without a configuration there is no wallet, and nothing of it to finish.
  if (!wallet) return;
  // Before the modules close (their last passes need them): what the last requests counted
  // reaches the database, and the store's records are on disk.
  wallet->StopSettlingAgain();
  wallet->StopPlayerWrites();
  wallet->StopPendingRows();
  // No request runs any more: the files now say what the last answered ones left, also when
  // the stop ends in a quick exit.
  wallet->FinishFileWrites();
}

void Tekvarnano::Destroy()
{
  StopOurWork();
  duziv_sdl2::TApplication::Destroy();
}

void Tekvarnano::OnAppStateChanged(EApplicationState state)
{
  duziv_sdl2::TApplication::OnAppStateChanged(state);
  if (int(state) >= ExitRequestedState) StopOurWork();
}

std::string Tekvarnano::Version() const { return std::string(VersionNumber) + " - " + __DATE__; }

const logs::LogCategory& Tekvarnano::GetLogCategory() const { return LogNano; }

void Tekvarnano::ServerLog(logs::EVerbosity level, const std::string& text) const
{
  WSServer::Log(level, "%s", text.c_str());
}

int Tekvarnano::LoadEnvironmentVariables()
{
  if (GetParamFromCache("Config", 15, false)->IsNull())
    LoadParamFromEnvironment("CONFIGURATION", "Config", "ekvarnano.conf");
  LoadParamFromEnvironment("CONFIGURATION_USER", "UserConfig", "");
  LoadParamFromEnvironment("NETWORK_NAME", "NetworkName", "");

  std::string mac = "CAN_NOT_FETCH_MAC!";
  const std::string interfaceName =
    MyUtils::GetFirstMacAddress(mac, nullptr, GetParamFromCache("NetworkName", 15, false)->AsString());
  SetParam("MACAddress", mac, OwnDomain, "", "", false);

  std::string ip = "127.0.0.2!";
  MyUtils::GetIPAddress(interfaceName, ip);
  SetParam("realClientIP", ip, OwnDomain, "", "", false);
  return 0;
}

int Tekvarnano::CreateDBModule(TDBManager*& module, const std::string& name, int priority)
{
  // A module of an earlier attempt is deleted: the framework deletes only registered ones.
  if (module != nullptr) module->Destroy();
  module = new TDBManager(/*ownedByApplication=*/true);
  // Beside the transaction store: what a start needs to know of the last run's connections
  // goes with the books it settles (gamedb/Attachments.h says why not in the database).
  module->attachmentsFile = wallet->StorageDir() / (name + TNanoWallet::AttachmentsFileSuffix);
  module->quitToken = QuitToken();
  // The DB thread's runs count in the application's profile of the database's time.
  module->onRunTimed = [this](float durationMs) { PushNewFrame(duziv_sdl2::EFrameType::Database, durationMs); };
  module->commitBoundMs = dbCommitBoundMs;
  const int registered = module->InitOnly(name, priority);
  if (registered != 0) {
    delete module;
    module = nullptr;
  }
  return registered;
}

int Tekvarnano::Init(const std::vector<std::string>& args)
{
  if (!args.empty()) SetParam("Config", args.front(), OwnDomain, "", "", false);
  if (duziv_sdl2::TApplication::Init(args) != 0) return -1;

  SetParam("ClientPort", ClientPort, OwnDomain, "", "", false);
  SetParam("ClientSSHPort", ClientSSHPort, OwnDomain, "", "", false);

  const std::string config = GetParamFromCache("Config", 15, false)->AsString();
  const std::string user = GetParamFromCache("UserConfig", 15, false)->AsString();
  try {
    LoadSegmentedConfiguration(config, user, ESchemaScopeType::Default);
  } catch (const ConfigError& error) {
    Log(logs::EVerbosity::Critical, "CONFIG FILE %s COULD NOT LOAD: %s", config.c_str(), error.what());
    return -1;
  }

  if (CreateDBModule(dbManager1, "DBManager1", DBManager1Priority) != 0) return -1;
  if (CreateDBModule(dbManager2, "DBManager2", DBManager2Priority) != 0) return -1;
  wallet->SetDatabaseModules(dbManager1, dbManager2);
  const std::string moduleUser = HashKey(dbUser, /*asHex=*/true);
  const std::string modulePassword = HashKey(dbPassword, /*asHex=*/true);
  dbManager1->asyncQueueMax = TNanoWallet::AsyncJobsQueuedMax;
  for (TDBManager* module : {dbManager1, dbManager2}) {
    module->server = dbAddress;
    module->alias = dbName;
    module->user = moduleUser;
    module->password = modulePassword;
  }
  if (dbManager1->Load(nullptr) != 0) return -1;
  if (dbManager2->Load(nullptr) != 0) return -1;
  // Before anything is settled or written: a connection of the last run left on the server
  // (a link that went silent) may hold rows the start reads or writes (the pending transfers',
  // the meters of a player-writes pass), and a commit of it may still land.
  if (!TDBManager::AwaitLostAttachmentsEnded({dbManager1, dbManager2}, QuitToken())) return -1;

  if (jackpotLevelCount != 0) {
    ReadJackpotParameters();
    if (CreateDBModule(jackpotDbManager, "JackpotDBManager1", JackpotDBManagerPriority) != 0) return -1;
    if (!jackpot) CreateJackpot();
  }

  for (int started = StartServer(); started != 0; started = StartServer()) {
    if (shuttingDown() || started == StartFailedPlayers) {
      Log(logs::EVerbosity::Critical, "EKVAR DEVO SERVER COULD NOT START");
      return -1;
    }
    SaveParams();
    SDL_Delay(StartRetryPauseMs);
  }

  Log(logs::EVerbosity::Important, "======= EKVAR DEVO SERVER v%s.%d IS ONLINE =======", VersionNumber, BuildNumber);
  setStatus(EApplicationState(OnlineState));
  return 0;
}

void Tekvarnano::ReadJackpotParameters()
{
  // The configuration's values win; the game database's own connection is the default.
  const std::vector<ThreadSafeProperty<std::string, std::recursive_mutex>*> settings = {&jackpotAddress, &jackpotDbName,
                                                                                        &jackpotDbUser, &jackpotDbPass};
  const FJackpotDatabase configured{jackpotAddress.getCopy(), jackpotDbName.getCopy(), jackpotDbUser.getCopy(),
                                    jackpotDbPass.getCopy()};
  const std::optional<FJackpotDatabase> read =
    wallet->ReadJackpotDatabase(configured, {dbAddress, dbName, dbManager1->user, dbManager1->password});
  // Values are stored only after the job committed.
  if (!read) return;
  const std::vector<std::string> values = {read->address, read->name, read->user, read->password};
  for (std::size_t i = 0; i < settings.size(); ++i) {
    if (values[i].empty()) continue;
    ScopedLock lock(*settings[i]);
    if ((**settings[i]).empty()) **settings[i] = values[i];
  }
}

int Tekvarnano::ListeningPort()
{
  websocketpp::lib::asio::error_code error;
  const auto local = endpoint.get_local_endpoint(error);
  return error ? 0 : local.port();
}
