// The whole application in-process: a disk-mode iPod is announced, loaded, shown in the outline
// and its tracks transferred from the window into a folder and the music library.

#include "AppTestSupport.h"
#include "BrowserTestSupport.h"
#include "PodFixture.h"
#include "TestEnvironment.h"

#include "app/main_window/AppController.h"
#include "app/main_window/SourceOutline.h"
#include "app/main_window/TavrelAppDelegate.h"
#include "app/main_window/TracksController.h"
#include "app/main_window/TracksPage.h"
#include "app/main_window/TracksTableModel.h"
#include "app/views/NamedImages.h"
#include "app/windows/ActivityController.h"
#include "devices/DeviceManager.h"
#include "itunes/MusicLibrary.h"
#include "itunes/iTunesLibrary.h"
#include "itunes/iTunesWrapper.h"
#include "platform/Plist.h"
#include "settings/Settings.h"

#include <QDateTime>
#include <QDirIterator>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>

#include <gtest/gtest.h>

namespace {

using apptest::spinUntil;

// Runs the application in this process against a fixture iPod and checks what a transfer leaves in
// the music folder, the window and the music library. A test calls launch(), then connectPod(),
// which returns once the device is loaded; choose() and selectRows() then set up the transfer.
// Files are looked up below the temporary music folder, and the library is read back from its XML
// file, not through the application's objects. The settings, the library index and the open music
// library are shared by the whole process, so SetUp() resets them before a test launches anything.
struct LibraryBrowserApp : ::testing::Test {
    QTemporaryDir dir;
    std::unique_ptr<testsupport::TempFolders> folders;
    std::shared_ptr<testsupport::ScriptedDialogs> dialogs;
    std::unique_ptr<DeviceManager> manager;
    std::unique_ptr<TavrelAppDelegate> delegate;
    std::unique_ptr<testsupport::PodFixture> pod;

    void SetUp() override
    {
        apptest::testApp();
        folders = std::make_unique<testsupport::TempFolders>();
        iTunesWrapper::closeMusicLibrary();   // the music library of this test's music folder
        // The index outlives a test. One left loaded by an earlier test would keep the next device
        // load from walking this test's library.
        iTunesLibrary::itLibrary().resetForTesting();
        // The factory preferences, with the files organised by the naming pattern.
        Settings& s = Settings::settings();
        s.RestoreDefaults();
        // The expected paths depend on this: track 1 "Opening" becomes "The Band/First Album/01
        // Opening.wav".
        s.setTrackOrganized(true);
        s.setDefaultPlaylistName(QString("Tavrel"));
    }

    void TearDown() override
    {
        // A test that ends before launch() has no manager.
        if (manager)
            manager->stop();
        // The delegate was handed a plain pointer to the manager in launch(), so it has to go
        // first.
        delegate.reset();
        manager.reset();
        // Closing writes what is pending, so it happens here, while the temporary folders still
        // exist; they are members and go only after TearDown().
        iTunesWrapper::closeMusicLibrary();
        iTunesLibrary::itLibrary().resetForTesting();
    }

    void launch()
    {
        // An empty mount list keeps iPods mounted on the machine out of the test, so the device
        // under test is the one connectPod() announces.
        testsupport::writeFile(dir.filePath("empty-mountinfo"), "");
        iPodEnvironment env;
        env.mountInfoPath = dir.filePath("empty-mountinfo");
        manager = std::make_unique<DeviceManager>(platform::NotificationCenter::defaultCenter(), env);
        delegate = std::make_unique<TavrelAppDelegate>(Qt::NoModifier);
        delegate->awakeFromNib();
        // Installed before the application finishes launching, so that the scripted dialogs are in
        // place for whatever that step and the test open.
        dialogs = testsupport::ScriptedDialogs::install();
        delegate->applicationDidFinishLaunching(manager.get());
    }

