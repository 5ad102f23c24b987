#include "app/windows/WindowSupport.h"

#include "platform/MainThread.h"

#include <QEventLoop>
#include <QLayout>
#include <QMainWindow>
#include <QProgressBar>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <limits>

namespace WindowSupport {

namespace {
QPointer<QWidget>& mainWindowRef()
{
    static QPointer<QWidget> window;
    return window;
}
}   // namespace

MainWindowOverride::MainWindowOverride(QWidget* window) : installed_(window), previous_(mainWindowRef())
{
    mainWindowRef() = window;
}

MainWindowOverride::~MainWindowOverride()
{
    // An override that ends while a newer one is alive leaves that one in place.
    if (mainWindowRef() == installed_)
        mainWindowRef() = previous_;
}

QWidget* mainWindow() { return mainWindowRef().data(); }

int truncateToInt(double v)
{
    if (std::isnan(v))
        return 0;
    const double t = std::trunc(v);
    if (t >= static_cast<double>(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    if (t <= static_cast<double>(std::numeric_limits<int>::min()))
        return std::numeric_limits<int>::min();
    return static_cast<int>(t);
}

QPoint sheetOrigin(const QRect& frame, int contentTop, const QSize& size)
{
    const double x = (static_cast<double>(frame.width()) - size.width()) * 0.5 + frame.x();
    return QPoint(truncateToInt(x), contentTop);
}

QPoint sheetOriginOver(const QWidget* mainWindow, const QSize& size)
{
    if (mainWindow == nullptr)
        return sheetOrigin(QRect(0, 0, 0, 0), 0, size);
    const QWidget* top = mainWindow->window();
    // The content area starts below the title bar (frame versus client geometry) and, in a main
    // window, below its menu and tool bars, where the central widget begins.
    int contentTop = top->mapToGlobal(QPoint(0, 0)).y();
    if (const auto* mw = qobject_cast<const QMainWindow*>(top); mw && mw->centralWidget())
        contentTop = mw->centralWidget()->mapToGlobal(QPoint(0, 0)).y();
    return sheetOrigin(top->frameGeometry(), contentTop, size);
}

QPoint statusWindowOrigin(const QRect& parentFrame, const QSize& size)
{
    const double x = (static_cast<double>(parentFrame.width()) - size.width()) * 0.5 + parentFrame.x();
    return QPoint(truncateToInt(x), parentFrame.y() + 74);
}

void setBarFraction(QProgressBar* bar, double fraction, int scale)
{
    if (bar == nullptr)
        return;
    double f = std::isnan(fraction) ? 0.0 : fraction;
    f = std::clamp(f, 0.0, 1.0);
    bar->setValue(truncateToInt(f * scale + 0.5));
}

QSize sizeToFit(const QWidget* window, const QSize& designed)
{
    QSize size = designed.expandedTo(window->minimumSizeHint());
    // A wrapping line takes more lines at a large font: the height is the one for the width.
    if (window->hasHeightForWidth())
        size.setHeight(std::max(size.height(), window->heightForWidth(size.width())));
    return size;
}

void restyleForFont(QWidget* window)
{
    // A parent comes before its children: a child's own sheet is set again after its parent's.
    for (QWidget* part : window->findChildren<QWidget*>()) {
        const QString sheet = part->styleSheet();
        if (sheet.isEmpty())
            continue;
        part->setStyleSheet(QString());
        part->setStyleSheet(sheet);
    }
    // The layouts of a window not shown yet keep the sizes they had for its parts: the window
    // is measured at once with the new ones.
    for (QWidget* part : window->findChildren<QWidget*>())
        part->updateGeometry();
    for (QLayout* layout : window->findChildren<QLayout*>())
        layout->invalidate();
}

void attachToParent(QWidget* window, QWidget* parent)
{
    if (window == nullptr || parent == nullptr)
        return;
    QWidget* top = parent->window();
    window->winId();
    top->winId();
    if (window->windowHandle() && top->windowHandle())
        window->windowHandle()->setTransientParent(top->windowHandle());
}

void detachFromParent(QWidget* window)
{
    if (window && window->windowHandle())
        window->windowHandle()->setTransientParent(nullptr);
}

void pollEventLoopUntil(const std::function<bool()>& done) { platform::pollEventLoopUntil(done); }

void ModalLoop::prepare() { stopRequested_ = false; }

void ModalLoop::run(QWidget* window)
{
    if (stopRequested_ || loop_ != nullptr)
        return;
    if (window->windowModality() != Qt::ApplicationModal) {
        // The modality of a shown window only changes when it is shown again.
        window->hide();
        window->setWindowModality(Qt::ApplicationModal);
    }
    window->show();
    window->raise();
    window->activateWindow();
    QEventLoop loop;
    loop_ = &loop;
    loop.exec(QEventLoop::DialogExec);
    loop_ = nullptr;
}

void ModalLoop::stop()
{
    if (loop_ != nullptr)
        loop_->exit(0);
    else
        stopRequested_ = true;
}

}   // namespace WindowSupport
