#pragma once

// The schemas that request bodies and stream messages are checked against before they are
// read. Built during static initialisation and never changed: any thread reads them without
// a lock, and each request object copies the ones it needs.

#include "config/JsonSchema.h"

extern const JsonSchema NanoMessageSchema;
extern const JsonSchema PlayerBasedRequestSchema;
extern const JsonSchema RequestSessionSchema;
extern const JsonSchema RequestConfigureJackpotSchema;
extern const JsonSchema RequestConfigureJackpotLevelSchema;
extern const JsonSchema RequestToggleJackpotLevelSchema;
extern const JsonSchema RequestRamClearSchema;
extern const JsonSchema RequestSetJackpotSchema;
extern const JsonSchema RequestNewPlayerSchema;
extern const JsonSchema CreditTransferSchema;
extern const JsonSchema RequestVoidGameroundSchema;
extern const JsonSchema RequestCountersSchema;
extern const JsonSchema RequestPlayerDeletionSchema;
