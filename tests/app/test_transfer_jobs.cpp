#include "BrowserTestSupport.h"
#include "QtPrinters.h"
#include "app/main_window/TavrelAppDelegate.h"

#include <QDirIterator>
#include <QEventLoop>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

using namespace browsertest;

namespace {

// The titles in each of the library's user playlists, in their order.
QMap<QString, QStringList> playlistTitles(RecordingLibrary& library)
{
    const auto byID = library.tracksByPersistentID();
    const auto playlists = library.userPlaylists();
    QMap<QString, QStringList> placed;
    for (auto it = playlists.begin(); it != playlists.end(); ++it) {
        QStringList titles;
        for (const QString& id : it.value())
            titles << byID.value(id).value("Name").toString();
        placed.insert(it.key(), titles);
    }
    return placed;
}

struct TransferTest : ::testing::Test {
    QTemporaryDir dir;
    std::unique_ptr<BrowserWindow> w = std::make_unique<BrowserWindow>();
    std::shared_ptr<testsupport::FolderDevice> device =
        testsupport::FolderDevice::create(dir.filePath("dev"), iMobileDeviceTypeiPhone);
    std::unique_ptr<RecordingLibrary> library;
    MediaLoaderPtr loader;
    QString destination;

    void SetUp() override
    {
        destination = dir.filePath("dest");
        useTransferPreferences(destination);
        library = std::make_unique<RecordingLibrary>(w->folders.music());
    }
    void TearDown() override { library.reset(); }

    void show(const std::vector<DeviceTrack>& tracks, const std::vector<DevicePlaylist>& playlists = {})
    {
        loader = loadLibrary(device, tracks, playlists);
        w->show(loader);
        w->choose("Library");
    }
    TracksController* tracks() { return w->tracks.get(); }
    ActivityController* activity() { return ActivityController::controller(); }
    QString icon(const QString& title) { return trackTitled(loader, title)->stringValue("iconStatus"); }
    QString fileOf(const QString& title, const QString& artist = "Artist", const QString& album = "Album",
                   int number = 1)
    {
        return QString("%1/%2/%3/%4 %5.wav").arg(destination, artist, album).arg(number, 2, 10, QChar('0')).arg(title);
    }
    // Every file below a folder, relative to it.
    static QStringList filesBelow(const QString& folder)
    {
        QStringList out;
        QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext())
            out << QDir(folder).relativeFilePath(it.next());
        out.sort();
        return out;
    }
};

}   // namespace

TEST_F(TransferTest, TransferSelectedEndsAtTheLastTrackAndMarksEachRow)
{
    show({{1, "One"}, {2, "Two", "Artist", "Album", DeviceTrack::Song, true, false}, {3, "Three"}, {4, "Four"}},
         {{"Mix", {3}}});
    w->selectRows({0, 1, 2});
    ShowCounter windowShows(activity()->window());
    // The rows the table is told to draw again: the marks must reach the screen, not only the records.
    std::vector<std::pair<int, int>> redrawn;
    const auto redraws = QObject::connect(tracks()->tracksModel(), &QAbstractItemModel::dataChanged,
                                          [&](const QModelIndex& from, const QModelIndex& to) {
                                              redrawn.emplace_back(from.row(), to.row());
                                          });
    tracks()->OnTransferSelected();
    QObject::disconnect(redraws);

    ASSERT_FALSE(redrawn.empty()) << "the table was never reloaded";
    EXPECT_EQ(redrawn.back(), std::make_pair(0, 3)) << "the last reload covers every row";
    EXPECT_EQ(windowShows.shows, 1);
    EXPECT_TRUE(ActivityController::closed());
    EXPECT_EQ(activity()->labelTask()->text(), "Transferring track 3 of 3");
    EXPECT_EQ(activity()->pgTask()->value(), ActivityController::kBarScale);
    EXPECT_EQ(icon("One"), "already-in-itunes.png");
    EXPECT_EQ(icon("Two"), "error.png") << "a track without a file";
    EXPECT_EQ(icon("Three"), "already-in-itunes.png");
    EXPECT_EQ(icon("Four"), "track16") << "not selected";
    EXPECT_TRUE(QFileInfo::exists(fileOf("One")));
    EXPECT_TRUE(QFileInfo::exists(fileOf("Three")));
    EXPECT_FALSE(QFileInfo::exists(fileOf("Four")));

    // Both are in the library; the one a device playlist holds is in the playlist of that name.
    const auto inLibrary = library->tracksByPersistentID();
    const QString one = trackTitled(loader, "One")->stringValue("persistentID");
    const QString three = trackTitled(loader, "Three")->stringValue("persistentID");
    ASSERT_TRUE(inLibrary.contains(one));
    ASSERT_TRUE(inLibrary.contains(three));
    EXPECT_EQ(library->userPlaylists().value("Mix"), QStringList{three});
    // No partial file is left behind.
    for (const QString& f : filesBelow(destination))
        EXPECT_FALSE(f.contains(".part")) << f.toStdString();
    EXPECT_EQ(device->journal().filter("download").size(), 2) << "no copy is tried without a file";
}

