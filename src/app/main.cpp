#include "app/main_window/TavrelAppDelegate.h"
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

    TavrelAppDelegate delegate(QGuiApplication::queryKeyboardModifiers());
    delegate.awakeFromNib();
    QTimer::singleShot(0, &delegate, [&delegate] { delegate.applicationDidFinishLaunching(); });
    return app.exec();
}
