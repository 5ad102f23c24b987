#pragma once

#include "platform/Log.h"

// The file browser's diagnostics, "tavrel.files"; debug lines are off until switched on.
Q_DECLARE_LOGGING_CATEGORY(lcFiles)
