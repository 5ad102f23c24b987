#include "app/player/ApplicationPlayer.h"

#include "itunes/iTunesLibrary.h"

MusicPlayerServices applicationPlayerServices()
{
    MusicPlayerServices s;
    s.pauseOtherPlayers = [] { iTunesLibrary::pauseiTunesPlaying(); };
    return s;
}

MusicPlayer& applicationPlayer()
{
    // Never deleted: it observes notifications and volume changes until the process ends.
    static MusicPlayer* player = new MusicPlayer(applicationPlayerServices());
    return *player;
}
