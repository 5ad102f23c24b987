/*
 * Drives the main window with made-up devices and checks what a user would see: the device list,
 * summary, pie and legend, tracks page, alerts and diagnostic archive. The fixture's tests launch
 * a delegate, post a device notification, spin the event loop until the media loader is idle, and
 * then read the widgets. launch() has to come before any use of app(), which goes through the
 * delegate made there. Tests that need another kind of start, such as quitting with unsaved
 * changes, build the delegate themselves. Answers to dialogs are queued beforehand, and the
 * questions asked are recorded for the checks.
 */
#include "AppTestSupport.h"
#include "BrowserTestSupport.h"
#include "FolderDevice.h"
#include "PodFixture.h"
#include "QtPrinters.h"
#include "SqliteLibraryFixture.h"
#include "TestEnvironment.h"
#include "app/main_window/AppController.h"
#include "app/main_window/MainWindow.h"
#include "app/main_window/SourceOutline.h"
#include "app/main_window/TavrelAppDelegate.h"
#include "app/main_window/TrackInfoPanel.h"
#include "app/main_window/TracksController.h"
#include "app/main_window/TracksPage.h"
#include "app/main_window/TracksTableModel.h"
#include "app/views/NamedImages.h"
#include "app/views/PieView.h"
#include "app/views/TransparentTableView.h"
#include "app/windows/ActivityController.h"
#include "app/windows/BusyWindowController.h"
#include "devices/DeviceManager.h"
#include "itunes/iTunesLibrary.h"
#include "itunes/iTunesWrapper.h"
#include "platform/Folders.h"
#include "platform/MainThread.h"
#include "settings/Settings.h"

#include <QAccessible>
#include <QAction>
#include <QComboBox>
#include <QDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QProcess>
#include <QSplitter>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolBar>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <thread>

namespace {

using apptest::spinFor;
using apptest::spinUntil;

// One launched application over fresh folders, with its own device registry whose mount table is
// an empty file: devices come in through the registry's announcements.
struct MainWindowFixture : ::testing::Test {
    // Declared first and so destroyed last: the pods' folders, the empty mount table and the
    // archives are written under it.
    QTemporaryDir dir;
    // Set in launch() before the manager and the delegate, so both start with the temporary
    // folders in place. TearDown leaves it alone, so it also outlives them.
    std::unique_ptr<testsupport::TempFolders> folders;
    std::shared_ptr<testsupport::ScriptedDialogs> dialogs;
    // The delegate gets this as a raw pointer when launching ends, so TearDown destroys the
    // delegate first.
    std::unique_ptr<DeviceManager> manager;
    std::unique_ptr<TavrelAppDelegate> delegate;
    // The callback added by launch() captures this and writes to reloads. TearDown drops the
    // guards before it stops anything, so notices posted during the shutdown are not recorded.
    std::vector<platform::ObserverGuard> observers;
    QStringList reloads;   // "nil" or "loader" per msgReloadMediaTracks

    // Starts the application in a fixed order: application object, folders, registry, delegate,
    // scripted dialogs, observer, and last the notice that launching has finished. The observer is
    // in place before that notice, so reloads also holds what is posted during the start; a test
    // that counts entries clears the list first. The modifiers play the keys held down at the
    // start, and the services replace outside actions such as opening a document.
    void launch(Qt::KeyboardModifiers modifiers = Qt::NoModifier, TavrelAppDelegate::Services services = {})
    {
        apptest::testApp();
        folders = std::make_unique<testsupport::TempFolders>();
        // The file exists but lists nothing, so the registry cannot pick up a device mounted on
        // the machine that runs the tests.
        testsupport::writeFile(dir.filePath("empty-mountinfo"), "");
        iPodEnvironment env;
        env.mountInfoPath = dir.filePath("empty-mountinfo");
        manager = std::make_unique<DeviceManager>(platform::NotificationCenter::defaultCenter(), env);
        delegate = std::make_unique<TavrelAppDelegate>(modifiers, std::move(services));
        delegate->awakeFromNib();
        // Has to follow awakeFromNib(), which puts the windowed dialogs in place and would replace
        // scripted ones installed earlier.
        dialogs = testsupport::ScriptedDialogs::install();
        auto& center = platform::NotificationCenter::defaultCenter();
        observers.emplace_back(center,
                               center.addObserver("msgReloadMediaTracks", [this](const platform::Notification& n) {
                                   // A notice without a loader tells the browser to empty itself;
                                   // one with a loader hands it the tracks to show.
                                   reloads << (n.objectAs<MediaLoaderPtr>() ? "loader" : "nil");
                               }));
        delegate->applicationDidFinishLaunching(manager.get());
    }

    // Takes down what launch() built. The manager is stopped while the delegate still exists and
    // destroyed after it. A test that failed before or within launch() gets through as well: the
    // manager is checked for null, and resetting an empty pointer does nothing.
    void TearDown() override
    {
        observers.clear();
        if (manager)
            manager->stop();
        delegate.reset();
        manager.reset();
    }

    AppController* app() { return delegate->app(); }

    // Writes a pod with the tracks Song 1, Song 2 and so on, and one playlist that holds track 1
    // only. makePod("INFOPOD", 3) gives three tracks under Library and one under "INFOPOD Mix".
    // The device is returned without being announced, so the test decides when it arrives. A
    // failed write is recorded but does not stop the test, as ASSERT cannot be used in a function
    // that returns a value.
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
    // Holds on to the pods' fixtures until the test object is destroyed, because a test itself
    // keeps only the device.
    std::vector<std::shared_ptr<testsupport::PodFixture>> pods;

    // A song of 4 GiB in a phone's library.
    static testsupport::FixtureTrack songOfFourGigabytes()
    {
        testsupport::FixtureTrack song;
        // As an unsigned number this is 0xA000000000000006. Its top bit is set, so it is negative
        // in a signed 64-bit field, and code that takes only positive ids for valid would lose the
        // track.
        song.pid = -6917529027641081850LL;
        song.title = "Song";
        song.fileName = "SONG.m4a";
        // 4,294,967,296 bytes, one more than an unsigned 32-bit number can hold: a size cut to 32
        // bits would read as 0.
        song.fileSize = 4ll << 30;
        song.mediaKind = 1;
        return song;
    }

    // A phone of 16 GiB, a quarter of it free, whose library holds the tracks; null when the
    // library cannot be written.
    std::shared_ptr<testsupport::FolderDevice> makePhone(const QString& name,
                                                         const std::vector<testsupport::FixtureTrack>& tracks)
    {
        auto phone = testsupport::FolderDevice::create(dir.filePath(name), iMobileDeviceTypeiPhone);
        phone->deviceName = name;
        // Sizes are in powers of two, as the summary counts them: 16 << 30 bytes are shown as
        // "16.00 GB".
        phone->totalBytes = 16ull << 30;
        phone->freeBytes = 4ull << 30;
        testsupport::FixtureLibrary lib;
        lib.tracks = tracks;
        QString error;
        if (!testsupport::writeMediaLibrary(phone->localPath("iTunes_Control/iTunes/MediaLibrary.sqlitedb"),
                                            testsupport::LibrarySchema::MediaLibrary1150090, lib, &error)) {
            // The reason is recorded here; the null returned then stops the test at its own
            // ASSERT_TRUE(phone).
            ADD_FAILURE() << error.toStdString();
            return nullptr;
        }
        return phone;
    }

    // Posts the notice straight to the default center, without going through the manager, so a
    // test has full control over arrivals, removals and their order. The window reacts within the
    // call: after it the device list can be read at once, except while a progress window holds
    // changes back.
    void announce(const QString& what, const iMobileDevicePtr& device)
    {
        platform::NotificationCenter::defaultCenter().post(what, {}, DeviceNotifications::userInfoForDevice(device));
    }
};

}   // namespace

// The window opens on the contents page and turns to the welcome page only when a check one second
// after the launch finds no device. The page is therefore read at once and then again for up to
// three seconds. With no device the text fields fall back to "n/a" or "0" and the pie has no
// sections.
TEST_F(MainWindowFixture, LaunchWithoutDeviceShowsTheWelcomePage)
{
    launch();
    EXPECT_EQ(app()->tabTop()->currentWidget(), app()->contents()) << "before the 1.0 s check";
    ASSERT_TRUE(spinUntil([&] { return app()->tabTop()->currentWidget() == app()->welcome(); }, 3000));
    EXPECT_FALSE(app()->toolbar()->isVisible());
    EXPECT_EQ(app()->txtDevName()->text(), "n/a");
    EXPECT_EQ(app()->txtDevSerialNumber()->text(), "n/a");
    EXPECT_EQ(app()->txtDevCapacity()->text(), "0");
    EXPECT_EQ(app()->txtConnectedDevices()->text(), "0 Device Connected");
    EXPECT_TRUE(app()->pieCapacity()->sections().empty());
    EXPECT_FALSE(delegate->miDiagnose()->isVisible());
    EXPECT_EQ(app()->DeviceName(), "n/a");
    // A null device still gets a picture name. The flag chooses between the two fallbacks, the
    // same pair that a device of unknown type gets.
    EXPECT_EQ(AppController::DeviceImageName(nullptr, false), "icon");
    EXPECT_EQ(AppController::DeviceImageName(nullptr, true), "iphone");
    apptest::saveScreenshot(delegate->window(), "main-window-welcome");
}

