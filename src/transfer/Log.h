#pragma once

#include "platform/Log.h"

// The transfer library's diagnostics, "tavrel.transfer"; debug lines are off until switched on.
Q_DECLARE_LOGGING_CATEGORY(lcTransfer)