TEST_F(TransferTest, TransferPlacesTracksByThePreferences)
{
    const struct {
        const char* what;
        bool choosePlaylist;
        bool addToPlaylistPreference;
        void (TracksController::*command)();
        QMap<QString, QStringList> playlists;   // playlist -> titles
        QString storedPlaylist = "Tavrel";
    } cases[] = {
        {"transfer, playlist of the device",
         true,
         false,
         &TracksController::OnTransferSelected,
         {{"Mix", {"One"}}, {"Other", {"Two"}}}},
        {"transfer, the default playlist",
         false,
         false,
         &TracksController::OnTransferSelected,
         {{"Tavrel", {"One", "Two"}}}},
        {"copy and add, the default playlist",
         true,
         true,
         &TracksController::OnCopyAddToiTunes,
         {{"Tavrel", {"One", "Two"}}}},
        {"copy and add, no placement", true, false, &TracksController::OnCopyAddToiTunes, {}},
        // Sending to the library places nothing, whatever the preferences ask of the other commands.
        {"send to the library", true, true, &TracksController::OnCopyToITunes, {}},
        {"send to the library, the default playlist", false, true, &TracksController::OnCopyToITunes, {}},
        // A blank name stored (by hand, or by an older run) is the default playlist, as the
        // preferences window shows it.
        {"transfer, a blank name stored",
         false,
         false,
         &TracksController::OnTransferSelected,
         {{"Tavrel", {"One", "Two"}}},
         "  "},
        {"copy and add, an empty name stored",
         true,
         true,
         &TracksController::OnCopyAddToiTunes,
         {{"Tavrel", {"One", "Two"}}},
         ""},
        {"transfer all, the default playlist",
         true,
         true,
         &TracksController::OnTransferAllTracks,
         {{"Tavrel", {"One", "Two", "Three"}}}},
        {"transfer all, no placement", true, false, &TracksController::OnTransferAllTracks, {}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        library.reset();
        destination = dir.filePath(QString("dest%1").arg(n));
        useTransferPreferences(destination);
        library = std::make_unique<RecordingLibrary>(dir.filePath(QString("music%1").arg(n++)));
        Settings::settings().setChoosePlaylist(c.choosePlaylist);
        Settings::settings().setAddToPlaylist(c.addToPlaylistPreference);
        Settings::settings().setDefaultPlaylistName(c.storedPlaylist);
        show({{1, "One"}, {2, "Two"}, {3, "Three"}}, {{"Mix", {1}}, {"Other", {2, 1}}});
        w->selectRows({0, 1});
        (tracks()->*c.command)();
        EXPECT_EQ(playlistTitles(*library), c.playlists);
        EXPECT_EQ(icon("One"), "already-in-itunes.png");
        EXPECT_EQ(icon("Two"), "already-in-itunes.png");
    }
}

TEST_F(TransferTest, TransferredTracksAreMarkedInTheLibraryAtOnceAndAtTheNextLoad)
{
    // The index of the library as the first load of the run builds it: empty yet.
    iTunesLibrary::itLibrary().loadTracks();
    ASSERT_TRUE(iTunesLibrary::itLibrary().IsLoaded());
    // Two records of the same song (the device holds it twice), and one that stays behind.
    show({{1, "One"}, {2, "Two"}, {3, "One"}});
    w->selectRows({0});
    tracks()->OnTransferSelected();
    const TrackList& all = loader->allTracks();
    ASSERT_EQ(all.size(), 3u);
    const QString pid = all[0]->stringValue("persistentID");
    ASSERT_FALSE(pid.isEmpty());
    EXPECT_EQ(all[0]->stringValue("iconStatus"), "already-in-itunes.png");
    EXPECT_EQ(all[2]->stringValue("iconStatus"), "already-in-itunes") << "the same song, now in the library";
    EXPECT_EQ(all[2]->stringValue("persistentID"), pid);
    EXPECT_EQ(all[1]->stringValue("iconStatus"), "track16");
    EXPECT_FALSE(all[1]->contains("persistentID"));

    // The device shown anew in the same run (another choice of device, a reconnection): its
    // new records are matched against a library index that holds the track.
    const MediaLoaderPtr again = loadLibrary(device, {{1, "One"}, {2, "Two"}, {3, "One"}}, {});
    iTunesLibrary::isTracksInITunes(again->allTracks());
    EXPECT_EQ(again->allTracks()[0]->stringValue("iconStatus"), "already-in-itunes");
    EXPECT_EQ(again->allTracks()[0]->stringValue("persistentID"), pid);
    EXPECT_FALSE(again->allTracks()[1]->contains("persistentID"));
}

TEST_F(TransferTest, CopyToFolderAsksForTheFolderAndLeavesTheLibraryAlone)
{
    show({{1, "Same"}, {2, "Same"}, {3, "Other"}});
    w->selectRows({0, 1, 2});

    // Cancelled: nothing happens.
    ShowCounter windowShows(activity()->window());
    w->dialogs->folderAnswers.push_back(std::nullopt);
    tracks()->OnCopyToMac();
    ASSERT_FALSE(w->dialogs->asked.empty());
    EXPECT_EQ(w->dialogs->asked.back().kind, "folder");
    EXPECT_EQ(w->dialogs->asked.back().message, "Choose a Location");
    EXPECT_EQ(w->dialogs->asked.back().buttons, QStringList{"Save"}) << "the panel's button";
    EXPECT_EQ(windowShows.shows, 0);
    EXPECT_TRUE(device->journal().filter("download").isEmpty());

    // Answered: the tracks go there by the pattern, names that collide get numbers.
    const QString chosen = dir.filePath("chosen");
    QDir().mkpath(chosen);
    w->dialogs->folderAnswers.push_back(chosen);
    tracks()->OnCopyToMac();
    EXPECT_EQ(windowShows.shows, 1);
    EXPECT_EQ(filesBelow(chosen),
              (QStringList{"Artist/Album/01 Other.wav", "Artist/Album/01 Same (1).wav", "Artist/Album/01 Same.wav"}));
    EXPECT_EQ(activity()->labelTask()->text(), "3 / 3 copied");
    EXPECT_EQ(activity()->pgTask()->value(), ActivityController::kBarScale);
    EXPECT_FALSE(library->calls.contains(MusicLibrary::kAddTrack));
    EXPECT_TRUE(library->tracksByPersistentID().isEmpty());
    EXPECT_EQ(trackTitled(loader, "Other")->stringValue("macpath"), chosen + "/Artist/Album/01 Other.wav");
    EXPECT_EQ(icon("Other"), "track16") << "a plain copy leaves the icons";
}

// The toolbar's items and the table's menu (the same items, and two of its own) each run their
// own command: by what they ask, where the tracks go, and the playlists they are placed in.
TEST_F(TransferTest, EachToolbarAndMenuItemRunsItsOwnCommand)
{
    const struct {
        const char* item;
        bool asksForAFolder;
        QStringList inLibrary;
        QMap<QString, QStringList> playlists;   // playlist -> titles
    } cases[] = {
        {"transferall", false, {"One"}, {{"Mix", {"One"}}}},
        {"copydevice", true, {}, {}},
        {"senditunes", false, {"One"}, {}},
        {"copyaddtoitunes", false, {"One"}, {{"Tavrel", {"One"}}}},
        {"transferalltracks", false, {"One", "Two"}, {{"Tavrel", {"One", "Two"}}}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.item);
        library.reset();
        destination = dir.filePath(QString("dest%1").arg(n));
        useTransferPreferences(destination);
        library = std::make_unique<RecordingLibrary>(dir.filePath(QString("music%1").arg(n)));
        Settings::settings().setChoosePlaylist(true);
        Settings::settings().setAddToPlaylist(true);
        Settings::settings().setDefaultPlaylistName("Tavrel");
        const QString chosen = dir.filePath(QString("chosen%1").arg(n++));
        QDir().mkpath(chosen);
        show({{1, "One"}, {2, "Two"}}, {{"Mix", {1}}});
        w->selectRows({0});
        w->dialogs->asked.clear();
        w->dialogs->folderAnswers.push_back(chosen);

        const QList<QAction*>& menu = tracks()->tbTracks()->contextActions();
        const auto item = std::find_if(menu.begin(), menu.end(), [&](QAction* a) { return a->objectName() == c.item; });
        ASSERT_NE(item, menu.end());
        (*item)->trigger();

        const bool askedForAFolder = !w->dialogs->asked.empty() && w->dialogs->asked.front().kind == "folder";
        EXPECT_EQ(askedForAFolder, c.asksForAFolder);
        if (!c.asksForAFolder)
            w->dialogs->folderAnswers.clear();
        EXPECT_EQ(filesBelow(chosen).isEmpty(), !c.asksForAFolder) << "the folder chosen";
        QStringList inLibrary;
        for (const QVariantMap& t : library->tracksByPersistentID())
            inLibrary << t.value("Name").toString();
        inLibrary.sort();
        EXPECT_EQ(inLibrary, c.inLibrary);
        EXPECT_EQ(playlistTitles(*library), c.playlists);
    }
}

// Rows picked in any order are copied in the table's order: the first row of two tracks of one
// name keeps the name, the later one gets the number.
TEST_F(TransferTest, TracksPickedInAnyOrderAreCopiedInTheTablesOrder)
{
    show({{1, "Same"}, {2, "Same"}});
    w->selectRows({1, 0});
    const TrackList picked = tracks()->selectedTracks();
    ASSERT_EQ(picked.size(), 2u);
    EXPECT_EQ(picked[0], tracks()->displayTracks()[0]);
    EXPECT_EQ(picked[1], tracks()->displayTracks()[1]);
    const QString chosen = dir.filePath("chosen");
    QDir().mkpath(chosen);
    w->dialogs->folderAnswers.push_back(chosen);
    tracks()->OnCopyToMac();
    EXPECT_EQ(tracks()->displayTracks()[0]->stringValue("macpath"), chosen + "/Artist/Album/01 Same.wav");
    EXPECT_EQ(tracks()->displayTracks()[1]->stringValue("macpath"), chosen + "/Artist/Album/01 Same (1).wav");
}

TEST_F(TransferTest, EmptySelectionStartsNoJob)
{
    show({{1, "One"}});
    const struct {
        const char* what;
        void (TracksController::*command)();
        bool alert;
    } cases[] = {
        {"transfer", &TracksController::OnTransferSelected, true},
        {"copy to folder", &TracksController::OnCopyToMac, false},
        {"copy to library", &TracksController::OnCopyToITunes, false},
        {"copy and add", &TracksController::OnCopyAddToiTunes, false},
    };
    ShowCounter windowShows(activity()->window());
    for (const auto& c : cases) {
        w->dialogs->asked.clear();
        w->selectRows({});
        (tracks()->*c.command)();
        EXPECT_EQ(windowShows.shows, 0) << c.what;
        if (c.alert) {
            ASSERT_EQ(w->dialogs->asked.size(), 1u) << c.what;
            EXPECT_EQ(w->dialogs->asked[0].kind, "alert");
            EXPECT_EQ(w->dialogs->asked[0].message, "You must select at least one track before you can transfer.");
            EXPECT_EQ(w->dialogs->asked[0].buttons, QStringList{"OK"});
        } else {
            EXPECT_TRUE(w->dialogs->asked.empty()) << c.what << ": no panel, no alert";
        }
    }
    EXPECT_TRUE(device->journal().filter("download").isEmpty());
}

TEST_F(TransferTest, AnEmptyOrRelativeDestinationFailsTheJobBeforeAnyTrack)
{
    show({{1, "One"}, {2, "Two"}});
    const struct {
        const char* what;
        QString destination;             // the preference
        std::optional<QString> chosen;   // the folder of a copy to a folder
        void (TracksController::*command)();
        QString message;
    } cases[] = {
        {"transfer, empty", "", std::nullopt, &TracksController::OnTransferSelected,
         "No folder is set for transferred tracks."},
        {"transfer, blank", "   ", std::nullopt, &TracksController::OnTransferSelected,
         "No folder is set for transferred tracks."},
        {"copy to library, relative", "Music/tracks", std::nullopt, &TracksController::OnCopyToITunes,
         "The folder for transferred tracks, \"Music/tracks\", is not a full path."},
        {"transfer all, relative", "tracks", std::nullopt, &TracksController::OnTransferAllTracks,
         "The folder for transferred tracks, \"tracks\", is not a full path."},
        {"copy to folder, relative", "/unused", QString("here"), &TracksController::OnCopyToMac,
         "The folder \"here\" is not a full path."},
        {"transfer, a file URL that is not a path", "file://localhost/a%zz", std::nullopt,
         &TracksController::OnTransferSelected,
         "The folder for transferred tracks, \"file://localhost/a%zz\", is not a full path."},
    };
    ShowCounter windowShows(activity()->window());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Settings::settings().setTransferDestinationPath(c.destination);
        w->dialogs->asked.clear();
        if (c.chosen)
            w->dialogs->folderAnswers.push_back(*c.chosen);
        w->selectRows({0, 1});
        (tracks()->*c.command)();
        ASSERT_FALSE(w->dialogs->asked.empty());
        const auto& alert = w->dialogs->asked.back();
        EXPECT_EQ(alert.kind, "alert");
        EXPECT_EQ(alert.message, c.message);
        EXPECT_EQ(alert.informative, c.chosen ? "Choose a folder such as one in your home folder."
                                              : "Choose the folder in the Transfer pane of the preferences.");
        EXPECT_EQ(alert.buttons, QStringList{"OK"});
        EXPECT_EQ(windowShows.shows, 0) << "no progress window for a job that cannot start";
        EXPECT_TRUE(device->journal().filter("download").isEmpty()) << "a track was tried";
        EXPECT_EQ(icon("One"), "track16");
        EXPECT_EQ(icon("Two"), "track16");
        EXPECT_TRUE(library->tracksByPersistentID().isEmpty());
    }
    // The working folder of the process holds nothing of it either.
    EXPECT_FALSE(QFileInfo::exists("Music/tracks"));
    EXPECT_FALSE(QFileInfo::exists("tracks"));
    EXPECT_FALSE(QFileInfo::exists("here"));
}

