/*
 * Defines the node's two log categories, which the header only declares.
 */
#include "node/NodeLog.h"

DEFINE_LOG_CATEGORY(LogNodeApp, "node-app", Normal);
DEFINE_LOG_CATEGORY(LogNode, "node", Normal);
