#pragma once

// A main window with the tracks page of its own (no device registry, no main window controller),
// devices whose libraries the test writes, and a music library that records what was asked of it.

#include "../player/PlayerFakes.h"
#include "AppTestSupport.h"
#include "FolderDevice.h"
#include "ITunesDBWriter.h"
#include "OutlineLookup.h"
#include "PodFixture.h"
#include "TestEnvironment.h"

#include "app/main_window/MainWindow.h"
#include "app/main_window/SourceOutline.h"
#include "app/main_window/TracksController.h"
#include "app/main_window/TracksPage.h"
#include "app/main_window/TracksTableModel.h"
#include "app/views/NamedImages.h"
#include "app/windows/ActivityController.h"
#include "app/windows/WindowSupport.h"
#include "itunes/MusicLibrary.h"
#include "itunes/iTunesLibrary.h"
#include "itunes/iTunesWrapper.h"
#include "media_library/MediaLoader.h"
#include "media_library/TrackKeys.h"
#include "platform/NotificationCenter.h"
#include "platform/Plist.h"
#include "player/KNVolumeControl.h"
#include "player/MusicPlayer.h"
#include "settings/Settings.h"
#include "transfer/TracksTransfer.h"

#include <QEvent>
#include <QHeaderView>
#include <QMainWindow>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QToolBar>
#include <QWidgetAction>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

namespace browsertest {

// One track of a device library written by a test.
struct DeviceTrack {
    uint32_t id = 0;
    QString title;
    QString artist = "Artist";
    QString album = "Album";
    enum Kind { Song, Movie, Podcast } kind = Song;
    bool withFile = true;       // false: the library names a file the device does not have
    bool withLocation = true;   // false: the library names no file at all
    uint32_t size = 0;          // stored size; 0: the file's own
    int fileBytes = 2000;       // the media file's length
    uint8_t rating = 0;         // 0 to 100
    uint32_t playCount = 0;
    uint32_t trackNumber = 1;
    int milliseconds = 1000;
};

struct DevicePlaylist {
    QString name;
    std::vector<uint32_t> members;
};

inline QString devicePathFor(uint32_t id) { return QString("/iPod_Control/Music/F00/T%1.wav").arg(id); }

// Writes the library (an iTunesDB) and the media files into the device's folder and reads it
// into a new loader the way a load does: built-in playlists first, then the database.
inline MediaLoaderPtr loadLibrary(const std::shared_ptr<testsupport::FolderDevice>& device,
                                  const std::vector<DeviceTrack>& tracks, const std::vector<DevicePlaylist>& playlists)
{
    testsupport::ITunesDBWriter db;
    for (const DeviceTrack& t : tracks) {
        auto& w = db.addTrack(t.id);
        w.title(t.title).artist(t.artist).album(t.album).genre("Rock");
        switch (t.kind) {
        case DeviceTrack::Song:
            w.fileType("WAV audio file");
            break;
        case DeviceTrack::Movie:
            w.fileType("MPEG-4 video file");
            w.mediaType = 2;
            w.videoFlag = 1;
            break;
        case DeviceTrack::Podcast:
            w.fileType("WAV audio file");
            w.mediaType = 4;
            break;
        }
        if (t.withLocation)
            w.location(QString(devicePathFor(t.id)).replace('/', ':'));
        w.rating = t.rating;
        w.playCount = t.playCount;
        w.trackNumber = t.trackNumber;
        w.length = t.milliseconds;
        w.size = t.size ? t.size : static_cast<uint32_t>(t.fileBytes);
        if (t.withLocation && t.withFile) {
            QByteArray bytes = testsupport::PodFixture::wavBytes(50);
            if (bytes.size() < t.fileBytes)
                bytes.append(QByteArray(t.fileBytes - bytes.size(), '\0'));
            EXPECT_TRUE(testsupport::writeFile(device->localPath(devicePathFor(t.id)), bytes));
        }
    }
    for (const DevicePlaylist& p : playlists)
        db.addPlaylist(p.name, p.members);
    const QString dbPath = device->localPath("/iPod_Control/iTunes/iTunesDB");
    EXPECT_TRUE(QDir().mkpath(QFileInfo(dbPath).path()));
    EXPECT_TRUE(db.write(dbPath));
    auto loader = std::make_shared<MediaLoader>(device);
    loader->addBuiltInPlaylists();
    loader->loadDB(dbPath);
    return loader;
}

// A track of a loader by its title.
inline TrackRecordPtr trackTitled(const MediaLoaderPtr& loader, const QString& title)
{
    for (const TrackRecordPtr& t : loader->allTracks())
        if (t->stringValue(TrackKeys::Title) == title)
            return t;
    return nullptr;
}

inline QStringList titlesOf(const TrackList& tracks)
{
    QStringList out;
    for (const TrackRecordPtr& t : tracks)
        out << t->stringValue(TrackKeys::Title);
    return out;
}

// The music library of a music folder behind the script handlers, with the handlers called.
struct RecordingLibrary {
    std::unique_ptr<MusicLibrary> library;
    QStringList calls;
    iTunesWrapper::ScopedScriptHandler script;

