#include "wallet/server/Tekvarnano.h"

#include "framework/TTaskMan.h"
#include "gamedb/TDBManager.h"
#include "wallet/http/WalletHttp.h"

#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <malloc.h>

#include <stdexcept>

namespace
{
const char* const DeadPlayerTaskName = "Dead player removal";
// Short enough that its thread's name, "async." and the task's name, fits Linux's 15
// characters; a longer one is refused and the thread keeps its creator's name.
const char* const MemoryTrimTaskName = "Heap trim";
// What a burst freed (thousands of streams closed, the player list of ten thousand made again
// and again) stays with the process in the allocator's free lists, the large blocks included
// once the allocator has raised its threshold for them: it is handed back to the system this
// often. A trim holds each arena for a moment; a few times a minute costs nothing noticeable.
constexpr uint32_t MemoryTrimPeriodMs = 10000;
// A period of 0 would run the check without pause and hold the players' locks all the time.
constexpr uint32_t DeadPlayerCheckPeriodMinMs = 1000;
const char* const RefusalCountsTaskName = "Refusal counts";
// How often the counts of refused requests are looked at; each address's is logged once a
// minute at most, a few seconds late at worst.
constexpr uint32_t RefusalCountsPeriodMs = 5000;
}  // namespace

int Tekvarnano::StartServer()
{
  if (InitServer() == 0) {
    endpoint.clear_access_channels(websocketpp::log::alevel::all);
    endpoint.clear_error_channels(websocketpp::log::elevel::all);
    endpoint.set_message_handler([this](websocketpp::connection_hdl hdl, Endpoint::message_ptr msg) {
      on_message(std::move(hdl), std::move(msg));
    });
    endpoint.set_user_agent("Ekvar nano " + WalletVersionText());
    broadcasts.Start(endpoint.get_io_service());
    CreateHttp();
    endpoint.set_http_handler([this](websocketpp::connection_hdl hdl) { on_http(std::move(hdl)); });
  }

  if (!endpoint.is_listening()) {
    try {
      websocketpp::lib::error_code error;
      endpoint.listen(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v6::any(), uint16_t(Port())), error);
      if (error) throw websocketpp::exception(error);
    } catch (const std::exception&) {
      Log(logs::EVerbosity::Error, "Server could not bind to port %d.", Port());
      return 1;
    }
  }

  LoadMoneyParameters();
  // Before the balances are read: a commit of the last run that may still land is waited for.
  if (!wallet->SettleAtStart(QuitToken()))
    throw std::runtime_error("The transaction store holds pending transactions that could not be settled");
  // Before the players' meters are read: what the last stop could not write.
  if (!wallet->WriteKeptPlayerWrites(QuitToken())) return 1;
  if (!wallet->LoadPlayers()) return StartFailedPlayers;
  RestoreTransactions();
  wallet->LoadLastGameroundId();
  RestoreSessionsTokensAndArchive();
  LoadJackpot();

  try {
    Start("nanothread");
  } catch (const websocketpp::exception& error) {
    Log(logs::EVerbosity::Error, "Server could not start on port %d: %s", Port(), error.what());
    return 1;
  }
  Log(logs::EVerbosity::Critical, "Server started on port %d.", Port());

  uint32_t periodMs = static_cast<uint32_t>(checkDeleteInterval);
  if (periodMs < DeadPlayerCheckPeriodMinMs) {
    Log(logs::EVerbosity::Warning, "Dead player removal check every %u ms is too often; checking every %u ms.",
        periodMs, DeadPlayerCheckPeriodMinMs);
    periodMs = DeadPlayerCheckPeriodMinMs;
  }
  AddTimedTask<duziv_sdl2::TAsyncTimedTaskHandler, duziv_sdl2::TimedTaskThreadSafe>(
    [this] { CheckDeadPlayers(); }, periodMs, duziv_sdl2::TTimedTaskHandler::Forever, std::string(DeadPlayerTaskName));
  AddTimedTask<duziv_sdl2::TtthLambda, duziv_sdl2::TimedTaskThreadSafe>(
    [this] {
      if (http) http->Http().ReportRefusals();
    },
    RefusalCountsPeriodMs, duziv_sdl2::TTimedTaskHandler::Forever, std::string(RefusalCountsTaskName));
  AddTimedTask<duziv_sdl2::TAsyncTimedTaskHandler, duziv_sdl2::TimedTaskThreadSafe>(
    [] { malloc_trim(0); }, MemoryTrimPeriodMs, duziv_sdl2::TTimedTaskHandler::Forever,
    std::string(MemoryTrimTaskName));
  return 0;
}
