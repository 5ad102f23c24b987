/*
 * Starts the Qt application, clears temporary folders left by earlier runs, then builds the
 * delegate and runs the event loop until the program quits.
 */
#include "app/main_window/TavrelAppDelegate.h"
#include "platform/Folders.h"
#include "platform/Termination.h"

#include <QApplication>
#include <QTimer>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName("Tavrel");
    QApplication::setOrganizationName("Tavrel");
    app.setQuitOnLastWindowClosed(false);
    platform::onTerminationRequest(&TavrelAppDelegate::terminationRequested);
    // A run that was killed or crashed left its temporary folder, often in memory.
    platform::removeAbandonedTempFolders(platform::temporaryBase());

    TavrelAppDelegate delegate(QGuiApplication::queryKeyboardModifiers());
    delegate.awakeFromNib();
    // The zero timer fires once exec() is processing events, so launch work runs inside a live
    // event loop.
    QTimer::singleShot(0, &delegate, [&delegate] { delegate.applicationDidFinishLaunching(); });
    return app.exec();
}
