#include "app/windows/StatusWindowController.h"

#include "app/AppNotifications.h"
#include "platform/MainThread.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

StatusWindowController::StatusWindowController(platform::NotificationCenter& center, QObject* parent)
    : QObject(parent), center_(center), window_(std::make_unique<QWidget>())
{
    window_->setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    window_->setWindowModality(Qt::ApplicationModal);
    window_->setObjectName(QStringLiteral("StatusWindow"));
    // The window has no frame to show a title; a screen reader reads it as the window's name.
    window_->setWindowTitle(QStringLiteral("Progress"));
    window_->installEventFilter(this);

    auto* outer = new QVBoxLayout(window_.get());
    outer->setContentsMargins(0, 0, 0, 0);
    auto* back = new QFrame(window_.get());
    back->setObjectName(QStringLiteral("statusBack"));
    // Its text is black on the light grey whatever the theme: a dark theme's light text would not
    // read on it.
    back->setStyleSheet(QStringLiteral(
        "QFrame#statusBack { background-color: #efefef; border: 1px solid #9a9a9a; border-radius: 6px; } "
        "QLabel { color: black; }"));
    outer->addWidget(back);

    auto* layout = new QVBoxLayout(back);
    layout->setContentsMargins(20, 16, 20, 14);
    layout->setSpacing(8);
    txtInfo_ = new QLabel(back);
    txtInfo_->setTextFormat(Qt::PlainText);
    layout->addWidget(txtInfo_);
    progress_ = new QProgressBar(back);
    progress_->setRange(0, 100);
    progress_->setValue(0);
    progress_->setTextVisible(false);
    progress_->setMaximumHeight(14);
    progress_->setAccessibleName(QStringLiteral("Progress"));
    layout->addWidget(progress_);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    cancel_ = new QPushButton(QStringLiteral("Cancel"), back);
    cancel_->setAutoDefault(false);
    buttons->addWidget(cancel_);
    layout->addLayout(buttons);
    window_->setFixedSize(WindowSupport::sizeToFit(window_.get(), kDesignedSize));

    connect(cancel_, &QPushButton::clicked, this, &StatusWindowController::OnCancel);
}

StatusWindowController::~StatusWindowController() { stopObserving(); }

bool StatusWindowController::indeterminate() const { return progress_->minimum() == 0 && progress_->maximum() == 0; }

void StatusWindowController::setIndeterminate(bool indeterminate)
{
    indeterminate_ = indeterminate;
    // An empty range makes the bar a busy bar, which animates while it is shown.
    progress_->setRange(0, indeterminate ? 0 : 100);
}

void StatusWindowController::showModal(QWidget* parentWindow) { showModal(parentWindow, QVariantMap()); }

void StatusWindowController::showModal(QWidget* parentWindow, const QVariantMap& action)
{
    loop_.prepare();
    inCanceling_ = false;
    parentWindow_ = parentWindow ? parentWindow->window() : nullptr;
    if (parentWindow_) {
        window_->move(WindowSupport::statusWindowOrigin(parentWindow_->frameGeometry(), window_->size()));
        WindowSupport::attachToParent(window_.get(), parentWindow_);
    }

    // The observers may run on any thread; the window is touched on the main thread only, and
    // only while this controller exists.
    QPointer<StatusWindowController> self(this);
    auto onMain = [self](void (StatusWindowController::*handler)(const platform::Notification&)) {
        return [self, handler](const platform::Notification& n) {
            platform::performOnMainThreadAndWait([&] {
                if (self)
                    (self.data()->*handler)(n);
            });
        };
    };
    canceledObserver_ =
        platform::ObserverGuard(center_, center_.addObserver(AppNotifications::ProgressCanceled,
                                                             onMain(&StatusWindowController::OnProgressCanceled)));
    updateObserver_ =
        platform::ObserverGuard(center_, center_.addObserver(AppNotifications::UpdateProgress,
                                                             onMain(&StatusWindowController::OnUpdateProgress)));

    center_.post(AppNotifications::StartProgress, {}, action);
    loop_.run(window_.get());
}

void StatusWindowController::OnUpdateProgress(const platform::Notification& n)
{
    txtInfo_->setText(n.userInfo.value(AppNotifications::MessageKey).toString());
    if (indeterminate())
        return;
    const double current = n.userInfo.value(AppNotifications::CurrentKey).toInt();
    const double total = n.userInfo.value(AppNotifications::TotalKey).toInt();
    WindowSupport::setBarFraction(progress_, current / total, 100);
}

void StatusWindowController::OnCancel()
{
    if (inCanceling_)
        return;
    inCanceling_ = true;
    center_.post(AppNotifications::CancelProgress);
}

void StatusWindowController::OnProgressCanceled(const platform::Notification&)
{
    inCanceling_ = false;
    WindowSupport::detachFromParent(window_.get());
    loop_.stop();
    window_->hide();
    stopObserving();
}

bool StatusWindowController::eventFilter(QObject* watched, QEvent* event)
{
    // The run ends only on "msgProgressCanceled": a close request from the window system is
    // refused.
    if (watched == window_.get() && event->type() == QEvent::Close) {
        event->ignore();
        return true;
    }
    // The window is kept from run to run: a font changed later reaches its styled lines and gives
    // it the size they need then.
    if (watched == window_.get() && event->type() == QEvent::FontChange) {
        WindowSupport::restyleForFont(window_.get());
        window_->setFixedSize(WindowSupport::sizeToFit(window_.get(), kDesignedSize));
    }
    return QObject::eventFilter(watched, event);
}

void StatusWindowController::stopObserving()
{
    canceledObserver_.reset();
    updateObserver_.reset();
}
