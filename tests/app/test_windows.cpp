#include "AppTestSupport.h"
#include "MarkupTexts.h"
#include "app/views/BusyView.h"
#include "app/views/ElidedLabel.h"
#include "app/windows/ActivityController.h"
#include "app/windows/ActivityProgress.h"
#include "app/windows/BusyWindowController.h"
#include "app/windows/ModalController.h"
#include "app/windows/QtDialogs.h"
#include "app/windows/StatusWindowController.h"
#include "app/windows/TransparentWindow.h"
#include "app/windows/WindowSupport.h"
#include "platform/MainThread.h"
#include "platform/NotificationCenter.h"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFont>
#include <QHelpEvent>
#include <QInputDialog>
#include <QLabel>
#include <QMainWindow>
#include <QMessageBox>
#include <QPalette>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QToolBar>
#include <QToolTip>
#include <QWindow>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <thread>
#include <vector>

namespace {

QApplication& app() { return apptest::testApp(); }

void saveScreenshot(QWidget* w, const QString& name)
{
    const QString dir = QStringLiteral(TAVREL_SCREENSHOT_DIR);
    QDir().mkpath(dir);
    EXPECT_TRUE(w->grab().save(dir + "/" + name + ".png")) << name.toStdString();
}

int barValue(double fraction) { return static_cast<int>(std::lround(fraction * ActivityController::kBarScale)); }

// Runs show (which blocks in the modal loop) while worker runs on a thread of its own. A
// watchdog ends a run that the worker failed to end, so that a fault fails the test instead of
// hanging it.
void runWithWorker(const std::function<void()>& show, const std::function<void()>& endRun,
                   const std::function<void()>& worker)
{
    bool timedOut = false;
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [&] {
        timedOut = true;
        endRun();
    });
    watchdog.start(15000);
    std::thread t(worker);
    show();
    watchdog.stop();
    t.join();
    EXPECT_FALSE(timedOut) << "the worker did not end the run";
}

// Runs `run`, which shows a dialog of the kind Dialog, and hands the dialog to `act` as soon as it
// is shown; false when no such dialog was shown. A watchdog ends a dialog that a fault left open
// after 15 s, so that the test fails instead of hanging.
template <class Dialog>
bool actOnTheDialog(const std::function<void(Dialog*)>& act, const std::function<void()>& run)
{
    bool seen = false;
    QTimer::singleShot(0, [&] {
        if (auto* box = qobject_cast<Dialog*>(QApplication::activeModalWidget())) {
            seen = true;
            act(box);
        }
    });
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [] {
        if (QWidget* w = QApplication::activeModalWidget())
            w->hide();
    });
    watchdog.start(15000);
    run();
    EXPECT_TRUE(watchdog.isActive()) << "the dialog did not end";
    return seen;
}

void runActivity(const std::function<void()>& worker)
{
    runWithWorker([] { ActivityController::Show(); }, [] { ActivityController::controller()->closeWindow(); }, worker);
}

// Reads something of the window from a worker: the read is carried to the main thread.
template <class T>
T onMain(const std::function<T()>& read)
{
    T value{};
    platform::performOnMainThreadAndWait([&] { value = read(); });
    return value;
}

// Waits on a worker for pred, at most about ten seconds.
bool waitFor(const std::function<bool()>& pred)
{
    for (int i = 0; i < 1000 && !pred(); ++i)
        QThread::msleep(10);
    return pred();
}

class WindowsTest : public ::testing::Test {
protected:
    void SetUp() override { app(); }
    WindowSupport::MainWindowOverride noMainWindow{nullptr};
};

}   // namespace

// ---------------------------------------------------------------------------------------------
// Placement

TEST(WindowPlacement, SheetIsCentredWithItsTopAtTheContentTop)
{
    struct Case {
        QRect frame;
        int contentTop;
        QSize size;
        QPoint origin;
    } cases[] = {
        {{100, 50, 800, 600}, 122, {460, 150}, {270, 122}},
        {{0, 0, 461, 300}, 30, {460, 150}, {0, 30}},           // 0.5 truncated
        {{-1, 0, 0, 0}, 0, {1, 10}, {-1, 0}},                  // -1.5 truncated toward zero, not down
        {{0, 0, 0, 0}, 0, {460, 150}, {-230, 0}},              // no main window: an all-zero frame
        {{300, 200, 200, 100}, 240, {460, 150}, {170, 240}},   // wider than the main window
    };
    for (const Case& c : cases)
        EXPECT_EQ(WindowSupport::sheetOrigin(c.frame, c.contentTop, c.size), c.origin)
            << c.frame.x() << "," << c.frame.width();
    EXPECT_EQ(WindowSupport::sheetOriginOver(nullptr, QSize(460, 150)), QPoint(-230, 0));
}

TEST(WindowPlacement, StatusWindowTopIs74PointsBelowTheParentsTop)
{
    EXPECT_EQ(WindowSupport::statusWindowOrigin(QRect(100, 200, 800, 600), QSize(420, 110)), QPoint(290, 274));
    EXPECT_EQ(WindowSupport::statusWindowOrigin(QRect(0, 0, 421, 10), QSize(420, 110)), QPoint(0, 74));
}

