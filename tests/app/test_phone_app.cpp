// The whole application in-process with an iPhone on the simulated device framework: the phone
// arrives through the device services registry and the iOS detector, its SQLite library (built
// from a real device's table definitions) is loaded, its summary and playlists are shown, two of
// its tracks are transferred into the music library, and it goes again. An iPhone that is not
// paired is told to the user instead of being listed.

#include "AppTestSupport.h"
#include "BrowserTestSupport.h"
#include "PodFixture.h"
#include "QtPrinters.h"
#include "SimulatedPhoneApp.h"
#include "SqliteLibraryFixture.h"
#include "TestEnvironment.h"

#include "app/file_browser/FileBrowserModel.h"
#include "app/file_browser/FileBrowserPreview.h"
#include "app/file_browser/FileSystemBrowserPage.h"
#include "app/main_window/AppController.h"
#include "app/main_window/SourceOutline.h"
#include "app/main_window/TavrelAppDelegate.h"
#include "app/main_window/TracksController.h"
#include "app/main_window/TracksPage.h"
#include "app/main_window/TracksTableModel.h"
#include "app/views/NamedImages.h"
#include "app/views/PieView.h"
#include "device_services/Kestrova.h"
#include "device_services/SimulatedFramework.h"
#include "devices/DeviceManager.h"
#include "devices/iPhoneDetector.h"
#include "devices/iPhoneDevice.h"
#include "itunes/MusicLibrary.h"
#include "itunes/iTunesLibrary.h"
#include "itunes/iTunesWrapper.h"
#include "platform/Plist.h"
#include "settings/Helpers.h"
#include "settings/Settings.h"

#include <QComboBox>
#include <QDirIterator>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMainWindow>
#include <QProcess>
#include <QScopeGuard>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using apptest::spinUntil;

const QString kPhone = "00008020-000A1B2C3D4E5F60";

// A MediaLibrary.sqlitedb of a real device's generation in an iPhone's media folder, with four
// songs and their files, and two playlists.
void writePhoneMedia(const QString& media)
{
    testsupport::FixtureLibrary lib;
    struct Song {
        const char* title;
        const char* artist;
        const char* album;
        int number, plays, rating;
        qint64 ms;   // as the library gives it; the files themselves are short
    };
    const Song songs[] = {
        {"Highway Song", "The Drivers", "Long Roads", 1, 12, 80, 215000},
        {"Night Drive", "The Drivers", "Long Roads", 2, 3, 60, 187500},
        {"Rest Stop", "The Drivers", "Long Roads", 3, 0, 0, 64000},
        {"Harbour Lights", "Sea Shanty Club", "Tides", 7, 5, 100, 242000},
    };
    qint64 pid = -6917529027641081800LL;
    for (const Song& s : songs) {
        testsupport::FixtureTrack t;
        t.pid = ++pid;
        t.title = s.title;
        t.artist = s.artist;
        t.albumArtist = s.artist;
        t.album = s.album;
        t.genre = "Rock";
        t.trackNumber = s.number;
        t.playCount = s.plays;
        t.rating = s.rating;
        t.lengthMs = s.ms;
        t.kind = "WAV audio file";
        t.fileName = QString("%1.wav").arg(QString(s.title).remove(' '));
        const QByteArray bytes = testsupport::PodFixture::wavBytes(400);
        t.fileSize = bytes.size();
        ASSERT_TRUE(testsupport::writeFile(media + "/" + t.folder + "/" + t.fileName, bytes));
        lib.tracks.push_back(t);
    }
    const qint64 first = lib.tracks.front().pid;
    lib.playlists.push_back({1001, "Road Trip", false, false, false, {first + 1, first, first + 2}});
    lib.playlists.push_back({1002, "Harbour", false, false, false, {first + 3}});
    QString error;
    ASSERT_TRUE(testsupport::writeMediaLibrary(media + "/iTunes_Control/iTunes/MediaLibrary.sqlitedb",
                                               testsupport::LibrarySchema::MediaLibrary1150090, lib, &error))
        << error.toStdString();
}