// Takes the list from no device to one, two, one and none again. One device is shown at a time: a
// later arrival only extends the list, and when the shown device leaves, the remaining one is
// loaded in its place.
TEST_F(MainWindowFixture, DevicesComeAndGo)
{
    launch();
    auto first = makePod("FIRSTPOD", 3);
    announce(DeviceNotifications::NewPodConnected, first);   // returns when its load has ended
    // Both halves are needed: without a device the loader is null, and a loader that is still busy
    // may not have its tracks yet.
    ASSERT_TRUE(spinUntil([&] { return app()->mediaLoader() && !app()->mediaLoader()->busy(); }));
    EXPECT_EQ(app()->listedDeviceNames(), QStringList{"FIRSTPOD"});
    EXPECT_EQ(app()->cmbDevices()->currentIndex(), 0);
    EXPECT_EQ(app()->tabTop()->currentWidget(), app()->contents());
    // Asked relative to the window, because a child of a window that is not on screen reports
    // isVisible() as false whatever its own state.
    EXPECT_TRUE(app()->toolbar()->isVisibleTo(delegate->window()));
    EXPECT_EQ(app()->mediaLoader()->myDevice(), first);
    EXPECT_EQ(app()->mediaLoader()->allTracks().size(), 3u);
    EXPECT_TRUE(reloads.contains("loader"));
    EXPECT_EQ(app()->txtDevName()->text(), "FIRSTPOD");
    EXPECT_EQ(app()->txtConnectedDevices()->text(), "1 Device Connected");
    EXPECT_EQ(app()->txtDevPhoneNumber()->text(), "n/a");
    // Free, songs, videos and others make four slices; the pie of free and used space would have
    // two.
    EXPECT_EQ(app()->pieCapacity()->sections().size(), 4u) << "the content pie stays on screen";
    EXPECT_TRUE(app()->txTotal()->text().startsWith("Uses of Total "));
    EXPECT_TRUE(app()->txSong()->text().startsWith("Song ("));
    EXPECT_TRUE(BusyWindowController::closed());
    apptest::saveScreenshot(delegate->window(), "main-window-summary");

    // A second device is listed but not shown.
    auto second = makePod("SECONDPOD", 1);
    announce(DeviceNotifications::NewPodConnected, second);
    EXPECT_EQ(app()->listedDeviceNames(), (QStringList{"FIRSTPOD", "SECONDPOD"}));
    EXPECT_EQ(app()->mediaLoader()->myDevice(), first);
    EXPECT_EQ(app()->txtConnectedDevices()->text(), "2 Devices Connected");

    // The shown device leaves while another remains: the remaining one is shown.
    announce(DeviceNotifications::PodDisconnected, first);
    // The device is compared too. The first pod's loader was idle already, so the shorter
    // condition could be met before the change to the second pod.
    ASSERT_TRUE(spinUntil([&] {
        return app()->mediaLoader() && app()->mediaLoader()->myDevice() == second && !app()->mediaLoader()->busy();
    }));
    EXPECT_EQ(app()->listedDeviceNames(), QStringList{"SECONDPOD"});
    EXPECT_EQ(app()->txtDevName()->text(), "SECONDPOD");

    // The last device leaves.
    reloads.clear();
    announce(DeviceNotifications::PodDisconnected, second);
    EXPECT_TRUE(app()->listedDeviceNames().isEmpty());
    EXPECT_EQ(app()->cmbDevices()->currentText(), "");
    EXPECT_EQ(app()->cmbDevices()->placeholderText(), "No Device");
    EXPECT_EQ(app()->mediaLoader(), nullptr);
    EXPECT_EQ(app()->txtDevName()->text(), "n/a");
    EXPECT_TRUE(app()->pieCapacity()->sections().empty());
    EXPECT_EQ(app()->tabTop()->currentWidget(), app()->welcome());
    EXPECT_FALSE(app()->toolbar()->isVisible());
    // The list was cleared just before this removal, so both entries belong to it.
    EXPECT_EQ(reloads.count("nil"), 2) << reloads.join(",").toStdString();
}

// The removal arrives in the middle of the load. Announcing the arrival runs the busy window's
// event loop, so the timer set for 150 ms fires inside that call, while the matching step still
// sleeps for its 400 ms. The window must finish with no device, after one busy window and not two.
TEST_F(MainWindowFixture, DeviceRemovedWhileItsLoadRuns)
{
    launch();
    auto pod = makePod("SLOWPOD", 2);
    // Keep the load busy long enough for the removal to arrive while the busy window runs.
    app()->setLoaderServices({[](const TrackList&) { std::this_thread::sleep_for(std::chrono::milliseconds(400)); }});
    int busyShows = 0;
    QTimer poll;
    bool wasOpen = false;
    // Counts openings and not polls: the number grows only on the change from closed to open. With
    // a tick every 5 ms, a load of 400 ms is seen open some 80 times and still counts once.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        const bool open = !BusyWindowController::closed();
        if (open && !wasOpen)
            ++busyShows;
        wasOpen = open;
    });
    poll.start(5);
    // Queued before the arrival is announced, because that call returns only when the load has
    // ended.
    QTimer::singleShot(150, [&] { announce(DeviceNotifications::PodDisconnected, pod); });
    announce(DeviceNotifications::NewPodConnected, pod);
    ASSERT_TRUE(spinUntil([&] { return app()->listedDeviceNames().isEmpty(); }, 5000));
    // Leaves time for a second busy window to appear, as it would if the removal had started
    // another load.
    spinFor(200);
    EXPECT_EQ(busyShows, 1);
    EXPECT_EQ(app()->mediaLoader(), nullptr);
    EXPECT_EQ(app()->tabTop()->currentWidget(), app()->welcome());
}

// In diagnose mode the device's databases are copied aside and nothing is loaded, so the loader
// stays busy and no reload with a loader is posted. The archive is then asked for three times:
// with the save panel cancelled, with a good path, and with a path in a folder that does not
// exist.
TEST_F(MainWindowFixture, DiagnoseModeStagesWithoutBusyWindowAndWritesTheArchive)
{
    launch(Qt::ShiftModifier | Qt::AltModifier | Qt::ControlModifier);
    EXPECT_TRUE(delegate->IsDiagnose());
    EXPECT_TRUE(delegate->miDiagnose()->isVisible());
    auto pod = makePod("DIAGPOD", 2);
    // The companions of the pod's library: staged for the archive only.
    const QString companions = dir.filePath("DIAGPOD") + "/media/DIAGPOD/iPod_Control/iTunes/iTunes Library.itlp/";
    ASSERT_TRUE(testsupport::writeFile(companions + "Dynamic.itdb", "dynamic bytes"));
    ASSERT_TRUE(testsupport::writeFile(companions + "Locations.itdb", "location bytes"));
    announce(DeviceNotifications::NewPodConnected, pod);
    ASSERT_TRUE(app()->mediaLoader());
    EXPECT_TRUE(app()->mediaLoader()->busy()) << "stage only: the load never ends";
    EXPECT_TRUE(BusyWindowController::closed());
    // The settings hold the path of the staged copy; its bytes are compared with the archive's
    // entry further down.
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
    // The staged library and its companions are in the archive, byte for byte, behind the
    // configured password.
    auto readEntry = [&](const QString& password, const QString& entry = QStringLiteral("DeviceLibraryFile")) {
        QProcess py;
        py.start("python3", {"-c",
                             "import sys, zipfile; sys.stdout.buffer.write(zipfile.ZipFile(sys.argv[1])"
                             ".read(sys.argv[3], pwd=sys.argv[2].encode()))",
                             zip, password, entry});
        py.waitForFinished(20000);
        return std::make_pair(py.exitCode(), py.readAllStandardOutput());
    };
    const auto good = readEntry("ZephyrLanternCove");
    EXPECT_EQ(good.first, 0);
    EXPECT_EQ(good.second, testsupport::readFile(*lib));
    // Shows that the entry is really encrypted: zipfile ignores the password for a plain entry,
    // and the read would then succeed.
    EXPECT_NE(readEntry("wrong").first, 0);
    const std::pair<const char*, QByteArray> staged[] = {{"DeviceDynamicFile", "dynamic bytes"},
                                                         {"DeviceLocationFile", "location bytes"}};
    for (const auto& [entry, bytes] : staged)
        EXPECT_EQ(readEntry("ZephyrLanternCove", entry), std::make_pair(0, bytes)) << entry;
    EXPECT_EQ(dialogs->asked.back().kind, "save");
    EXPECT_EQ(dialogs->asked.back().message, "Save Diagnostic Information to File");

    // The parent folders are missing, so the file cannot be written, and the user must get an
    // alert after having chosen a name.
    dialogs->saveAnswers.push_back(dir.filePath("no/such/folder/diag.zip"));
    delegate->OnDiagnose();
    EXPECT_EQ(dialogs->asked.back().kind, "alert");
    EXPECT_EQ(dialogs->asked.back().message, "Failed to save diagnostic file!");
    EXPECT_EQ(dialogs->asked.back().buttons, QStringList{"Okay"});
}

// Compares the number of files in the private temporary folder before and after changes of device.
// Both pods come from makePod() and bring the same set of databases, so the number must stay the
// same whichever of them is shown.
TEST_F(MainWindowFixture, DiagnoseModeKeepsOnlyTheShownDevicesCopies)
{
    launch(Qt::ShiftModifier | Qt::AltModifier);
    auto first = makePod("DIAGFIRST", 1);
    auto second = makePod("DIAGSECOND", 2);
    announce(DeviceNotifications::NewPodConnected, first);
    announce(DeviceNotifications::NewPodConnected, second);
    // Hidden and system files are included, so a leftover copy with a dot name would be counted as
    // well.
    auto stagedFiles = [] {
        return QDir(platform::privateTempFolder()).entryList(QDir::Files | QDir::Hidden | QDir::System);
    };
    const QStringList withFirst = stagedFiles();
    std::optional<QString> previous = Settings::settings().devLibraryFilePath();
    ASSERT_TRUE(previous && QFileInfo::exists(*previous));

    // Each choice stages the chosen device's library; the copies of the one shown before are of
    // no further use, and a session of many choices must not fill the temporary folder.
    for (int round = 0; round < 4; ++round) {
        // With two devices listed, 1 - index flips between 0 and 1: the four rounds show the
        // second, the first, the second and the first pod.
        app()->cmbDevices()->setCurrentIndex(1 - app()->cmbDevices()->currentIndex());
        const std::optional<QString> lib = Settings::settings().devLibraryFilePath();
        ASSERT_TRUE(lib && QFileInfo::exists(*lib)) << round;
        // The new copy lies at another path than the one before, so the next check, that the old
        // file is gone, cannot be about the new one.
        EXPECT_NE(lib, previous);
        EXPECT_FALSE(QFileInfo::exists(*previous)) << round;
        EXPECT_EQ(stagedFiles().size(), withFirst.size()) << round;
        previous = lib;
    }

    // Without a device the last copies stay for the archive.
    announce(DeviceNotifications::PodDisconnected, first);
    // After the four flips the first pod was shown again, so its removal brought up the second.
    // Only this removal leaves the window without a device.
    announce(DeviceNotifications::PodDisconnected, second);
    spinFor(50);
    EXPECT_EQ(app()->mediaLoader(), nullptr);
    const std::optional<QString> last = Settings::settings().devLibraryFilePath();
    ASSERT_TRUE(last.has_value());
    EXPECT_TRUE(QFileInfo::exists(*last));
}

