/*
 * Defines the logging category, enabled by default from info level upward.
 */
#include "devices/Log.h"

Q_LOGGING_CATEGORY(lcDevices, "tavrel.devices", QtInfoMsg)
