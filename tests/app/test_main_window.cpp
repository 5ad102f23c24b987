#include "AppTestSupport.h"
#include "FolderDevice.h"
#include "PodFixture.h"
#include "QtPrinters.h"
#include "TestEnvironment.h"
#include "app/AppController.h"
#include "app/BusyWindowController.h"
#include "app/TavrelAppDelegate.h"
#include "devices/DeviceManager.h"
#include "settings/Settings.h"
#include "ui_MainMenu.h"

#include <QComboBox>
#include <QFileInfo>
#include <QLabel>
#include <QSplitter>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>
#include <QToolBar>

#include <gtest/gtest.h>

#include <thread>

namespace {

using apptest::spinFor;
using apptest::spinUntil;

// One launched application over fresh folders, with its own device registry whose mount table is
// an empty file: devices come in through the registry's announcements.
struct MainWindowFixture : ::testing::Test {
    QTemporaryDir dir;
    std::unique_ptr<testsupport::TempFolders> folders;
    std::shared_ptr<testsupport::ScriptedDialogs> dialogs;
    std::unique_ptr<DeviceManager> manager;
    std::unique_ptr<TavrelAppDelegate> delegate;
    std::vector<platform::ObserverGuard> observers;
    QStringList reloads;   // "nil" or "loader" per msgReloadMediaTracks

    void launch(Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        apptest::testApp();
        folders = std::make_unique<testsupport::TempFolders>();
        testsupport::writeFile(dir.filePath("empty-mountinfo"), "");
        iPodEnvironment env;
        env.mountInfoPath = dir.filePath("empty-mountinfo");
        manager = std::make_unique<DeviceManager>(platform::NotificationCenter::defaultCenter(), env);
        delegate = std::make_unique<TavrelAppDelegate>(modifiers);
        delegate->awakeFromNib();
        dialogs = testsupport::ScriptedDialogs::install();
        auto& center = platform::NotificationCenter::defaultCenter();
        observers.emplace_back(center, center.addObserver("msgReloadMediaTracks", [this](const platform::Notification& n) {
            reloads << (n.objectAs<MediaLoaderPtr>() ? "loader" : "nil");
        }));
        delegate->applicationDidFinishLaunching(manager.get());
    }

    void TearDown() override
    {
        observers.clear();
        if (manager)
            manager->stop();
        delegate.reset();
        manager.reset();
        MediaLoader::setTrackMatcher(nullptr);
    }

    Ui::MainMenu* ui() { return delegate->ui(); }
    AppController* app() { return delegate->app(); }

    std::shared_ptr<iPodDevice> makePod(const QString& name, int tracks)
    {
        auto pod = std::make_shared<testsupport::PodFixture>(dir.filePath(name), name);
        for (int i = 1; i <= tracks; ++i)
            pod->addTrack({static_cast<uint32_t>(i), QString("Song %1").arg(i), "Artist", "Album"});
        pod->addPlaylist(name + " Mix", {1});
        EXPECT_TRUE(pod->write());
        pods.push_back(pod);
        return pod->device();
    }
    std::vector<std::shared_ptr<testsupport::PodFixture>> pods;

    void announce(const QString& what, const iMobileDevicePtr& device)
    {
        platform::NotificationCenter::defaultCenter().post(what, {},
                                                           DeviceNotifications::userInfoForDevice(device));
    }
};

} // namespace

TEST_F(MainWindowFixture, LaunchWithoutDeviceShowsTheWelcomePage)
{
    launch();
    EXPECT_EQ(ui()->tabTop->currentWidget(), ui()->contents) << "before the 1.0 s check";
    ASSERT_TRUE(spinUntil([&] { return ui()->tabTop->currentWidget() == ui()->welcome; }, 3000));
    EXPECT_FALSE(ui()->toolbar->isVisible());
    EXPECT_EQ(ui()->txtDevName->text(), "n/a");
    EXPECT_EQ(ui()->txtDevSerialNumber->text(), "n/a");
    EXPECT_EQ(ui()->txtDevCapacity->text(), "0");
    EXPECT_EQ(ui()->txtConnectedDevices->text(), "0 Device Connected");
    EXPECT_TRUE(ui()->pieCapacity->sections().empty());
    EXPECT_FALSE(ui()->miDiagnose->isVisible());
    EXPECT_EQ(app()->DeviceName(), "n/a");
    EXPECT_EQ(AppController::DeviceImageName(nullptr, false), "icon");
    EXPECT_EQ(AppController::DeviceImageName(nullptr, true), "iphone");
    apptest::saveScreenshot(delegate->window(), "main-window-welcome");
}

