#pragma once

// Fixture builders for the SQLite media libraries of iOS devices.
//
// Every fixture database starts from the whole table definitions of a real device file (the
// schema files under tests/fixtures: every table, index, trigger and virtual table, so
// same-named columns of joined tables are there as on a device), then gets the rows a test
// chooses. MediaLibrary.sqlitedb fixtures are in WAL journal mode, as devices keep them; the
// older Library.itdb / Dynamic.itdb / Locations.itdb files use the rollback journal.

#include <QByteArray>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace testsupport {

enum class LibrarySchema {
    LibraryItdb,           // Library.itdb + Dynamic.itdb + Locations.itdb (one file, three sections)
    MediaLibrary1150090,   // a real device's MediaLibrary.sqlitedb (user_version 1150090)
    MediaLibraryRecent,    // the newest MediaLibrary.sqlitedb generation
};

// The folder holding the schema files of real device databases.
QString deviceSchemaFolder();

// The schema text of one database file. For LibraryItdb, section names the file
// ("Library.itdb", "Dynamic.itdb" or "Locations.itdb"); the MediaLibrary schemas have one file.
// Empty when the schema file cannot be read.
QString schemaText(LibrarySchema schema, const QString& section = QString());

// One fixture database, open for writing.
class FixtureDatabase {
public:
    using Row = std::vector<std::pair<QString, QVariant>>;

    // Creates a new database at path (an existing file there is replaced) and applies the whole
    // schema text to it, statement by statement. nullptr (and *error) when a statement fails.
    static std::unique_ptr<FixtureDatabase> create(const QString& path, const QString& schemaSql, bool wal,
                                                   QString* error = nullptr);
    // Opens an existing fixture to add or change rows.
    static std::unique_ptr<FixtureDatabase> open(const QString& path, QString* error = nullptr);

    ~FixtureDatabase();
    FixtureDatabase(const FixtureDatabase&) = delete;
    FixtureDatabase& operator=(const FixtureDatabase&) = delete;

    // Runs one or more statements; false on the first failure (see lastError()).
    bool exec(const QString& sql);
    // INSERT INTO table (columns) VALUES (...). Values bind by their type: integers and bools as
    // integers, doubles as reals, QByteArray as a blob, an invalid QVariant as NULL, the rest as text.
    bool insert(const QString& table, const Row& row);
    bool begin() { return exec("BEGIN;"); }
    bool commit() { return exec("COMMIT;"); }
    QString lastError() const { return lastError_; }
    // The connection, for callers that set limits or handlers of their own; null once closed.
    sqlite3* handle() const { return db_; }
    // Closes the database; a WAL database is checkpointed and left as its main file alone.
    bool close();

private:
    explicit FixtureDatabase(sqlite3* db);
    sqlite3_stmt* statement(const QByteArray& sql);

    sqlite3* db_ = nullptr;
    std::vector<std::pair<QByteArray, sqlite3_stmt*>> statements_;
    QString lastError_;
};

// A track as the fixture writers spread it over the tables of each generation.
struct FixtureTrack {
    qint64 pid = 0;
    QString title, artist, album, albumArtist, composer, genre, comment;
    QString folder = "iTunes_Control/Music/F00";   // base location; empty: base id 0, fileName is the path
    QString fileName;                              // the location column
    qint64 fileSize = 0;
    qint64 lengthMs = 0;
    int trackNumber = 0, trackCount = 0, year = 0, discNumber = 0, discCount = 0;
    int mediaKind = 1;     // bit mask: 1 song, 2 movie, 4 podcast, 8 audio book, ...
    int rating = 0;        // the track's own rating
    int albumRating = 0;   // the rating of its album (a column of the same name)
    int playCount = 0;
    int bitRate = 0;
    double sampleRate = 0;
    QString kind = "MPEG audio file";   // location kind text (the newest generation has no kind table)
    qint64 kindId = 0;                  // 0: the id of an earlier track of that kind, else a small new one
    qint64 artworkCacheId = 0;          // older generation and 1150090: the artwork cache id
    QString artworkToken;               // newest generation: artwork token (entity = the track)
    QString artworkPath;                // relative path of that artwork
};

struct FixturePlaylist {
    qint64 pid = 0;
    QString name;
    bool hidden = false, smart = false, genius = false;
    std::vector<qint64> members;   // in playlist order
};

struct FixtureLibrary {
    std::vector<FixtureTrack> tracks;
    std::vector<FixturePlaylist> playlists;
};

// Writes a MediaLibrary.sqlitedb of one of the two newer generations at path, in WAL mode.
// Members go to container_items (the 1150090 blob of little-endian ids) or to container_item
// (the newest generation, with positions; the rows are stored in reverse, so only the positions
// give the order). Album, artist, album artist, composer, genre, base location and kind rows are
// made once per distinct text.
bool writeMediaLibrary(const QString& path, LibrarySchema schema, const FixtureLibrary& library,
                       QString* error = nullptr);

struct ItdbFiles {
    QString library, dynamic, locations;
};
// Writes Library.itdb, Dynamic.itdb and Locations.itdb into folder. Members go to
// item_to_container with physical_order, stored in reverse row order.
bool writeItdbLibrary(const QString& folder, const FixtureLibrary& library, ItdbFiles* files = nullptr,
                      QString* error = nullptr);

// A library of n songs with distinct negative 64-bit ids (pid of track i is
// -6917529027641081856 + i), titles "Track i", ten artists, albums of twelve tracks, five genres,
// sizes and lengths that vary; and `playlists` playlists ("Playlist k") that hold the tracks in
// round robin.
FixtureLibrary generatedLibrary(int tracks, int playlists = 0);

// Writes a Ringtones.plist: {"Ringtones": {file name: values}}; binary or XML.
bool writeRingtonesPlist(const QString& path, const QVariantMap& ringtones, bool binary = true);

}   // namespace testsupport
