#pragma once

#include "app/windows/SheetWindowController.h"

#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <cstdint>
#include <memory>

class QLabel;
class QProgressBar;
class QPushButton;
class QWidget;
namespace Ui {
class ActivityWindow;
}

// The progress window of transfer and file-browser jobs: a task line and a job line, each a
// label over a bar, and Cancel.
//
// The static members form the facade workers use. The user's action starts the worker and then
// calls Show() on the main thread, which returns when the worker has called Close(). The worker
// calls WaitForRunning() first, reports through the Start/Update/Set members (from any thread:
// the change is carried to the main thread, and the caller waits for it), tests canceled()
// between items and ends with Close() whatever the outcome.
class ActivityController : public SheetWindowController, public SheetWindowFacade<ActivityController> {
    Q_OBJECT
public:
    // The bars run from 0 to 1 in steps of 1 / kBarScale.
    static constexpr int kBarScale = 100000;

    // The one instance, created on the main thread at the first call from any thread.
    static ActivityController* controller();

    // Close, canceled, setCancel, closed, WaitForRunning and WaitForClosed come with the facade
    // of every sheet window (SheetWindowFacade).
    static void Show();
    static void StartTaskWithMessage(const QString& message);
    static void StartJobWithMessage(const QString& message, bool showProgress);
    static void UpdateTaskProgress(int current, int total);
    static void UpdateJobProgress(int64_t current, int64_t total);
    static void SetIndeterrminateTask(bool indeterminate);
    static void SetCancelable(bool cancelable);

    // The instance side, main thread only.
    void show();
    void setTaskMessage(const QString& message);
    void setJobMessage(const QVariantMap& info);   // {"message": string, "show": bool}
    void setJobMessage(const QString& message, bool showProgress);
    void updateTaskProgress(const QVariantMap& info);   // {"current": int, "total": int}
    void updateTaskProgress(int current, int total);
    void updateJobProgress(const QVariantMap& info);   // {"current": int64, "total": int64}
    void updateJobProgress(int64_t current, int64_t total);
    void syncIndeterminatedTask(const QVariant& indeterminate);
    void indeterminatedTask(bool indeterminate);
    void SetCanCancel(const QVariant& cancelable);
    void OnCancel();

    QWidget* window() const { return sheet(); }
    QLabel* labelTask() const;
    QLabel* labelJob() const;
    QProgressBar* pgTask() const;
    QProgressBar* pgJob() const;
    QPushButton* btnCancel() const;
    QWidget* backView() const;

    ~ActivityController() override;

private:
    ActivityController();
    void awakeFromNib();

    std::unique_ptr<Ui::ActivityWindow> ui_;
};