    explicit RecordingLibrary(const QString& musicFolder)
        : library(std::make_unique<MusicLibrary>(musicFolder, std::chrono::milliseconds(0))),
          script([this](const QString& handler, const QVariantList& params) {
              calls << handler;
              return std::optional<QVariant>(library->runHandler(handler, params));
          })
    {
        iTunesLibrary::itLibrary().resetForTesting();
    }
    ~RecordingLibrary() { iTunesLibrary::itLibrary().resetForTesting(); }

    // The library file as it is on disk once pending changes are written.
    QVariantMap file()
    {
        EXPECT_TRUE(library->flush());
        const auto v = platform::plist::readFile(library->libraryFilePath());
        return v ? v->toMap() : QVariantMap();
    }
    // The tracks of the library file by persistent id.
    QMap<QString, QVariantMap> tracksByPersistentID()
    {
        QMap<QString, QVariantMap> out;
        const QVariantMap tracks = file().value("Tracks").toMap();
        for (const QVariant& t : tracks)
            out.insert(t.toMap().value("Persistent ID").toString(), t.toMap());
        return out;
    }
    // The user playlists of the library file (not the master, no special or folder playlist),
    // with the persistent ids of their tracks in order.
    QMap<QString, QStringList> userPlaylists()
    {
        const QVariantMap top = file();
        QMap<qint64, QString> persistentOf;
        const QVariantMap tracks = top.value("Tracks").toMap();
        for (const QVariant& t : tracks)
            persistentOf.insert(t.toMap().value("Track ID").toLongLong(), t.toMap().value("Persistent ID").toString());
        QMap<QString, QStringList> out;
        for (const QVariant& p : top.value("Playlists").toList()) {
            const QVariantMap m = p.toMap();
            if (m.value("Master").toBool() || m.contains("Distinguished Kind") || m.value("Folder").toBool())
                continue;
            QStringList members;
            for (const QVariant& item : m.value("Playlist Items").toList())
                members << persistentOf.value(item.toMap().value("Track ID").toLongLong());
            out.insert(m.value("Name").toString(), members);
        }
        return out;
    }
};

// Counts the showings of a window.
class ShowCounter : public QObject {
public:
    explicit ShowCounter(QWidget* w) : w_(w) { w_->installEventFilter(this); }
    ~ShowCounter() override
    {
        if (w_)
            w_->removeEventFilter(this);
    }
    int shows = 0;

protected:
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (e->type() == QEvent::Show)
            ++shows;
        return false;
    }

private:
    QPointer<QWidget> w_;
};

// The preferences a transfer reads, at their factory values, with the destination given and
// the files organised by the naming pattern (the factory value is off).
inline void useTransferPreferences(const QString& destination)
{
    Settings& s = Settings::settings();
    s.RestoreDefaults();
    s.setTrackOrganized(true);
    s.setTransferDestinationPath(destination);
    s.setPauseITunesPlaying(false);
    s.setDefaultPlaylistName(QString("Tavrel"));
}