TEST(AppDelegate, DiagnoseNeedsShiftAndAltTogether)
{
    // Shift and Alt are both required, and either one alone gives a normal start. A further key
    // such as Control does not change the answer.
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

// The preference starts out true. It is set to false here so that a repeated start, on the same
// delegate or through a second one, would give itself away by writing the default over the user's
// choice.
TEST_F(MainWindowFixture, SecondLaunchNoticeStartsNothingAgainAndInspectorDefaultIsKept)
{
    launch();
    EXPECT_TRUE(platform::UserDefaults::standard().boolForKey("alwaysShowInspector"));
    platform::UserDefaults::standard().setBool("alwaysShowInspector", false);
    delegate->applicationDidFinishLaunching(manager.get());   // ignored
    TavrelAppDelegate again(Qt::NoModifier);
    again.awakeFromNib();
    EXPECT_FALSE(platform::UserDefaults::standard().boolForKey("alwaysShowInspector"));
    // The standard defaults are shared by the whole process, so the value must not be left for a
    // later test.
    platform::UserDefaults::standard().removeObject("alwaysShowInspector");
    // Written now, into this test's folders: else the preferences write it at the process's
    // exit, making the removed folders again.
    platform::UserDefaults::standard().synchronize();
}

// Closing the main window with library changes its file could not take: the user is told, may
// try again (here once, in vain) and then quits; with room again the save goes through unasked.
TEST(QuitWithUnsavedLibrary, TheAlertOffersToTryAgainUntilTheUserQuits)
{
    // No fixture and no launch: the test needs only a delegate, whose windowWillClose() makes the
    // save, and a registered library to be saved.
    apptest::testApp();
    testsupport::TempFolders folders;
    TavrelAppDelegate delegate(Qt::NoModifier);
    delegate.awakeFromNib();   // puts the windowed dialogs in place
    const auto dialogs = testsupport::ScriptedDialogs::install();
    ASSERT_TRUE(iTunesWrapper::registerMusicLibrary());
    const QString file = folders.music() + "/iTunes/iTunes Music Library.xml";
    // Kept to show later that a failed save left the old file as it was, byte for byte.
    const QByteArray before = testsupport::readFile(file);
    ASSERT_FALSE(before.isEmpty());
    const QString song = folders.music() + "/song.mp3";
    ASSERT_TRUE(testsupport::writeFile(song, QByteArray(100, 'x')));

    QString pid;
    dialogs->alertAnswers = {0, 1};   // "Try Again", then "Quit"
    // The limit is 200 bytes above the present size: room for the old content but not for the
    // entry of another track, so both attempts to save fail while the limit lasts.
    testsupport::underFileSizeLimit(before.size() + 200, [&] {
        // Adding the track works in memory and yields an id although the file cannot take the
        // change. The last check looks for this id in the saved file.
        pid = iTunesWrapper::runScript("add_track_to_itunes", {song}).value_or(QVariant()).toString();
        delegate.windowWillClose();
        return true;
    });
    ASSERT_TRUE(iTunesWrapper::isPersistentID(pid));
    // One question for the first failed save and one for the failed second try that "Try Again"
    // started; "Quit" ends the round.
    ASSERT_EQ(dialogs->asked.size(), 2u);
    for (const auto& asked : dialogs->asked) {
        EXPECT_TRUE(asked.message.contains("could not be saved")) << asked.message.toStdString();
        EXPECT_EQ(asked.buttons, QStringList({"Try Again", "Quit"}));
    }
    EXPECT_EQ(testsupport::readFile(file), before) << "the file stays whole";

    // The limit is lifted now. The same call saves without a question, and the track's id in the
    // file shows that the failed attempts kept the change in memory.
    dialogs->asked.clear();
    delegate.windowWillClose();
    EXPECT_TRUE(dialogs->asked.empty());
    EXPECT_TRUE(testsupport::readFile(file).contains(pid.toUtf8()));
    // The library is shared by the process. Closing it lets the next test register one in folders
    // of its own.
    iTunesWrapper::closeMusicLibrary();
}

// A request to end from the system (a logout, Ctrl-C) closes the window too, but waits for no
// answer: the save is tried and its failure logged.
TEST(QuitWithUnsavedLibrary, ARequestToEndFromTheSystemAsksNothing)
{
    apptest::testApp();
    testsupport::TempFolders folders;
    TavrelAppDelegate delegate(Qt::NoModifier);
    delegate.awakeFromNib();
    const auto dialogs = testsupport::ScriptedDialogs::install();
    ASSERT_TRUE(iTunesWrapper::registerMusicLibrary());
    const QString file = folders.music() + "/iTunes/iTunes Music Library.xml";
    const QByteArray before = testsupport::readFile(file);
    const QString song = folders.music() + "/song.mp3";
    ASSERT_TRUE(testsupport::writeFile(song, QByteArray(100, 'x')));
    delegate.window()->show();

    dialogs->alertAnswers = {1};   // "Quit", should it be asked
    bool timedOut = false;
    testsupport::underFileSizeLimit(before.size() + 200, [&] {
        const QString pid = iTunesWrapper::runScript("add_track_to_itunes", {song}).value_or(QVariant()).toString();
        EXPECT_TRUE(iTunesWrapper::isPersistentID(pid));
        // Context object of both timers. It is destroyed when this block ends, which cancels the
        // 10 s timer still pending, so that it cannot end an event loop of a later test.
        QObject test;
        // Fires once exec() is running, so the request meets a running application, as one from
        // the system does. It has to end that loop by itself.
        QTimer::singleShot(0, &test, &TavrelAppDelegate::terminationRequested);
        // Ends the loop when the request does not, so that a failure shows as timedOut and not as
        // a run that hangs.
        QTimer::singleShot(10000, &test, [&] {
            timedOut = true;
            QApplication::exit(1);
        });
        QApplication::exec();
        return true;
    });
    EXPECT_FALSE(timedOut);
    // The first question can be named here without a check for an empty list, since gtest
    // evaluates the streamed text only when the expectation fails.
    EXPECT_TRUE(dialogs->asked.empty()) << dialogs->asked.front().message.toStdString();
    iTunesWrapper::closeMusicLibrary();
}

// A touch shares the phone's picture without the flag and has its own with it. A device of unknown
// type gets the same two fallbacks as no device at all.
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

// The menu items wait while a modal window runs, as the window's own menu bar does: a menu bar
// the desktop shows outside the window sends them all the same, and a quit then would have ended
// the modal loop of a job under way.
TEST_F(MainWindowFixture, MenuItemsWaitWhileAModalWindowRuns)
{
    int preferences = 0;
    TavrelAppDelegate::Services services;
    // Counts the calls in place of opening the preferences, so a trigger that gets through shows
    // as a number and leaves no window behind.
    services.showPreferences = [&](QWidget*) { ++preferences; };
    launch(Qt::NoModifier, std::move(services));
    delegate->window()->show();
    auto* quit = delegate->window()->findChild<QAction*>("actionQuit");
    auto* prefs = delegate->window()->findChild<QAction*>("actionPreferences");
    ASSERT_TRUE(quit && prefs);
    int closes = 0;
    // A quit that gets through shows itself as the window's close notice, so it can be counted
    // too.
    QObject::connect(delegate->window(), &MainWindow::windowWillClose, [&] { ++closes; });

    QDialog modal;
    modal.setWindowModality(Qt::ApplicationModal);
    bool ran = false;
    // The timer fires inside the dialog's exec(). Triggering the actions directly goes past the
    // window's own menu bar, as a menu bar outside the window does.
    QTimer::singleShot(0, &modal, [&] {
        prefs->trigger();
        quit->trigger();
        ran = true;
        modal.reject();
    });
    // Ends the dialog should the first timer not do so; ran is then still false and the next
    // assertion reports it.
    QTimer::singleShot(5000, &modal, &QDialog::reject);
    modal.exec();
    ASSERT_TRUE(ran);
    EXPECT_EQ(preferences, 0);
    EXPECT_EQ(closes, 0);
    EXPECT_TRUE(delegate->window()->isVisible());

    // The same item and the same counter without a dialog: the zero above came from waiting and
    // not from an item that is connected to nothing.
    prefs->trigger();
    EXPECT_EQ(preferences, 1) << "with no modal window the item works";
}

// The service put in here notes the path it is given and starts no viewer. Returning true reports
// that the document was opened, so no alert may follow. The file is then read at the noted path,
// first for its PDF header and then for its words.
TEST_F(MainWindowFixture, HelpOpensTheRenderedManual)
{
    QString opened;
    TavrelAppDelegate::Services services;
    services.openDocument = [&](const QString& path) {
        opened = path;
        return true;
    };
    launch(Qt::NoModifier, std::move(services));
    delegate->OnHelp();
    ASSERT_TRUE(opened.endsWith("/Tavrel.pdf")) << opened.toStdString();
    EXPECT_TRUE(dialogs->asked.empty()) << "a manual that opens needs no word";
    EXPECT_TRUE(testsupport::readFile(opened).startsWith("%PDF"));
    // The checks up to here need no outside program; only the look at the rendered words is left
    // out where the tool is missing.
    if (QStandardPaths::findExecutable("pdftotext").isEmpty())
        GTEST_SKIP() << "pdftotext is not installed";
    QProcess text;
    // The "-" sends the extracted text to standard output, from where it is read below.
    text.start("pdftotext", {opened, "-"});
    ASSERT_TRUE(text.waitForFinished(20000));
    const QByteArray words = text.readAllStandardOutput();
    EXPECT_TRUE(words.contains("Tavrel Help")) << words.left(200).toStdString();
    EXPECT_TRUE(words.contains("Copying tracks"));
}

// A desktop where nothing opens a PDF document: the user is told, with the manual's place.
TEST_F(MainWindowFixture, HelpThatNoProgramCanOpenSaysSo)
{
    QString opened;
    TavrelAppDelegate::Services services;
    services.openDocument = [&](const QString& path) {
        opened = path;
        // Reports that no program took the document, which is the one thing that differs from the
        // test above.
        return false;
    };
    launch(Qt::NoModifier, std::move(services));
    delegate->OnHelp();
    ASSERT_FALSE(opened.isEmpty());
    ASSERT_EQ(dialogs->asked.size(), 1u);
    EXPECT_EQ(dialogs->asked[0].kind, "alert");
    EXPECT_EQ(dialogs->asked[0].message, "The help manual could not be opened.");
    EXPECT_TRUE(dialogs->asked[0].informative.contains(opened)) << dialogs->asked[0].informative.toStdString();
    EXPECT_TRUE(QFileInfo(opened).isFile()) << "the manual named is there to open";
}

// Without a private temporary folder (TMPDIR names a file, so none can be made in it) the manual
// is not copied anywhere else, such as the file-system root, and the user is told why it does not
// open. Run in a fresh process: the folder is made once.
TEST(HelpDeathTest, WithoutATemporaryFolderTheManualIsNotOpenedAndTheAlertSaysWhy)
{
    // In this style the child starts the test program afresh, so it has not made its private
    // folder yet. A plain fork would inherit the folder that an earlier test may have made.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // The child ends by exit(), which runs no destructor: the folder is removed first.
            QTemporaryDir root;
            const int code = [&root] {
                testsupport::TempFolders folders;
                const QString notAFolder = root.filePath("tmp");
                // Code 2 stands for a failed preparation and code 1 for a failed check. Both
                // differ from the 0 that the parent waits for.
                if (!testsupport::writeFile(notAFolder, "a file"))
                    return 2;
                // Set after root and the test folders exist and before the application starts, so
                // that only the application meets a TMPDIR in which nothing can be made.
                qputenv("TMPDIR", QFile::encodeName(notAFolder));
                apptest::testApp();
                QString opened;
                TavrelAppDelegate::Services services;
                services.openDocument = [&](const QString& path) {
                    opened = path;
                    // Reports success, so that an alert can come only from the missing copy and
                    // not from a failed opening.
                    return true;
                };
                TavrelAppDelegate delegate(Qt::NoModifier, std::move(services));
                delegate.awakeFromNib();
                auto dialogs = testsupport::ScriptedDialogs::install();
                delegate.OnHelp();
                // One alert is expected; with none or several the text stays empty, and the exit
                // code becomes 1.
                const QString alert = dialogs->asked.size() == 1
                                          ? dialogs->asked[0].message + " " + dialogs->asked[0].informative
                                          : QString();
                // The parent matches this line from the child's standard error. Empty brackets
                // after "opened" and "welcome" show that no path was given out for either
                // document.
                std::fprintf(stderr, "opened: [%s] alert: [%s] welcome: [%s]\n", qPrintable(opened), qPrintable(alert),
                             qPrintable(NamedImages::documentFile("Welcome to Tavrel.pdf")));
                return opened.isEmpty() && alert.contains("temporary folder") ? 0 : 1;
            }();
            root.remove();
            std::exit(code);
        },
        ::testing::ExitedWithCode(0),
        "opened: \\[\\] alert: \\[The help manual could not be opened. No copy of it could be made in a "
        "temporary folder.*welcome: \\[\\]");
}

