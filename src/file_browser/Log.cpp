/*
 * Defines the lcFiles logging category once for all its users, enabled from info level up by
 * default.
 */
#include "file_browser/Log.h"

Q_LOGGING_CATEGORY(lcFiles, "tavrel.files", QtInfoMsg)