TEST_F(TransferTest, TransferAllWithoutADeviceShowsTheAlertInsideTheWindow)
{
    // Notes whether the progress window was open when the alert came.
    struct Dialogs : testsupport::ScriptedDialogs {
        std::vector<bool> windowOpen;
        int runAlert(const Alert& alert) override
        {
            windowOpen.push_back(!ActivityController::closed());
            return ScriptedDialogs::runAlert(alert);
        }
    };
    auto dialogs = std::make_shared<Dialogs>();
    const platform::DialogsOverride installed(dialogs);
    w->show(nullptr);
    ShowCounter windowShows(activity()->window());
    platform::NotificationCenter::defaultCenter().post("msgTransferAllTracks");
    EXPECT_EQ(windowShows.shows, 1);
    ASSERT_EQ(dialogs->asked.size(), 1u);
    EXPECT_EQ(dialogs->asked[0].message, "You must select at least one track before you can transfer.");
    EXPECT_EQ(dialogs->windowOpen, std::vector<bool>{true});
    EXPECT_TRUE(ActivityController::closed());
}

TEST_F(TransferTest, TransferAllCopiesEveryTrackOfTheDevice)
{
    show({{1, "One"}, {2, "Two"}, {3, "Three"}});
    w->selectRows({0});
    platform::NotificationCenter::defaultCenter().post("msgTransferAllTracks");
    for (const char* t : {"One", "Two", "Three"})
        EXPECT_EQ(icon(t), "already-in-itunes.png") << t;
    EXPECT_EQ(library->tracksByPersistentID().size(), 3);
}