TEST_F(WindowsTest, ProgressWindowSitsBelowTheMainWindowsToolBarAndIsKeptAboveIt)
{
    QMainWindow main;
    main.addToolBar(QStringLiteral("Tools"))->addAction(QStringLiteral("Sync"));
    main.setCentralWidget(new QWidget(&main));
    main.setGeometry(120, 80, 900, 640);
    main.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&main));
    const WindowSupport::MainWindowOverride mainWindow(&main);
    QWidget* central = main.centralWidget();
    const int contentTop = central->mapToGlobal(QPoint(0, 0)).y();
    ASSERT_GT(contentTop, main.geometry().y());   // the tool bar is above the content

    QPoint placed;
    QWindow* parentInRun = nullptr;
    runActivity([&] {
        ActivityController::WaitForRunning();
        placed = onMain<QPoint>([] { return ActivityController::controller()->window()->pos(); });
        parentInRun = onMain<QWindow*>([] {
            QWindow* handle = ActivityController::controller()->window()->windowHandle();
            return handle ? handle->transientParent() : nullptr;
        });
        ActivityController::Close();
    });
    QWidget* w = ActivityController::controller()->window();
    EXPECT_EQ(parentInRun, main.windowHandle()) << "the window manager would not keep it above the main window";
    ASSERT_NE(w->windowHandle(), nullptr);
    EXPECT_EQ(w->windowHandle()->transientParent(), nullptr) << "still tied to the main window once closed";
    EXPECT_EQ(placed, WindowSupport::sheetOrigin(main.frameGeometry(), contentTop, w->size()));
    EXPECT_EQ(placed.y(), contentTop);
    EXPECT_LE(std::abs(placed.x() + w->width() / 2 - main.frameGeometry().center().x()), 1);
}

// ---------------------------------------------------------------------------------------------
// Progress window facade

TEST_F(WindowsTest, WorkerReportsFromItsThreadWhileTheMainThreadIsInTheModalLoop)
{
    ActivityController::SetIndeterrminateTask(true);   // left over: show makes the task bar determinate
    EXPECT_TRUE(ActivityController::closed());

    std::atomic<bool> closedDuringRun{true};
    std::atomic<bool> determinateDuringRun{false};
    std::atomic<bool> cancelVisible{true};
    runActivity([&] {
        ActivityController::WaitForRunning();
        closedDuringRun = ActivityController::closed();
        determinateDuringRun = onMain<bool>([] { return ActivityController::controller()->pgTask()->maximum() > 0; });
        ActivityController::StartTaskWithMessage(QStringLiteral("Copying 4 tracks"));
        ActivityController::UpdateTaskProgress(1, 4);
        ActivityController::StartJobWithMessage(QStringLiteral("Song One.mp3"), true);
        ActivityController::UpdateJobProgress(3ll << 30, 4ll << 30);
        ActivityController::SetCancelable(false);
        cancelVisible = onMain<bool>([] { return ActivityController::controller()->btnCancel()->isVisible(); });
        ActivityController::SetCancelable(true);
        onMain<bool>([] {
            saveScreenshot(ActivityController::controller()->window(), "activity_window");
            return true;
        });
        ActivityController::Close();
    });

    EXPECT_FALSE(closedDuringRun);
    EXPECT_TRUE(determinateDuringRun);
    EXPECT_FALSE(cancelVisible);
    EXPECT_TRUE(ActivityController::closed());
    ActivityController* c = ActivityController::controller();
    EXPECT_FALSE(c->window()->isVisible());
    EXPECT_EQ(c->labelTask()->text(), "Copying 4 tracks");
    EXPECT_EQ(c->labelJob()->text(), "Song One.mp3");
    EXPECT_EQ(c->pgTask()->value(), barValue(0.25));
    EXPECT_EQ(c->pgJob()->value(), barValue(0.75));
}

TEST_F(WindowsTest, WaitForRunningHoldsTheWorkerUntilShowAndThenReturnsAtOnce)
{
    std::atomic<bool> returned{false};
    std::atomic<bool> openWhenReturned{false};
    std::atomic<bool> secondReturned{false};
    std::atomic<bool> releaseWorker{false};
    std::thread worker([&] {
        ActivityController::WaitForRunning();
        openWhenReturned = !ActivityController::closed();
        returned = true;
        ActivityController::WaitForRunning();   // running already: no waiting
        secondReturned = true;
        waitFor([&] { return releaseWorker.load(); });
        ActivityController::Close();
    });

    // Give the worker every chance to run ahead; it must not get past the wait.
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 150)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_FALSE(returned);

    // While the window runs, a wait on the main thread (inside the modal loop) returns too.
    bool mainWaitReturned = false;
    QTimer::singleShot(0, [&] {
        ActivityController::WaitForRunning();
        mainWaitReturned = true;
        releaseWorker = true;
    });
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [] { ActivityController::controller()->closeWindow(); });
    watchdog.start(15000);
    ActivityController::Show();
    watchdog.stop();
    worker.join();
    EXPECT_TRUE(returned);
    EXPECT_TRUE(openWhenReturned);
    EXPECT_TRUE(secondReturned);
    EXPECT_TRUE(mainWaitReturned);
}

TEST_F(WindowsTest, CancelShowsCancelingAndTheWindowStaysOpenUntilClose)
{
    std::atomic<bool> sawCancel{false};
    QString labelAfterCancel;
    std::atomic<bool> openAfterCancel{false};
    std::atomic<bool> visibleAfterCancel{false};
    runActivity([&] {
        ActivityController::WaitForRunning();
        ActivityController::StartTaskWithMessage(QStringLiteral("Copying"));
        // The user presses Cancel once the job is under way.
        platform::performOnMainThread(
            [] { QTest::mouseClick(ActivityController::controller()->btnCancel(), Qt::LeftButton); });
        sawCancel = waitFor([] { return ActivityController::canceled(); });
        labelAfterCancel = onMain<QString>([] { return ActivityController::controller()->labelTask()->text(); });
        openAfterCancel = !ActivityController::closed();
        visibleAfterCancel = onMain<bool>([] { return ActivityController::controller()->window()->isVisible(); });
        ActivityController::StartTaskWithMessage(QStringLiteral("Stopping after this track"));
        ActivityController::Close();
    });
    EXPECT_TRUE(sawCancel);
    EXPECT_EQ(labelAfterCancel, "Canceling...");
    EXPECT_TRUE(openAfterCancel);
    EXPECT_TRUE(visibleAfterCancel);
    EXPECT_EQ(ActivityController::controller()->labelTask()->text(), "Stopping after this track");
    // The flag outlives the run; the next Show clears it.
    EXPECT_TRUE(ActivityController::canceled());
}

