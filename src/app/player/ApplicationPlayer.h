#pragma once

#include "player/MusicPlayer.h"

// The application's one preview player, created on first use (on the main thread) and kept for
// the life of the process: Qt Multimedia sounds, the system clock, the system volume, and the
// music library's pause of the other players for "PauseITunesWhilePlaying".
MusicPlayer& applicationPlayer();

// What applicationPlayer() is made with.
MusicPlayerServices applicationPlayerServices();
