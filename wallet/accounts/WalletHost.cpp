/*
 * Default host logging: the text is an argument of "%s", so percent signs in it stay literal.
 */
#include "wallet/accounts/WalletHost.h"

#include "wallet/records/WalletConstants.h"

void IWalletHost::ServerLog(logs::EVerbosity level, const std::string& text) const
{
  logs::Logger::Log(LogNano, level, "%s", text.c_str());
}
