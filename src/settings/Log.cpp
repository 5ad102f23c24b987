/*
 * Defines the category declared in the header, with information messages as the lowest level on by
 * default.
 */
#include "settings/Log.h"

Q_LOGGING_CATEGORY(lcSettings, "tavrel.settings", QtInfoMsg)
