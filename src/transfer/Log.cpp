/*
 * Defines the logging category the transfer sources share.
 */
#include "transfer/Log.h"

// QtInfoMsg mutes qCDebug unless logging rules enable it.
Q_LOGGING_CATEGORY(lcTransfer, "tavrel.transfer", QtInfoMsg)
