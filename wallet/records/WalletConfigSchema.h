#pragma once

// The schema of the wallet server's configuration file (beside the WebSocket server's own
// "port-wss" and "threads"). Built during static initialisation and never changed.

#include "config/JsonSchema.h"

extern const JsonSchema EkvarnanoConf;