TEST_F(TransferTest, TheCopyDelegateReportsBytesAndStopsOnCancel)
{
    show({{1, "Big", "Artist", "Album", DeviceTrack::Song, true, true, 0, 3 * 262144 + 10}});
    std::vector<double> seen;   // the job bar while the track is copied
    // Chunks slower than the window's redraws, so each one shows.
    device->copyDelayMs = 150;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (activity()->labelJob()->text() == "Copying Big")
            seen.push_back(double(activity()->pgJob()->value()) / ActivityController::kBarScale);
    });
    poll.start(5);
    w->selectRows({0});
    tracks()->OnCopyToITunes();
    poll.stop();
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](double f) { return f > 0.2 && f < 0.9; }))
        << "the bar moves with each chunk";

    // The delegate answers from the cancel flag, and is taken off the device after the job.
    ActivityController::setCancel(true);
    EXPECT_FALSE(tracks()->shouldContinue());
    ActivityController::setCancel(false);
    EXPECT_TRUE(tracks()->shouldContinue());
    // Were the controller still the device's delegate, the cancel flag would stop this copy.
    ActivityController::setCancel(true);
    EXPECT_TRUE(device->downloadFile(devicePathFor(1), dir.filePath("probe.wav")));
    ActivityController::setCancel(false);
    EXPECT_EQ(icon("Big"), "already-in-itunes.png");
}

