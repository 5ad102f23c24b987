#pragma once

#include "app/windows/WindowSupport.h"
#include "platform/NotificationCenter.h"

#include <QObject>
#include <QSize>
#include <QVariantMap>

#include <memory>

class QLabel;
class QProgressBar;
class QPushButton;

// A progress window driven by notifications: a message, one bar of percentages and Cancel.
//
// showModal() runs it application-modal; while it is shown it follows "msgUpdateProgress"
// (userInfo {"message", "current", "total"}) and ends its run on "msgProgressCanceled". It posts
// "msgStartProgress" (userInfo: the action) just before its modal loop, and "msgCancelProgress"
// on the first Cancel of a run. The notifications may come from any thread; the window is
// changed on the main thread.
class StatusWindowController : public QObject {
    Q_OBJECT
public:
    explicit StatusWindowController(
        platform::NotificationCenter& center = platform::NotificationCenter::defaultCenter(),
        QObject* parent = nullptr);
    ~StatusWindowController() override;

    // Main thread; return when "msgProgressCanceled" has ended the run.
    void showModal(QWidget* parentWindow);
    void showModal(QWidget* parentWindow, const QVariantMap& action);

    bool indeterminate() const;
    void setIndeterminate(bool indeterminate);

    void OnCancel();
    void OnUpdateProgress(const platform::Notification& n);
    void OnProgressCanceled(const platform::Notification& n);

    // Its size at the normal font; a larger font, also one set after it was made, makes it as
    // large as its lines need.
    static constexpr QSize kDesignedSize{420, 110};

    QWidget* window() const { return window_.get(); }
    QLabel* txtInfo() const { return txtInfo_; }
    QProgressBar* progress() const { return progress_; }
    QPushButton* cancelButton() const { return cancel_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void stopObserving();

    platform::NotificationCenter& center_;
    std::unique_ptr<QWidget> window_;
    QLabel* txtInfo_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QPushButton* cancel_ = nullptr;
    bool inCanceling_ = false;
    bool indeterminate_ = false;
    QWidget* parentWindow_ = nullptr;
    platform::ObserverGuard canceledObserver_;
    platform::ObserverGuard updateObserver_;
    WindowSupport::ModalLoop loop_;
};
