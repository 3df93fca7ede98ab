#pragma once

#include "ground/Logger.h"

// The node program's own lines: start-up and the module's load ("node-app").
DECLARE_LOG_CATEGORY(LogNodeApp, VeryVerbose);
// Everything the node object logs through its log component ("node").
DECLARE_LOG_CATEGORY(LogNode, VeryVerbose);
