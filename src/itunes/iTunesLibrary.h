#pragma once

#include "media_library/TrackRecord.h"

#include <QHash>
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
    // Adds the library's tracks of these persistent IDs to the index (tracks just imported):
    // a whole walk would cost a large library far more. An index never loaded is loaded whole.
    void learnTracks(const QStringList& persistentIDs);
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
    // One slot of the index, with the values as the library has them.
    struct Entry {
        QString location;   // the file URL text
        QString pid;
        QString artist;
        QString album;
        QString name;
    };
    using TitleIndex = QHash<QString, Entry>;
    using AlbumIndex = QHash<QString, TitleIndex>;
    using ArtistIndex = QHash<QString, AlbumIndex>;

    // The index key of a field: the "unknown ..." substitute when empty, then lower-cased.
    static QString indexKey(const QString& value, const QString& unknown);
    // The file tracks of a walk's answer at their keys, a later track taking the slot of an
    // earlier one; with `only`, just the tracks at the keys it has.
    static ArtistIndex entriesOf(const std::optional<QVariant>& answer, const ArtistIndex* only = nullptr);
    // Stores the entries at their keys; the index then counts as loaded. Answers the slots that
    // tracks of these entries held under other names before and that none of them takes now.
    ArtistIndex addToIndex(ArtistIndex found);
    std::optional<Entry> find(const QString& artist, const QString& album, const QString& title) const;

    mutable std::mutex lock_;
    bool isLoaded_ = false;
    ArtistIndex index_;
};