TEST_F(MainWindowFixture, DevicesComeAndGo)
{
    launch();
    auto first = makePod("FIRSTPOD", 3);
    announce(DeviceNotifications::NewPodConnected, first);   // returns when its load has ended
    ASSERT_TRUE(spinUntil([&] { return app()->mediaLoader() && !app()->mediaLoader()->busy(); }));
    EXPECT_EQ(app()->listedDeviceNames(), QStringList{"FIRSTPOD"});
    EXPECT_EQ(ui()->cmbDevices->currentIndex(), 0);
    EXPECT_EQ(ui()->tabTop->currentWidget(), ui()->contents);
    EXPECT_TRUE(ui()->toolbar->isVisibleTo(delegate->window()));
    EXPECT_EQ(app()->mediaLoader()->myDevice(), first);
    EXPECT_EQ(app()->mediaLoader()->allTracks().size(), 3u);
    EXPECT_TRUE(reloads.contains("loader"));
    EXPECT_EQ(ui()->txtDevName->text(), "FIRSTPOD");
    EXPECT_EQ(ui()->txtConnectedDevices->text(), "1 Device Connected");
    EXPECT_EQ(ui()->txtDevPhoneNumber->text(), "n/a");
    EXPECT_EQ(ui()->pieCapacity->sections().size(), 2u) << "the static free/used pie stays on screen";
    EXPECT_TRUE(ui()->txTotal->text().startsWith("Uses of Total "));
    EXPECT_TRUE(ui()->txSong->text().startsWith("Song ("));
    EXPECT_TRUE(BusyWindowController::closed());
    apptest::saveScreenshot(delegate->window(), "main-window-summary");

    // A second device is listed but not shown.
    auto second = makePod("SECONDPOD", 1);
    announce(DeviceNotifications::NewPodConnected, second);
    EXPECT_EQ(app()->listedDeviceNames(), (QStringList{"FIRSTPOD", "SECONDPOD"}));
    EXPECT_EQ(app()->mediaLoader()->myDevice(), first);
    EXPECT_EQ(ui()->txtConnectedDevices->text(), "2 Devices Connected");

    // The shown device leaves while another remains: the remaining one is shown.
    announce(DeviceNotifications::PodDisconnected, first);
    ASSERT_TRUE(spinUntil([&] { return app()->mediaLoader() && app()->mediaLoader()->myDevice() == second &&
                                       !app()->mediaLoader()->busy(); }));
    EXPECT_EQ(app()->listedDeviceNames(), QStringList{"SECONDPOD"});
    EXPECT_EQ(ui()->txtDevName->text(), "SECONDPOD");

    // The last device leaves.
    reloads.clear();
    announce(DeviceNotifications::PodDisconnected, second);
    EXPECT_TRUE(app()->listedDeviceNames().isEmpty());
    EXPECT_EQ(ui()->cmbDevices->currentText(), "");
    EXPECT_EQ(ui()->cmbDevices->placeholderText(), "No Device");
    EXPECT_EQ(app()->mediaLoader(), nullptr);
    EXPECT_EQ(ui()->txtDevName->text(), "n/a");
    EXPECT_TRUE(ui()->pieCapacity->sections().empty());
    EXPECT_EQ(ui()->tabTop->currentWidget(), ui()->welcome);
    EXPECT_FALSE(ui()->toolbar->isVisible());
    EXPECT_EQ(reloads.count("nil"), 2) << reloads.join(",").toStdString();
}