// A job's line reported just before the user cancels reaches the window after the press, the
// reports being held back for an interval: it must not cover "Canceling...". A line reported
// after the cancel is shown.
TEST_F(WindowsTest, ALineReportedBeforeACancelDoesNotCoverCanceling)
{
    ActivityProgress progress;
    QString afterCancel;
    runActivity([&] {
        progress.waitForRunning();   // shows what waits, so the next report is held back
        progress.startTask(QStringLiteral("Transferring track 1 of 3"));
        platform::performOnMainThreadAndWait(
            [] { QTest::mouseClick(ActivityController::controller()->btnCancel(), Qt::LeftButton); });
        QThread::msleep(static_cast<unsigned long>(4 * ActivityProgress::kInterval.count()));
        afterCancel = onMain<QString>([] { return ActivityController::controller()->labelTask()->text(); });
        progress.startTask(QStringLiteral("Stopping after this track"));
        progress.close();
    });
    EXPECT_EQ(afterCancel, "Canceling...");
    EXPECT_EQ(ActivityController::controller()->labelTask()->text(), "Stopping after this track");
}

TEST_F(WindowsTest, ShowClearsACancelLeftByThePreviousJob)
{
    ActivityController::setCancel(true);
    std::atomic<bool> canceledInRun{true};
    runActivity([&] {
        ActivityController::WaitForRunning();
        canceledInRun = ActivityController::canceled();
        ActivityController::Close();
    });
    EXPECT_FALSE(canceledInRun);
    EXPECT_FALSE(ActivityController::canceled());
}

TEST_F(WindowsTest, JobLineHidesAndShowsItsBarAndKeepsItAcrossRuns)
{
    ActivityController* c = ActivityController::controller();
    ActivityController::StartJobWithMessage(QStringLiteral("Preparing"), false);
    EXPECT_TRUE(c->pgJob()->isHidden());
    EXPECT_EQ(c->labelJob()->text(), "Preparing");

    // Show does not reset the job line: the hidden bar stays hidden until a job shows it.
    std::atomic<bool> hiddenInRun{false};
    std::atomic<bool> shownAfterStart{false};
    runActivity([&] {
        ActivityController::WaitForRunning();
        hiddenInRun = onMain<bool>([c] { return c->pgJob()->isHidden(); });
        onMain<bool>([c] {
            saveScreenshot(c->window(), "activity_window_no_job_bar");
            return true;
        });
        ActivityController::StartJobWithMessage(QStringLiteral("Song Two.m4a"), true);
        shownAfterStart = onMain<bool>([c] { return c->pgJob()->isVisible(); });
        ActivityController::Close();
    });
    EXPECT_TRUE(hiddenInRun);
    EXPECT_TRUE(shownAfterStart);
    EXPECT_FALSE(c->pgJob()->isHidden());
}

TEST_F(WindowsTest, LongLinesEndWithAnEllipsisInsideTheWindow)
{
    ActivityController* c = ActivityController::controller();
    const QString task = QStringLiteral("Transferring track 12 of 3456");
    const QString job = QStringLiteral("Copying The Extraordinarily Long Title Of A Live Recording Made At "
                                       "A Festival Somewhere Far Away, Remastered Edition (Bonus Track)");
    struct Shown {
        QString task, job;
        bool fits = false;
        int windowWidth = 0;
    };
    Shown shown;
    runActivity([&] {
        ActivityController::WaitForRunning();
        ActivityController::StartTaskWithMessage(task);
        ActivityController::StartJobWithMessage(job, true);
        shown = onMain<Shown>([c] {
            Shown s;
            auto* taskLine = qobject_cast<ElidedLabel*>(c->labelTask());
            auto* jobLine = qobject_cast<ElidedLabel*>(c->labelJob());
            if (!taskLine || !jobLine)
                return s;
            s.task = taskLine->shownText();
            s.job = jobLine->shownText();
            const QFontMetrics metrics(jobLine->font());
            s.fits = metrics.horizontalAdvance(s.job) <= jobLine->contentsRect().width() &&
                     jobLine->geometry().right() < c->window()->width();
            s.windowWidth = c->window()->width();
            saveScreenshot(c->window(), "activity_window_long_line");
            return s;
        });
        ActivityController::Close();
    });
    ASSERT_FALSE(shown.job.isEmpty()) << "the lines do not elide their text";
    EXPECT_EQ(shown.task, task) << "a line that fits is shown whole";
    EXPECT_EQ(c->labelJob()->text(), job) << "the line keeps its whole text";
    EXPECT_TRUE(shown.job.endsWith(QChar(0x2026))) << shown.job.toStdString();
    EXPECT_TRUE(job.startsWith(shown.job.chopped(1))) << shown.job.toStdString();
    EXPECT_LT(shown.job.size(), job.size());
    EXPECT_TRUE(shown.fits);
    EXPECT_EQ(shown.windowWidth, 460) << "the window keeps its size";
}

// A line cut short shows its whole text as a tool tip; the text (a copied file's or a track's name)
// may hold markup, which a tool tip reads, and an image tag has the tip read the file it names.
TEST_F(WindowsTest, ACutLinesToolTipShowsItsTextAsWrittenAndReadsNoFileItNames)
{
    const apptest::MarkupPicture picture;
    ASSERT_TRUE(picture.made);
    const QString text = "Copying \"" + picture.tag(false) + " of a long name\" ...";

    ElidedLabel line;
    line.setText(text);
    line.resize(60, 20);
    line.show();
    ASSERT_NE(line.shownText(), text);
    QHelpEvent help(QEvent::ToolTip, QPoint(5, 5), line.mapToGlobal(QPoint(5, 5)));
    QApplication::sendEvent(&line, &help);
    QLabel* tip = apptest::shownToolTip();
    ASSERT_NE(tip, nullptr);
    EXPECT_EQ(apptest::textAsShown(tip->text(), tip->textFormat()), text);
    EXPECT_LT(tip->sizeHint().height(), picture.kHeight);
    QToolTip::hideText();
}

