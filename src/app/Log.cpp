/*
 * Defines the lcApp category, enabled from info level upwards by default.
 */
#include "app/Log.h"

Q_LOGGING_CATEGORY(lcApp, "tavrel.app", QtInfoMsg)
