#pragma once

#include "platform/Log.h"

// The media library's diagnostics, "tavrel.media"; debug lines are off until switched on.
Q_DECLARE_LOGGING_CATEGORY(lcMedia)
