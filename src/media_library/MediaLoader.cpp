#include "media_library/MediaLoader.h"

#include "media_library/ITunesDBReader.h"
#include "media_library/Log.h"
#include "media_library/MediaNotifications.h"
#include "media_library/PhotoDBReader.h"
#include "media_library/SQLiteLibraryReader.h"
#include "media_library/TrackKeys.h"
#include "platform/Folders.h"
#include "platform/MainThread.h"
#include "platform/NotificationCenter.h"
#include "platform/SystemLog.h"
#include "settings/Helpers.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <sqlite3.h>

#include <system_error>
#include <thread>

namespace {

// Library files, relative to the media-control folder.
const char* const kLibraryItdb = "iTunes/iTunes Library.itlp/Library.itdb";
const char* const kDynamicItdb = "iTunes/iTunes Library.itlp/Dynamic.itdb";
const char* const kLocationsItdb = "iTunes/iTunes Library.itlp/Locations.itdb";
const char* const kMediaLibrary = "iTunes/MediaLibrary.sqlitedb";
const char* const kRingtones = "iTunes/Ringtones.plist";
const char* const kITunesDB = "iTunes/iTunesDB";
const char* const kRootITunesDB = "iTunesDB";
const char* const kArtworkDB = "Artwork/ArtworkDB";
// Relative to the device root.
const char* const kPhotoDatabase = "Photos/Photo Database";
const char* const kCameraFolder = "DCIM";

// The staged name of a MediaLibrary.sqlitedb copy.
const char* const kMediaLibraryCopy = "iTunesDB.sqlite";

// Companion files of an SQLite database in write-ahead-log mode.
const char* const kDatabaseCompanions[] = {"-wal", "-shm"};

// Camera folders nest a level or two; a deeper tree is not a camera's.
constexpr int kMaxCameraDepth = 16;

// The path of name in the private temporary folder; empty when that folder could not be made.
QString tempPath(const QString& name) { return platform::privateTempPath(name); }

// Removes a local file when there is one; a failure is logged and not reported further.
void removeLocalFile(const QString& path)
{
    if (path.isEmpty())
        return;
    QFile file(path);
    if (!file.exists())
        return;
    if (!file.remove())
        platform::systemLog(file.errorString());
}

void removeDatabaseFiles(const QString& path)
{
    if (path.isEmpty())
        return;
    removeLocalFile(path);
    for (const char* suffix : kDatabaseCompanions)
        removeLocalFile(path + suffix);
}

// Applies the committed transactions of a staged write-ahead log to the staged database, so the
// copy is complete on its own: readers that open it immutable (and so ignore the log) and the
// diagnostics archive, which takes the main file only, see the newest library.
void foldWriteAheadLog(const QString& path)
{
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        char* error = nullptr;
        if (sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr, &error) != SQLITE_OK && error)
            platform::systemLog(QString::fromUtf8(error));
        sqlite3_free(error);
    } else {
        qCDebug(lcMedia).noquote() << "cannot open the staged database" << path
                                   << "to apply its log:" << (db ? sqlite3_errmsg(db) : "out of memory");
    }
    sqlite3_close(db);
}

void postTaskMessage(const QString& text)
{
    platform::NotificationCenter::defaultCenter().post(MediaNotifications::TaskMessage, text);
}

}   // namespace

MediaLoader::MediaLoader(iMobileDevicePtr device, Services services)
    : myDevice_(std::move(device)), services_(std::move(services))
{
}

MediaLoader::~MediaLoader() = default;

QStringList MediaLoader::supportImageFormats() { return {"jpg", "png", "gif", "tif", "tiff", "bmp"}; }

void MediaLoader::setStagedPathsForTesting(const QString& lib, const QString& dyn, const QString& loc,
                                           const QString& ringtones, bool isSqlite, bool iOS5)
{
    libPath_ = lib;
    dynPath_ = dyn;
    locPath_ = loc;
    ringtonesPath_ = ringtones;
    isDBSqlite_ = isSqlite;
    iOS5_ = iOS5;
}

