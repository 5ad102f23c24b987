/*
 * Defines the player's logging category, which prints from info level up.
 */
#include "player/Log.h"

Q_LOGGING_CATEGORY(lcPlayer, "tavrel.player", QtInfoMsg)