struct PhoneApp : apptest::SimulatedPhoneApp {
    QString phoneId() const override { return kPhone; }

    void SetUp() override
    {
        SimulatedPhoneApp::SetUp();
        Settings& s = Settings::settings();
        s.setTrackOrganized(true);
        s.setDefaultPlaylistName(QString("Tavrel"));
    }

    // An iPhone whose media area holds its library (writePhoneMedia()).
    void preparePhone()
    {
        sim->addDevice(kPhone, {{"DeviceName", "Road Phone"},
                                {"ProductType", "iPhone10,3"},
                                {"ProductVersion", "12.4"},
                                {"BuildVersion", "16G77"},
                                {"FirmwareVersion", "iBoot-4513.260.81"},
                                {"ModelNumber", "MQ8L2"},
                                {"PhoneNumber", "+1 (555) 010-0199"},
                                {"SerialNumber", "F2LXK0ABJCL8"}});
        sim->setDeviceInfo(kPhone, "FSTotalBytes", "64000000000");
        sim->setDeviceInfo(kPhone, "FSFreeBytes", "24000000000");
        ASSERT_NO_FATAL_FAILURE(writePhoneMedia(sim->mediaFolder(kPhone)));
    }

    void choose(const QString& label) { browsertest::chooseOutlineItem(*tracks(), label); }
    void selectRows(const std::vector<int>& rows) { browsertest::selectTrackRows(*tracks(), rows); }

    // The tracks of the music library as written on disk, by file path.
    QMap<QString, QVariantMap> libraryTracksByPath()
    {
        iTunesWrapper::closeMusicLibrary();
        QMap<QString, QVariantMap> out;
        const auto v = platform::plist::readFile(folders->music() + "/iTunes/iTunes Music Library.xml");
        EXPECT_TRUE(v.has_value());
        for (const QVariant& t : v.value_or(QVariant()).toMap().value("Tracks").toMap()) {
            const QVariantMap m = t.toMap();
            out.insert(MusicLibrary::pathFromFileUrl(m.value("Location").toString()).value_or(""), m);
        }
        return out;
    }
};

}   // namespace

