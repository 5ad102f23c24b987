/*
 * Pauses players in two steps: a ListNames call to the bus daemon, then, in the watcher's finished
 * handler, one Pause message per matching name. Each lambda holds its own copy of the connection,
 * so neither step depends on the caller's reference. A failed listing leaves only a debug line.
 */
#include "itunes/MprisPause.h"

#include "itunes/Log.h"
#include "platform/MainThread.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>

namespace itunes {

void pauseMprisPlayers(const QDBusConnection& bus)
{
    if (!QCoreApplication::instance() || !bus.isConnected())
        return;
    // The watcher needs an event loop to hear the answer: the main thread's.
    platform::performOnMainThread([connection = bus]() {
        // Checked again: the application may be gone by the time this runs.
        QCoreApplication* app = QCoreApplication::instance();
        if (!app)
            return;
        const QDBusMessage list = QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                                 "org.freedesktop.DBus", "ListNames");
        // Parented to the application, which frees the watcher if no answer came before.
        auto* watcher = new QDBusPendingCallWatcher(connection.asyncCall(list), app);
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                         [connection](QDBusPendingCallWatcher* w) mutable {
                             // Deferred, as the watcher is still emitting this signal; placed
                             // first to cover the error return too.
                             w->deleteLater();
                             const QDBusPendingReply<QStringList> reply = *w;
                             if (reply.isError()) {
                                 qCDebug(lcITunes).noquote()
                                     << "cannot list the session bus names:" << reply.error().message();
                                 return;
                             }
                             for (const QString& name : reply.value()) {
                                 if (!name.startsWith("org.mpris.MediaPlayer2."))
                                     continue;
                                 QDBusMessage pause =
                                     QDBusMessage::createMethodCall(name, "/org/mpris/MediaPlayer2",
                                                                    "org.mpris.MediaPlayer2.Player", "Pause");
                                 // A player that quit after the listing must not be started again
                                 // just to be paused.
                                 pause.setAutoStartService(false);
                                 connection.send(pause);   // no answer is awaited
                             }
                         });
    });
}

}   // namespace itunes
