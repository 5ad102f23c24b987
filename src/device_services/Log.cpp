/*
 * Defines the device services' logging category, with info as its default threshold.
 */
#include "device_services/Log.h"

Q_LOGGING_CATEGORY(lcServices, "tavrel.services", QtInfoMsg)