TEST_F(WindowsTest, ProgressFractionsUseTheFullCounts)
{
    ActivityController* c = ActivityController::controller();
    struct JobCase {
        int64_t current, total;
        double fraction;
    } jobs[] = {
        {3ll << 30, 4ll << 30, 0.75},                   // 3 GiB of 4 GiB
        {(1ll << 32) + (1ll << 31), 1ll << 33, 0.75},   // counts whose low 32 bits say otherwise
        {5'000'000'000ll, 10'000'000'000ll, 0.5},
        {1ll << 40, 1ll << 40, 1.0},
        {1, 3, 1.0 / 3},
        {0, 0, 0.0},   // nothing to copy shows as empty
        {5, 4, 1.0},   // a file grown while it is copied shows as full, not as left over
        {1, 2, 0.5},
        {-1, 4, 0.0},
    };
    for (const JobCase& j : jobs) {
        ActivityController::UpdateJobProgress(j.current, j.total);
        EXPECT_EQ(c->pgJob()->value(), barValue(j.fraction)) << j.current << "/" << j.total;
    }
    struct TaskCase {
        int current, total;
        double fraction;
    } tasks[] = {{1, 4, 0.25}, {7, 7, 1.0}, {0, 5, 0.0}, {2'000'000'000, 2'100'000'000, 2.0 / 2.1}};
    for (const TaskCase& t : tasks) {
        ActivityController::UpdateTaskProgress(t.current, t.total);
        EXPECT_EQ(c->pgTask()->value(), barValue(t.fraction)) << t.current << "/" << t.total;
    }
}

// Reports come faster than the window shows them: the window catches up while the job runs, and
// is left showing what was reported last before the close, each count in its own bar.
TEST_F(WindowsTest, ProgressReportsAreShownWhileTheJobRunsAndEndWithTheLastOnes)
{
    ActivityProgress progress;
    ActivityController* c = ActivityController::controller();
    struct Shown {
        QString task, job;
        int taskBar = -1, jobBar = -1;
    };
    auto shown = [c] {
        return onMain<Shown>([c] {
            return Shown{c->labelTask()->text(), c->labelJob()->text(), c->pgTask()->value(), c->pgJob()->value()};
        });
    };
    Shown midway;
    runActivity([&] {
        progress.waitForRunning();
        progress.startTask(QStringLiteral("Transferring track 1 of 4"));
        progress.updateTaskProgress(1, 4);
        progress.startJob(QStringLiteral("Song 1.mp3"), true);
        progress.updateJobProgress(1, 8);
        waitFor([&] { return shown().jobBar == barValue(1.0 / 8); });
        midway = shown();
        for (int i = 2; i <= 3; ++i) {
            progress.startTask(QStringLiteral("Transferring track %1 of 4").arg(i));
            progress.updateTaskProgress(i, 4);
            progress.startJob(QStringLiteral("Song %1.mp3").arg(i), true);
            progress.updateJobProgress(i, 8);
        }
        progress.close();
    });
    EXPECT_EQ(midway.task, "Transferring track 1 of 4");
    EXPECT_EQ(midway.job, "Song 1.mp3");
    EXPECT_EQ(midway.taskBar, barValue(0.25));
    EXPECT_EQ(midway.jobBar, barValue(1.0 / 8));
    EXPECT_EQ(c->labelTask()->text(), "Transferring track 3 of 4");
    EXPECT_EQ(c->labelJob()->text(), "Song 3.mp3");
    EXPECT_EQ(c->pgTask()->value(), barValue(0.75));
    EXPECT_EQ(c->pgJob()->value(), barValue(3.0 / 8));
}

// A task without a count shows a busy bar; once it has a count again the bar shows it. Each run
// starts with both bars empty, whatever the last one ended with.
TEST_F(WindowsTest, TheTaskBarIsBusyWithoutACountAndEachRunStartsWithEmptyBars)
{
    ActivityController* c = ActivityController::controller();
    struct Bars {
        int taskMinimum = -1, taskMaximum = -1, task = -1, job = -1;
    };
    auto bars = [c] {
        return onMain<Bars>([c] {
            return Bars{c->pgTask()->minimum(), c->pgTask()->maximum(), c->pgTask()->value(), c->pgJob()->value()};
        });
    };
    Bars busy, counting, atStart;
    runActivity([&] {
        ActivityController::WaitForRunning();
        ActivityController::SetIndeterrminateTask(true);
        busy = bars();
        ActivityController::SetIndeterrminateTask(false);
        ActivityController::UpdateTaskProgress(4, 4);
        ActivityController::UpdateJobProgress(10, 10);
        counting = bars();
        ActivityController::Close();
    });
    runActivity([&] {
        ActivityController::WaitForRunning();
        atStart = bars();
        ActivityController::Close();
    });
    EXPECT_EQ(busy.taskMinimum, 0);
    EXPECT_EQ(busy.taskMaximum, 0) << "not a busy bar";
    EXPECT_EQ(counting.taskMaximum, ActivityController::kBarScale);
    EXPECT_EQ(counting.task, ActivityController::kBarScale);
    EXPECT_EQ(counting.job, ActivityController::kBarScale);
    EXPECT_EQ(atStart.task, 0);
    EXPECT_EQ(atStart.job, 0);
}

// ---------------------------------------------------------------------------------------------
// Busy window