// Asks for 40 points on one side and then on the other, and must get at least 180 each time. The
// window then grows from 1000 to 1200 points while the left pane keeps its width, so the added
// space goes to the right one.
TEST_F(MainWindowFixture, EachPaneKeepsAtLeast180PointsAndResizingMovesOnlyTheRightPane)
{
    launch();
    auto pod = makePod("SPLITPOD", 1);
    announce(DeviceNotifications::NewPodConnected, pod);
    QSplitter* split = delegate->window()->splitView();
    delegate->window()->resize(1000, 680);
    // The new size reaches the splitter through the event loop, so its width is used only after
    // this.
    spinFor(50);
    split->setSizes({40, split->width()});
    EXPECT_GE(split->sizes().at(0), 180);
    split->setSizes({split->width(), 40});
    EXPECT_GE(split->sizes().at(1), 180);
    split->setSizes({250, split->width() - 250});
    spinFor(20);
    // Read back and not taken to be 250, because the splitter's handle needs some of the width
    // that was shared out.
    const int left = split->sizes().at(0);
    delegate->window()->resize(1200, 680);
    spinFor(50);
    EXPECT_EQ(split->sizes().at(0), left) << "the left pane keeps its width";
}

namespace {

// What the busy window shows now, read on the main thread (the caller may be the loader thread).
struct BusyState {
    bool open = false;
    QString text;
    bool operator==(const BusyState& o) const { return open == o.open && text == o.text; }
};

// gtest finds this function through the type's namespace and prints a failed comparison in words
// instead of raw bytes.
void PrintTo(const BusyState& s, std::ostream* os)
{
    *os << (s.open ? "open: \"" : "closed: \"") << s.text.toStdString() << "\"";
}

// Widgets may be read only on the main thread, so the reading is done there while the caller
// waits. That wait also keeps the reference to s valid. It needs a main thread that is handling
// events, as it does behind the busy window during a load.
BusyState busyState()
{
    BusyState s;
    platform::performOnMainThreadAndWait([&s] {
        s.open = !BusyWindowController::closed();
        s.text = BusyWindowController::controller()->txInfo()->text();
    });
    return s;
}

}   // namespace

// Two hooks note what the busy window says at the moment they run: the script handler at the walk
// through the iTunes library, and the loader's service at the matching step. Pairing the step with
// the window's state lets one comparison check the texts, their order and their number.
TEST_F(MainWindowFixture, LoadRunsBehindTheBusyWindowWhichShowsTheLoadersTexts)
{
    launch();
    // The index of the library lasts as long as the process. Without this, an index built by an
    // earlier test would leave no walk to observe.
    iTunesLibrary::itLibrary().resetForTesting();
    // Guards seen, which the hooks may fill on the loader thread and the test reads on the main
    // thread.
    std::mutex lock;
    std::vector<std::pair<QString, BusyState>> seen;   // the library walk and each match, as they come
    const iTunesWrapper::ScopedScriptHandler walks(
        [&](const QString& handler, const QVariantList&) -> std::optional<QVariant> {
            if (handler == "library_tracks") {
                // Read before the lock is taken: busyState() waits for the main thread, and
                // holding the lock meanwhile could block both threads if the main thread wanted
                // it.
                const BusyState s = busyState();
                std::lock_guard<std::mutex> g(lock);
                seen.emplace_back("walk", s);
            }
            // No answer of its own: the hook only watches, and the script call goes on as usual.
            return std::nullopt;
        });
    app()->setLoaderServices({[&](const TrackList&) {
        const BusyState s = busyState();
        std::lock_guard<std::mutex> g(lock);
        seen.emplace_back("match", s);
    }});

    auto first = makePod("BUSYPOD", 2);
    announce(DeviceNotifications::NewPodConnected, first);
    ASSERT_TRUE(spinUntil([&] { return app()->mediaLoader() && !app()->mediaLoader()->busy(); }));
    EXPECT_TRUE(BusyWindowController::closed());

    // A later load of the run reads the library index already built: no second walk.
    auto second = makePod("LATERPOD", 1);
    // Only listed on arrival, since the first pod is shown. Its load starts when the first pod is
    // removed in the next line.
    announce(DeviceNotifications::NewPodConnected, second);
    announce(DeviceNotifications::PodDisconnected, first);
    ASSERT_TRUE(spinUntil([&] {
        return app()->mediaLoader() && app()->mediaLoader()->myDevice() == second && !app()->mediaLoader()->busy();
    }));

    const std::vector<std::pair<QString, BusyState>> expected = {
        {"walk", {true, "Loading iTunes tracks..."}},
        {"match", {true, "Matching tracks to iTunes..."}},
        {"match", {true, "Matching tracks to iTunes..."}},
    };
    {
        std::lock_guard<std::mutex> g(lock);
        EXPECT_EQ(seen, expected);
    }
    // Leaves no index of this test's library to the tests that follow.
    iTunesLibrary::itLibrary().resetForTesting();
}

// The main thread sits in the progress window's loop while a worker plays the transfer. Timers act
// from inside that loop: after 50 ms one device goes and another comes, and after 300 ms the state
// is noted and the worker released. Applying the changes at once would take the device away from
// under the transfer.
TEST_F(MainWindowFixture, DevicesComingAndGoingDuringATransferWaitForItsProgressWindow)
{
    launch();
    auto shown = makePod("SHOWNPOD", 1);
    announce(DeviceNotifications::NewPodConnected, shown);
    ASSERT_TRUE(spinUntil([&] { return app()->mediaLoader() && !app()->mediaLoader()->busy(); }));
    // Compared by pointer later, so that even a new loader for the same device would count as a
    // change.
    const MediaLoaderPtr loaderBefore = app()->mediaLoader();
    auto next = makePod("NEXTPOD", 2);

    // A transfer: a worker behind the progress window, which holds the main thread in its loop.
    std::atomic<bool> release{false};
    std::thread worker([&] {
        // Waits until the window's loop runs, so that Close() cannot come before there is a loop
        // to end.
        ActivityController::WaitForRunning();
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ActivityController::Close();
    });
    QStringList listedDuring;
    MediaLoaderPtr loaderDuring;
    bool busyDuring = false;
    QTimer::singleShot(50, [&] {
        announce(DeviceNotifications::PodDisconnected, shown);
        announce(DeviceNotifications::NewPodConnected, next);
    });
    // The 250 ms since the announcements give a wrongly applied change time to show. Setting
    // release comes last, after the three values have been noted.
    QTimer::singleShot(300, [&] {
        listedDuring = app()->listedDeviceNames();
        loaderDuring = app()->mediaLoader();
        busyDuring = !BusyWindowController::closed();
        release = true;
    });
    ActivityController::Show();
    // Joined before the assertions: one that returned early would destroy a thread still joinable,
    // which ends the whole process.
    worker.join();

    EXPECT_EQ(listedDuring, QStringList{"SHOWNPOD"}) << "nothing changes while the progress window runs";
    EXPECT_EQ(loaderDuring, loaderBefore) << "the device in use keeps its loader";
    EXPECT_FALSE(busyDuring) << "no busy window over the progress window";

    // Once the progress window has closed, the removal and then the arrival are applied in order.
    ASSERT_TRUE(spinUntil([&] {
        return app()->mediaLoader() && app()->mediaLoader()->myDevice() == next && !app()->mediaLoader()->busy();
    }));
    EXPECT_EQ(app()->listedDeviceNames(), QStringList{"NEXTPOD"});
    EXPECT_EQ(app()->mediaLoader()->allTracks().size(), 2u);
    EXPECT_EQ(app()->txtDevName()->text(), "NEXTPOD");
    EXPECT_EQ(app()->tabTop()->currentWidget(), app()->contents());
}

