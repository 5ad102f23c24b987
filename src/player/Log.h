#pragma once

#include "platform/Log.h"

// The preview player's diagnostics, "tavrel.player"; debug lines are off until switched on.
Q_DECLARE_LOGGING_CATEGORY(lcPlayer)