    // Five tracks, the third without its file, in two playlists.
    std::shared_ptr<iPodDevice> makePod()
    {
        pod = std::make_unique<testsupport::PodFixture>(dir.filePath("pod"), "E2EPOD");
        using T = testsupport::PodFixture::Track;
        // Artist and album are the same for all tracks, so the copies land in one folder and their
        // names differ by number and title alone.
        auto track = [](uint32_t id, const char* title, uint32_t number, uint32_t plays, uint8_t rating, bool file) {
            T t;
            t.id = id;
            t.title = title;
            t.artist = "The Band";
            t.album = "First Album";
            t.trackNumber = number;
            t.playCount = plays;
            t.rating = rating;
            t.withFile = file;
            return t;
        };
        pod->addTrack(track(1, "Opening", 1, 3, 80, true));
        pod->addTrack(track(2, "Second Song", 2, 5, 60, true));
        pod->addTrack(track(3, "Lost One", 3, 7, 100, false));
        pod->addTrack(track(4, "Fourth", 4, 0, 40, true));
        pod->addTrack(track(5, "Finale", 12, 1, 20, true));
        // The order differs from the track ids on purpose of the checks: rows must read 2, 1, 3,
        // which a list sorted by id or number would not give.
        pod->addPlaylist("Road Trip", {2, 1, 3});
        pod->addPlaylist("Quiet", {4, 5});
        // An EXPECT, because gtest's ASSERT macros work only in functions that return void.
        EXPECT_TRUE(pod->write());
        return pod->device();
    }

    void connectPod(const std::shared_ptr<iPodDevice>& device)
    {
        // Posts the notification directly, in place of a mount monitor that finds the device.
        platform::NotificationCenter::defaultCenter().post(DeviceNotifications::NewPodConnected, {},
                                                           DeviceNotifications::userInfoForDevice(device));
        // An idle loader is not enough: the tracks controller must also have taken over that same
        // loader, or the outline and rows the test picks from could still be missing.
        ASSERT_TRUE(spinUntil([&] {
            return app()->mediaLoader() && !app()->mediaLoader()->busy() && tracks()->loader() == app()->mediaLoader();
        }));
    }

    AppController* app() { return delegate->app(); }
    TracksController* tracks() { return delegate->tracks(); }

    void choose(const QString& label) { browsertest::chooseOutlineItem(*tracks(), label); }
    void selectRows(const std::vector<int>& rows) { browsertest::selectTrackRows(*tracks(), rows); }

    // Looks the title up among the rows now displayed, so the playlist that holds it must be
    // chosen first. A missing row gives "(no row)", which fails a comparison with readable text
    // instead of passing for an empty icon.
    QString rowIcon(const QString& title)
    {
        for (const TrackRecordPtr& t : tracks()->displayTracks())
            if (t->stringValue("title") == title)
                return t->stringValue("iconStatus");
        return "(no row)";
    }

    // Hidden files are listed too, so a copy under a hidden name with this suffix would also be
    // found. Paths are relative to the folder.
    QStringList filesBelow(const QString& folder, const QString& suffix)
    {
        QStringList out;
        QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString f = it.next();
            if (f.endsWith(suffix))
                out << QDir(folder).relativeFilePath(f);
        }
        // QDirIterator promises no order, and the result is compared with fixed lists.
        out.sort();
        return out;
    }

    QString libraryFile() const { return folders->music() + "/iTunes/iTunes Music Library.xml"; }

    // The library as written on disk: each track by its file path.
    QMap<QString, QVariantMap> libraryTracksByPath()
    {
        iTunesWrapper::closeMusicLibrary();   // writes what is pending and closes the library
        QMap<QString, QVariantMap> out;
        const auto v = platform::plist::readFile(libraryFile());
        EXPECT_TRUE(v.has_value());
        if (!v)
            return out;
        const QVariantMap lib = v->toMap();
        for (const QVariant& t : lib.value("Tracks").toMap()) {
            const QVariantMap m = t.toMap();
            // Keyed by path, so two entries for one file count once in size(), and an entry whose
            // Location cannot be turned into a path falls under the empty key.
            out.insert(MusicLibrary::pathFromFileUrl(m.value("Location").toString()).value_or(""), m);
        }
        return out;
    }