TEST_F(MainWindowFixture, DeviceRemovedWhileItsLoadRuns)
{
    launch();
    auto pod = makePod("SLOWPOD", 2);
    // Keep the load busy long enough for the removal to arrive while the busy window runs.
    MediaLoader::setTrackMatcher([](const TrackList&) { std::this_thread::sleep_for(std::chrono::milliseconds(400)); });
    int busyShows = 0;
    QTimer poll;
    bool wasOpen = false;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        const bool open = !BusyWindowController::closed();
        if (open && !wasOpen)
            ++busyShows;
        wasOpen = open;
    });
    poll.start(5);
    QTimer::singleShot(150, [&] { announce(DeviceNotifications::PodDisconnected, pod); });
    announce(DeviceNotifications::NewPodConnected, pod);
    ASSERT_TRUE(spinUntil([&] { return app()->listedDeviceNames().isEmpty(); }, 5000));
    spinFor(200);
    EXPECT_EQ(busyShows, 1);
    EXPECT_EQ(app()->mediaLoader(), nullptr);
    EXPECT_EQ(ui()->tabTop->currentWidget(), ui()->welcome);
}

TEST_F(MainWindowFixture, DiagnoseModeStagesWithoutBusyWindowAndWritesTheArchive)
{
    launch(Qt::ShiftModifier | Qt::AltModifier | Qt::ControlModifier);
    EXPECT_TRUE(delegate->IsDiagnose());
    EXPECT_TRUE(ui()->miDiagnose->isVisible());
    auto pod = makePod("DIAGPOD", 2);
    announce(DeviceNotifications::NewPodConnected, pod);
    ASSERT_TRUE(app()->mediaLoader());
    EXPECT_TRUE(app()->mediaLoader()->busy()) << "stage only: the load never ends";
    EXPECT_TRUE(BusyWindowController::closed());
    const auto lib = Settings::settings().devLibraryFilePath();
    ASSERT_TRUE(lib.has_value());
    EXPECT_TRUE(QFileInfo::exists(*lib));
    EXPECT_FALSE(reloads.contains("loader"));

    // Cancelling the save panel writes nothing.
    dialogs->saveAnswers.push_back(std::nullopt);
    delegate->OnDiagnose();
    EXPECT_TRUE(QDir(dir.path()).entryList({"*.zip"}).isEmpty());

    const QString zip = dir.filePath("diag.zip");
    dialogs->saveAnswers.push_back(zip);
    delegate->OnDiagnose();
    ASSERT_TRUE(QFileInfo::exists(zip));
    // The staged library is in the archive, byte for byte, behind the configured password.
    auto readEntry = [&](const QString& password) {
        QProcess py;
        py.start("python3", {"-c",
                             "import sys, zipfile; sys.stdout.buffer.write(zipfile.ZipFile(sys.argv[1])"
                             ".read('DeviceLibraryFile', pwd=sys.argv[2].encode()))",
                             zip, password});
        py.waitForFinished(20000);
        return std::make_pair(py.exitCode(), py.readAllStandardOutput());
    };
    const auto good = readEntry("ZephyrLanternCove");
    EXPECT_EQ(good.first, 0);
    EXPECT_EQ(good.second, testsupport::readFile(*lib));
    EXPECT_NE(readEntry("wrong").first, 0);
    EXPECT_EQ(dialogs->asked.back().kind, "save");
    EXPECT_EQ(dialogs->asked.back().message, "Save Diagnostic Information to File");

    dialogs->saveAnswers.push_back(dir.filePath("no/such/folder/diag.zip"));
    delegate->OnDiagnose();
    EXPECT_EQ(dialogs->asked.back().kind, "alert");
    EXPECT_EQ(dialogs->asked.back().message, "Failed to save diagnostic file!");
    EXPECT_EQ(dialogs->asked.back().buttons, QStringList{"Okay"});
}