// ---- Staging ------------------------------------------------------------------------------------

QString MediaLoader::stageFile(const QString& devicePath, const QString& name)
{
    const QString local = tempPath(name);
    if (local.isEmpty())
        return local;
    // A file left under this name (a diagnose-mode copy, its log) must not mix with the new copy.
    removeDatabaseFiles(local);
    if (myDevice_ && !myDevice_->downloadFile(devicePath, local)) {
        // The device has said why, unless the file is not there, which is an answer.
        if (QFileInfo::exists(local))
            qCDebug(lcMedia).noquote() << "the copy of" << devicePath << "was cut short; it is not read";
        removeLocalFile(local);   // a copy cut short is no copy
    }
    return local;
}

QString MediaLoader::stageDatabase(const QString& devicePath, const QString& name)
{
    const QString local = stageFile(devicePath, name);
    if (!myDevice_ || !QFileInfo::exists(local))
        return local;
    bool haveLog = false;
    for (const char* suffix : kDatabaseCompanions) {
        const QString companion = devicePath + suffix;
        if (!myDevice_->itemExistsAtPath(companion, nullptr))
            continue;
        if (myDevice_->downloadFile(companion, local + suffix)) {
            haveLog = haveLog || QString(suffix) == "-wal";
        } else {
            removeLocalFile(local + suffix);
            // Without its log the copy is an older library (a missing index is only rebuilt).
            if (QString(suffix) == "-wal")
                noteCopyFailure(companion);
        }
    }
    if (haveLog)
        foldWriteAheadLog(local);
    return local;
}

void MediaLoader::prepareDbFiles()
{
    iOS5_ = false;
    // A device that shows no folder at its root answers nothing of its files (a phone that is
    // locked or refuses its media area): its library was not read, which is not a device without
    // one.
    if (myDevice_ && !myDevice_->itemExistsAtPath("/", nullptr))
        noteLoadFailure(QString("The device's library could not be read: its files could not be reached. A locked "
                                "device shows them once it is unlocked; unlock it, then connect it again."));
    libPath_.clear();
    dynPath_.clear();
    locPath_.clear();
    if (platform::privateTempFolder().isEmpty()) {
        // Nothing can be copied off the device: say so, not that each copy failed.
        noteLoadFailure(QString("The device's library could not be read: no temporary folder could be made for the "
                                "copies of its databases. Check that the temporary folder (TMPDIR, else /tmp) can "
                                "be written."));
        isDBSqlite_ = false;
        return;
    }
    const QString control = myDevice_ ? myDevice_->iTunesControlPath() + "/" : QString();
    auto exists = [this](const QString& path) { return myDevice_ && myDevice_->itemExistsAtPath(path, nullptr); };

    QString library;
    if (exists(control + kLibraryItdb)) {
        isDBSqlite_ = true;
        library = control + kLibraryItdb;
    } else if (exists(control + kMediaLibrary)) {
        isDBSqlite_ = true;
        iOS5_ = true;
        library = control + kMediaLibrary;
    } else {
        isDBSqlite_ = false;
        library = exists(control + kITunesDB) ? control + kITunesDB : control + kRootITunesDB;
    }

    // A file the device has that is read, but whose copy failed, is a library not read whole.
    auto staged = [&](const QString& devicePath, const QString& local) {
        if (!QFileInfo::exists(local) && exists(devicePath))
            noteCopyFailure(devicePath);
        return local;
    };
    if (iOS5_) {
        libPath_ = staged(library, stageDatabase(library, kMediaLibraryCopy));
        ringtonesPath_ = staged(control + kRingtones, stageFile(control + kRingtones, Helpers::guid()));
    } else if (isDBSqlite_) {
        libPath_ = staged(library, stageDatabase(library, Helpers::guid()));
        dynPath_ = staged(control + kDynamicItdb, stageDatabase(control + kDynamicItdb, Helpers::guid()));
        locPath_ = staged(control + kLocationsItdb, stageDatabase(control + kLocationsItdb, Helpers::guid()));
    } else {
        // The binary library is read alone; its companions are staged for the diagnostics only.
        libPath_ = staged(library, stageFile(library, Helpers::guid()));
        dynPath_ = stageDatabase(control + kDynamicItdb, Helpers::guid());
        locPath_ = stageDatabase(control + kLocationsItdb, Helpers::guid());
    }
}

