/*
 * Attaches the jackpot to both the HTTP interface and the wallet on construction; destruction
 * first ends the requests, then detaches it from the wallet.
 */
#include "wallet/http/WalletHttp.h"

#include "wallet/jackpot/TNanoJackpot.h"

WalletHttp::WalletHttp(IWallet& wallet, TNanoJackpot* jackpot_) :
    servedWallet(wallet),
    jackpot(jackpot_),
    http(std::make_unique<TNanoHttp>(wallet, *this))
{
  // The host is handed on while only its base part is built, so virtual calls cannot reach a
  // derived host's overrides yet.
  AddJackpotResources(*http, *this);
  servedWallet.SetJackpotContributions(jackpot);
}

WalletHttp::~WalletHttp()
{
  // No round ends any more once the requests stopped.
  http->StopRequestWorkers();
  servedWallet.SetJackpotContributions(nullptr);
}

TNanoJackpot::FAdminResult WalletHttp::Reconfigure(const std::string& address, const std::string& user,
                                                   const std::string& pass)
{
  if (!jackpot) return {};
  return jackpot->Reconfigure(address, user, pass);
}

std::string WalletHttp::TargetAddress() { return jackpot ? jackpot->Settings().database.address : std::string(); }