    // The names of the library's user playlists with their tracks' files, and the file lines of
    // each playlist's M3U8 file.
    QMap<QString, QStringList> libraryPlaylists()
    {
        // Playlist items name their tracks by Track ID only, so the ids are mapped to paths first.
        // The file is read as it stands, without closing the library: call libraryTracksByPath()
        // before this, as the tests do, to have pending changes written.
        QMap<qint64, QString> pathOf;
        const QVariantMap lib = platform::plist::readFile(libraryFile()).value_or(QVariant()).toMap();
        for (const QVariant& t : lib.value("Tracks").toMap())
            pathOf.insert(t.toMap().value("Track ID").toLongLong(),
                          MusicLibrary::pathFromFileUrl(t.toMap().value("Location").toString()).value_or(""));
        QMap<QString, QStringList> out;
        for (const QVariant& p : lib.value("Playlists").toList()) {
            const QVariantMap m = p.toMap();
            // The master playlist stands for the whole library and is not one the transfer fills.
            if (m.value("Master").toBool())
                continue;
            QStringList files;
            // An id without a track gives an empty string, which keeps its place in the list and
            // shows up as a mismatch.
            for (const QVariant& item : m.value("Playlist Items").toList())
                files << pathOf.value(item.toMap().value("Track ID").toLongLong());
            out.insert(m.value("Name").toString(), files);
        }
        return out;
    }
    QStringList m3uFiles(const QString& playlist)
    {
        QStringList out;
        const QString text = QString::fromUtf8(
            testsupport::readFile(folders->music() + "/iTunes/Playlists/" + MusicLibrary::playlistFileName(playlist)));
        // Lines that start with # are M3U directives or remarks; what remains are the file paths
        // in playing order.
        for (const QString& line : text.split('\n', Qt::SkipEmptyParts))
            if (!line.startsWith('#'))
                out << line;
        return out;
    }
};

// The progress window drawn over the main window where it sits on screen.
QPixmap progressOverWindow(QWidget* window, QWidget* sheet)
{
    QPixmap shot = window->grab();
    QPainter p(&shot);
    // The difference of the two global origins is the sheet's place inside the window: a sheet at
    // (300, 140) over a window at (100, 100) is drawn at (200, 40).
    p.drawPixmap(sheet->mapToGlobal(QPoint(0, 0)) - window->mapToGlobal(QPoint(0, 0)), sheet->grab());
    return shot;
}

}   // namespace

