#pragma once

// The wallet's signed HTTP interface together with the application's side of it, wired once
// for the program and for its tests: the interface (TNanoHttp) over the wallet, the jackpot's
// resources over the jackpot, and the finished rounds' contributions going from the wallet to
// that jackpot (the jackpot is the wallet's IJackpotContributions for this one's life).
//
// What only an application has stays abstract here: its settings (denomination,
// player.authRequired, player.payoutEnabled), the broadcast to its general streams and the
// closing of its registered streams. The wallet server supplies them from its own members
// (Tekvarnano's adapter in TekvarnanoHttp.cpp); tests supply a recording host.
//
// Life: built when the server starts, before its threads run; the wallet and the jackpot
// outlive it, and the server's threads stop before it goes, then its request workers
// (Http().StopRequestWorkers(), before the server's endpoint goes; its destructor stops them
// too before the wallet lets go of its contributions). A derived host whose
// members the requests use stops the request workers before those members go. The jackpot may be null (none
// configured): the jackpot resources then answer as for a jackpot without levels and rounds
// contribute nothing.
//
// Threads: every member may be called from the server's threads, several at once.

#include "wallet/http/JackpotHttp.h"
#include "wallet/http/TNanoHttp.h"

#include <memory>
#include <string>

class TNanoJackpot;
class IWallet;

class WalletHttp : public INanoHttpHost, public IJackpotResourceOwner
{
 public:
  WalletHttp(IWallet& wallet, TNanoJackpot* jackpot);
  ~WalletHttp() override;
  WalletHttp(const WalletHttp&) = delete;
  WalletHttp& operator=(const WalletHttp&) = delete;

  // The interface, with the jackpot's resources added.
  TNanoHttp& Http() { return *http; }
  const TNanoHttp& Http() const { return *http; }

  // ---- IJackpotResourceOwner -----------------------------------------------------------
  TNanoJackpot* Jackpot() override { return jackpot; }
  // Points the jackpot at the database and reloads its levels; without a jackpot there is
  // nothing to load and the answer is the (empty) level list.
  TNanoJackpot::FAdminResult Reconfigure(const std::string& address, const std::string& user,
                                         const std::string& pass) override;
  // The jackpot's database address; empty without a jackpot.
  std::string TargetAddress() override;

 private:
  IWallet& servedWallet;
  TNanoJackpot* const jackpot;
  std::unique_ptr<TNanoHttp> http;
};