namespace {

// The colour a wedge of the pie shows: its fill at alpha 0.7 over what lies beneath.
QColor wedgeColour(const QColor& fill, const QColor& under)
{
    // For a channel of 174 over a white 255: 0.7 * 174 + 0.3 * 255 = 121.8 + 76.5 = 198.3, rounded
    // to 198.
    auto mix = [](int f, int u) { return static_cast<int>(std::lround(0.7 * f + 0.3 * u)); };
    return QColor(mix(fill.red(), under.red()), mix(fill.green(), under.green()), mix(fill.blue(), under.blue()));
}

// The pixel of the drawn pie halfway out along a direction (degrees counter-clockwise from the
// right, y upward as the wedges are laid out).
QColor pieColourAt(const QImage& pie, double degrees)
{
    // Half the shorter side less 3 pixels; the sample is taken at 0.55 of that. In a picture 206
    // pixels wide and high the radius is 100 and the sample lies 55 pixels from the middle, well
    // away from the rim and from the centre where the wedges meet.
    const double radius = std::min(pie.width(), pie.height()) / 2.0 - 3;
    const double a = degrees * M_PI / 180.0;
    const int x = static_cast<int>(std::lround(pie.width() / 2.0 + radius * 0.55 * std::cos(a)));
    // Subtracted because image rows count downward: 90 degrees must land above the middle.
    const int y = static_cast<int>(std::lround(pie.height() / 2.0 - radius * 0.55 * std::sin(a)));
    return QColor(pie.pixel(x, y));
}

// Allows 12 steps either way in each channel for rounding and smoothing. The wedges can still be
// told apart: the two closest fills, free and others, differ by 89 in blue, about 62 after
// blending.
bool near(const QColor& a, const QColor& b)
{
    return std::abs(a.red() - b.red()) <= 12 && std::abs(a.green() - b.green()) <= 12 &&
           std::abs(a.blue() - b.blue()) <= 12;
}

}   // namespace

TEST_F(MainWindowFixture, SummaryOfAPhoneWithAThreeGigabyteVideo)
{
    launch();
    // 16 GiB, a quarter free, a 4 GiB song and a 3,000,000,000-byte video: the rest is others.
    testsupport::FixtureTrack video = songOfFourGigabytes();
    video.pid = -6917529027641081849LL;
    video.title = "Video";
    video.fileName = "FILM.m4v";
    // More than a signed 32-bit number can hold. Divided by 2^30 it is 2.794, shown as "2.79 GB",
    // and the others get the rest: 16 - 4 - 4 - 2.794 = 5.206, shown as "5.21 GB".
    video.fileSize = 3000000000LL;
    video.mediaKind = 2;
    video.kind = "MPEG-4 video file";
    auto phone = makePhone("PHONE", {songOfFourGigabytes(), video});
    ASSERT_TRUE(phone);

    announce(DeviceNotifications::NewPhoneConnected, phone);
    ASSERT_TRUE(spinUntil([&] { return app()->mediaLoader() && !app()->mediaLoader()->busy(); }));
    ASSERT_EQ(app()->mediaLoader()->allTracks().size(), 2u);

    struct Field {
        const char* name;
        QString shown;
        QString expected;
    } const fields[] = {
        {"name", app()->txtDevName()->text(), "PHONE"},
        {"capacity", app()->txtDevCapacity()->text(), "16.00 GB"},
        {"serial", app()->txtDevSerialNumber()->text(), "SERIAL0001"},
        {"phone number", app()->txtDevPhoneNumber()->text(), "n/a"},
        {"model", app()->txtDevModelNumber()->text(), "n/a"},
        {"firmware", app()->txtDevFirmwareVersion()->text(), "1.0"},
        {"total", app()->txTotal()->text(), "Uses of Total 16.00 GB"},
        {"free", app()->txFree()->text(), "Free (4.00 GB)"},
        {"songs", app()->txSong()->text(), "Song (4.00 GB)"},
        {"videos", app()->txVideo()->text(), "Video (2.79 GB)"},
        {"others", app()->txOthers()->text(), "Others (5.21 GB)"},
        {"DeviceName", app()->DeviceName(), "PHONE"},
        {"DeviceSerialNumber", app()->DeviceSerialNumber(), "SERIAL0001"},
        {"DeviceFirmwareVersion", app()->DeviceFirmwareVersion(), "1.0"},
        {"DeviceOSVersion", app()->DeviceOSVersion(), "n/a"},
        {"DeviceUUID", app()->DeviceUUID(), "0000000000000000000000000000000000000001"},
        {"DeviceCapacity", app()->DeviceCapacity(), "16.00 GB"},
    };
    for (const Field& f : fields)
        EXPECT_EQ(f.shown, f.expected) << f.name;
    // The part that is not free: (16 - 4) / 16 is 75 percent.
    EXPECT_FLOAT_EQ(app()->DeviceCapacityUsed(), 75.0f);

    // Left on screen after the load, the pie of the legend's lines: free 0-90, songs 90-180,
    // videos 180-242.9, others 242.9-360 degrees.
    PieView* pie = app()->pieCapacity();
    QImage drawn = pie->grab().toImage();
    // The corner lies outside the circle and so shows the background with which the partly
    // transparent wedges are mixed.
    const QColor under(drawn.pixel(0, 0));
    // The points sit inside the wedges, with two of them close to the border at 242.9 degrees: 236
    // must still be video and 250 already others. A border shifted by more than about 7 degrees
    // would give one of them the wrong colour.
    struct Wedge {
        double at;
        QColor fill;
    } const wedges[] = {
        {45, QColor(174, 223, 80)},  {135, QColor(103, 179, 223)}, {211, QColor(236, 94, 244)},
        {236, QColor(236, 94, 244)}, {250, QColor(255, 240, 169)}, {300, QColor(255, 240, 169)},
    };
    for (const Wedge& w : wedges)
        EXPECT_TRUE(near(pieColourAt(drawn, w.at), wedgeColour(w.fill, under)))
            << w.at << " degrees: " << QColor(pieColourAt(drawn, w.at)).name().toStdString();
    apptest::saveScreenshot(pie, "summary-content-pie");

    // A device that reports no capacity: an empty static pie.
    auto empty = testsupport::FolderDevice::create(dir.filePath("empty"), iMobileDeviceTypeiPad);
    // With a capacity of 0 there is nothing to divide by: the used share must come out as 0 and
    // the pie must have no sections.
    empty->totalBytes = 0;
    empty->freeBytes = 0;
    announce(DeviceNotifications::NewPhoneConnected, empty);
    // The empty device has only been listed so far; removing the phone makes it the shown one.
    announce(DeviceNotifications::PhoneDisconnected, phone);
    ASSERT_TRUE(spinUntil([&] {
        return app()->mediaLoader() && app()->mediaLoader()->myDevice() == empty && !app()->mediaLoader()->busy();
    }));
    EXPECT_EQ(app()->txtDevCapacity()->text(), "0");
    EXPECT_TRUE(pie->sections().empty());
    EXPECT_EQ(app()->DeviceCapacityUsed(), 0.0f);
}

// A device whose free figure is beyond its capacity (up to the largest the device can send):
// the content summary reads it as all of the capacity, as the free and used summary does, and
// nothing is left for the others.
TEST_F(MainWindowFixture, SummaryOfAPhoneReportingMoreFreeThanItHolds)
{
    launch();
    // 20 GiB is 4 more than the phone holds, and UINT64_MAX is the figure that wraps around as
    // soon as anything is added to it. Both have to be read as 16 GiB.
    const struct {
        uint64_t freeBytes;
        const char* name;
    } cases[] = {{20ull << 30, "FREE20G"}, {UINT64_MAX, "FREEMAX"}};
    for (const auto& c : cases) {
        auto phone = makePhone(c.name, {songOfFourGigabytes()});
        ASSERT_TRUE(phone);
        phone->freeBytes = c.freeBytes;
        announce(DeviceNotifications::NewPhoneConnected, phone);
        ASSERT_TRUE(spinUntil([&] {
            return app()->mediaLoader() && app()->mediaLoader()->myDevice() == phone && !app()->mediaLoader()->busy();
        })) << c.name;
        EXPECT_EQ(app()->txFree()->text(), "Free (16.00 GB)") << c.name;
        EXPECT_EQ(app()->txSong()->text(), "Song (4.00 GB)") << c.name;
        // Free space fills the capacity and the song takes 4 GB more: 16 - 16 - 4 is below zero.
        // The others must stop at 0, where an unsigned subtraction would wrap to a huge size.
        EXPECT_EQ(app()->txOthers()->text(), "Others (0)") << c.name;
        ASSERT_EQ(app()->pieCapacity()->sections().size(), 4u) << c.name;
        // Sections are in the legend's order, so 0 is the free slice and 3 the others.
        EXPECT_DOUBLE_EQ(app()->pieCapacity()->sections()[0]->percent(), 1.0) << c.name;
        EXPECT_DOUBLE_EQ(app()->pieCapacity()->sections()[3]->percent(), 0.0) << c.name << ": the others' slice";
        EXPECT_FLOAT_EQ(app()->DeviceCapacityUsed(), 0.0f) << c.name;
        // Removed before the next round, because a phone that arrives beside a shown one would
        // only be listed.
        announce(DeviceNotifications::PhoneDisconnected, phone);
        ASSERT_TRUE(spinUntil([&] { return !app()->mediaLoader(); })) << c.name;
    }
}

namespace {

// The legend lines shown beside the pie, in order: the line's text and its swatch's colour.
struct LegendLine {
    QString text;
    QColor colour;
    bool operator==(const LegendLine& o) const { return text == o.text && colour == o.colour; }
};

void PrintTo(const LegendLine& l, std::ostream* os)
{
    *os << l.text.toStdString() << " " << l.colour.name().toStdString();
}

// Collects the lines visible on the summary page in a fixed order: free, song, video, others,
// used. For each pair, hidden ones included, it checks that text and swatch agree on being shown.
// After a load the result has four lines, for the pie of free and used space two, and without a
// device none.
std::vector<LegendLine> legendOf(AppController* app)
{
    std::vector<LegendLine> out;
    const std::pair<QLabel*, PieLegendSwatch*> lines[] = {{app->txFree(), app->swFree()},
                                                          {app->txSong(), app->swSong()},
                                                          {app->txVideo(), app->swVideo()},
                                                          {app->txOthers(), app->swOthers()},
                                                          {app->txUsed(), app->swUsed()}};
    for (const auto& [text, swatch] : lines) {
        // Asked relative to the page, so the answer does not depend on whether the page itself is
        // on screen.
        const bool shown = text->isVisibleTo(app->summaryPage());
        EXPECT_EQ(shown, swatch->isVisibleTo(app->summaryPage())) << text->objectName().toStdString();
        if (shown)
            out.push_back({text->text(), swatch->colour()});
    }
    return out;
}

}   // namespace

