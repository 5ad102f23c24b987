#pragma once

#include "platform/Log.h"

// The device services's diagnostics, "tavrel.services"; debug lines are off until switched on.
Q_DECLARE_LOGGING_CATEGORY(lcServices)
