#pragma once

#include "devices/iMobileDevice.h"
#include "media_library/PlaylistIndex.h"
#include "media_library/TrackRecord.h"
#include "media_library/iPodPlaylist.h"

#include <QIODevice>
#include <QImage>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

class SQLiteLibraryReader;

// Told on the loader thread before any database is read.
class MediaLoaderDelegate {
public:
    virtual ~MediaLoaderDelegate() = default;
    virtual void beforeLoadingTracks() = 0;
};

// What a loader works with; every member has a default.
struct MediaLoaderServices {
    // The iTunes match of a load ("Matching tracks to iTunes..."): marks the records the music
    // library holds. Default: none, the records stay unmarked (the application passes the
    // library index's matcher).
    using TrackMatcher = std::function<void(const TrackList&)>;
    TrackMatcher trackMatcher;
};

// Reads the media library of one device: stages copies of its databases in the private
// temporary folder and reads them on a worker thread into track records and playlists.
// MediaLoader.cpp holds the staging, the worker and the photos; the readers of the staged
// copies are classes of their own (ITunesDBReader for the binary library, SQLiteLibraryReader
// for the SQLite libraries and ringtones), whose results the loader merges into its lists;
// PlaylistGrouping.cpp holds the built-ins and the grouping.
class MediaLoader : public std::enable_shared_from_this<MediaLoader> {
public:
    using Services = MediaLoaderServices;
    using TrackMatcher = MediaLoaderServices::TrackMatcher;

    explicit MediaLoader(iMobileDevicePtr device, Services services = {});
    ~MediaLoader();
    MediaLoader(const MediaLoader&) = delete;
    MediaLoader& operator=(const MediaLoader&) = delete;

    // ---- Loading (MediaLoader.cpp) -------------------------------------------------------
    // Main thread. A full load adds the built-in playlists and starts the worker, which stages
    // the database copies and reads them; with stageOnly the copies are staged here, and kept.
    void load(bool stageOnly);
    // Main thread. Removes the copies a stage-only load kept, once another load takes their
    // place; a full load removes its own copies at its end, and is left alone here.
    void discardStagedCopies();
    void setDelegate(MediaLoaderDelegate* d) { delegate_ = d; }
    MediaLoaderDelegate* delegate() const { return delegate_; }
    bool busy() const { return isLoading_; }

    const iMobileDevicePtr& myDevice() const { return myDevice_; }
    const TrackList& allTracks() const { return allTracks_; }
    const PlaylistList& allPlaylists() const { return allPlaylists_; }
    const PlaylistList& allPublicPlaylists() const { return allPublicPlaylists_; }
    const PlaylistList& allUserPlaylists() const { return allUserPlaylists_; }
    // Which user or public playlist holds a track: an index of the lists as they stand, built at
    // the first call after a load or a grouping (which drop it); their members must not change
    // while it stands.
    std::shared_ptr<const PlaylistIndex> playlistIndex() const;
    const QVariantMap& allArtworks() const { return allArtworks_; }
    const QVariantMap& allPodPhotos() const { return allPodPhotos_; }
    const QVariantList& allAlbums() const { return allAlbums_; }
    const QStringList& allDCIMPhotos() const { return allDCIMPhotos_; }
    QString libraryFilePath() const { return libPath_; }
    QString dynamicFilePath() const { return dynPath_; }
    QString locationFilePath() const { return locPath_; }
    iPodPlaylistPtr ringtonesPlaylist() const { return ringtonesPlaylist_; }
    bool isDBSqlite() const { return isDBSqlite_; }
    bool iOS5() const { return iOS5_; }
    bool iOS7() const { return iOS7_; }
    int32_t libraryVersion() const { return libraryVersion_; }
    // Why the last load could not read the device's library whole (the SQLite reader's failure
    // texts, each also in the system log); nullopt when nothing went wrong.
    std::optional<QString> loadFailure() const { return loadFailure_; }
    static QStringList supportImageFormats();

    void sizeOfSongs(uint64_t* songs, uint64_t* videos) const;
    QString localTempFromDevicePath(const QString& devicePath, const std::optional<QString>& defaultName);
    void loadPhotos();
    QString ringtonesFilePath() const { return ringtonesPath_; }

