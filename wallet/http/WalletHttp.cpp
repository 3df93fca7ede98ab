#include "wallet/http/WalletHttp.h"

#include "wallet/jackpot/TNanoJackpot.h"

WalletHttp::WalletHttp(IWallet& wallet, TNanoJackpot* jackpot_) :
    servedWallet(wallet),
    jackpot(jackpot_),
    http(std::make_unique<TNanoHttp>(wallet, *this))
{
  AddJackpotResources(*http, *this);
  servedWallet.SetJackpotContributions(this);
}

WalletHttp::~WalletHttp()
{
  // No round ends any more once the requests stopped.
  http->StopRequestWorkers();
  servedWallet.SetJackpotContributions(nullptr);
}

std::function<void()> WalletHttp::KeepJackpotContribution(const credit::CreditArray& bets,
                                                          const std::shared_ptr<NanoPlayer>& player, uint64_t gid)
{
  if (!jackpot) return {};
  TNanoJackpot::FContribution kept = jackpot->KeepContribution(bets, player->username, gid, player);
  if (!kept.work) return {};
  return [jackpot = jackpot, kept = std::move(kept)]() mutable { jackpot->Contribute(std::move(kept)); };
}

TNanoJackpot::FAdminResult WalletHttp::Reconfigure(const std::string& address, const std::string& user,
                                                   const std::string& pass)
{
  if (!jackpot) return {};
  return jackpot->Reconfigure(address, user, pass);
}

std::string WalletHttp::TargetAddress() { return jackpot ? jackpot->address.getCopy() : std::string(); }