// A request to end the program during a job, as a logout sends it: the job stops as a cancel
// stops it, and the program quits only once the job has ended and its window has closed.
TEST_F(TransferTest, ATerminationRequestDuringAJobStopsItAndQuitsOnceItHasEnded)
{
    show({{1, "One"}, {2, "Two"}, {3, "Three"}});
    w->selectRows({0, 1, 2});
    device->copyDelayMs = 300;   // the request comes while the first track is being copied
    bool windowClosedAtQuit = false;
    const QMetaObject::Connection atQuit = QObject::connect(qApp, &QCoreApplication::aboutToQuit,
                                                            [&] { windowClosedAtQuit = ActivityController::closed(); });
    bool timedOut = false;
    QTimer::singleShot(0, [&] {
        QTimer::singleShot(100, &TavrelAppDelegate::terminationRequested);
        QTimer::singleShot(20000, [&] {
            timedOut = true;
            QApplication::exit(1);
        });
        tracks()->OnTransferSelected();
    });
    // The program's own event loop, as the job runs from it.
    EXPECT_EQ(QApplication::exec(), 0);
    QObject::disconnect(atQuit);
    ActivityController::setCancel(false);

    EXPECT_FALSE(timedOut);
    EXPECT_TRUE(windowClosedAtQuit) << "the program quit while the job's window was open";
    EXPECT_LT(device->journal().filter("download").size(), 3) << "the job went on after the request";
    EXPECT_FALSE(QFileInfo::exists(fileOf("Three")));
}

