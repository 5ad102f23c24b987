#pragma once

#include "media_library/TrackRecord.h"

#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <memory>
#include <mutex>
#include <optional>

// The index of the music library's tracks (artist -> album -> title -> {persistent id,
// location}) and access to its user playlists.
class iTunesLibrary {
public:
    static iTunesLibrary& itLibrary();

    bool IsLoaded() const;
    void loadTracks();
    QVariantMap allTracks() const;

    static void isTrackInITunes(const TrackRecordPtr& track);
    static void isTracksInITunes(const TrackList& tracks);
    // Names of the user playlists, in library order.
    static QStringList iTunesUserPlaylists();
    // nullopt when the library cannot be read.
    static std::optional<QStringList> iTunesUserPlaylistsIfReadable();
    static void pauseiTunesPlaying();
    static bool createPlaylist(const QString& name);
    static std::optional<QString> pathForTrackByPersistentID(const QString& persistentID);

    // Forgets the index (tests, and a library replaced underneath).
    void resetForTesting();

private:
    mutable std::mutex lock_;
    bool isLoaded_ = false;
    QVariantMap index_;
};