void MediaLoader::cleanupDbFiles()
{
    for (const QString& path : {libPath_, dynPath_, locPath_})
        removeDatabaseFiles(path);
    removeLocalFile(ringtonesPath_);
}

// ---- Load ---------------------------------------------------------------------------------------

void MediaLoader::load(bool stageOnly)
{
    isLoading_ = true;
    loadFailure_.reset();
    allTracks_.clear();
    allPlaylists_.clear();
    allPublicPlaylists_.clear();
    allUserPlaylists_.clear();
    dropPlaylistIndex();
    rawPlaylists_.clear();
    if (stageOnly) {
        stagedOnly_ = true;
        prepareDbFiles();
        return;   // diagnose mode: the copies stay for the archive; nothing is read or posted
    }

    addBuiltInPlaylists();
    // The worker keeps the loader alive until it ends.
    std::shared_ptr<MediaLoader> self = weak_from_this().lock();
    if (!self) {
        platform::systemLog("MediaLoader: a load needs a loader held by a shared pointer");
        finishLoading();
        return;
    }
    try {
        std::thread([self]() { self->loadFunc(); }).detach();
    } catch (const std::system_error& e) {
        platform::systemLog(QString("MediaLoader: cannot start the loader thread: %1").arg(e.what()));
        finishLoading();
    }
}

void MediaLoader::discardStagedCopies()
{
    if (stagedOnly_)
        cleanupDbFiles();
}

void MediaLoader::loadFunc()
{
    // Copies of a large library take long: the worker stages them, not the caller's thread.
    prepareDbFiles();
    if (delegate_)
        delegate_->beforeLoadingTracks();

    if (!isDBSqlite_) {
        postTaskMessage("Loading Playlists & Tracks...");
        loadDB(libPath_);
    } else {
        postTaskMessage("Loading Playlists...");
        loadPlaylists();
        postTaskMessage("Loading Tracks...");
        loadTracks();
    }

    postTaskMessage("Matching tracks to iTunes...");
    if (services_.trackMatcher)
        services_.trackMatcher(allTracks_);

    loadPhotos();
    finishLoading();
}

void MediaLoader::finishLoading()
{
    platform::performOnMainThreadAndWait([this]() { cleanupDbFiles(); });
    isLoading_ = false;
    platform::NotificationCenter::defaultCenter().postOnMainThread(MediaNotifications::FinishLoadingContents);
}

// ---- Binary iTunesDB -----------------------------------------------------------------------------

void MediaLoader::loadDB(const QString& path)
{
    ITunesDBReader::Contents contents = ITunesDBReader(path).read();
    if (contents.damage)
        noteLoadFailure("The device's library could not be read whole: " + *contents.damage + ".");
    allTracks_.insert(allTracks_.end(), contents.tracks.begin(), contents.tracks.end());
    // A library without a playlist list leaves the public and user lists as they are.
    if (contents.playlists)
        groupPlaylists(*contents.playlists);
}

void MediaLoader::readMHLT(QIODevice& file)
{
    const TrackList tracks = ITunesDBReader::readMHLT(file);
    allTracks_.insert(allTracks_.end(), tracks.begin(), tracks.end());
}

void MediaLoader::readMHLP(QIODevice& file) { groupPlaylists(ITunesDBReader::readMHLP(file)); }

QString MediaLoader::readMHODString(QIODevice& file, uint32_t length)
{
    return ITunesDBReader::readMHODString(file, length);
}

// ---- SQLite libraries -----------------------------------------------------------------------------

SQLiteLibraryReader MediaLoader::sqliteReader() const
{
    return SQLiteLibraryReader({libPath_, dynPath_, locPath_, ringtonesPath_}, iOS5_, myDevice_);
}

