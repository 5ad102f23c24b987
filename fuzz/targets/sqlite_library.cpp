// The SQLite library reader, on three kinds of input:
//
//   - a database file (the input starts with SQLite's header), read as a MediaLibrary.sqlitedb
//     and as each of the three files of the older generation;
//   - a ringtone list (the input starts as a binary or XML property list does);
//   - anything else: the first byte chooses a well-formed base of one schema generation and the
//     file the rest changes (0 a MediaLibrary.sqlitedb of a real device's schema, 1 one of the
//     newest schema, 2 to 4 the older generation's Library.itdb, Locations.itdb, Dynamic.itdb),
//     and the rest is SQL run on a copy of that file before the read. The SQL is bounded so that
//     it cannot hang or grow the file itself; what it leaves is the reader's to cope with.
//
// The read runs under a budget sized for the small bases; whatever the database, it ends, and a
// read that spent its budget says so in its failure text.
#include "FuzzTarget.h"

#include "SqliteBases.h"
#include "SqliteLibraryFixture.h"
#include "media_library/SQLiteLibraryReader.h"

#include <QFile>

#include <sqlite3.h>

#include <array>
#include <set>

namespace {

// The reader's budget here: a few hundred times what a base takes (3,000 steps, 50 rows and 700
// bytes of values at most), and small enough that the SQL can make a library that spends it.
constexpr SQLiteLibraryReader::Budget kBudget{1'000'000, 10'000, 1 << 20};

// What the input's SQL may do to its copy.
constexpr int kSqlSteps = 2'000'000;
constexpr int kSqlMaxValue = 1 << 20;
constexpr int kSqlMaxPages = 16384;   // of 512 bytes: 8 MiB

// The pragmas the SQL may run: those that change the file's content or schema, not the
// process (heap limits) or the bounds above.
const std::set<QByteArray> kAllowedPragmas{"writable_schema", "user_version",       "application_id",
                                           "schema_version",  "journal_mode",       "auto_vacuum",
                                           "foreign_keys",    "recursive_triggers", "legacy_alter_table",
                                           "secure_delete",   "encoding",           "cell_size_check"};

int authorize(void*, int action, const char* a, const char*, const char*, const char*)
{
    switch (action) {
    case SQLITE_ATTACH:
    case SQLITE_DETACH:
        return SQLITE_DENY;
    case SQLITE_PRAGMA:
        return a && kAllowedPragmas.count(QByteArray(a).toLower()) ? SQLITE_OK : SQLITE_DENY;
    default:
        return SQLITE_OK;
    }
}

int stopSql(void* steps)
{
    int& left = *static_cast<int*>(steps);
    left -= 1000;
    return left < 0;
}

// Writes a file of the scratch folder, with no journal or log left beside it.
QString place(const QString& name, const QByteArray& bytes)
{
    const QString path = fuzz::scratchFile(name, bytes);
    for (const char* companion : {"-wal", "-shm", "-journal"})
        QFile::remove(path + companion);
    return path;
}

// Runs the SQL on the copy at path, within its bounds; its failures are of no interest.
void change(const QString& path, const QByteArray& sql)
{
    auto db = testsupport::FixtureDatabase::open(path);
    if (!db)
        return;
    sqlite3* h = db->handle();
    // Nothing is synced: the copy is thrown away after the read.
    sqlite3_exec(h, QString("PRAGMA synchronous=OFF; PRAGMA max_page_count=%1;").arg(kSqlMaxPages).toUtf8().constData(),
                 nullptr, nullptr, nullptr);
    sqlite3_limit(h, SQLITE_LIMIT_LENGTH, kSqlMaxValue);
    sqlite3_limit(h, SQLITE_LIMIT_ATTACHED, 0);
    sqlite3_set_authorizer(h, authorize, nullptr);
    int steps = kSqlSteps;
    sqlite3_progress_handler(h, 1000, stopSql, &steps);
    // The SQL as text up to its first NUL, as SQLite takes it.
    sqlite3_exec(h, sql.constData(), nullptr, nullptr, nullptr);
    sqlite3_progress_handler(h, 0, nullptr, nullptr);
    db->close();
}

void read(const SQLiteLibraryReader::StagedFiles& files, bool iOS5)
{
    SQLiteLibraryReader reader(files, iOS5, nullptr, kBudget);
    const auto spent = [](const SQLiteLibraryReader::Budget& used) {
        return used.steps > kBudget.steps || used.rows > kBudget.rows || used.valueBytes > kBudget.valueBytes;
    };
    const SQLiteLibraryReader::Playlists playlists = reader.loadPlaylists();
    FUZZ_EXPECT(!spent(reader.lastStepWork()) || playlists.failure, QString("a spent budget without a failure"));
    if (playlists.inRowOrder) {
        // The library's order holds the playlists by id, each once.
        std::set<const iPodPlaylist*> byId, inOrder;
        for (const auto& [id, p] : playlists.byId)
            byId.insert(p.get());
        for (const iPodPlaylistPtr& p : *playlists.inRowOrder)
            FUZZ_EXPECT(byId.count(p.get()) && inOrder.insert(p.get()).second, p->name());
    }
    const SQLiteLibraryReader::Tracks tracks = reader.loadTracks(playlists.byId);
    FUZZ_EXPECT(!spent(reader.lastStepWork()) || tracks.failure, QString("a spent budget without a failure"));
    for (const TrackRecordPtr& t : tracks.tracks)
        FUZZ_EXPECT(t && t->contains("pid") && t->contains("iconStatus"), QString("a track without its keys"));
}

}   // namespace

int fuzzOne(const uint8_t* data, size_t size)
{
    const QByteArray input = fuzz::bytes(data, size);
    if (input.startsWith(QByteArray("SQLite format 3\0", 16))) {
        const QString path = place("library", input);
        read({path, "", "", ""}, true);
        read({path, path, path, ""}, false);
        return 0;
    }

    if (input.startsWith("bplist") || input.startsWith("<?xml")) {
        // Every ringtone is a track of the ringtone folder, whatever the list names it.
        SQLiteLibraryReader reader({"", "", "", place("Ringtones.plist", input)}, true);
        for (const TrackRecordPtr& t : reader.loadRingtones()) {
            const QString location = t->stringValue("location");
            FUZZ_EXPECT(location.startsWith("Ringtones/") && !location.mid(10).contains('/') &&
                            location != "Ringtones/." && location != "Ringtones/..",
                        location);
        }
        return 0;
    }

    fuzz::InputReader in(data, size);
    const auto& bases = fuzz::sqliteBases();
    const size_t changed = in.u8() % bases.size();
    const QByteArray sql = in.rest();
    std::array<QString, 5> paths;
    for (size_t i = 0; i < bases.size(); ++i) {
        if (i >= 2 || i == changed)
            paths[i] = place(bases[i].name, bases[i].bytes);
    }
    change(paths[changed], sql);
    if (changed < 2)
        read({paths[changed], "", "", ""}, true);
    else
        read({paths[2], paths[4], paths[3], ""}, false);
    return 0;
}
