#pragma once

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFont>
#include <QImage>
#include <QPalette>
#include <QString>
#include <QWidget>

#include <cstdlib>
#include <functional>

namespace apptest {

// The one QApplication of the widget tests (QT_QPA_PLATFORM=offscreen).
inline QApplication& testApp()
{
    static int argc = 1;
    static char name[] = "test_app";
    static char* argv[] = {name, nullptr};
    if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance()))
        return *existing;
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

// Runs the event loop until pred holds or ms have passed; answers pred().
inline bool spinUntil(const std::function<bool()>& pred, int ms = 5000)
{
    QElapsedTimer t;
    t.start();
    while (!pred() && t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return pred();
}

// A dark theme: light text on dark windows, fields and buttons. Undone when it ends.
struct DarkPalette {
    const QPalette before = QApplication::palette();
    DarkPalette()
    {
        QPalette dark;
        for (QPalette::ColorRole role : {QPalette::Window, QPalette::Base, QPalette::Button, QPalette::AlternateBase})
            dark.setColor(role, QColor(40, 40, 40));
        for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
            dark.setColor(role, QColor(240, 240, 240));
        QApplication::setPalette(dark);
    }
    ~DarkPalette() { QApplication::setPalette(before); }
};

// Whether the picture holds text drawn in black or nearly so.
inline bool showsDarkText(const QImage& img)
{
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
            const QRgb p = img.pixel(x, y);
            if (qRed(p) < 60 && qGreen(p) < 60 && qBlue(p) < 60)
                return true;
        }
    return false;
}

inline void spinFor(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Whether some pixel of the image has the colour, each component within the tolerance.
inline bool imageShows(const QImage& img, QRgb colour, int tolerance = 6)
{
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
            const QRgb p = img.pixel(x, y);
            if (std::abs(qRed(p) - qRed(colour)) <= tolerance && std::abs(qGreen(p) - qGreen(colour)) <= tolerance &&
                std::abs(qBlue(p) - qBlue(colour)) <= tolerance)
                return true;
        }
    return false;
}

// The font at a point size; 0 leaves it as it is (the normal font).
inline QFont atPointSize(QFont font, double points)
{
    if (points > 0)
        font.setPointSizeF(points);
    return font;
}

// Saves a picture of the widget under the build's screenshot folder.
inline bool saveScreenshot(QWidget* w, const QString& name)
{
    QDir().mkpath(TAVREL_SCREENSHOT_DIR);
    // Let pending layout requests settle so the picture shows what a user would see.
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
    return w->grab().save(QString(TAVREL_SCREENSHOT_DIR) + "/" + name + ".png");
}

}   // namespace apptest