TEST(AppDelegate, DiagnoseNeedsShiftAndAltTogether)
{
    struct {
        Qt::KeyboardModifiers keys;
        bool diagnose;
    } const cases[] = {
        {Qt::NoModifier, false},
        {Qt::ShiftModifier, false},
        {Qt::AltModifier, false},
        {Qt::ShiftModifier | Qt::AltModifier, true},
        {Qt::ShiftModifier | Qt::AltModifier | Qt::ControlModifier, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TavrelAppDelegate::isDiagnoseModifiers(c.keys), c.diagnose) << c.keys.toInt();
}

TEST_F(MainWindowFixture, SecondLaunchNoticeStartsNothingAgainAndInspectorDefaultIsKept)
{
    launch();
    EXPECT_TRUE(platform::UserDefaults::standard().boolForKey("alwaysShowInspector"));
    platform::UserDefaults::standard().setBool("alwaysShowInspector", false);
    delegate->applicationDidFinishLaunching(manager.get());   // ignored
    TavrelAppDelegate again(Qt::NoModifier);
    again.awakeFromNib();
    EXPECT_FALSE(platform::UserDefaults::standard().boolForKey("alwaysShowInspector"));
    platform::UserDefaults::standard().removeObject("alwaysShowInspector");
}

TEST(DeviceSummary, PictureNamesByDeviceType)
{
    QTemporaryDir dir;
    auto phone = testsupport::FolderDevice::create(dir.filePath("p"), iMobileDeviceTypeiPhone);
    auto touch = testsupport::FolderDevice::create(dir.filePath("t"), iMobileDeviceTypeiPodTouch);
    auto pad = testsupport::FolderDevice::create(dir.filePath("a"), iMobileDeviceTypeiPad);
    auto odd = testsupport::FolderDevice::create(dir.filePath("o"), iMobileDeviceTypeUnknown);
    EXPECT_EQ(AppController::DeviceImageName(phone, false), "iPhone");
    EXPECT_EQ(AppController::DeviceImageName(touch, false), "iPhone");
    EXPECT_EQ(AppController::DeviceImageName(touch, true), "itouch");
    EXPECT_EQ(AppController::DeviceImageName(pad, true), "iPad");
    EXPECT_EQ(AppController::DeviceImageName(odd, false), "icon");
    EXPECT_EQ(AppController::DeviceImageName(odd, true), "iphone");
}

TEST_F(MainWindowFixture, HelpOpensTheRenderedManual)
{
    launch();
    QString opened;
    delegate->setDocumentOpener([&](const QString& path) {
        opened = path;
        return true;
    });
    delegate->OnHelp();
    ASSERT_TRUE(opened.endsWith("/Tavrel.pdf")) << opened.toStdString();
    EXPECT_TRUE(testsupport::readFile(opened).startsWith("%PDF"));
    if (QStandardPaths::findExecutable("pdftotext").isEmpty())
        GTEST_SKIP() << "pdftotext is not installed";
    QProcess text;
    text.start("pdftotext", {opened, "-"});
    ASSERT_TRUE(text.waitForFinished(20000));
    const QByteArray words = text.readAllStandardOutput();
    EXPECT_TRUE(words.contains("Tavrel Help")) << words.left(200).toStdString();
    EXPECT_TRUE(words.contains("Copying tracks"));
}

TEST_F(MainWindowFixture, EachPaneKeepsAtLeast180PointsAndResizingMovesOnlyTheRightPane)
{
    launch();
    auto pod = makePod("SPLITPOD", 1);
    announce(DeviceNotifications::NewPodConnected, pod);
    QSplitter* split = ui()->splitView;
    delegate->window()->resize(1000, 680);
    spinFor(50);
    split->setSizes({40, split->width()});
    EXPECT_GE(split->sizes().at(0), 180);
    split->setSizes({split->width(), 40});
    EXPECT_GE(split->sizes().at(1), 180);
    split->setSizes({250, split->width() - 250});
    spinFor(20);
    const int left = split->sizes().at(0);
    delegate->window()->resize(1200, 680);
    spinFor(50);
    EXPECT_EQ(split->sizes().at(0), left) << "the left pane keeps its width";
}
