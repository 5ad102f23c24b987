#pragma once

#include "platform/Log.h"

// The music library bridge's diagnostics, "tavrel.itunes"; debug lines are off until switched on.
Q_DECLARE_LOGGING_CATEGORY(lcITunes)
