#pragma once

// The schema of the wallet server's configuration file (beside the WebSocket server's own
// "port-wss" and "threads"). Built during static initialisation and never changed.

#include "config/JsonSchema.h"

extern const JsonSchema EkvarnanoConf;

#include <cstdint>

// Defaults of the settings of what the game histories and the in-memory windows keep, for
// the code that holds them before the configuration is read.
namespace wallet_settings
{
inline constexpr uint64_t HistoryEntryBytesDefault = 64u << 10;
inline constexpr uint64_t SessionHistoryEntriesDefault = 200;
inline constexpr uint64_t TransactionsInMemoryDefault = 10000;
inline constexpr uint64_t ArchivedRoundsInMemoryDefault = 1000;
}  // namespace wallet_settings