TEST_F(MainWindowFixture, ThePieAndItsLegendAgreeAtTheMinimumWidth)
{
    launch();
    MainWindow* window = delegate->window();
    window->resize(window->minimumSize());
    auto phone = makePhone("LEGENDPHONE", {songOfFourGigabytes()});
    ASSERT_TRUE(phone);
    announce(DeviceNotifications::NewPhoneConnected, phone);
    ASSERT_TRUE(spinUntil([&] { return app()->mediaLoader() && !app()->mediaLoader()->busy(); }));
    // Gives the layout time to settle at the small size before positions and widths are read.
    spinFor(50);

    // After the load: the pie's slices are the legend's lines, each line in its slice's colour.
    PieView* pie = app()->pieCapacity();
    const QColor free(174, 223, 80), songs(103, 179, 223), videos(236, 94, 244), others(255, 240, 169);
    ASSERT_EQ(pie->sections().size(), 4u) << "the pie shows other slices than the legend names";
    // The others get 16 - 4 - 4 = 8 GB. The phone has no video, yet that line stays with a 0, as
    // the empty slice stays in the pie; lines and slices can therefore be compared by index.
    const std::vector<LegendLine> expected{{"Free (4.00 GB)", free},
                                           {"Song (4.00 GB)", songs},
                                           {"Video (0)", videos},
                                           {"Others (8.00 GB)", others}};
    EXPECT_EQ(legendOf(app()), expected);
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(pie->sections()[i]->fillColor(), expected[i].colour) << i;
    EXPECT_EQ(app()->txTotal()->text(), "Uses of Total 16.00 GB");
    // The swatches are drawn as the slices are, and every line can be read whole.
    const QImage drawn = pie->grab().toImage();
    const QColor under(drawn.pixel(0, 0));
    for (PieLegendSwatch* swatch : {app()->swFree(), app()->swSong(), app()->swOthers()}) {
        const QImage chip = swatch->grab().toImage();
        // The middle pixel keeps clear of the chip's edge. It is mixed with the pie's background,
        // so chip and slice are held to the same shown colour.
        EXPECT_TRUE(near(QColor(chip.pixel(chip.width() / 2, chip.height() / 2)), wedgeColour(swatch->colour(), under)))
            << swatch->objectName().toStdString();
    }
    QWidget* page = app()->summaryPage();
    for (QLabel* line : {app()->txTotal(), app()->txFree(), app()->txSong(), app()->txVideo(), app()->txOthers()}) {
        // Mapped to the page first, as a label's own position is relative to its parent, which
        // need not be the page.
        const QRect onPage(line->mapTo(page, QPoint(0, 0)), line->size());
        EXPECT_TRUE(page->rect().contains(onPage)) << line->objectName().toStdString() << " is cut by the page";
        // A second way to be cut: a label can lie wholly within the page and still be narrower
        // than its text needs.
        EXPECT_GE(line->width(), line->sizeHint().width()) << line->objectName().toStdString() << " is cut";
    }
    apptest::saveScreenshot(window, "main-window-summary-minimum-width");
}

// The pie is a drawing, so its spoken description has to carry the legend: the total, a colon, and
// then the four lines joined by commas. It must follow the device and become empty when the device
// goes.
TEST_F(MainWindowFixture, AScreenReaderReadsThePieItsSwatchesAndTheDevicePicture)
{
    launch();
    auto phone = makePhone("SPOKENPHONE", {songOfFourGigabytes()});
    ASSERT_TRUE(phone);
    announce(DeviceNotifications::NewPhoneConnected, phone);
    ASSERT_TRUE(spinUntil([&] { return app()->mediaLoader() && !app()->mediaLoader()->busy(); }));
    spinFor(50);

    PieView* pie = app()->pieCapacity();
    EXPECT_EQ(pie->accessibleName(), "Capacity");
    EXPECT_EQ(pie->accessibleDescription(),
              "Uses of Total 16.00 GB: Free (4.00 GB), Song (4.00 GB), Video (0), Others (8.00 GB)");
    const std::pair<QLabel*, PieLegendSwatch*> lines[] = {{app()->txFree(), app()->swFree()},
                                                          {app()->txSong(), app()->swSong()},
                                                          {app()->txVideo(), app()->swVideo()},
                                                          {app()->txOthers(), app()->swOthers()}};
    // Built from the label's present text, sizes included, so a name left over from before the
    // load would fail.
    for (const auto& [text, swatch] : lines)
        EXPECT_EQ(swatch->accessibleName(), "Colour of " + text->text()) << swatch->objectName().toStdString();
    ASSERT_FALSE(app()->txtDevName()->text().isEmpty());
    EXPECT_EQ(app()->ivDevice()->accessibleName(), "Picture of " + app()->txtDevName()->text());

    // Gone: the picture is no one's, and the pie tells nothing.
    announce(DeviceNotifications::PhoneDisconnected, phone);
    spinFor(50);
    EXPECT_EQ(app()->ivDevice()->accessibleName(), "Device picture");
    EXPECT_EQ(pie->accessibleDescription(), "");
}

TEST_F(MainWindowFixture, WithoutTheLibraryLoadedTheLegendNamesTheFreeAndUsedSlices)
{
    // Diagnose mode stages the databases and loads nothing: the pie is the free and used one.
    launch(Qt::ShiftModifier | Qt::AltModifier);
    // 2 of 8 GB free is a share of 0.25 and leaves 6 used. The 20 GB of the second case are cut to
    // 8, which gives a share of 1.0 and 0 used.
    const struct {
        const char* name;
        uint64_t freeBytes;
        const char* free;
        const char* used;
        double freeShare;
    } cases[] = {
        {"phone", 2ull << 30, "Free (2.00 GB)", "Used (6.00 GB)", 0.25},
        // More free space reported than the device holds: all of it is free, none used.
        {"generous", 20ull << 30, "Free (8.00 GB)", "Used (0)", 1.0},
    };
    for (const auto& c : cases) {
        // Names the case also for failures raised inside legendOf(), which does not know it.
        SCOPED_TRACE(c.name);
        auto phone = testsupport::FolderDevice::create(dir.filePath(c.name), iMobileDeviceTypeiPhone);
        phone->totalBytes = 8ull << 30;
        phone->freeBytes = c.freeBytes;
        announce(DeviceNotifications::NewPhoneConnected, phone);
        // Waiting for an idle loader would not end here, because in diagnose mode it stays busy.
        spinFor(50);
        ASSERT_EQ(app()->pieCapacity()->sections().size(), 2u);
        EXPECT_EQ(legendOf(app()), (std::vector<LegendLine>{{c.free, QColor(Qt::green)}, {c.used, QColor(Qt::red)}}));
        EXPECT_EQ(app()->pieCapacity()->sections()[0]->fillColor(), QColor(Qt::green));
        EXPECT_DOUBLE_EQ(app()->pieCapacity()->sections()[0]->percent(), c.freeShare);
        EXPECT_DOUBLE_EQ(app()->pieCapacity()->sections()[1]->percent(), 1.0 - c.freeShare);
        EXPECT_EQ(app()->txTotal()->text(), "Uses of Total 8.00 GB");

        // No device: no slices, no lines.
        announce(DeviceNotifications::PhoneDisconnected, phone);
        EXPECT_TRUE(app()->pieCapacity()->sections().empty());
        EXPECT_TRUE(legendOf(app()).empty());
    }
}

// Alters a well-formed library so that its tracks can be read but its playlists cannot. The window
// must show the one track all the same and give a single alert that names the reason.
TEST_F(MainWindowFixture, ALibraryThatCannotBeReadWholeIsShownWithAnAlert)
{
    launch();
    auto phone = testsupport::FolderDevice::create(dir.filePath("phone"), iMobileDeviceTypeiPhone);
    testsupport::FixtureLibrary lib;
    testsupport::FixtureTrack song;
    song.pid = 1;
    song.title = "Song";
    song.fileName = "SONG.m4a";
    lib.tracks = {song};
    const QString library = phone->localPath("iTunes_Control/iTunes/MediaLibrary.sqlitedb");
    ASSERT_TRUE(testsupport::writeMediaLibrary(library, testsupport::LibrarySchema::MediaLibrary1150090, lib));
    {
        // Playlists without end: the load reads the tracks and says what it left.
        auto db = testsupport::FixtureDatabase::open(library);
        ASSERT_TRUE(db);
        // The view takes the table's name, and its query counts 1, 2, 3 without end, so reading
        // all its rows would never finish. The loader has to notice that it is a view, which is
        // the reason given in the alert.
        ASSERT_TRUE(db->exec("DROP TABLE container; CREATE VIEW container AS WITH RECURSIVE r(x) AS (SELECT 1 "
                             "UNION ALL SELECT x + 1 FROM r) SELECT x AS container_pid, 'P' AS name FROM r;"));
    }

    announce(DeviceNotifications::NewPhoneConnected, phone);
    ASSERT_TRUE(spinUntil([&] { return app()->mediaLoader() && !app()->mediaLoader()->busy(); }));
    // The alert may come after the loader has gone idle, so it gets a wait of its own.
    ASSERT_TRUE(spinUntil([&] { return !dialogs->asked.empty(); }));
    EXPECT_EQ(app()->mediaLoader()->allTracks().size(), 1u);
    ASSERT_EQ(dialogs->asked.size(), 1u);
    EXPECT_EQ(dialogs->asked[0].kind, "alert");
    EXPECT_EQ(dialogs->asked[0].message,
              "The device's library could not be read whole: \"container\" is a view, not a table.");
    EXPECT_TRUE(BusyWindowController::closed()) << "the alert comes after the busy window";
}