// Follows one playlist through a transfer, checking the window, the files, the library and the
// M3U8 file in turn, then repeats it with duplicates avoided. The track without a file runs
// through both rounds as the failing case.
TEST_F(LibraryBrowserApp, TransfersChosenTracksIntoTheFolderAndTheMusicLibrary)
{
    launch();
    connectPod(makePod());
    delegate->window()->resize(1100, 660);
    EXPECT_EQ(tracks()->tabContents()->currentWidget(), app()->summaryPage());
    apptest::saveScreenshot(delegate->window(), "browser-device-information");

    choose("Road Trip");
    ASSERT_EQ(tracks()->tabContents()->currentWidget(), tracks()->tracksPage());
    QStringList titles;
    for (const TrackRecordPtr& t : tracks()->displayTracks())
        titles << t->stringValue("title");
    // Fatal on a mismatch, because the rows selected below and the model row read later are
    // counted in this order.
    ASSERT_EQ(titles, (QStringList{"Second Song", "Opening", "Lost One"}));
    EXPECT_EQ(tracks()->txStatus()->text(), "3 Items");
    selectRows({0, 1, 2});
    EXPECT_TRUE(tracks()->tbiCopyDevice()->isEnabled());
    apptest::saveScreenshot(delegate->window(), "browser-playlist");

    // The default destination is the music folder; the window is shot while a track is copied.
    const QString music = folders->music();
    ASSERT_EQ(Settings::settings().transferDestinationPath(), music);
    ActivityController* activity = ActivityController::controller();
    bool shot = false;
    QTimer watch;
    // The transfer call below returns only when the work is over, so the progress window has to be
    // caught from a timer that fires while that call processes events. The flag limits it to one
    // shot, and the lambda may hold references to locals because the timer is stopped before they
    // go.
    QObject::connect(&watch, &QTimer::timeout, [&] {
        // The window shows the first report at once; later ones come at most ten times a second.
        if (!shot && !ActivityController::closed() && activity->labelTask()->text().startsWith("Transferring track ") &&
            activity->labelJob()->text().startsWith("Copying")) {
            shot = true;
            QDir().mkpath(TAVREL_SCREENSHOT_DIR);
            activity->window()->grab().save(QString(TAVREL_SCREENSHOT_DIR) + "/browser-transfer-progress.png");
            progressOverWindow(delegate->window(), activity->window())
                .save(QString(TAVREL_SCREENSHOT_DIR) + "/browser-transfer-progress-over-window.png");
        }
    });
    // An interval of zero fires on each pass of the event loop, which gives the best chance to
    // catch a short copy.
    watch.start(0);
    tracks()->OnTransferSelected();
    watch.stop();
    EXPECT_TRUE(shot);
    EXPECT_TRUE(ActivityController::closed());
    // The track without a file is counted as well, and the label keeps its last text after the
    // window has closed.
    EXPECT_EQ(activity->labelTask()->text(), "Transferring track 3 of 3");

    const QString folder = music + "/The Band/First Album";
    EXPECT_EQ(filesBelow(music, ".wav"),
              (QStringList{"The Band/First Album/01 Opening.wav", "The Band/First Album/02 Second Song.wav"}));
    EXPECT_EQ(testsupport::readFile(folder + "/01 Opening.wav"), testsupport::readFile(pod->localFileFor(1)));
    EXPECT_EQ(rowIcon("Second Song"), "already-in-itunes.png");
    EXPECT_EQ(rowIcon("Opening"), "already-in-itunes.png");
    EXPECT_EQ(rowIcon("Lost One"), "error.png");
    const TracksTableModel* model = tracks()->tracksModel();
    // Row 2 is "Lost One". This checks the picture the table draws, where rowIcon() sees just the
    // icon's name.
    const QPixmap drawn = model->index(2, model->columnOf("iconStatus")).data(Qt::DecorationRole).value<QPixmap>();
    // Compared as images, since QPixmap has no equality operator.
    EXPECT_EQ(drawn.toImage(), NamedImages::pixmap("error.png", QSize(16, 16)).toImage());
    apptest::saveScreenshot(delegate->window(), "browser-after-transfer");

    // The library holds both copies with their play counts and ratings.
    const auto inLibrary = libraryTracksByPath();
    ASSERT_TRUE(inLibrary.contains(folder + "/01 Opening.wav"));
    ASSERT_TRUE(inLibrary.contains(folder + "/02 Second Song.wav"));
    // Two of the three selected tracks: the one that failed must leave no entry behind.
    EXPECT_EQ(inLibrary.size(), 2);
    const QVariantMap opening = inLibrary.value(folder + "/01 Opening.wav");
    EXPECT_EQ(opening.value("Name").toString(), "Opening");
    EXPECT_EQ(opening.value("Play Count").toInt(), 3);
    EXPECT_EQ(opening.value("Rating").toInt(), 80);
    const QVariantMap second = inLibrary.value(folder + "/02 Second Song.wav");
    EXPECT_EQ(second.value("Play Count").toInt(), 5);
    EXPECT_EQ(second.value("Rating").toInt(), 60);

    // Each track goes to the playlist named like the first device playlist that holds it. The
    // binary library's master playlist (named after the iPod, holding every track) comes first
    // among a disk-mode iPod's playlists, but is no playlist of a track's own.
    const auto playlists = libraryPlaylists();
    // The transfer order is kept, 2 before 1, and the failed track 3 is left out.
    EXPECT_EQ(playlists.value("Road Trip"), (QStringList{folder + "/02 Second Song.wav", folder + "/01 Opening.wav"}));
    EXPECT_FALSE(playlists.contains("E2EPOD"));
    EXPECT_FALSE(playlists.contains("Tavrel"));
    EXPECT_EQ(m3uFiles("Road Trip"), (QStringList{folder + "/02 Second Song.wav", folder + "/01 Opening.wav"}));

    // A second run that avoids duplicates copies nothing and adds nothing to the library.
    const QDateTime written = QFileInfo(folder + "/01 Opening.wav").lastModified();
    Settings::settings().setAvoidDuplicates(true);
    selectRows({0, 1, 2});
    tracks()->OnTransferSelected();
    EXPECT_EQ(filesBelow(music, ".wav"),
              (QStringList{"The Band/First Album/01 Opening.wav", "The Band/First Album/02 Second Song.wav"}));
    // The list of names would look the same had the file been overwritten, so its time is compared
    // too.
    EXPECT_EQ(QFileInfo(folder + "/01 Opening.wav").lastModified(), written);
    EXPECT_EQ(rowIcon("Opening"), "already-in-itunes.png");
    EXPECT_EQ(rowIcon("Lost One"), "error.png");
    EXPECT_EQ(libraryTracksByPath().size(), 2);
    Settings::settings().setAvoidDuplicates(false);
}

