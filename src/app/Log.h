#pragma once

#include "platform/Log.h"

// The application shell's diagnostics, "tavrel.app"; debug lines are off until switched on.
Q_DECLARE_LOGGING_CATEGORY(lcApp)