TEST_F(WindowsTest, BusyWindowShowsMessagesFromTheLoaderThread)
{
    EXPECT_TRUE(BusyWindowController::closed());
    std::atomic<bool> spinning{false};
    std::atomic<bool> closedDuringRun{true};
    runWithWorker([] { BusyWindowController::Show(); }, [] { BusyWindowController::controller()->closeWindow(); },
                  [&] {
                      BusyWindowController::WaitForRunning();
                      closedDuringRun = BusyWindowController::closed();
                      BusyWindowController::setMessage(QStringLiteral("Loading iTunes tracks..."));
                      spinning =
                          onMain<bool>([] { return BusyWindowController::controller()->indicator()->isAnimating(); });
                      onMain<bool>([] {
                          saveScreenshot(BusyWindowController::controller()->window(), "busy_window");
                          return true;
                      });
                      BusyWindowController::Close();
                  });
    EXPECT_FALSE(closedDuringRun);
    EXPECT_TRUE(spinning);
    EXPECT_TRUE(BusyWindowController::closed());
    BusyWindowController::WaitForClosed();   // returns: the run is over
    BusyWindowController* c = BusyWindowController::controller();
    EXPECT_EQ(c->txInfo()->text(), "Loading iTunes tracks...");
    EXPECT_FALSE(c->window()->isVisible());
    EXPECT_TRUE(c->window()->testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_TRUE(c->window()->windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_FALSE(c->indicator()->isAnimating()) << "it spins on while hidden";
}

TEST_F(WindowsTest, CloseOnTheMainThreadBeforeTheLoopStartsDoesNotHang)
{
    // A worker that is done before the window has even appeared: its Close, served by the main
    // thread, still ends the run.
    runWithWorker([] { BusyWindowController::Show(); }, [] { BusyWindowController::controller()->closeWindow(); },
                  [] {
                      BusyWindowController::WaitForRunning();
                      BusyWindowController::Close();
                  });
    EXPECT_TRUE(BusyWindowController::closed());
}

// ---------------------------------------------------------------------------------------------
// Status window

TEST_F(WindowsTest, StatusWindowFollowsNotificationsAndReportsCancelOncePerRun)
{
    platform::NotificationCenter center;
    StatusWindowController status(center);
    QWidget parent;
    parent.setGeometry(200, 150, 700, 500);
    parent.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&parent));

    int cancels = 0;
    QVariantMap startInfo;
    auto cancelToken = center.addObserver("msgCancelProgress", [&](const platform::Notification&) { ++cancels; });
    auto startToken =
        center.addObserver("msgStartProgress", [&](const platform::Notification& n) { startInfo = n.userInfo; });
    platform::ObserverGuard g1(center, cancelToken), g2(center, startToken);

    QPoint placed;
    QString message;
    int percent = -1;
    std::atomic<bool> updatePosted{false};
    QTimer::singleShot(0, [&] {
        // A worker reports progress from its own thread.
        std::thread([&] {
            center.post("msgUpdateProgress", {}, {{"message", "Deleting 3 files"}, {"current", 1}, {"total", 4}});
            updatePosted = true;
        }).detach();
    });
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!updatePosted)
            return;
        poll.stop();
        placed = status.window()->pos();
        message = status.txtInfo()->text();
        percent = status.progress()->value();
        saveScreenshot(status.window(), "status_window");
        QTest::mouseClick(status.cancelButton(), Qt::LeftButton);
        QTest::mouseClick(status.cancelButton(), Qt::LeftButton);
        center.post("msgProgressCanceled");
    });
    poll.start(10);
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [&] { center.post("msgProgressCanceled"); });
    watchdog.start(15000);
    status.showModal(&parent, {{"job", "delete"}});
    ASSERT_TRUE(watchdog.isActive()) << "the run did not end";
    watchdog.stop();

    EXPECT_EQ(startInfo.value("job").toString(), "delete");
    const QRect frame = parent.frameGeometry();
    EXPECT_EQ(placed, QPoint(frame.x() + (frame.width() - status.window()->width()) / 2, frame.y() + 74));
    EXPECT_EQ(message, "Deleting 3 files");
    EXPECT_EQ(percent, 25);
    EXPECT_EQ(cancels, 1);
    EXPECT_FALSE(status.window()->isVisible());

    // Once hidden it no longer follows the progress.
    center.post("msgUpdateProgress", {}, {{"message", "late"}, {"current", 4}, {"total", 4}});
    EXPECT_EQ(status.txtInfo()->text(), "Deleting 3 files");

    // A new run takes a Cancel again; a run ended from inside msgStartProgress returns at once.
    QTimer::singleShot(0, [&] {
        QTest::mouseClick(status.cancelButton(), Qt::LeftButton);
        center.post("msgProgressCanceled");
    });
    watchdog.start(15000);
    status.showModal(nullptr);
    watchdog.stop();
    EXPECT_EQ(cancels, 2);
    auto endAtStart = center.addObserver("msgStartProgress",
                                         [&](const platform::Notification&) { center.post("msgProgressCanceled"); });
    platform::ObserverGuard g3(center, endAtStart);
    watchdog.start(15000);
    status.showModal(nullptr);
    EXPECT_TRUE(watchdog.isActive());
    watchdog.stop();
    EXPECT_FALSE(status.window()->isVisible());
}

TEST_F(WindowsTest, StatusWindowIndeterminateIsTheBarsState)
{
    StatusWindowController status;
    EXPECT_FALSE(status.indeterminate());
    status.setIndeterminate(true);
    EXPECT_TRUE(status.indeterminate());
    EXPECT_EQ(status.progress()->maximum(), 0);

    // A busy bar takes no count, but the line above it still follows the job.
    status.OnUpdateProgress({"msgUpdateProgress", {}, {{"message", "Deleting 3 files"}, {"current", 1}, {"total", 4}}});
    EXPECT_EQ(status.txtInfo()->text(), "Deleting 3 files");
    EXPECT_EQ(status.progress()->maximum(), 0);

    status.setIndeterminate(false);
    EXPECT_FALSE(status.indeterminate());
}