// The shown device must not notice that another one leaves: it keeps its place in the list, its
// texts and the very same loader object, and no reload notice goes out.
TEST_F(MainWindowFixture, RemovingADeviceThatIsNotShownKeepsTheShownOneAndItsLoad)
{
    launch();
    auto shown = makePod("KEPTPOD", 2);
    announce(DeviceNotifications::NewPodConnected, shown);
    ASSERT_TRUE(spinUntil([&] { return app()->mediaLoader() && !app()->mediaLoader()->busy(); }));
    const MediaLoaderPtr loader = app()->mediaLoader();
    auto other = makePod("OTHERPOD", 1);
    announce(DeviceNotifications::NewPodConnected, other);
    ASSERT_EQ(app()->listedDeviceNames(), (QStringList{"KEPTPOD", "OTHERPOD"}));

    // Drops the notices of the first load, so that any entry found later comes from the removal.
    reloads.clear();
    announce(DeviceNotifications::PodDisconnected, other);
    // Gives a reload that was only queued the time to show up before its absence is checked.
    spinFor(50);
    EXPECT_EQ(app()->listedDeviceNames(), QStringList{"KEPTPOD"});
    EXPECT_EQ(app()->cmbDevices()->currentIndex(), 0);
    EXPECT_EQ(app()->mediaLoader(), loader) << "the shown device is not loaded again";
    EXPECT_TRUE(reloads.isEmpty()) << reloads.join(",").toStdString();
    EXPECT_EQ(app()->txtDevName()->text(), "KEPTPOD");
    EXPECT_EQ(app()->txtConnectedDevices()->text(), "1 Device Connected");
    EXPECT_EQ(app()->tabTop()->currentWidget(), app()->contents());
}

// The chosen device changes its index as others come and go. With the third pod chosen, removing
// the first moves the choice from index 2 to 1, and this must not be taken for a new choice by the
// user, which would load the pod again.
TEST_F(MainWindowFixture, TheListKeepsTheShownDeviceSelectedWhateverIsRemoved)
{
    launch();
    auto first = makePod("FIRSTPOD", 1);
    auto second = makePod("SECONDPOD", 2);
    auto third = makePod("THIRDPOD", 3);
    for (const auto& pod : {first, second, third})
        announce(DeviceNotifications::NewPodConnected, pod);
    ASSERT_EQ(app()->listedDeviceNames(), (QStringList{"FIRSTPOD", "SECONDPOD", "THIRDPOD"}));
    app()->cmbDevices()->setCurrentIndex(2);   // the user chooses the last one
    ASSERT_TRUE(spinUntil([&] {
        return app()->mediaLoader() && app()->mediaLoader()->myDevice() == third && !app()->mediaLoader()->busy();
    }));
    const MediaLoaderPtr shownLoader = app()->mediaLoader();

    // A device before it goes: the list still has the shown device selected, nothing is loaded.
    announce(DeviceNotifications::PodDisconnected, first);
    spinFor(50);
    EXPECT_EQ(app()->listedDeviceNames(), (QStringList{"SECONDPOD", "THIRDPOD"}));
    EXPECT_EQ(app()->cmbDevices()->currentText(), "THIRDPOD");
    EXPECT_EQ(app()->mediaLoader(), shownLoader);
    EXPECT_EQ(app()->txtDevName()->text(), "THIRDPOD");
    EXPECT_EQ(app()->txtConnectedDevices()->text(), "2 Devices Connected");

    // Choosing the other device shows it.
    app()->cmbDevices()->setCurrentIndex(0);
    ASSERT_TRUE(spinUntil([&] {
        return app()->mediaLoader() && app()->mediaLoader()->myDevice() == second && !app()->mediaLoader()->busy();
    }));
    EXPECT_EQ(app()->txtDevName()->text(), "SECONDPOD");
    EXPECT_EQ(app()->cmbDevices()->currentText(), "SECONDPOD");

    // A new arrival leaves the choice where it is.
    auto fourth = makePod("FOURTHPOD", 1);
    announce(DeviceNotifications::NewPodConnected, fourth);
    EXPECT_EQ(app()->cmbDevices()->currentText(), "SECONDPOD");
    EXPECT_EQ(app()->mediaLoader()->myDevice(), second);

    // The shown device goes: the first remaining one is shown and selected.
    announce(DeviceNotifications::PodDisconnected, second);
    // The list was SECONDPOD, THIRDPOD, FOURTHPOD. With the first of them gone, THIRDPOD moves to
    // index 0 and FOURTHPOD to index 1, which is the entry chosen further down.
    ASSERT_TRUE(spinUntil([&] {
        return app()->mediaLoader() && app()->mediaLoader()->myDevice() == third && !app()->mediaLoader()->busy();
    }));
    EXPECT_EQ(app()->cmbDevices()->currentText(), "THIRDPOD");
    EXPECT_EQ(app()->cmbDevices()->currentIndex(), 0);
    EXPECT_EQ(app()->txtDevName()->text(), "THIRDPOD");
    // An arrival while the chosen device is not the first listed leaves that choice too.
    app()->cmbDevices()->setCurrentIndex(1);
    ASSERT_TRUE(spinUntil([&] {
        return app()->mediaLoader() && app()->mediaLoader()->myDevice() == fourth && !app()->mediaLoader()->busy();
    }));
    const MediaLoaderPtr fourthLoader = app()->mediaLoader();
    announce(DeviceNotifications::NewPodConnected, makePod("FIFTHPOD", 1));
    spinFor(50);
    EXPECT_EQ(app()->listedDeviceNames(), (QStringList{"THIRDPOD", "FOURTHPOD", "FIFTHPOD"}));
    EXPECT_EQ(app()->cmbDevices()->currentText(), "FOURTHPOD");
    EXPECT_EQ(app()->mediaLoader(), fourthLoader);
    EXPECT_EQ(app()->txtDevName()->text(), "FOURTHPOD");
}

namespace {

// The tracks page of the launched application, driven as the user drives it.
struct TracksPageDriver {
    // Not owned. The widgets are looked up through it at each call, so the driver holds no pointer
    // to any of them.
    TavrelAppDelegate* delegate;

    TracksController* tracks() const { return delegate->tracks(); }
    // Null when the window has no such child, as with the drawer below; the test asserts both
    // before it uses them.
    TrackInfoPanel* panel() const { return delegate->window()->findChild<TrackInfoPanel*>(); }
    TrackInfoDrawer* drawer() const { return delegate->window()->findChild<TrackInfoDrawer*>(); }

    // Searches the items below the outline's top level and selects the first with this label; a
    // label of the top level itself is not found. Selecting through the view's selection model
    // sends the same change signals as a click. An unknown label is recorded as a failure and
    // leaves the selection as it was.
    void choose(const QString& label) const
    {
        SourceOutlineModel* m = tracks()->outlineModel();
        for (int r = 0; r < m->rowCount(); ++r)
            for (int c = 0; c < m->rowCount(m->index(r, 0)); ++c) {
                const QModelIndex index = m->index(c, 0, m->index(r, 0));
                if (index.data().toString() == label) {
                    tracks()->olPlaylist()->selectionModel()->select(index, QItemSelectionModel::ClearAndSelect);
                    return;
                }
            }
        ADD_FAILURE() << "no node " << label.toStdString();
    }
    // Gathers the rows into one selection and applies it in a single step that replaces the old
    // one. Selecting them one after another would pass through a single selected row, which the
    // info panel would react to.
    void selectRows(const std::vector<int>& rows) const
    {
        QItemSelection sel;
        TracksTableModel* m = tracks()->tracksModel();
        for (int r : rows)
            sel.select(m->index(r, 0), m->index(r, m->columnCount() - 1));
        tracks()->tbTracks()->selectionModel()->select(sel, QItemSelectionModel::ClearAndSelect);
    }
    // What the panel and the drawer show: the title of the track, "" for none; and whether the
    // panel's rows and the drawer's fields agree with it.
    QString panelTitle() const
    {
        // The title in the table's data is the measure; the label, the window title, the rows and
        // the cover are checked against it.
        TransparentTableView* t = panel()->table();
        const QString shown = t->trackInfo().value("Title:").toString();
        EXPECT_EQ(panel()->txTitle()->text(), shown);
        EXPECT_EQ(panel()->windowTitle(), shown.isEmpty() ? QString("Track Info") : shown);
        if (shown.isEmpty()) {
            EXPECT_EQ(t->numberOfRowsInTableView(), 0);
            EXPECT_TRUE(panel()->artworkView()->pixmap().isNull());
        }
        return shown;
    }
    QString drawerTitle() const
    {
        // Without a title the artist and the cover must be empty as well, so that no part of an
        // earlier track stays in view.
        const QString shown = drawer()->fieldText("Title:");
        if (shown.isEmpty()) {
            EXPECT_TRUE(drawer()->fieldText("Artist:").isEmpty());
            EXPECT_TRUE(drawer()->coverView()->pixmap().isNull());
        }
        return shown;
    }
};

}   // namespace

// Goes from one selected row to several, back to one, to another playlist and finally to no
// device, reading the panel after each step. A track is described only while exactly one row is
// selected.
TEST_F(MainWindowFixture, TrackInfoShowsTheCurrentSingleSelectionOrNothing)
{
    launch();
    auto pod = makePod("INFOPOD", 3);
    announce(DeviceNotifications::NewPodConnected, pod);
    ASSERT_TRUE(spinUntil([&] { return app()->mediaLoader() && !app()->mediaLoader()->busy(); }));
    const TracksPageDriver page{delegate.get()};
    ASSERT_TRUE(page.panel() && page.drawer());
    QAction* inspector = delegate->window()->findChild<QAction*>("actionShowInspector");
    ASSERT_TRUE(inspector);
    page.choose("Library");
    ASSERT_EQ(page.tracks()->displayTracks().size(), 3u);

    page.selectRows({0});
    ASSERT_TRUE(page.panel()->isVisible()) << "the inspector shows by default";
    EXPECT_EQ(page.panelTitle(), QString("Song 1"));
    EXPECT_EQ(page.drawerTitle(), QString("Song 1"));

    // Several rows: no track is described, not even by the show-inspector command.
    page.selectRows({0, 1});
    EXPECT_EQ(page.panelTitle(), QString());
    EXPECT_EQ(page.drawerTitle(), QString());
    EXPECT_FALSE(page.drawer()->isOpen());
    // The command must not bring back Song 1, the track described before the selection grew.
    inspector->trigger();
    EXPECT_EQ(page.panelTitle(), QString());

    page.selectRows({1});
    EXPECT_EQ(page.panelTitle(), QString("Song 2"));
    EXPECT_EQ(page.drawerTitle(), QString("Song 2"));

    // Another playlist: its rows come unselected, and nothing is described.
    page.choose("INFOPOD Mix");
    // The playlist that makePod() writes holds track 1 only.
    ASSERT_EQ(page.tracks()->displayTracks().size(), 1u);
    EXPECT_EQ(page.panelTitle(), QString());
    EXPECT_EQ(page.drawerTitle(), QString());

    page.choose("Library");
    page.selectRows({2});
    EXPECT_EQ(page.panelTitle(), QString("Song 3"));

    // The device goes: nothing of it stays described, selected or reachable by the command.
    announce(DeviceNotifications::PodDisconnected, pod);
    EXPECT_EQ(app()->mediaLoader(), nullptr);
    EXPECT_EQ(page.panelTitle(), QString());
    EXPECT_EQ(page.drawerTitle(), QString());
    EXPECT_TRUE(page.tracks()->displayTracks().empty());
    EXPECT_TRUE(page.tracks()->selectedTracks().empty());
    inspector->trigger();
    EXPECT_EQ(page.panelTitle(), QString());
}

