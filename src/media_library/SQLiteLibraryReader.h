#pragma once

#include "devices/iMobileDevice.h"
#include "media_library/TrackRecord.h"
#include "media_library/iPodPlaylist.h"
#include "settings/SqliteCursor.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>

// The SQLite music libraries of iOS devices, read from the loader's staged local copies: the
// older three-file generation (Library.itdb, Locations.itdb, Dynamic.itdb) and the single
// MediaLibrary.sqlitedb of later ones (iOS5), plus the ringtone list. Each copy is opened
// read-only; only SELECT statements run. Missing tables or columns make their step give
// nothing and the reading goes on. The library loader merges what it returns into its lists.
//
// The copies come from a device, so what reading them costs is bounded: views are not read (a
// device library holds tables), a database whose tables compute columns is refused, and each
// load step (loadPlaylists, loadTracks) stops once it has spent its budget. Each of these gives
// the step's result a failure text.
class SQLiteLibraryReader {
public:
    // The staged copies; an empty path is one that was not staged.
    struct StagedFiles {
        QString library;     // Library.itdb, or the MediaLibrary.sqlitedb copy
        QString dynamic;     // Dynamic.itdb (older generation)
        QString locations;   // Locations.itdb (older generation)
        QString ringtones;   // Ringtones.plist (newer generation)
    };
    // Playlists by the text of their ids.
    using PlaylistsById = std::map<QString, iPodPlaylistPtr>;

    // What one load step may cost. Reading the tracks of a 50,000-track library takes up to 7
    // million steps, 250,000 rows and 4 MB of values, whatever its generation (bench_sqlite_library
    // prints the shares), so a real library stays well inside; a hostile one is stopped within
    // seconds (2 million playlist rows, the costliest kind, take 7 s and 700 MB).
    using Budget = SqliteWorkBudget::Limits;
    static constexpr Budget kDefaultBudget{100'000'000, 2'000'000, 256 << 20};

    // The device gives the ringtones' folder and sizes; none: sizes 0.
    SQLiteLibraryReader(StagedFiles files, bool iOS5, iMobileDevicePtr device = nullptr,
                        Budget budget = kDefaultBudget);
    ~SQLiteLibraryReader();
    SQLiteLibraryReader(const SQLiteLibraryReader&) = delete;
    SQLiteLibraryReader& operator=(const SQLiteLibraryReader&) = delete;

    struct Playlists {
        PlaylistsById byId;                       // every playlist, hidden ones included
        std::optional<PlaylistList> inRowOrder;   // the library's order; nullopt when it cannot be opened
        std::optional<QString> failure;           // why the library could not be read whole
    };
    Playlists loadPlaylists();

    struct Tracks {
        TrackList tracks;
        bool iOS7 = false;                // the first MediaLibrary track query form did not fit
        int32_t libraryVersion = 0;       // 9 when the fifth form ran
        std::optional<QString> failure;   // why the copies could not be read whole
    };
    // The tracks with their locations, genres, kinds, artwork paths, format and play statistics;
    // the members of each playlist are appended to its trackIDs, in playlist order.
    Tracks loadTracks(const PlaylistsById& playlists);

    // The ringtones of the staged Ringtones.plist, in its order; none without one.
    TrackList loadRingtones();

    // What the last load step spent of its budget.
    Budget lastStepWork() const;

private:
    // What loadTracks gathers before and while it builds the records (paths, sizes, genres,
    // kinds, artwork paths) and the records themselves, keyed by the text of their ids.
    struct SQLiteTrackTable;
    class SideRead;
    void readLocationsIOS5(SqliteCursor& db, SQLiteTrackTable& table);
    bool readLocations(SQLiteTrackTable& table);
    void readGenresAndKinds(SqliteCursor& db, SQLiteTrackTable& table);
    bool queryTracksIOS5(SqliteCursor& db);
    void addTrackRow(const SqliteCursor& row, SQLiteTrackTable& table);
    // What the location and artwork tables say of each record, once the rows are read.
    void addFilesAndArtwork(SQLiteTrackTable& table);
    // Append the fields of one track row of either generation to table.values; text that is
    // not UTF-8 is read with replacement characters.
    void loadTrackInfo(const SqliteCursor& row, SQLiteTrackTable& table);
    void loadTrackInfoIOS5(const SqliteCursor& row, SQLiteTrackTable& table);
    void updatePlaylistTracksFromDB(SqliteCursor& db, const PlaylistsById& playlists);
    void updatePlaylistTracksFromIOS5DB(SqliteCursor& db, const PlaylistsById& playlists);
    void updateAVFormatInfoFromDB(SqliteCursor& db, SQLiteTrackTable& table);
    void updateDynamicInfoByPath(const QString& path, SQLiteTrackTable& table);
    std::optional<QString> artworkPathForToken(SQLiteTrackTable& table, const QString& token);
    static void readEntityArtwork(SqliteCursor& db, SQLiteTrackTable& table);

    // Opens a staged copy for one load step, under its budget.
    bool openCopy(SqliteCursor& db, const QString& path);
    static bool openCopy(SqliteCursor& db, const QString& path, SqliteWorkBudget& work, QStringList& refusals);
    // A fresh budget for a load step, and what the step ran into.
    void startStep();
    std::optional<QString> stepFailure() const;

    const StagedFiles files_;
    const bool iOS5_;
    const iMobileDevicePtr device_;
    const Budget budget_;
    std::unique_ptr<SqliteWorkBudget> work_;
    QStringList refusals_;   // what the step's copies held that was not read
    bool iOS7_ = false;
    int32_t libraryVersion_ = 0;
};