// A close from the window system (a key, the window menu) does not take a progress window away
// while its job runs: only the job ends the run.
TEST_F(WindowsTest, TheProgressWindowsStayWhileTheirJobRunsWhenTheWindowSystemClosesThem)
{
    std::atomic<bool> activityAccepted{true}, activityVisible{false};
    runActivity([&] {
        ActivityController::WaitForRunning();
        activityAccepted = onMain<bool>([] { return ActivityController::controller()->window()->close(); });
        activityVisible = onMain<bool>([] { return ActivityController::controller()->window()->isVisible(); });
        ActivityController::Close();
    });
    EXPECT_FALSE(activityAccepted) << "progress window";
    EXPECT_TRUE(activityVisible) << "progress window";

    std::atomic<bool> busyAccepted{true}, busyVisible{false};
    runWithWorker([] { BusyWindowController::Show(); }, [] { BusyWindowController::controller()->closeWindow(); },
                  [&] {
                      BusyWindowController::WaitForRunning();
                      busyAccepted = onMain<bool>([] { return BusyWindowController::controller()->window()->close(); });
                      busyVisible =
                          onMain<bool>([] { return BusyWindowController::controller()->window()->isVisible(); });
                      BusyWindowController::Close();
                  });
    EXPECT_FALSE(busyAccepted) << "busy window";
    EXPECT_TRUE(busyVisible) << "busy window";

    platform::NotificationCenter center;
    StatusWindowController status(center);
    bool statusAccepted = true, statusVisible = false;
    QTimer::singleShot(0, [&] {
        statusAccepted = status.window()->close();
        statusVisible = status.window()->isVisible();
        center.post("msgProgressCanceled");
    });
    status.showModal(nullptr);
    EXPECT_FALSE(statusAccepted) << "status window";
    EXPECT_TRUE(statusVisible) << "status window";
}

// ---------------------------------------------------------------------------------------------
// Under other palettes and fonts

namespace {

// The picture of a label as its window shows it.
QImage labelAsShown(QLabel* label)
{
    QWidget* window = label->window();
    window->show();
    QCoreApplication::processEvents();
    const QImage shown = window->grab(QRect(label->mapTo(window, QPoint(0, 0)), label->size())).toImage();
    window->hide();
    return shown;
}

}   // namespace