// A request to end the program that comes while a dialog is open, here the folder panel: the job
// its answer starts stops as one running at the request does, and the program quits after it.
TEST_F(TransferTest, ATerminationRequestWhileTheFolderPanelIsOpenStopsTheJobItStarts)
{
    show({{1, "One"}, {2, "Two"}, {3, "Three"}});
    w->selectRows({0, 1, 2});
    device->copyDelayMs = 300;
    // The panel stays open a while, as a user reads it, and the request comes meanwhile.
    struct OpenPanel : testsupport::ScriptedDialogs {
        QString folder;
        std::optional<QString> chooseFolder(const QString& title, const QString& start, const QString& prompt) override
        {
            ScriptedDialogs::chooseFolder(title, start, prompt);
            QEventLoop open;
            QTimer::singleShot(0, &TavrelAppDelegate::terminationRequested);
            QTimer::singleShot(200, &open, &QEventLoop::quit);
            open.exec();
            return folder;
        }
    };
    auto panel = std::make_shared<OpenPanel>();
    panel->folder = dir.filePath("chosen");
    QDir().mkpath(panel->folder);
    const platform::DialogsOverride installed(panel);
    QObject test;
    bool timedOut = false;
    QTimer::singleShot(0, &test, [&] {
        QTimer::singleShot(20000, &test, [&] {
            timedOut = true;
            QApplication::exit(1);
        });
        tracks()->OnCopyToMac();
    });
    EXPECT_EQ(QApplication::exec(), 0);
    ActivityController::setCancel(false);

    EXPECT_FALSE(timedOut);
    ASSERT_FALSE(panel->asked.empty());
    EXPECT_EQ(panel->asked.front().kind, "folder");
    EXPECT_LT(device->journal().filter("download").size(), 3) << "the job ran to its end after the request";
}