void MediaLoader::loadPlaylists()
{
    rawPlaylists_.clear();
    SQLiteLibraryReader::Playlists playlists = sqliteReader().loadPlaylists();
    noteLoadFailure(playlists.failure);
    rawPlaylists_ = std::move(playlists.byId);
    // A library that cannot be opened leaves the public and user lists as they are.
    if (playlists.inRowOrder)
        groupPlaylists(*playlists.inRowOrder);
}

void MediaLoader::loadTracks()
{
    const SQLiteLibraryReader::Tracks tracks = sqliteReader().loadTracks(rawPlaylists_);
    noteLoadFailure(tracks.failure);
    if (iOS5_) {
        iOS7_ = tracks.iOS7;
        libraryVersion_ = tracks.libraryVersion;
    }
    allTracks_.insert(allTracks_.end(), tracks.tracks.begin(), tracks.tracks.end());
    if (iOS5_)
        loadRingtones();
}

void MediaLoader::noteCopyFailure(const QString& devicePath)
{
    noteLoadFailure(QString("The device's library could not be read whole: the copy of \"%1\" from the device "
                            "failed.")
                        .arg(devicePath));
}

void MediaLoader::noteLoadFailure(const std::optional<QString>& failure)
{
    if (!failure)
        return;
    platform::systemLog(*failure);
    // Both load steps may say the same of one library.
    if (!loadFailure_)
        loadFailure_ = failure;
    else if (!loadFailure_->contains(*failure))
        loadFailure_ = *loadFailure_ + "\n" + *failure;
}

void MediaLoader::loadRingtones()
{
    // A ringtone the library lists as a track of its own (its media kind says ringtone) is that
    // track: the list names its file a second time.
    QHash<QString, TrackRecordPtr> libraryRingtones;
    for (const TrackRecordPtr& t : allTracks_)
        if (t->boolValue(TrackKeys::IsRingtone) && !t->stringValue(TrackKeys::Location).isEmpty())
            libraryRingtones.insert(t->stringValue(TrackKeys::Location), t);
    for (const TrackRecordPtr& ringtone : sqliteReader().loadRingtones()) {
        const TrackRecordPtr listed = libraryRingtones.value(ringtone->stringValue(TrackKeys::Location));
        if (!listed)
            allTracks_.push_back(ringtone);
        if (ringtonesPlaylist_)
            ringtonesPlaylist_->trackIDs().append((listed ? listed : ringtone)->value(TrackKeys::Pid));
    }
}

// ---- Sizes and temporary copies -----------------------------------------------------------------

void MediaLoader::sizeOfSongs(uint64_t* songs, uint64_t* videos) const
{
    uint64_t s = 0, v = 0;
    for (const auto& t : allTracks_) {
        // Sizes are unsigned: a 3 GB video adds 3 GB.
        const qint64 size = t->intValue(TrackKeys::Size);
        const uint64_t bytes = size > 0 ? static_cast<uint64_t>(size) : 0;
        if (t->boolValue(TrackKeys::IsSong))
            s += bytes;
        else if (t->boolValue(TrackKeys::IsMovie) || t->boolValue(TrackKeys::IsTVShow) ||
                 t->boolValue(TrackKeys::IsPodcast))
            v += bytes;
    }
    if (songs)
        *songs = s;
    if (videos)
        *videos = v;
}

QString MediaLoader::localTempFromDevicePath(const QString& devicePath, const std::optional<QString>& defaultName)
{
    // A name only: never a path that leads out of the temporary folder.
    QString name = defaultName ? QFileInfo(*defaultName).fileName() : QString();
    if (name.isEmpty() || name == "." || name == "..")
        name = Helpers::guid();
    const QString extension = QFileInfo(devicePath).suffix();
    const QString local = tempPath(extension.isEmpty() ? name : name + "." + extension);
    removeLocalFile(local);
    if (myDevice_ && !local.isEmpty())
        myDevice_->downloadFile(devicePath, local);
    return local;
}

