// The HTTP side of the server: every plain HTTP request of the endpoint goes to the wallet's
// signed interface, which reads what it needs of the application through the adapter below.
#include "wallet/server/Tekvarnano.h"

#include "wallet/http/WalletHttp.h"
#include "wallet/http/WsHttpConnection.h"
#include "wallet/jackpot/TNanoJackpot.h"

namespace
{
// The application's side of the interface, from the server's own members. The settings are
// written during start-up only, before the server threads run, and read without a lock.
class ApplicationHttp final : public WalletHttp
{
 public:
  explicit ApplicationHttp(Tekvarnano& server_) : WalletHttp(*server_.wallet, server_.jackpot.get()), server(server_) {}

  void BroadcastEvent(const std::string& event, const Json::Value& context) override
  {
    server.BroadcastEvent(event, context);
  }
  double Denomination() const override { return server.denomination; }
  bool AuthRequired() const override { return server.authRequired; }
  bool PayoutEnabled() const override { return server.payoutEnabled; }
  void CloseRegisteredStreams(uint16_t code, const std::string& reason) override
  {
    server.CloseRegisteredStreams(code, reason);
  }

  // The server keeps the target's settings as well (the jackpot keeps its own): the target
  // that "get-target-jackpot" reports is what the operator set, jackpot or not.
  TNanoJackpot::FAdminResult Reconfigure(const std::string& address, const std::string& user,
                                         const std::string& pass) override
  {
    const TNanoJackpot::FAdminResult result = WalletHttp::Reconfigure(address, user, pass);
    // Refused, nothing changed: the next start keeps the database its work in doubt was sent to.
    if (result.outcome == TNanoJackpot::EAdmin::Unavailable) return result;
    {
      ScopedLock lock(server.jackpotAddress);
      *server.jackpotAddress = address;
    }
    {
      ScopedLock lock(server.jackpotDbUser);
      *server.jackpotDbUser = user;
    }
    {
      ScopedLock lock(server.jackpotDbPass);
      *server.jackpotDbPass = pass;
    }
    return result;
  }
  std::string TargetAddress() override { return server.jackpotAddress.getCopy(); }

 private:
  Tekvarnano& server;
};
}  // namespace

void Tekvarnano::CreateHttp()
{
  if (!http) http = std::make_unique<ApplicationHttp>(*this);
  TNanoHttp::FRequestLimits limits;
  limits.jsonDepthMax = jsonDepthMax;
  limits.waitingMax = requestsWaitingMax;
  limits.refusalsInFullPerAddress = refusalsLoggedPerAddress;
  limits.refusalAddressesMax = refusalLogAddressesMax;
  limits.refusalLinesPerMinuteMax = refusalLogLinesPerMinuteMax;
  limits.uncheckedPerSourceMax = uncheckedRequestsPerSourceMax;
  limits.sessionsPerPlayerMax = sessionsPerPlayerMax;
  limits.expiresAheadMsMax = expiresAheadSecondsMax * 1000;
  http->Http().SetRequestLimits(limits);
}

void Tekvarnano::on_http(websocketpp::connection_hdl hdl)
{
  // Installed only together with the interface (StartServer), so it is always there.
  http->Http().on_http(WsHttpConnection(*this, endpoint, hdl));
}

bool Tekvarnano::RefusalLoggedInFull(const std::string& source)
{
  // Made by StartServer before the server threads run; streams come only after.
  return !http || http->Http().RefusalLoggedInFull(source);
}