// Records three kinds of notice in one list as they come, with "loader" or "nil" added to the
// reloads. Comparing the joined text checks their order and their number at once, so an extra
// notice fails as surely as a missing one.
TEST_F(MainWindowFixture, PlayerStopAndLoadNoticesComeInOrder)
{
    launch();
    QStringList notices;
    auto& center = platform::NotificationCenter::defaultCenter();
    // Added after launch(), so notices posted during the start are not in the list.
    for (const char* name : {"msgStopPlaying", "msgProgressCanceled", "msgReloadMediaTracks"})
        observers.emplace_back(center, center.addObserver(name, [&notices](const platform::Notification& n) {
            QString entry = n.name;
            if (n.name == "msgReloadMediaTracks")
                entry += n.objectAs<MediaLoaderPtr>() ? " loader" : " nil";
            notices << entry;
        }));

    // Arrival: the selection stops the player and empties the browser; the end of the load ends
    // the status window and hands the loader to the browser.
    auto pod = makePod("NOTICEPOD", 1);
    announce(DeviceNotifications::NewPodConnected, pod);
    ASSERT_TRUE(spinUntil([&] { return app()->mediaLoader() && !app()->mediaLoader()->busy(); }));
    EXPECT_EQ(notices.join(", ").toStdString(),
              "msgStopPlaying, msgReloadMediaTracks nil, msgProgressCanceled, msgReloadMediaTracks loader");

    // Removal of the last device: the player stops once, the browser is emptied twice.
    notices.clear();
    announce(DeviceNotifications::PodDisconnected, pod);
    EXPECT_EQ(notices.join(", ").toStdString(), "msgStopPlaying, msgReloadMediaTracks nil, msgReloadMediaTracks nil");
}

// The family number in a pod's identity decides its picture: 11 and 5 share one, 15 and 105 have
// their own. For these pods the flag makes no difference, unlike for a touch.
TEST_F(MainWindowFixture, SummaryShowsTheIdentityAndPictureOfEachIPodFamily)
{
    launch();
    struct {
        int family;
        const char* picture;
    } const cases[] = {{105, "shuffle"}, {15, "nano"}, {11, "iPod"}, {5, "iPod"}};
    int n = 0;
    for (const auto& c : cases) {
        const QString name = QString("FAMILY%1").arg(++n);
        auto fixture = std::make_shared<testsupport::PodFixture>(dir.filePath(name), name);
        fixture->addTrack({1, "Song", "Artist", "Album"});
        // The running number keeps the pods' ids and serials apart: the first gets 000A2700123451
        // and 8K1, the values expected below.
        fixture->setIdentity({QString("000A270012345%1").arg(n), QString("8K%1").arg(n), "1.2.3", c.family});
        ASSERT_TRUE(fixture->write());
        pods.push_back(fixture);
        auto pod = fixture->device();
        EXPECT_EQ(AppController::DeviceImageName(pod, false), c.picture) << c.family;
        EXPECT_EQ(AppController::DeviceImageName(pod, true), c.picture) << c.family;
        announce(DeviceNotifications::NewPodConnected, pod);
        // The first pod stays the shown one and the later pods are only listed behind it, so the
        // summary can be checked for the first alone.
        if (n == 1) {
            EXPECT_EQ(app()->txtDevSerialNumber()->text(), "8K1");
            EXPECT_EQ(app()->txtDevFirmwareVersion()->text(), "1.2.3");
            EXPECT_EQ(app()->DeviceUUID(), "000A2700123451");
        }
    }
}

// A device name holding line breaks (the device keeps whatever it was given): the device list,
// one line high, shows each break as a blank, and the summary shows the name as it is.
TEST_F(MainWindowFixture, TheDeviceListShowsANameWithLineBreaksOnOneLine)
{
    launch();
    // A carriage return with its line feed is one break and gives one blank, not two. U+2029 and
    // U+2028, the Unicode separators for paragraphs and lines, count as breaks too. An empty name
    // becomes "n/a" in both places.
    const struct {
        QString name;
        QString listed;
        QString summary;
    } cases[] = {
        {"Line one\nLine two", "Line one Line two", "Line one\nLine two"},
        {"Windows\r\nend", "Windows end", "Windows\r\nend"},
        {"Old\rMac", "Old Mac", "Old\rMac"},
        {QString("Para%1graph%2line").arg(QChar(0x2029), QChar(0x2028)), "Para graph line",
         QString("Para%1graph%2line").arg(QChar(0x2029), QChar(0x2028))},
        {"Plain", "Plain", "Plain"},
        {"", "n/a", "n/a"},   // a device that gives no name is not listed as a blank entry
    };
    int n = 0;
    for (const auto& c : cases) {
        // The folder is named by number, as the device names hold line breaks and one of them is
        // empty.
        auto phone =
            testsupport::FolderDevice::create(dir.filePath(QString("phone%1").arg(++n)), iMobileDeviceTypeiPhone);
        phone->deviceName = c.name;
        announce(DeviceNotifications::NewPhoneConnected, phone);
        ASSERT_TRUE(spinUntil([&] {
            return app()->mediaLoader() && app()->mediaLoader()->myDevice() == phone && !app()->mediaLoader()->busy();
        }));
        EXPECT_EQ(app()->cmbDevices()->currentText(), c.listed) << n;
        EXPECT_EQ(app()->cmbDevices()->itemText(0), c.listed) << n;
        EXPECT_EQ(app()->txtDevName()->text(), c.summary) << n;
        if (n == 1)
            apptest::saveScreenshot(delegate->window(), "main-window-name-with-line-breaks");
        // Removed so that the next device is alone in the list, is shown at once and stands at
        // index 0.
        announce(DeviceNotifications::PhoneDisconnected, phone);
        ASSERT_TRUE(spinUntil([&] { return !app()->mediaLoader(); })) << n;
    }
}

// These surfaces keep their light colours under any palette, so text that took the dark palette's
// light colour would be lost on them. Each picture is cut down to the text, so that dark parts
// elsewhere cannot pass for it.
TEST_F(MainWindowFixture, UnderADarkPaletteTheTextOnTheLightSurfacesStaysDark)
{
    // In place before launch(), so that the widgets are created under the dark palette.
    const apptest::DarkPalette dark;

    launch();
    announce(DeviceNotifications::NewPodConnected, makePod("DARKPOD", 2));
    ASSERT_TRUE(spinUntil([&] { return app()->mediaLoader() && !app()->mediaLoader()->busy(); }));
    delegate->window()->resize(1000, 700);
    delegate->window()->show();
    spinFor(50);

    // The summary first, then the tracks of the library with the bar under them.
    QWidget* summary = app()->txtDevName()->parentWidget();
    // Taken now, because choosing "Library" in the next step replaces the summary page with the
    // tracks.
    const QImage summaryText = summary->grab(app()->txtDevName()->geometry()).toImage();
    browsertest::chooseOutlineItem(*delegate->tracks(), "Library");
    TracksPage* page = delegate->tracks()->tracksPage();
    // Waits for the status text as well as the page: an empty label would have no text whose
    // colour could be judged.
    ASSERT_TRUE(spinUntil([&] { return page->isVisible() && !page->txStatus()->text().isEmpty(); }));
    spinFor(50);

    SourceOutlineView* outline = delegate->tracks()->olPlaylist();
    const QModelIndex music = testsupport::outlineIndex(delegate->tracks()->outlineModel(), "Music");
    ASSERT_TRUE(music.isValid());
    // The row right of its picture: the item's text alone, not chosen.
    const QRect musicText = outline->visualRect(music).adjusted(24, 0, 0, 0);
    QWidget* status = app()->txtConnectedDevices()->parentWidget();
    const struct {
        const char* what;
        QImage picture;
    } cases[] = {
        {"device summary (white)", summaryText},
        {"source outline (blue-grey)", outline->viewport()->grab(musicText).toImage()},
        {"status strip (grey gradient)", status->grab(app()->txtConnectedDevices()->geometry()).toImage()},
        {"bar under the tracks (grey gradient)", page->bottomView()->grab(page->txStatus()->geometry()).toImage()},
    };
    for (const auto& c : cases) {
        // An empty area gives a null picture, which has no pixels to judge.
        ASSERT_FALSE(c.picture.isNull()) << c.what;
        EXPECT_TRUE(apptest::showsDarkText(c.picture)) << c.what << ": its text does not read on its light background";
    }
}

// These controls have no visible label, so their names are read through Qt's accessibility
// interface, the way a screen reader gets them, and not from the widgets' properties.
TEST_F(MainWindowFixture, AScreenReaderNamesTheControlsThatShowNoLabel)
{
    launch();
    TracksController* tracks = delegate->tracks();
    const struct {
        QWidget* control;
        const char* name;
    } cases[] = {
        {tracks->searchField(), "Search"},
        {tracks->tbTracks(), "Tracks"},
        {tracks->olPlaylist(), "Sources"},
    };
    for (const auto& c : cases) {
        QAccessibleInterface* face = QAccessible::queryAccessibleInterface(c.control);
        ASSERT_TRUE(face) << c.name;
        EXPECT_EQ(face->text(QAccessible::Name), c.name);
    }
}
