#pragma once

#include "platform/Log.h"

// The devices library's diagnostics, "tavrel.devices"; debug lines are off until switched on.
Q_DECLARE_LOGGING_CATEGORY(lcDevices)
