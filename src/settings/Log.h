#pragma once

#include "platform/Log.h"

// The settings library's diagnostics, "tavrel.settings"; debug lines are off until switched on.
Q_DECLARE_LOGGING_CATEGORY(lcSettings)