// ---- Photos and artwork -------------------------------------------------------------------------

void MediaLoader::loadDCIMPhotos(const QString& folder, int depth)
{
    if (!myDevice_ || depth > kMaxCameraDepth)
        return;
    const QStringList formats = supportImageFormats();
    for (const iMobileFileSystemNode& entry : myDevice_->contentsOfDirectory(folder, iMobilePathTypeAll)) {
        const QString& name = entry.name();
        if (name.isEmpty() || name.startsWith('_') || name.startsWith('.'))
            continue;
        if (entry.isDirectory())
            loadDCIMPhotos(entry.fullpath(), depth + 1);
        else if (formats.contains(QFileInfo(name).suffix().toLower()))
            allDCIMPhotos_.append(entry.fullpath());
    }
}

void MediaLoader::linkTracksToArtwork()
{
    const QVariantMap images = allArtworks_.value("ImageList").toMap();
    if (images.isEmpty())
        return;
    // Images by the track they name; of several images of one track, the one of the lowest id.
    QHash<quint64, qlonglong> bySong;
    for (auto it = images.constBegin(); it != images.constEnd(); ++it) {
        const QVariantMap image = it.value().toMap();
        const quint64 song = image.value("songID").toULongLong();
        const qlonglong id = image.value("iid").toLongLong();
        if (song == 0)
            continue;
        const auto known = bySong.constFind(song);
        if (known == bySong.constEnd() || id < known.value())
            bySong.insert(song, id);
    }
    for (const TrackRecordPtr& t : allTracks_) {
        if (t->contains(TrackKeys::ArtworkCacheId) &&
            images.contains(QString::number(t->intValue(TrackKeys::ArtworkCacheId))))
            continue;   // linked by its header
        const quint64 dbid = static_cast<quint64>(t->intValue(TrackKeys::Dbid));
        const auto found = bySong.constFind(dbid);
        if (dbid != 0 && found != bySong.constEnd())
            t->setInt(TrackKeys::ArtworkCacheId, found.value());
    }
}

void MediaLoader::loadPhotos()
{
    const QString control = myDevice_ ? myDevice_->iTunesControlPath() + "/" : QString();
    const QString photoCopy = stageFile(kPhotoDatabase, Helpers::guid());
    const QString artworkCopy = stageFile(control + kArtworkDB, Helpers::guid());

    allArtworks_.clear();
    allAlbums_.clear();
    allPodPhotos_.clear();

    PhotoDBReader artwork(artworkCopy);
    artwork.load();
    for (auto it = artwork.photos().constBegin(); it != artwork.photos().constEnd(); ++it)
        allArtworks_.insert(it.key(), it.value());
    PhotoDBReader photos(photoCopy);
    photos.load();
    for (auto it = photos.photos().constBegin(); it != photos.photos().constEnd(); ++it)
        allPodPhotos_.insert(it.key(), it.value());

    if (!isDBSqlite_)
        linkTracksToArtwork();

    allDCIMPhotos_.clear();
    loadDCIMPhotos(kCameraFolder, 0);

    QFile::remove(photoCopy);
    QFile::remove(artworkCopy);

    const QVariantList albums = allPodPhotos_.value("AlbumList").toList();
    if (!albums.isEmpty()) {
        for (const QVariant& a : albums) {
            const QVariantMap source = a.toMap();
            QVariantMap album;
            album.insert("images", source.value("items"));
            if (source.contains("name"))
                album.insert("name", source.value("name"));
            album.insert("dcim", false);
            allAlbums_.append(album);
        }
    } else {
        QVariantMap album;
        if (allPodPhotos_.contains("ImageList"))
            album.insert("images", QStringList(allPodPhotos_.value("ImageList").toMap().keys()));
        album.insert("name", "Photos");
        album.insert("dcim", false);
        allAlbums_.append(album);
    }
    if (!allDCIMPhotos_.isEmpty()) {
        QVariantMap album;
        album.insert("name", "DCIM");
        album.insert("dcim", true);
        allAlbums_.append(album);
    }
}