TEST_F(LibraryBrowserApp, TracksTheLibraryHoldsAreMarkedAndNotCopiedAgain)
{
    // The library already has "Fourth" of the same artist and album, in a folder of its own.
    const QString existing = dir.filePath("elsewhere/Fourth.wav");
    ASSERT_TRUE(testsupport::writeFile(existing, testsupport::PodFixture::wavBytes(100)));
    // Title, artist and album are the same as those of track 4 on the iPod, while the file lies
    // outside the music folder. The match therefore cannot come from the path.
    auto known = TrackRecord::create();
    known->setString("macpath", existing);
    known->setString("title", "Fourth");
    known->setString("artist", "The Band");
    known->setString("album", "First Album");
    ASSERT_TRUE(iTunesWrapper::importToItunes(known));
    // Drops the index so that the device load below walks the library afresh and meets the track
    // just imported.
    iTunesLibrary::itLibrary().resetForTesting();

    launch();
    connectPod(makePod());
    choose("Quiet");
    // A mark set at load has no ".png" at its end; one set by a transfer does. The same row reads
    // "already-in-itunes.png" further down, so the two stages can be told apart.
    EXPECT_EQ(rowIcon("Fourth"), "already-in-itunes");
    EXPECT_EQ(rowIcon("Finale"), "track16");
    delegate->window()->resize(1100, 660);
    apptest::saveScreenshot(delegate->window(), "browser-marked-tracks");

    Settings::settings().setAvoidDuplicates(true);
    Settings::settings().setChoosePlaylist(false);   // into "Tavrel"
    selectRows({0, 1});
    tracks()->OnTransferSelected();
    Settings::settings().setAvoidDuplicates(false);
    // "Fourth" is not copied, so "Finale", number 12, is the sole file in the music folder.
    EXPECT_EQ(filesBelow(folders->music(), ".wav"), QStringList{"The Band/First Album/12 Finale.wav"});
    EXPECT_EQ(rowIcon("Fourth"), "already-in-itunes.png");
    EXPECT_EQ(rowIcon("Finale"), "already-in-itunes.png");
    const auto inLibrary = libraryTracksByPath();
    EXPECT_EQ(inLibrary.size(), 2);
    // The skipped track still joins the playlist, with the path of the file the library already
    // had.
    EXPECT_EQ(libraryPlaylists().value("Tavrel"),
              (QStringList{existing, folders->music() + "/The Band/First Album/12 Finale.wav"}));

    // Without duplicate avoidance the marked track is copied again and becomes a new library track.
    const QString firstID = tracks()->displayTracks().front()->stringValue("persistentID");
    // Two empty ids would make the later comparison meaningless, so an empty one ends the test
    // here.
    ASSERT_FALSE(firstID.isEmpty());
    selectRows({0});
    tracks()->OnCopyToITunes();
    // Row 0 is still "Fourth"; its record must now carry the id of the new library entry.
    const QString secondID = tracks()->displayTracks().front()->stringValue("persistentID");
    EXPECT_FALSE(secondID.isEmpty());
    EXPECT_NE(secondID, firstID);
    EXPECT_EQ(filesBelow(folders->music(), ".wav"),
              (QStringList{"The Band/First Album/04 Fourth.wav", "The Band/First Album/12 Finale.wav"}));
    // The file elsewhere, "12 Finale.wav" and the new "04 Fourth.wav".
    EXPECT_EQ(libraryTracksByPath().size(), 3);
}
