/*
 * The one definition behind lcITunes, enabled from info level upwards.
 */
#include "itunes/Log.h"

Q_LOGGING_CATEGORY(lcITunes, "tavrel.itunes", QtInfoMsg)
