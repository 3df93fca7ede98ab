#pragma once

#include "ground/Logger.h"

// The application's categories ("app" also carries the tick-counter warnings of the
// foundation's time helpers).
DECLARE_LOG_CATEGORY(LogApp, VeryVerbose);
// Registered for the application unit; no framework message uses it.
DECLARE_LOG_CATEGORY(LogLoading, VeryVerbose);
DECLARE_LOG_CATEGORY(LogAppModule, VeryVerbose);