// The progress windows paint their own light grey whatever the theme; a dark theme's light text
// would vanish on it.
TEST_F(WindowsTest, UnderADarkPaletteTheProgressWindowsTextStaysDark)
{
    const apptest::DarkPalette dark;
    ActivityController* activity = ActivityController::controller();
    activity->setTaskMessage(QStringLiteral("Transferring track 12 of 3456"));
    activity->setJobMessage(QStringLiteral("Copying Some Song.mp3"), true);
    StatusWindowController status;
    status.txtInfo()->setText(QStringLiteral("Deleting 3 files"));

    const struct {
        const char* what;
        QLabel* label;
    } cases[] = {
        {"task line", activity->labelTask()},
        {"job line", activity->labelJob()},
        {"status window", status.txtInfo()},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(apptest::showsDarkText(labelAsShown(c.label)))
            << c.what << ": its text does not read on the light grey";
}

namespace {

// An application font of 18 points, for the windows made while it lasts.
struct LargeFont {
    const QFont before = QApplication::font();
    LargeFont()
    {
        QFont large = before;
        large.setPointSize(18);
        QApplication::setFont(large);
    }
    ~LargeFont() { QApplication::setFont(before); }
};

// The parts of a window that do not show whole: a line or button lower than it needs (a wrapped
// line as high as its text at its width), or any part reaching out of the window.
QStringList cutOff(QWidget* window, const std::vector<QWidget*>& parts)
{
    QStringList cut;
    for (QWidget* part : parts) {
        const QRect inWindow(part->mapTo(window, QPoint(0, 0)), part->size());
        int needs = part->minimumSizeHint().height();
        if (const auto* label = qobject_cast<QLabel*>(part); label && label->wordWrap())
            needs = std::max(needs, label->heightForWidth(label->width()));
        // The bar is thinner than the style would make it, by design.
        const bool tooLow = !qobject_cast<QProgressBar*>(part) && part->height() < needs;
        if (tooLow || !window->rect().contains(inWindow))
            cut << QString("%1 (%2 high, needs %3)").arg(part->objectName()).arg(part->height()).arg(needs);
    }
    return cut;
}

// Shows a status window made under the font in force; answers its size and what of it is cut off.
std::pair<QSize, QStringList> statusWindowAsShown()
{
    StatusWindowController status;
    status.txtInfo()->setObjectName("line");
    status.progress()->setObjectName("bar");
    status.cancelButton()->setObjectName("Cancel");
    std::pair<QSize, QStringList> shown;
    QTimer::singleShot(0, [&] {
        status.txtInfo()->setText(QStringLiteral("Deleting 3 files"));
        QCoreApplication::processEvents();
        shown = {status.window()->size(),
                 cutOff(status.window(), {status.txtInfo(), status.progress(), status.cancelButton()})};
        status.OnProgressCanceled({});
    });
    status.showModal(nullptr);
    return shown;
}

}   // namespace

// A window of fixed size, made under a large font, is as large as its lines need; at the normal
// font it keeps its own size.
TEST_F(WindowsTest, AtALargeFontTheStatusWindowGrowsToShowItsLinesWhole)
{
    std::pair<QSize, QStringList> large;
    {
        const LargeFont font;
        large = statusWindowAsShown();
    }
    EXPECT_TRUE(large.second.isEmpty()) << large.second.join(", ").toStdString();
    EXPECT_GT(large.first.height(), 110);

    const std::pair<QSize, QStringList> normal = statusWindowAsShown();
    EXPECT_TRUE(normal.second.isEmpty()) << normal.second.join(", ").toStdString();
    EXPECT_EQ(normal.first, QSize(420, 110));
}

// The progress, busy and status windows are made once and kept: a font changed after they were
// made, between two runs, reaches their lines and gives them the size the new font needs, and
// the normal font their own.
TEST_F(WindowsTest, WindowsKeptForTheWholeRunFollowAFontChangedAfterTheyWereMade)
{
    ActivityController* activity = ActivityController::controller();
    BusyWindowController* busy = BusyWindowController::controller();
    StatusWindowController status;
    status.txtInfo()->setObjectName("line");
    status.progress()->setObjectName("bar");
    status.cancelButton()->setObjectName("Cancel");
    activity->labelTask()->setText(QStringLiteral("Copying 4 tracks"));
    activity->labelJob()->setText(QStringLiteral("Song One.mp3"));
    activity->pgJob()->setVisible(true);
    // Three lines at a large font.
    busy->txInfo()->setText(QStringLiteral("Loading iTunes tracks and playlists..."));
    status.txtInfo()->setText(QStringLiteral("Deleting 3 files"));

    const struct {
        const char* what;
        QWidget* window;
        std::vector<QWidget*> parts;
        QSize designed;
        std::function<void()> show, end;
    } cases[] = {
        {"activity",
         activity->window(),
         {activity->labelTask(), activity->pgTask(), activity->labelJob(), activity->pgJob(), activity->btnCancel()},
         {460, 150},
         [activity] { activity->show(); },
         [activity] { activity->closeWindow(); }},
        {"busy",
         busy->window(),
         {busy->txInfo(), busy->indicator()},
         {340, 96},
         [busy] { busy->show(); },
         [busy] { busy->closeWindow(); }},
        {"status",
         status.window(),
         {status.txtInfo(), status.progress(), status.cancelButton()},
         StatusWindowController::kDesignedSize,
         [&status] { status.showModal(nullptr); },
         [&status] { status.OnProgressCanceled({}); }},
    };
    for (const auto& c : cases)
        ASSERT_EQ(c.window->size(), c.designed) << c.what << ": not made at the normal font";

    const QFont before = QApplication::font();
    const auto restore = qScopeGuard([&] { QApplication::setFont(before); });
    for (const int points : {20, 0}) {
        SCOPED_TRACE(testing::Message() << points << " pt");
        QApplication::setFont(apptest::atPointSize(before, points));
        for (const auto& c : cases) {
            QSize size;
            QStringList cut;
            QStringList oldFont;
            QTimer::singleShot(0, [&] {
                QCoreApplication::processEvents();
                size = c.window->size();
                cut = cutOff(c.window, c.parts);
                for (QWidget* part : c.parts)
                    if (part->fontInfo().pointSizeF() != c.window->fontInfo().pointSizeF())
                        oldFont << part->objectName();
                saveScreenshot(c.window, QString("%1-window-after-font-change-%2pt").arg(c.what).arg(points));
                c.end();
            });
            c.show();
            EXPECT_TRUE(cut.isEmpty()) << c.what << ": " << cut.join(", ").toStdString();
            EXPECT_TRUE(oldFont.isEmpty()) << c.what << ", in the old font: " << oldFont.join(", ").toStdString();
            if (points == 0) {
                EXPECT_EQ(size, c.designed) << c.what;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// For a screen reader

TEST_F(WindowsTest, AScreenReaderTellsTheWindowsAndTheirBarsApart)
{
    ActivityController* activity = ActivityController::controller();
    BusyWindowController* busy = BusyWindowController::controller();
    StatusWindowController status;

    const struct {
        const char* what;
        QWidget* widget;
        const char* name;
        QAccessible::Role role;   // NoRole: whatever Qt gives a window
    } cases[] = {
        {"task bar", activity->pgTask(), "Overall progress", QAccessible::ProgressBar},
        {"job bar", activity->pgJob(), "Item progress", QAccessible::ProgressBar},
        {"status window", status.window(), "Progress", QAccessible::NoRole},
        {"status bar", status.progress(), "Progress", QAccessible::ProgressBar},
        {"busy indicator", busy->indicator(), "Busy", QAccessible::Animation},
    };
    for (const auto& c : cases) {
        QAccessibleInterface* face = QAccessible::queryAccessibleInterface(c.widget);
        ASSERT_NE(face, nullptr) << c.what;
        EXPECT_EQ(face->text(QAccessible::Name), c.name) << c.what;
        if (c.role != QAccessible::NoRole) {
            EXPECT_EQ(face->role(), c.role) << c.what;
        }
    }
}

TEST_F(WindowsTest, TheBusyIndicatorSaysItIsBusyOnlyWhileItSpins)
{
    SpinningIndicator indicator;
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(&indicator);
    ASSERT_NE(face, nullptr);
    EXPECT_FALSE(face->state().busy);
    indicator.startAnimation();
    EXPECT_TRUE(face->state().busy);
    indicator.stopAnimation();
    EXPECT_FALSE(face->state().busy);
}

// ---------------------------------------------------------------------------------------------
// Modal controller

TEST_F(WindowsTest, ModalControllerRunsItsWindowUntilCancelModal)
{
    ModalController none;
    none.DoModal();   // no window: returns at once
    EXPECT_FALSE(none.isModal());

    QWidget window;
    ModalController modal;
    modal.setWindow(&window);
    bool modalInRun = false;
    bool appModal = false;
    QTimer::singleShot(0, [&] {
        modalInRun = modal.isModal();
        appModal = QApplication::activeModalWidget() == &window;
        modal.CancelModal();
    });
    modal.DoModal();
    EXPECT_TRUE(modalInRun);
    EXPECT_TRUE(appModal);
    EXPECT_FALSE(modal.isModal());
    modal.CancelModal();   // not modal: nothing to end, and the next run is not cut short

    // Closing the window by hand ends the run as well.
    QTimer::singleShot(0, [&] { window.close(); });
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [&] { modal.CancelModal(); });
    watchdog.start(15000);
    modal.DoModal();
    EXPECT_TRUE(watchdog.isActive());
    EXPECT_FALSE(modal.isModal());
}

// ---------------------------------------------------------------------------------------------
// Alerts

// An alert's texts carry names from a device or a file. A label reads markup in its text unless
// told otherwise, and an image tag in it has the label read the local file it names.
TEST_F(WindowsTest, AlertTextsAreShownAsWrittenAndReadNoFileTheyName)
{
    const apptest::MarkupPicture picture;
    ASSERT_TRUE(picture.made);
    const QString name = picture.tag();
    platform::Dialogs::Alert alert;
    alert.message = QString("\"%1\" could not be copied.").arg(name);
    alert.informativeText = QString("An item named \"%1\" already exists in this location.\n%1").arg(name);
    alert.buttons = {QStringLiteral("OK")};

    struct Shown {
        QString text, asShown;
        int height;
    };
    std::vector<Shown> shown;
    QtDialogs dialogs;
    int answer = -1;
    const bool seen = actOnTheDialog<QMessageBox>(
        [&](QMessageBox* box) {
            for (QLabel* label : box->findChildren<QLabel*>())
                if (!label->text().isEmpty())
                    shown.push_back({label->text(), apptest::textAsShown(label->text(), label->textFormat()),
                                     label->sizeHint().height()});
            box->buttons().first()->click();
        },
        [&] { answer = dialogs.runAlert(alert); });
    ASSERT_TRUE(seen);
    EXPECT_EQ(answer, 0);

    for (const QString& text : {alert.message, alert.informativeText}) {
        SCOPED_TRACE(text.toStdString());
        const auto label = std::find_if(shown.begin(), shown.end(), [&](const Shown& s) { return s.text == text; });
        ASSERT_NE(label, shown.end());
        EXPECT_EQ(label->asShown, text);
        EXPECT_LT(label->height, picture.kHeight);
    }
}

// Which answer an alert gives back: the button pressed, counted from the first; Return presses
// the first, Escape the last; an alert ended without a button answers its last one. The check box
// is there only when titled, and read back as the user left it.
TEST_F(WindowsTest, AnAlertAnswersTheButtonPressedAndItsCheckBox)
{
    enum Action { Click0, Click1, Click2, Return, Escape, EndWithoutAButton };
    const QStringList three{"Replace", "Skip", "Stop"};
    const QStringList two{"Delete", "Cancel"};
    const struct {
        const char* what;
        QStringList buttons;
        bool critical;
        QString checkBox;
        bool tick;
        Action action;
        QStringList shownButtons;
        int answer;
        bool suppressed;
    } cases[] = {
        {"first of three", three, false, {}, false, Click0, three, 0, false},
        {"middle of three", three, false, {}, false, Click1, three, 1, false},
        {"last of three", three, false, {}, false, Click2, three, 2, false},
        {"Return", two, true, {}, false, Return, two, 0, false},
        {"Escape", two, true, {}, false, Escape, two, 1, false},
        {"no buttons given", {}, false, {}, false, Return, {"OK"}, 0, false},
        {"ended without a button", three, false, {}, false, EndWithoutAButton, three, 2, false},
        {"box ticked", two, false, "Apply to All", true, Click1, two, 1, true},
        {"box left", two, false, "Apply to All", false, Click0, two, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        platform::Dialogs::Alert alert;
        alert.message = QStringLiteral("\"Song.mp3\" already exists.");
        alert.buttons = c.buttons;
        alert.critical = c.critical;
        alert.suppressionTitle = c.checkBox;

        QStringList shownButtons;
        QString shownCheckBox = QStringLiteral("(none)");
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QtDialogs dialogs;
        platform::Dialogs::AlertAnswer answer;
        const auto act = [&](QMessageBox* box) {
            icon = box->icon();
            for (QAbstractButton* b : box->buttons())
                shownButtons << b->text();
            if (box->checkBox()) {
                shownCheckBox = box->checkBox()->text();
                box->checkBox()->setChecked(c.tick);
            }
            switch (c.action) {
            case Click0:
            case Click1:
            case Click2:
                for (QAbstractButton* b : box->buttons())
                    if (b->text() == c.buttons.value(int(c.action)))
                        b->click();
                break;
            case Return:
                QTest::keyClick(box, Qt::Key_Return);
                break;
            case Escape:
                QTest::keyClick(box, Qt::Key_Escape);
                break;
            case EndWithoutAButton:
                box->hide();
                break;
            }
        };
        const bool seen = actOnTheDialog<QMessageBox>(act, [&] { answer = dialogs.runAlertWithSuppression(alert); });
        ASSERT_TRUE(seen);
        // The button box lays the buttons out in the platform's order.
        QStringList expectedButtons = c.shownButtons;
        expectedButtons.sort();
        shownButtons.sort();
        EXPECT_EQ(shownButtons, expectedButtons);
        EXPECT_EQ(icon, c.critical ? QMessageBox::Critical : QMessageBox::Warning);
        EXPECT_EQ(shownCheckBox, c.checkBox.isEmpty() ? QStringLiteral("(none)") : c.checkBox);
        EXPECT_EQ(answer.button, c.answer);
        EXPECT_EQ(answer.suppressed, c.suppressed);
    }
}

// A question that asks for a text shows its informative text as the prompt (its message when it
// has none) below the message as the title, starts from the text given, and answers the text
// entered, or nothing when cancelled.
TEST_F(WindowsTest, ATextQuestionShowsItsPromptAndAnswersTheTextEntered)
{
    const struct {
        const char* what;
        QString message, informativeText, acceptButton;
        bool accept;
        QString prompt, okButton;
        std::optional<QString> answer;
    } cases[] = {
        {"with an informative text", "New Folder", "Name of the new folder:", "Create", true,
         "Name of the new folder:", "Create", QString("Holiday")},
        {"without one", "Rename", "", "", true, "Rename", "OK", QString("Holiday")},
        {"cancelled", "Rename", "New name:", "", false, "New name:", "OK", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QString title, prompt, okButton, startText;
        QtDialogs dialogs;
        std::optional<QString> answer = QString("(not asked)");
        const bool seen = actOnTheDialog<QInputDialog>(
            [&](QInputDialog* d) {
                title = d->windowTitle();
                prompt = d->labelText();
                okButton = d->okButtonText().remove('&');
                startText = d->textValue();
                d->setTextValue(QStringLiteral("Holiday"));
                if (c.accept)
                    d->accept();
                else
                    d->reject();
            },
            [&] {
                answer =
                    dialogs.askText(c.message, c.informativeText, QStringLiteral("untitled folder"), c.acceptButton);
            });
        ASSERT_TRUE(seen);
        EXPECT_EQ(title, c.message);
        EXPECT_EQ(prompt, c.prompt);
        EXPECT_EQ(okButton, c.okButton);
        EXPECT_EQ(startText, "untitled folder");
        EXPECT_EQ(answer, c.answer);
    }
}
