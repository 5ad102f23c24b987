#pragma once

#include <QDBusConnection>

namespace itunes {

// Sends "Pause" to every MPRIS player ("org.mpris.MediaPlayer2.*") on the bus and returns at
// once: the list of names is asked for asynchronously on the main thread, and the pauses are
// sent without waiting for answers, so a player that hangs never holds anyone up. Does nothing
// when the bus is not connected or there is no application object.
void pauseMprisPlayers(const QDBusConnection& bus);

}   // namespace itunes