TEST_F(PhoneApp, AnIPhoneIsListedLoadedShownAndItsTracksTransferred)
{
    preparePhone();
    launch();
    connectPhone();

    // The device list and the summary.
    ASSERT_EQ(app()->cmbDevices()->count(), 1);
    EXPECT_EQ(app()->cmbDevices()->itemText(0), "Road Phone");
    const iMobileDevicePtr device = app()->mediaLoader()->myDevice();
    ASSERT_TRUE(std::dynamic_pointer_cast<iPhoneDevice>(device));
    EXPECT_EQ(app()->tabTop()->currentWidget(), app()->contents());
    struct Field {
        const char* name;
        QString shown, expected;
    } const fields[] = {
        {"name", app()->txtDevName()->text(), "Road Phone"},
        {"capacity", app()->txtDevCapacity()->text(), Helpers::CapacityString(64000000000ull)},
        {"serial", app()->txtDevSerialNumber()->text(), "F2LXK0ABJCL8"},
        {"phone", app()->txtDevPhoneNumber()->text(), "+1 (555) 010-0199"},
        {"model", app()->txtDevModelNumber()->text(), "MQ8L2"},
        {"firmware", app()->txtDevFirmwareVersion()->text(), "iBoot-4513.260.81"},
        {"os", app()->DeviceOSVersion(), "12.4 (16G77)"},
        {"connected", app()->txtConnectedDevices()->text(), "1 Device Connected"},
    };
    for (const Field& f : fields)
        EXPECT_EQ(f.shown, f.expected) << f.name;
    EXPECT_EQ(AppController::DeviceImageName(device, false), "iPhone");
    EXPECT_EQ(app()->ivDevice()->pixmap().toImage(), NamedImages::pixmap("iPhone", QSize(128, 128)).toImage());
    const auto& wedges = app()->pieCapacity()->sections();
    ASSERT_EQ(wedges.size(), 4u) << "free, songs, videos and others";
    EXPECT_NEAR(wedges[0]->percent(), 24.0 / 64.0, 1e-9);
    EXPECT_EQ(app()->txSong()->text(),
              QString("Song (%1)").arg(Helpers::CapacityString(4 * testsupport::PodFixture::wavBytes(400).size())));
    apptest::saveScreenshot(delegate->window(), "phone-summary");

    // The outline: the phone's file areas (the hidden folder with the welcome document was made
    // on the device) and its playlists.
    EXPECT_EQ(browsertest::outlineLines(tracks()->outlineModel()),
              (QStringList{"Information", "DATA", "  Disk", "  File System", "  Apps", "MEDIA", "  Library", "  Music",
                           "  Movies", "  Ringtons", "  Podcasts", "  Road Trip", "  Harbour"}));
    EXPECT_TRUE(QFileInfo(sim->mediaFolder(kPhone) + "/.TavrelDisk/Welcome to Tavrel.pdf").isFile());

    choose("Road Trip");
    ASSERT_EQ(tracks()->tabContents()->currentWidget(), tracks()->tracksPage());
    QStringList titles;
    for (const TrackRecordPtr& t : tracks()->displayTracks())
        titles << t->stringValue("title");
    ASSERT_EQ(titles, (QStringList{"Night Drive", "Highway Song", "Rest Stop"}));
    EXPECT_EQ(tracks()->txStatus()->text(), "3 Items");

    // Two tracks into the music folder and the music library.
    selectRows({0, 1});
    apptest::saveScreenshot(delegate->window(), "phone-playlist");
    tracks()->OnTransferSelected();
    const QString music = folders->music();
    const QString folder = music + "/The Drivers/Long Roads";
    QStringList copied;
    QDirIterator it(music, {"*.wav"}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        copied << QDir(music).relativeFilePath(it.next());
    copied.sort();
    EXPECT_EQ(copied,
              (QStringList{"The Drivers/Long Roads/01 Highway Song.wav", "The Drivers/Long Roads/02 Night Drive.wav"}));
    EXPECT_EQ(testsupport::readFile(folder + "/02 Night Drive.wav"),
              testsupport::readFile(sim->mediaFolder(kPhone) + "/iTunes_Control/Music/F00/NightDrive.wav"));
    apptest::saveScreenshot(delegate->window(), "phone-after-transfer");

    const auto inLibrary = libraryTracksByPath();
    ASSERT_EQ(inLibrary.size(), 2);
    struct Expected {
        const char* file;
        const char* name;
        int number, plays, rating;
    };
    for (const Expected& e : {Expected{"/01 Highway Song.wav", "Highway Song", 1, 12, 80},
                              Expected{"/02 Night Drive.wav", "Night Drive", 2, 3, 60}}) {
        SCOPED_TRACE(e.name);
        ASSERT_TRUE(inLibrary.contains(folder + e.file));
        const QVariantMap t = inLibrary.value(folder + e.file);
        EXPECT_EQ(t.value("Name").toString(), e.name);
        EXPECT_EQ(t.value("Artist").toString(), "The Drivers");
        EXPECT_EQ(t.value("Album").toString(), "Long Roads");
        EXPECT_EQ(t.value("Genre").toString(), "Rock");
        EXPECT_EQ(t.value("Track Number").toInt(), e.number);
        EXPECT_EQ(t.value("Play Count").toInt(), e.plays);
        EXPECT_EQ(t.value("Rating").toInt(), e.rating);
    }

    // The phone goes: the window is back at its welcome page.
    sim->detachDevice(kPhone);
    ASSERT_TRUE(spinUntil([&] { return app()->cmbDevices()->count() == 0; }));
    EXPECT_EQ(app()->tabTop()->currentWidget(), app()->welcome());
    EXPECT_FALSE(app()->mediaLoader());
}

TEST_F(PhoneApp, AnIPhoneThatIsNotPairedIsToldNotListed)
{
    preparePhone();
    sim->injectFailure({.call = "AMDeviceStartSession", .status = static_cast<int32_t>(0xe8000025u), .device = kPhone});
    launch();
    const QString ownWelcome = app()->welcomeText()->text();
    sim->attachDevice(kPhone);
    ASSERT_TRUE(spinUntil([&] { return app()->txtPairingStatus()->isVisible(); }, 3000));
    EXPECT_EQ(app()->cmbDevices()->count(), 0);
    EXPECT_FALSE(app()->mediaLoader());
    EXPECT_TRUE(app()->txtPairingStatus()->text().contains("not paired with this computer"));
    EXPECT_TRUE(app()->txtPairingStatus()->text().contains("idevicepair pair"));
    ASSERT_TRUE(spinUntil([&] { return app()->tabTop()->currentWidget() == app()->welcome(); }, 3000));
    EXPECT_TRUE(app()->welcomeText()->text().contains("idevicepair pair"));
    apptest::saveScreenshot(delegate->window(), "phone-not-paired");

    sim->detachDevice(kPhone);
    ASSERT_TRUE(spinUntil([&] { return !app()->txtPairingStatus()->isVisible(); }));
    EXPECT_EQ(app()->welcomeText()->text(), ownWelcome);
}

// A paired phone whose media area is refused (locked, or the service prohibited): it is listed,
// and the load says that its library could not be read instead of showing an empty phone.
TEST_F(PhoneApp, AnIPhoneWhoseMediaAreaIsRefusedIsToldNotShownEmpty)
{
    preparePhone();
    launch();
    for (const int32_t status : {static_cast<int32_t>(0xe8000025u), AMDStatus::InvalidService}) {
        SCOPED_TRACE(status);
        sim->clearFailures();
        sim->injectFailure(
            {.call = "AMDeviceStartService", .status = status, .device = kPhone, .path = "com.apple.afc"});
        dialogs->asked.clear();
        connectPhone();
        ASSERT_EQ(app()->cmbDevices()->count(), 1);
        EXPECT_TRUE(app()->mediaLoader()->allTracks().empty());
        ASSERT_TRUE(spinUntil([&] { return !dialogs->asked.empty(); }, 3000))
            << "the empty phone was shown without a word";
        ASSERT_EQ(dialogs->asked.size(), 1u);
        EXPECT_EQ(dialogs->asked[0].kind, "alert");
        EXPECT_TRUE(dialogs->asked[0].message.contains("could not be read")) << dialogs->asked[0].message.toStdString();
        sim->detachDevice(kPhone);
        ASSERT_TRUE(spinUntil([&] { return app()->cmbDevices()->count() == 0; }));
    }
}

// The window is made once and kept for the whole run: a system font changed while a page is shown
// reaches every part of it that has no font of its own, no line is cut, the tracks page's status
// line stays in the middle of its bar, and back at the normal font each part has the place it had.
TEST_F(PhoneApp, EachPageFollowsASystemFontChangedWhileItIsShown)
{
    preparePhone();
    ASSERT_TRUE(testsupport::writeFile(sim->mediaFolder(kPhone) + "/notes.txt", "plain words"));
    launch();
    QMainWindow* window = delegate->window();
    window->show();
    const QFont normal = QApplication::font();
    const auto restore = qScopeGuard([&] { QApplication::setFont(normal); });
    QFont large = normal;
    large.setPointSizeF(20);

    // Whether a widget or one of its parents up to the window was given a font of its own.
    const auto ownFont = [&](const QWidget* w) {
        for (; w && w != window; w = w->parentWidget())
            if (w->testAttribute(Qt::WA_SetFont))
                return true;
        return false;
    };
    const auto shownParts = [&] {
        QList<QWidget*> shown;
        for (QWidget* w : window->findChildren<QWidget*>())
            if (w->isVisible())
                shown << w;
        return shown;
    };
    const auto tracksPage = [&] { return tracks()->tracksPage(); };
    const struct {
        const char* page;
        std::function<void()> show;
        std::function<void()> checkLarge;
    } pages[] = {
        {"welcome",
         [&] { ASSERT_TRUE(spinUntil([&] { return app()->tabTop()->currentWidget() == app()->welcome(); }, 3000)); },
         {}},
        {"summary", [&] { ASSERT_NO_FATAL_FAILURE(connectPhone()); }, {}},
        {"tracks", [&] { choose("Road Trip"); },
         [&] {
             const QWidget* bar = tracksPage()->bottomView();
             const QLabel* status = tracksPage()->txStatus();
             EXPECT_NEAR(status->geometry().center().x(), bar->rect().center().x(), 2)
                 << "the status line is not in the middle of its bar";
         }},
        {"files",
         [&] {
             choose("File System");
             auto* page = qobject_cast<FileSystemBrowserPage*>(tracks()->fileBrowserPage());
             ASSERT_TRUE(page);
             ASSERT_TRUE(spinUntil([&] { return page->model()->rowCount(page->parentIndexForColumn(0)) > 0; }));
             const QModelIndex root = page->parentIndexForColumn(0);
             for (int r = 0; r < page->model()->rowCount(root); ++r)
                 if (page->model()->index(r, 0, root).data().toString() == "notes.txt")
                     page->fsBrowser()->setCurrentIndex(page->model()->index(r, 0, root));
             ASSERT_TRUE(spinUntil([&] { return page->preview()->node() && page->preview()->isVisible(); }));
         },
         {}},
    };
    for (const auto& p : pages) {
        SCOPED_TRACE(p.page);
        ASSERT_NO_FATAL_FAILURE(p.show());
        apptest::spinFor(50);
        QHash<QWidget*, QRect> atNormal;
        for (QWidget* w : shownParts())
            atNormal.insert(w, w->geometry());

        QApplication::setFont(large);
        QCoreApplication::processEvents();
        apptest::saveScreenshot(window, QString("main-window-%1-font-changed-to-20pt").arg(p.page));
        const qreal points = window->fontInfo().pointSizeF();
        EXPECT_NEAR(points, 20, 0.5);
        for (QWidget* w : shownParts()) {
            const std::string name = w->objectName().toStdString() + " (" + w->metaObject()->className() + ")";
            if (!ownFont(w)) {
                EXPECT_EQ(w->fontInfo().pointSizeF(), points) << name;
            }
            // A line of text is neither squeezed nor cut at its parent's edge.
            const auto* label = qobject_cast<QLabel*>(w);
            if (label && !label->text().isEmpty()) {
                EXPECT_GE(label->height(), label->fontMetrics().height()) << name;
                EXPECT_TRUE(label->parentWidget()->rect().contains(label->geometry())) << name;
            }
        }
        if (p.checkLarge)
            p.checkLarge();

        QApplication::setFont(normal);
        QCoreApplication::processEvents();
        apptest::spinFor(50);
        for (QWidget* w : shownParts())
            if (atNormal.contains(w)) {
                EXPECT_EQ(w->geometry(), atNormal.value(w)) << w->objectName().toStdString();
            }
    }
}

// The real program over the libimobiledevice framework, under its own X server, with libusbmuxd
// pointed at the usbmuxd stand-in: one iPhone holding the library above, and one device without
// a pair record. The phone is listed and loaded, and the other one is told as not paired.
TEST(Launch, RealProgramShowsAnIPhoneThroughUsbmuxd)
{
    for (const char* tool : {"Xvfb", "import"})
        if (QStandardPaths::findExecutable(tool).isEmpty())
            GTEST_SKIP() << tool << " is not installed";
    QTemporaryDir dir;   // under /tmp: the socket path must stay short
    ASSERT_TRUE(dir.isValid());
    const QString media = dir.filePath("media");
    ASSERT_NO_FATAL_FAILURE(writePhoneMedia(media));
    const QJsonObject phone{
        {"udid", kPhone},
        {"name", "Road Phone"},
        {"product_type", "iPhone10,3"},
        {"product_version", "12.4"},
        {"media_folder", media},
        {"lockdown", QJsonObject{{"", QJsonObject{{"SerialNumber", "F2LXK0ABJCL8"}, {"ModelNumber", "MQ8L2"}}}}},
    };
    const QJsonObject stranger{{"udid", "00008020-000A1B2C3D4E5F99"},
                               {"name", "Stranger"},
                               {"pair_record", QJsonValue()}};
    ASSERT_TRUE(testsupport::writeFile(dir.filePath("config.json"),
                                       QJsonDocument(QJsonObject{{"devices", QJsonArray{phone, stranger}}}).toJson()));
    const QString socket = dir.filePath("mux");
    QProcess standin;
    standin.start(TAVREL_PYTHON3, {TAVREL_USBMUXD_STANDIN, "serve", "--socket", "UNIX:" + socket, "--config",
                                   dir.filePath("config.json"), "--log", dir.filePath("requests.jsonl")});
    ASSERT_TRUE(standin.waitForStarted(10000));
    ASSERT_TRUE(standin.waitForReadyRead(20000)) << standin.readAllStandardError().toStdString();
    ASSERT_TRUE(standin.readLine().startsWith("ready")) << standin.readAllStandardError().toStdString();

    const QString home = dir.filePath("home");
    QDir().mkpath(home + "/Music");
    QDir().mkpath(home + "/run");
    QFile::setPermissions(home + "/run", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QString shot = QString(TAVREL_SCREENSHOT_DIR) + "/launch-with-phone.png";
    QDir().mkpath(TAVREL_SCREENSHOT_DIR);
    QFile::remove(shot);
    const QString log = dir.filePath("app.log");
    // The program's private temporary folder goes here; the script ends the program with a
    // termination request, after which nothing of it may be left.
    const QString temp = dir.filePath("tmp");
    QDir().mkpath(temp);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TMPDIR", temp);
    QProcess run;
    run.setProcessEnvironment(env);
    run.start("sh", {QString(TAVREL_SOURCE_DIR) + "/tests/app/launch_with_standin.sh", TAVREL_BINARY, shot, home, log,
                     "UNIX:" + socket});
    ASSERT_TRUE(run.waitForFinished(90000));
    EXPECT_EQ(run.exitCode(), 0) << run.readAllStandardError().toStdString();
    standin.terminate();
    standin.waitForFinished(10000);
    EXPECT_TRUE(QDir(temp).entryList({"Tavrel-*"}, QDir::Dirs | QDir::Hidden).isEmpty())
        << "a termination request left the program's temporary folder behind";

    const QByteArray out = testsupport::readFile(log);
    EXPECT_TRUE(out.contains("new phone connected:Road Phone")) << out.toStdString();
    EXPECT_TRUE(out.contains("DEVICE NOT PAIRED")) << out.toStdString();
    // The program never pairs: nothing asked the stand-in to.
    const QByteArray requests = testsupport::readFile(dir.filePath("requests.jsonl"));
    EXPECT_FALSE(requests.contains("\"Pair\"")) << "a pairing request was sent";
    EXPECT_TRUE(requests.contains("MediaLibrary.sqlitedb")) << "the library was not read";

    const QImage img(shot);
    ASSERT_FALSE(img.isNull()) << "no screenshot";
    auto shows = [&img](QRgb colour) { return apptest::imageShows(img, colour); };
    // The summary with the pie of the loaded content: free space (green) and the others
    // (yellow), each at alpha 0.7 over white.
    EXPECT_TRUE(shows(qRgb(198, 233, 133))) << "no free wedge of the capacity pie";
    EXPECT_TRUE(shows(qRgb(255, 245, 195))) << "no others wedge of the capacity pie";
}
