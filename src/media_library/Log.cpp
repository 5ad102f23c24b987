/*
 * Defines the logging category its header declares.
 */
#include "media_library/Log.h"

// Messages of info level and above pass by default.
Q_LOGGING_CATEGORY(lcMedia, "tavrel.media", QtInfoMsg)
