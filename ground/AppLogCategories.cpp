/*
 * Defines the header's log categories once, so that files including it share them.
 */
#include "ground/AppLogCategories.h"

DEFINE_LOG_CATEGORY(LogApp, "app", Normal);
DEFINE_LOG_CATEGORY(LogLoading, "loading", Normal);
DEFINE_LOG_CATEGORY(LogAppModule, "app-module", Normal);