    // Artwork of a track (ArtworkImage.cpp); a null image when there is none.
    // The artwork folder: the media-control folder + "Artwork" ("iTunes/Artwork" with iOS7).
    QString artworkFolder() const;
    // The full-size artwork database image of the record's artwork_cache_id, else the file below
    // "iTunes/Artwork/Originals" named by its artwork_relative_path.
    QImage artworkForTrack(const TrackRecordPtr& track);
    QImage artworkForTrackByID(const QVariant& artworkID, bool fullsize);
    // The slice of one thumbnail map, read from the device by offset and length only.
    std::optional<QByteArray> artworkData(const QVariantMap& thumbnail);
    std::optional<QByteArray> dataForImage(const QVariantMap& thumbnail, const QString& devicePath);

private:
    // Staging and the worker (MediaLoader.cpp).
    void prepareDbFiles();
    void cleanupDbFiles();
    void loadFunc();
    void finishLoading();
    void loadDCIMPhotos(const QString& folder, int depth);
    // Gives each track of a binary library the id of its image in allArtworks: the image its
    // header links, else the image whose song id is the track's "dbid".
    void linkTracksToArtwork();
    // Copies a device file into the private temporary folder under name; the local path,
    // recorded whether or not the copy succeeded.
    QString stageFile(const QString& devicePath, const QString& name);
    // The same for an SQLite database, with its "-wal" and "-shm" companions when the device
    // has them; the log is then folded into the copy.
    QString stageDatabase(const QString& devicePath, const QString& name);
    // A reader of the staged SQLite copies.
    SQLiteLibraryReader sqliteReader() const;
    void noteLoadFailure(const std::optional<QString>& failure);
    // Notes that the copy of a device file the load reads failed.
    void noteCopyFailure(const QString& devicePath);

public:
    // ---- Playlists (PlaylistGrouping.cpp) --------------------------------------------------
    // Adds the five built-ins to allPlaylists and keeps "Ringtons" as the ringtones playlist.
    void addBuiltInPlaylists();
    // Groups device playlists after the built-ins: visible smart ones, then visible others;
    // then splits allPlaylists into the public and user lists.
    void groupPlaylists(const PlaylistList& devicePlaylists);

    // ---- Binary iTunesDB (ITunesDBReader, merged here) -------------------------------------
    void loadDB(const QString& path);
    void readMHLT(QIODevice& file);
    void readMHLP(QIODevice& file);
    QString readMHODString(QIODevice& file, uint32_t length);

    // ---- SQLite libraries (SQLiteLibraryReader, merged here) -------------------------------
    // The playlists of the library copy into rawPlaylists, then grouped.
    void loadPlaylists();
    // The tracks into allTracks, their members into rawPlaylists' playlists; with iOS5 the
    // ringtones follow.
    void loadTracks();
    // The ringtones into allTracks and the ringtones playlist.
    void loadRingtones();

    // Test seams: set the staged paths and flags directly, without staging from a device.
    void setStagedPathsForTesting(const QString& lib, const QString& dyn, const QString& loc, const QString& ringtones,
                                  bool isSqlite, bool iOS5);

private:
    iMobileDevicePtr myDevice_;
    const Services services_;
    TrackList allTracks_;
    PlaylistList allPlaylists_;
    PlaylistList allPublicPlaylists_;
    PlaylistList allUserPlaylists_;
    // Built at the first question after a load; a job's worker and the main thread ask.
    mutable std::mutex playlistIndexMutex_;
    mutable std::shared_ptr<const PlaylistIndex> playlistIndex_;
    void dropPlaylistIndex();
    std::map<QString, iPodPlaylistPtr> rawPlaylists_;
    iPodPlaylistPtr ringtonesPlaylist_;
    QVariantMap allArtworks_;
    QVariantMap allPodPhotos_;
    QVariantList allAlbums_;
    QStringList allDCIMPhotos_;
    QString libPath_, dynPath_, locPath_, ringtonesPath_;
    std::atomic<bool> isLoading_{false};
    bool stagedOnly_ = false;
    bool isDBSqlite_ = false;
    bool iOS5_ = false;
    bool iOS7_ = false;
    int32_t libraryVersion_ = 0;
    std::optional<QString> loadFailure_;
    MediaLoaderDelegate* delegate_ = nullptr;
};

using MediaLoaderPtr = std::shared_ptr<MediaLoader>;
