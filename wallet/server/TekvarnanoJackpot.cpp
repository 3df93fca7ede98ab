// The jackpot's place in the application: its host (events to the general streams, the
// denomination), its settings and its start.
#include "wallet/server/Tekvarnano.h"

#include "gamedb/TDBManager.h"
#include "wallet/jackpot/TNanoJackpot.h"

namespace
{
class JackpotHost final : public IJackpotHost
{
 public:
  explicit JackpotHost(Tekvarnano& program) : server(program) {}
  void BroadcastEvent(const std::string& event, const Json::Value& context) override
  {
    server.BroadcastEvent(event, context);
  }
  JackpotDenomination Denomination() const override
  {
    return JackpotDenomination{server.denominationMoney, server.denominationCredits};
  }

 private:
  Tekvarnano& server;
};
}  // namespace

void Tekvarnano::CreateJackpot()
{
  jackpotHost = std::make_unique<JackpotHost>(*this);
  const FJackpotSettings settings{
    jackpotLevelCount,
    {jackpotAddress.getCopy(), jackpotDbName.getCopy(), jackpotDbUser.getCopy(), jackpotDbPass.getCopy()}};
  jackpot = std::make_unique<TNanoJackpot>(*wallet, *jackpotHost, *jackpotDbManager, *this, settings);
}

int Tekvarnano::LoadJackpot()
{
  if (!jackpot) {
    ReportUnpaidJackpotWins();
    return 0;
  }
  int result = 0;
  try {
    result = jackpot->LoadJackpot() ? 0 : -1;
  } catch (const std::exception& error) {
    // A broken level parameter leaves the jackpot without levels; the wallet still starts.
    Log(logs::EVerbosity::Error, "Jackpot could not be loaded: %s", error.what());
    result = -1;
  }
  // What a stop left: wins unpaid (their payment needs no level, only the wallet) and
  // contributions not yet counted.
  jackpot->SettleLeftWork();
  return result;
}

void Tekvarnano::ReportUnpaidJackpotWins()
{
  for (const auto& [key, text] : wallet->JackpotRecords(journal::JackpotWinPrefix))
    Log(logs::EVerbosity::Critical, "Jackpot win %s is unpaid, but no jackpot is configured to pay it: %s", key.c_str(),
        text.c_str());
  for (const auto& [key, text] : wallet->JackpotRecords(journal::JackpotContributionPrefix))
    Log(logs::EVerbosity::Critical,
        "Jackpot contribution %s may not be counted yet, but no jackpot is configured to count it: %s", key.c_str(),
        text.c_str());
}

void Tekvarnano::StopJackpot()
{
  if (jackpot) jackpot->Stop();
}