// The outline as lines: "Label" for top-level nodes, "  Label" for their children.
inline QStringList outlineLines(SourceOutlineModel* m)
{
    QStringList out;
    for (int r = 0; r < m->rowCount(); ++r) {
        const QModelIndex top = m->index(r, 0);
        out << top.data().toString();
        for (int c = 0; c < m->rowCount(top); ++c)
            out << "  " + m->index(c, 0, top).data().toString();
    }
    return out;
}

using testsupport::outlineIndex;

// Chooses an outline node of the tracks page as a click does.
inline void chooseOutlineItem(TracksController& tracks, const QString& label)
{
    const QModelIndex index = outlineIndex(tracks.outlineModel(), label);
    ASSERT_TRUE(index.isValid()) << "no outline item " << label.toStdString();
    tracks.olPlaylist()->selectionModel()->select(index, QItemSelectionModel::ClearAndSelect);
    tracks.olPlaylist()->setCurrentIndex(index);
}

// Selects exactly these rows of the tracks table.
inline void selectTrackRows(TracksController& tracks, const std::vector<int>& rows)
{
    QItemSelection sel;
    TracksTableModel* m = tracks.tracksModel();
    for (int r : rows)
        sel.select(m->index(r, 0), m->index(r, m->columnCount() - 1));
    tracks.tbTracks()->selectionModel()->select(sel, QItemSelectionModel::ClearAndSelect);
}

// A main window with the tracks page and a preview player that plays fake sounds and hears
// only its own notification centre.
struct BrowserWindow {
    struct App {
        App() { apptest::testApp(); }
    } app;
    testsupport::TempFolders folders;
    std::shared_ptr<testsupport::ScriptedDialogs> dialogs;
    MainWindow window;   // as the application sets it up
    WindowSupport::MainWindowOverride mainWindow{&window};
    platform::NotificationCenter playerCenter;
    playerfakes::FakeSoundFactory sounds;
    std::shared_ptr<playerfakes::FakeAudioHardware> hardware = std::make_shared<playerfakes::FakeAudioHardware>();
    std::unique_ptr<MusicPlayer> player;
    std::unique_ptr<TracksController> tracks;
    int pauses = 0;
    bool jailbroken = false;

    explicit BrowserWindow(TracksController::Services services = {})
    {
        dialogs = testsupport::ScriptedDialogs::install();
        MusicPlayerServices ps;
        ps.openSound = sounds.factory();
        ps.clock = std::make_shared<playerfakes::FakeClock>();
        ps.volumeControl = std::make_shared<KNVolumeControl>(hardware, &playerCenter, [](const QString&) {});
        ps.center = &playerCenter;
        player = std::make_unique<MusicPlayer>(ps);
        services.player = player.get();
        if (!services.pausePlayers)
            services.pausePlayers = [this] { ++pauses; };
        if (!services.isJailbreak)
            services.isJailbreak = [this](const iMobileDevicePtr&) { return jailbroken; };
        tracks = std::make_unique<TracksController>(&window, window.ui(), services);
        tracks->awakeFromNib();
        window.resize(1000, 640);
    }
    ~BrowserWindow()
    {
        tracks.reset();
        player.reset();
    }

    // Shows a device's library, as the main window controller does at the end of a load.
    void show(const MediaLoaderPtr& loader)
    {
        platform::NotificationCenter::defaultCenter().post("msgReloadMediaTracks", loader);
    }

    SourceOutlineModel* outline() const { return tracks->outlineModel(); }

    // The outline's node with this label (top level or one level down).
    QModelIndex outlineIndex(const QString& label) const { return browsertest::outlineIndex(outline(), label); }

    // Chooses a node as a click does.
    void choose(const QString& label) { chooseOutlineItem(*tracks, label); }

    QString chosenLabel() const
    {
        const QModelIndexList rows = tracks->olPlaylist()->selectionModel()->selectedRows();
        return rows.isEmpty() ? QString() : rows.first().data().toString();
    }

    // Selects exactly these rows of the tracks table.
    void selectRows(const std::vector<int>& rows) { selectTrackRows(*tracks, rows); }
};

}   // namespace browsertest
