/*
 * Builds SQLite music libraries in the device schemas, filled from a plain in-memory description,
 * plus a ringtones plist. Schema text is read from a folder fixed at build time, split into
 * statements and run by FixtureDatabase::create; the two library writers then insert tracks and
 * playlists through FixtureDatabase::insert, which reuses prepared statements. Rows that tracks
 * share, such as albums and genres, get their ids from SharedRows, which also tells the writer
 * when a row is still to be written. Both writers commit and then close, and errors travel back as
 * false or null with a text in an optional string. generatedLibrary supplies predictable input of
 * any size.
 */
#include "SqliteLibraryFixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>

#include <plist/plist.h>
#include <sqlite3.h>

#include <cstdlib>
#include <cstring>

#ifndef TAVREL_FIXTURES_DIR
#error "TAVREL_FIXTURES_DIR must name the folder of the device schema files"
#endif

namespace testsupport {
namespace {

// ---- A stand-in for the device's own virtual-table module --------------------------------
// The 1150090 schema declares item_to_container through a module that only the device has.
// Fixture connections register this empty module under that name so the definition is
// stored exactly as on a device; readers, which lack the module, fail on that table as they
// do with a real file.

struct EmptyVtab {
    // The base struct has to stay the first member: SQLite is handed its address, and
    // emptyDisconnect frees that same address as the whole allocation.
    sqlite3_vtab base;
};
struct EmptyCursor {
    sqlite3_vtab_cursor base;
};

// Serves as both xCreate and xConnect. SQLite passes the module, database and table names in
// argv[0] to argv[2], so the column definitions start at 3; arguments "a INTEGER" and "b INTEGER"
// are declared as "CREATE TABLE x(a INTEGER, b INTEGER)".
int emptyCreate(sqlite3* db, void*, int argc, const char* const* argv, sqlite3_vtab** out, char**)
{
    QByteArray decl = "CREATE TABLE x(";
    for (int i = 3; i < argc; ++i) {
        if (i > 3)
            decl += ", ";
        decl += argv[i];
    }
    decl += ")";
    const int rc = sqlite3_declare_vtab(db, decl.constData());
    if (rc != SQLITE_OK)
        return rc;
    auto* v = static_cast<EmptyVtab*>(sqlite3_malloc(sizeof(EmptyVtab)));
    if (!v)
        return SQLITE_NOMEM;
    // SQLite expects the error message pointer in the base struct to start as null, since it may
    // free it later.
    std::memset(v, 0, sizeof(*v));
    *out = &v->base;
    return SQLITE_OK;
}

int emptyDisconnect(sqlite3_vtab* v)
{
    sqlite3_free(v);
    return SQLITE_OK;
}

// A query plan needs some cost, and any constant will do because no scan returns a row.
int emptyBestIndex(sqlite3_vtab*, sqlite3_index_info* info)
{
    info->estimatedCost = 1;
    return SQLITE_OK;
}

int emptyOpen(sqlite3_vtab*, sqlite3_vtab_cursor** out)
{
    auto* c = static_cast<EmptyCursor*>(sqlite3_malloc(sizeof(EmptyCursor)));
    if (!c)
        return SQLITE_NOMEM;
    std::memset(c, 0, sizeof(*c));
    *out = &c->base;
    return SQLITE_OK;
}

int emptyClose(sqlite3_vtab_cursor* c)
{
    sqlite3_free(c);
    return SQLITE_OK;
}

int emptyFilter(sqlite3_vtab_cursor*, int, const char*, int, sqlite3_value**) { return SQLITE_OK; }

int emptyNext(sqlite3_vtab_cursor*) { return SQLITE_OK; }

// End of data is reported right after xFilter, so a scan stops before it asks for a column or a
// row id.
int emptyEof(sqlite3_vtab_cursor*) { return 1; }

int emptyColumn(sqlite3_vtab_cursor*, sqlite3_context* ctx, int)
{
    sqlite3_result_null(ctx);
    return SQLITE_OK;
}

int emptyRowid(sqlite3_vtab_cursor*, sqlite3_int64* rowid)
{
    *rowid = 0;
    return SQLITE_OK;
}

// The slot after emptyRowid is xUpdate; left null, it makes the virtual table read-only. SQLite
// keeps the pointer to this struct, so it must outlive the connections, which its static storage
// ensures.
const sqlite3_module kEmptyModule = {
    0,           emptyCreate, emptyCreate, emptyBestIndex, emptyDisconnect, emptyDisconnect, emptyOpen, emptyClose,
    emptyFilter, emptyNext,   emptyEof,    emptyColumn,    emptyRowid,      nullptr,         nullptr,   nullptr,
    nullptr,     nullptr,     nullptr,     nullptr,        nullptr,         nullptr,         nullptr,   nullptr,
};

// Returns a connection that the caller must close, or null with the reason in error when error is
// given. A missing file is created, which is why FixtureDatabase::open checks for the file first.
sqlite3* openForWriting(const QString& path, QString* error)
{
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite can return a handle even when opening fails. Its message must be read before the
        // close, and closing a null handle does nothing.
        if (error)
            *error = db ? QString::fromUtf8(sqlite3_errmsg(db)) : QString("cannot open %1").arg(path);
        sqlite3_close(db);
        return nullptr;
    }
    // Modules belong to a connection, not to the file, so each new connection registers this one
    // before a statement can touch the table that uses it.
    sqlite3_create_module(db, "ML3ContainerItemToContainer", &kEmptyModule, nullptr);
    return db;
}

// The statements of a schema text, each complete as SQLite's own tokenizer sees it (triggers
// keep their inner semicolons).
QStringList splitStatements(const QString& sql)
{
    QStringList out;
    QString current;
    for (const QString& line : sql.split('\n')) {
        // A comment line is dropped only while nothing has been collected. Inside a statement it
        // stays, as part of the text.
        if (current.isEmpty() && line.trimmed().startsWith("--"))
            continue;
        current += line + "\n";
        // Lines are added until SQLite calls the text complete. In a trigger, the semicolon after
        // an inner UPDATE does not end the statement; the one after END does.
        if (sqlite3_complete(current.toUtf8().constData())) {
            if (!current.trimmed().isEmpty())
                out.append(current.trimmed());
            current.clear();
        }
    }
    // Text left over without a closing semicolon still becomes a statement, so a cut-off schema
    // fails when it is run instead of losing its end unnoticed.
    if (!current.trimmed().isEmpty())
        out.append(current.trimmed());
    return out;
}

QString schemaFileName(LibrarySchema schema)
{
    switch (schema) {
    case LibrarySchema::LibraryItdb:
        return "ios-library-itdb.schema.sql";
    case LibrarySchema::MediaLibrary1150090:
        return "ios-medialibrary-1150090.schema.sql";
    case LibrarySchema::MediaLibraryRecent:
        return "ios-medialibrary-recent.schema.sql";
    }
    return {};
}

}   // namespace

// The macro must expand to a string literal, because QStringLiteral builds the string at compile
// time.
QString deviceSchemaFolder() { return QStringLiteral(TAVREL_FIXTURES_DIR); }

// An empty section selects the whole file. An unreadable file and an unknown section both give
// empty text, which FixtureDatabase::create then rejects as "empty schema".
QString schemaText(LibrarySchema schema, const QString& section)
{
    QFile f(QDir(deviceSchemaFolder()).filePath(schemaFileName(schema)));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QString text = QString::fromUtf8(f.readAll());
    if (section.isEmpty())
        return text;
    // Sections of the older-generation file start with "-- ==== <file name>".
    QString out;
    bool inSection = false;
    for (const QString& line : text.split('\n')) {
        if (line.startsWith("-- ====")) {
            // The first seven characters are the marker itself: "-- ==== Dynamic.itdb" leaves
            // "Dynamic.itdb". Every heading sets the flag anew, so the next one ends the wanted
            // section, and headings never reach the output.
            inSection = line.mid(7).trimmed() == section;
            continue;
        }
        if (inSection)
            out += line + "\n";
    }
    return out;
}

// ---- FixtureDatabase ----------------------------------------------------------------------

FixtureDatabase::FixtureDatabase(sqlite3* db) : db_(db) {}

// Drops the result of close(). SQLite rolls back a transaction that is still open at that point,
// so callers that need their rows on disk commit first and call close() themselves to see whether
// it worked.
FixtureDatabase::~FixtureDatabase() { close(); }

// Starts from an empty file each time and returns null on the first failing step. A failure midway
// leaves the partly built file on disk. The fixture owns the connection from the moment it is
// constructed, so the early returns below close it.
std::unique_ptr<FixtureDatabase> FixtureDatabase::create(const QString& path, const QString& schemaSql, bool wal,
                                                         QString* error)
{
    QFile::remove(path);
    // A write-ahead log left from an earlier database at this path does not belong to the new
    // file, so it goes together with the old database.
    QFile::remove(path + "-wal");
    QFile::remove(path + "-shm");
    QDir().mkpath(QFileInfo(path).absolutePath());
    sqlite3* db = openForWriting(path, error);
    if (!db)
        return nullptr;
    std::unique_ptr<FixtureDatabase> fixture(new FixtureDatabase(db));
    // SQLite cannot switch to WAL inside a transaction, so the mode is set before any other
    // statement. It is stored in the file and holds for later connections too.
    if (wal && !fixture->exec("PRAGMA journal_mode=WAL;")) {
        if (error)
            *error = fixture->lastError();
        return nullptr;
    }
    const QStringList statements = splitStatements(schemaSql);
    if (statements.isEmpty()) {
        if (error)
            *error = "empty schema";
        return nullptr;
    }
    static const QRegularExpression stat1(R"(^CREATE\s+TABLE\s+sqlite_stat1\b)",
                                          QRegularExpression::CaseInsensitiveOption);
    // Running the statements one at a time lets the error quote the one that failed, cut to 120
    // characters.
    for (const QString& statement : statements) {
        // SQLite reserves the statistics table's name; ANALYZE creates it with exactly this
        // definition, as it did on the device.
        const QString sql = stat1.match(statement).hasMatch() ? QString("ANALYZE;") : statement;
        if (!fixture->exec(sql)) {
            if (error)
                *error = fixture->lastError() + " in: " + statement.left(120);
            return nullptr;
        }
    }
    return fixture;
}

// Opens what is there without touching its schema. Without the existence check a wrong path would
// yield a new, empty database instead of an error.
std::unique_ptr<FixtureDatabase> FixtureDatabase::open(const QString& path, QString* error)
{
    if (!QFileInfo::exists(path)) {
        if (error)
            *error = "no database at " + path;
        return nullptr;
    }
    sqlite3* db = openForWriting(path, error);
    if (!db)
        return nullptr;
    return std::unique_ptr<FixtureDatabase>(new FixtureDatabase(db));
}

// Runs every statement in the text and discards result rows, as no callback is given. On failure
// the reason is kept for lastError().
bool FixtureDatabase::exec(const QString& sql)
{
    if (!db_) {
        lastError_ = "database is closed";
        return false;
    }
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.toUtf8().constData(), nullptr, nullptr, &message) != SQLITE_OK) {
        // The message is allocated by SQLite and must go back through sqlite3_free, which accepts
        // null. It is copied into lastError_ before that.
        lastError_ = QString::fromUtf8(message ? message : sqlite3_errmsg(db_));
        sqlite3_free(message);
        return false;
    }
    return true;
}

// Keeps one prepared statement per distinct SQL text. Inserts into one table with the same columns
// in the same order produce the same text, so a thousand tracks prepare their item insert once.
// The fixture owns the statement and finalizes it in close(), so callers must not.
sqlite3_stmt* FixtureDatabase::statement(const QByteArray& sql)
{
    for (auto& [text, st] : statements_)
        if (text == sql) {
            sqlite3_reset(st);
            // A reset keeps the old bindings, so they are cleared to stop a value from the
            // previous row showing up in the next.
            sqlite3_clear_bindings(st);
            return st;
        }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.constData(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK) {
        lastError_ = QString::fromUtf8(sqlite3_errmsg(db_));
        return nullptr;
    }
    statements_.emplace_back(sql, st);
    return st;
}

// Builds for example "INSERT INTO genre (genre_id, genre) VALUES (?, ?)" and binds the values in
// row order. Table and column names go into the SQL as they are, so they must be valid SQL names;
// only values are bound. The row must have at least one column.
bool FixtureDatabase::insert(const QString& table, const Row& row)
{
    if (!db_) {
        lastError_ = "database is closed";
        return false;
    }
    QByteArray sql = "INSERT INTO " + table.toUtf8() + " (";
    QByteArray marks;
    for (size_t i = 0; i < row.size(); ++i) {
        if (i) {
            sql += ", ";
            marks += ", ";
        }
        sql += row[i].first.toUtf8();
        marks += "?";
    }
    sql += ") VALUES (" + marks + ")";
    sqlite3_stmt* st = statement(sql);
    if (!st)
        return false;
    for (size_t i = 0; i < row.size(); ++i) {
        const QVariant& v = row[i].second;
        // SQLite numbers parameters from 1, while the row counts from 0.
        const int index = static_cast<int>(i) + 1;
        switch (v.typeId()) {
        // An invalid QVariant, such as a default-constructed one, is stored as NULL.
        case QMetaType::UnknownType:
            sqlite3_bind_null(st, index);
            break;
        case QMetaType::Bool:
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
        case QMetaType::Long:
            sqlite3_bind_int64(st, index, v.toLongLong());
            break;
        case QMetaType::Double:
        case QMetaType::Float:
            sqlite3_bind_double(st, index, v.toDouble());
            break;
        case QMetaType::QByteArray: {
            const QByteArray b = v.toByteArray();
            // SQLITE_TRANSIENT has SQLite copy the bytes at once. The local array is gone by the
            // time the statement runs, so a plain pointer would dangle.
            sqlite3_bind_blob(st, index, b.constData(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
            break;
        }
        default: {
            // Strings and all types not listed above are bound as UTF-8 text. An empty string is
            // stored as empty text, not as NULL.
            const QByteArray t = v.toString().toUtf8();
            sqlite3_bind_text(st, index, t.constData(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
            break;
        }
        }
    }
    const int rc = sqlite3_step(st);
    // The reset comes before the check so that a failed insert does not leave the statement
    // active, which could block a later commit. It repeats the error of the step, so
    // sqlite3_errmsg still describes it.
    sqlite3_reset(st);
    if (rc != SQLITE_DONE) {
        lastError_ = QString::fromUtf8(sqlite3_errmsg(db_)) + " in: " + QString::fromUtf8(sql);
        return false;
    }
    return true;
}

// Statements have to be finalized first, because sqlite3_close refuses with SQLITE_BUSY while one
// exists. A second call finds no connection and returns true; exec and insert then report a closed
// database.
bool FixtureDatabase::close()
{
    for (auto& entry : statements_)
        sqlite3_finalize(entry.second);
    statements_.clear();
    if (!db_)
        return true;
    const bool ok = sqlite3_close(db_) == SQLITE_OK;
    db_ = nullptr;
    return ok;
}

// ---- Library writers -----------------------------------------------------------------------

namespace {

// Ids for the rows that tracks share (albums, artists, genres, ...): one per distinct text.
class SharedRows {
public:
    explicit SharedRows(qint64 first) : next_(first) {}
    // The id of the text and whether it is new.
    std::pair<qint64, bool> idFor(const QString& text)
    {
        // Starting at 100, "Storm" gives {100, true}, a second "Storm" gives {100, false}, and the
        // next new text gets 101. Empty text counts as a text of its own and gets an id too.
        auto it = ids_.constFind(text);
        if (it != ids_.constEnd())
            return {it.value(), false};
        const qint64 id = next_++;
        ids_.insert(text, id);
        return {id, true};
    }

private:
    QHash<QString, qint64> ids_;
    qint64 next_;
};

// Callers may pass a null error when they do not want the reason.
QString failWith(QString* error, const QString& text)
{
    if (error)
        *error = text;
    return text;
}

// Packs each id into eight bytes, lowest byte first, with no count or separator: 258 becomes 02 01
// followed by six zero bytes, and three ids take 24 bytes.
QByteArray littleEndianIds(const std::vector<qint64>& ids)
{
    QByteArray out;
    out.reserve(static_cast<qsizetype>(ids.size() * 8));
    for (qint64 id : ids) {
        // The unsigned copy keeps the bit pattern of negative ids, so -1 becomes eight ff bytes,
        // and makes the shift bring in zeros.
        const quint64 u = static_cast<quint64>(id);
        for (int b = 0; b < 8; ++b)
            out.append(static_cast<char>((u >> (8 * b)) & 0xff));
    }
    return out;
}

// Kind ids: the track's own (which then stands for its kind text), else one per kind text.
qint64 kindIdOf(const FixtureTrack& t, QHash<QString, qint64>& kinds)
{
    auto it = kinds.constFind(t.kind);
    // A known id is reused unless the track asks for a different one. If a text has id 1 and a
    // track brings its own id 7, the text moves to 7, and later tracks with that text and no id of
    // their own get 7 as well.
    if (it != kinds.constEnd() && (t.kindId == 0 || t.kindId == it.value()))
        return it.value();
    // With an empty map and no id on the track, the first kind text gets 1.
    const qint64 id = t.kindId != 0 ? t.kindId : kinds.size() + 1;
    kinds.insert(t.kind, id);
    return id;
}

}   // namespace

// Writes one database file for either of the newer generations. Per track, the shared rows come
// first because the item row refers to their ids; playlists follow once all tracks are in. The
// first failing insert ends the work with false, before the commit.
bool writeMediaLibrary(const QString& path, LibrarySchema schema, const FixtureLibrary& library, QString* error)
{
    if (schema == LibrarySchema::LibraryItdb) {
        failWith(error, "the older generation is written by writeItdbLibrary");
        return false;
    }
    // Decides the differences between the two schemas: the user_version, the kind table, how
    // artwork is referenced and how playlist members are stored.
    const bool recent = schema == LibrarySchema::MediaLibraryRecent;
    QString err;
    // The reason is collected in a local string because the caller's error pointer may be null.
    auto db = FixtureDatabase::create(path, schemaText(schema), true, &err);
    if (!db) {
        failWith(error, err);
        return false;
    }
    // Adds the table or step name to the database's last message and returns false, so that
    // callers can return its result directly.
    auto fail = [&](const QString& what) {
        failWith(error, what + ": " + db->lastError());
        return false;
    };
    if (!recent && !db->exec("PRAGMA user_version=1150090;"))
        return fail("user_version");
    db->begin();

    // Each table counts from its own start, so the first artist is 100 and the first album artist
    // 200. Past a hundred entries the ranges meet, which does no harm because an id is only looked
    // up in its own table.
    SharedRows artists(100), albumArtists(200), albums(300), composers(400), genres(500), bases(3840);
    QHash<QString, qint64> kinds;
    // Used as a set of the kind ids already in the table. It goes by id and not by text, because
    // one text can get a second id when a track brings its own, and that id needs a row as well.
    QHash<qint64, bool> kindWritten;
    // The newest generation has no kind table; its item_extra still names a kind id.
    const bool kindTable = !recent;
    for (const FixtureTrack& t : library.tracks) {
        const auto [artistId, newArtist] = artists.idFor(t.artist);
        if (newArtist && !db->insert("item_artist", {{"item_artist_pid", artistId}, {"item_artist", t.artist}}))
            return fail("item_artist");
        // Comes before the album, whose row stores this id.
        const auto [albumArtistId, newAlbumArtist] = albumArtists.idFor(t.albumArtist);
        if (newAlbumArtist &&
            !db->insert("album_artist", {{"album_artist_pid", albumArtistId}, {"album_artist", t.albumArtist}}))
            return fail("album_artist");
        // The key joins album and album artist, so two albums with one title by different artists
        // stay apart. The separator keeps "AB" with "C" from matching "A" with "BC". The rating is
        // taken from the first track of the album.
        const auto [albumId, newAlbum] = albums.idFor(t.album + "\x1f" + t.albumArtist);
        if (newAlbum && !db->insert("album", {{"album_pid", albumId},
                                              {"album", t.album},
                                              {"album_artist_pid", albumArtistId},
                                              {"user_rating", t.albumRating}}))
            return fail("album");
        const auto [composerId, newComposer] = composers.idFor(t.composer);
        if (newComposer && !db->insert("composer", {{"composer_pid", composerId}, {"composer", t.composer}}))
            return fail("composer");
        const auto [genreId, newGenre] = genres.idFor(t.genre);
        if (newGenre && !db->insert("genre", {{"genre_id", genreId}, {"genre", t.genre}}))
            return fail("genre");
        // A track without a folder refers to base location 0, for which no row is written here.
        qint64 baseId = 0;
        if (!t.folder.isEmpty()) {
            const auto [id, newBase] = bases.idFor(t.folder);
            baseId = id;
            if (newBase && !db->insert("base_location", {{"base_location_id", id}, {"path", t.folder}}))
                return fail("base_location");
        }
        const qint64 kindId = kindIdOf(t, kinds);
        if (kindTable && !kindWritten.contains(kindId)) {
            kindWritten.insert(kindId, true);
            if (!db->insert("location_kind", {{"location_kind_id", kindId}, {"kind", t.kind}}))
                return fail("location_kind");
        }

        FixtureDatabase::Row item = {
            {"item_pid", t.pid},         {"media_type", t.mediaKind},         {"item_artist_pid", artistId},
            {"album_pid", albumId},      {"album_artist_pid", albumArtistId}, {"composer_pid", composerId},
            {"genre_id", genreId},       {"disc_number", t.discNumber},       {"track_number", t.trackNumber},
            {"base_location_id", baseId}};
        if (!db->insert("item", item))
            return fail("item");

        // The length is passed as a double, so insert binds it as a real number and not as an
        // integer.
        FixtureDatabase::Row extra = {{"item_pid", t.pid},
                                      {"title", t.title},
                                      {"disc_count", t.discCount},
                                      {"track_count", t.trackCount},
                                      {"total_time_ms", static_cast<double>(t.lengthMs)},
                                      {"year", t.year},
                                      {"location", t.fileName},
                                      {"file_size", t.fileSize},
                                      {"media_kind", t.mediaKind},
                                      {"comment", t.comment},
                                      {"location_kind_id", kindId}};
        if (!recent)
            extra.push_back({"artwork_cache_id", t.artworkCacheId});
        if (!db->insert("item_extra", extra))
            return fail("item_extra");
        if (!db->insert("item_stats",
                        {{"item_pid", t.pid}, {"user_rating", t.rating}, {"play_count_user", t.playCount}}))
            return fail("item_stats");
        if (!db->insert("item_playback", {{"item_pid", t.pid}, {"bit_rate", t.bitRate}, {"sample_rate", t.sampleRate}}))
            return fail("item_playback");
        // Artwork takes two steps here: artwork_token leads from the track's pid to a token, and
        // artwork leads from the token to the relative path. The other generation has a cache id
        // in item_extra instead.
        if (recent && !t.artworkToken.isEmpty()) {
            if (!db->insert("artwork_token", {{"artwork_token", t.artworkToken}, {"entity_pid", t.pid}}))
                return fail("artwork_token");
            if (!db->insert("artwork", {{"artwork_token", t.artworkToken}, {"relative_path", t.artworkPath}}))
                return fail("artwork");
        }
    }

    for (const FixturePlaylist& p : library.playlists) {
        if (!db->insert("container", {{"container_pid", p.pid},
                                      {"name", p.name},
                                      {"is_hidden", p.hidden ? 1 : 0},
                                      {"smart_is_dynamic", p.smart ? 1 : 0},
                                      {"smart_is_genius", p.genius ? 1 : 0}}))
            return fail("container");
        // The loop tests i before lowering it, so the unsigned index stops at 0 without wrapping.
        // Members a, b, c are written as c at 2, b at 1 and a at 0; an empty playlist writes
        // nothing.
        if (recent) {
            // Stored last member first: only the positions give the playlist's order.
            for (size_t i = p.members.size(); i-- > 0;)
                if (!db->insert("container_item", {{"container_pid", p.pid},
                                                   {"item_pid", p.members[i]},
                                                   {"position", static_cast<qint64>(i)}}))
                    return fail("container_item");
        } else if (!p.members.empty()) {
            // The older of the two keeps a playlist's members in one blob, where the order of the
            // ids is the playlist order. An empty playlist has its container row but no row here.
            if (!db->insert("container_items",
                            {{"container_pid", p.pid}, {"item_pid_data", littleEndianIds(p.members)}}))
                return fail("container_items");
        }
    }
    if (!db->commit())
        return fail("commit");
    // Closing the last connection to a WAL database also moves the log into the main file, so its
    // result matters and is not left to the destructor.
    if (!db->close()) {
        failWith(error, "close failed");
        return false;
    }
    return true;
}

// Spreads the library over three databases that are joined by the track's pid: Library holds
// tracks, albums, genres, kinds and playlists, Dynamic the ratings and play counts, and Locations
// the files. The paths are handed back before anything is written, so they are set even when the
// call fails.
bool writeItdbLibrary(const QString& folder, const FixtureLibrary& library, ItdbFiles* files, QString* error)
{
    ItdbFiles paths{QDir(folder).filePath("Library.itdb"), QDir(folder).filePath("Dynamic.itdb"),
                    QDir(folder).filePath("Locations.itdb")};
    if (files)
        *files = paths;
    QString err;
    // The section name picks the part of the shared schema text that belongs to this file. These
    // databases are created without WAL.
    auto make = [&](const QString& path, const QString& section) {
        auto db = FixtureDatabase::create(path, schemaText(LibrarySchema::LibraryItdb, section), false, &err);
        if (!db)
            failWith(error, section + ": " + err);
        return db;
    };
    auto lib = make(paths.library, "Library.itdb");
    auto dyn = make(paths.dynamic, "Dynamic.itdb");
    auto loc = make(paths.locations, "Locations.itdb");
    if (!lib || !dyn || !loc)
        return false;
    // Takes the database as an argument because each one keeps its own last error.
    auto fail = [&](FixtureDatabase& db, const QString& what) {
        failWith(error, what + ": " + db.lastError());
        return false;
    };
    lib->begin();
    dyn->begin();
    loc->begin();

    // Artists, album artists and composers need no shared ids here, since the item row holds them
    // as text.
    SharedRows albums(300), genres(500), bases(3840);
    QHash<QString, qint64> kinds;
    QHash<qint64, bool> kindWritten;
    for (const FixtureTrack& t : library.tracks) {
        const auto [albumId, newAlbum] = albums.idFor(t.album + "\x1f" + t.albumArtist);
        if (newAlbum && !lib->insert("album", {{"pid", albumId}, {"name", t.album}, {"user_rating", t.albumRating}}))
            return fail(*lib, "album");
        const auto [genreId, newGenre] = genres.idFor(t.genre);
        if (newGenre && !lib->insert("genre_map", {{"id", genreId}, {"genre", t.genre}}))
            return fail(*lib, "genre_map");
        // The kind's text goes into the Library database, while the location row that uses the id
        // is in Locations, so both must use this same value.
        const qint64 kindId = kindIdOf(t, kinds);
        if (!kindWritten.contains(kindId)) {
            kindWritten.insert(kindId, true);
            if (!lib->insert("location_kind_map", {{"id", kindId}, {"kind", t.kind}}))
                return fail(*lib, "location_kind_map");
        }
        // The insert trigger sets is_song, is_movie, ... from media_kind.
        if (!lib->insert("item", {{"pid", t.pid},
                                  {"media_kind", t.mediaKind},
                                  {"year", t.year},
                                  {"artwork_cache_id", t.artworkCacheId},
                                  {"total_time_ms", static_cast<double>(t.lengthMs)},
                                  {"track_number", t.trackNumber},
                                  {"track_count", t.trackCount},
                                  {"disc_number", t.discNumber},
                                  {"disc_count", t.discCount},
                                  {"genre_id", genreId},
                                  {"album_pid", albumId},
                                  {"title", t.title},
                                  {"artist", t.artist},
                                  {"album", t.album},
                                  {"album_artist", t.albumArtist},
                                  {"composer", t.composer},
                                  {"comment", t.comment}}))
            return fail(*lib, "item");
        if (!lib->insert("avformat_info",
                         {{"item_pid", t.pid}, {"bit_rate", t.bitRate}, {"sample_rate", t.sampleRate}}))
            return fail(*lib, "avformat_info");
        if (!dyn->insert("item_stats",
                         {{"item_pid", t.pid}, {"user_rating", t.rating}, {"play_count_user", t.playCount}}))
            return fail(*dyn, "item_stats");
        // As in writeMediaLibrary, 0 stands for a track without a folder and has no row of its
        // own.
        qint64 baseId = 0;
        if (!t.folder.isEmpty()) {
            const auto [id, newBase] = bases.idFor(t.folder);
            baseId = id;
            if (newBase && !loc->insert("base_location", {{"id", id}, {"path", t.folder}}))
                return fail(*loc, "base_location");
        }
        if (!loc->insert("location", {{"item_pid", t.pid},
                                      {"base_location_id", baseId},
                                      {"location", t.fileName},
                                      {"kind_id", kindId},
                                      {"file_size", t.fileSize}}))
            return fail(*loc, "location");
    }
    for (const FixturePlaylist& p : library.playlists) {
        if (!lib->insert("container", {{"pid", p.pid},
                                       {"name", p.name},
                                       {"is_hidden", p.hidden ? 1 : 0},
                                       {"smart_is_dynamic", p.smart ? 1 : 0},
                                       {"smart_is_genius", p.genius ? 1 : 0}}))
            return fail(*lib, "container");
        // Rows go in from the last member to the first, so a reader has to sort by physical_order
        // to get the playlist's order.
        for (size_t i = p.members.size(); i-- > 0;)
            if (!lib->insert("item_to_container", {{"item_pid", p.members[i]},
                                                   {"container_pid", p.pid},
                                                   {"physical_order", static_cast<qint64>(i)}}))
                return fail(*lib, "item_to_container");
    }
    // Each file commits on its own, in this order. When one fails, those before it are already
    // stored, so the three files may not match after a false result.
    if (!lib->commit() || !dyn->commit() || !loc->commit()) {
        failWith(error, "commit failed");
        return false;
    }
    return lib->close() && dyn->close() && loc->close();
}

// Uses neither the clock nor random numbers, so the same counts give the same library. Track 25,
// for example, is by "Artist 5" on "Album 2", number 2 on the disc, from 2015, with rating 20 and
// 8 plays.
FixtureLibrary generatedLibrary(int tracks, int playlists)
{
    FixtureLibrary lib;
    // A negative count would turn into a huge size when cast, so it is treated as zero; the loop
    // then adds no track.
    lib.tracks.reserve(static_cast<size_t>(tracks > 0 ? tracks : 0));
    static const char* const kGenres[] = {"Rock", "Jazz", "Classical", "Electronic", "Folk"};
    for (int i = 0; i < tracks; ++i) {
        FixtureTrack t;
        // Pids start far below zero, so readers have to treat them as signed 64-bit numbers.
        // Playlists count up from another start, too far away for an int count to make the two
        // ranges meet.
        t.pid = -6917529027641081856LL + i;
        t.title = QString("Track %1").arg(i);
        t.artist = QString("Artist %1").arg(i % 10);
        t.albumArtist = t.artist;
        // The album changes every 12 tracks but the artist with every track, in a cycle of 10. The
        // writers tell albums apart by title and album artist, so twelve tracks under one title
        // produce ten album rows.
        t.album = QString("Album %1").arg(i / 12);
        t.composer = QString("Composer %1").arg(i % 7);
        t.genre = kGenres[i % 5];
        // Pads the folder to two digits and repeats after 50, so tracks 7 and 57 both lie in F07.
        // The file name uses the full index and stays distinct.
        t.folder = QString("iTunes_Control/Music/F%1").arg(i % 50, 2, 10, QChar('0'));
        t.fileName = QString("T%1.mp3").arg(i, 6, 10, QChar('0'));
        t.fileSize = 3000000 + 1000LL * i;
        t.lengthMs = 180000 + i % 120000;
        t.trackNumber = i % 12 + 1;
        t.trackCount = 12;
        t.year = 1990 + i % 30;
        t.rating = (i % 6) * 20;
        t.albumRating = 60;
        t.playCount = i % 17;
        t.bitRate = 256;
        t.sampleRate = 44100;
        lib.tracks.push_back(t);
    }
    for (int k = 0; k < playlists; ++k) {
        FixturePlaylist p;
        p.pid = -4611686018427387904LL + k;
        p.name = QString("Playlist %1").arg(k);
        // Deals the tracks out in turn: with 10 tracks and 3 playlists, the first gets 0, 3, 6, 9
        // and the second 1, 4, 7. Each track lands in exactly one playlist, and playlists beyond
        // the number of tracks stay empty. With no playlists the outer loop never runs, so the
        // step is never zero.
        for (int i = k; i < tracks; i += playlists)
            p.members.push_back(lib.tracks[static_cast<size_t>(i)].pid);
        lib.playlists.push_back(p);
    }
    return lib;
}

namespace {

// Converts a value and everything nested in it. The caller owns the returned node; a child added
// to a dictionary or array belongs to its parent, so freeing the root frees the whole tree.
plist_t toPlist(const QVariant& v)
{
    switch (v.typeId()) {
    case QMetaType::QVariantMap: {
        plist_t dict = plist_new_dict();
        const QVariantMap map = v.toMap();
        for (auto it = map.constBegin(); it != map.constEnd(); ++it)
            plist_dict_set_item(dict, it.key().toUtf8().constData(), toPlist(it.value()));
        return dict;
    }
    case QMetaType::QVariantList: {
        plist_t array = plist_new_array();
        for (const QVariant& e : v.toList())
            plist_array_append_item(array, toPlist(e));
        return array;
    }
    case QMetaType::Bool:
        return plist_new_bool(v.toBool() ? 1 : 0);
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        // Integers are stored as unsigned, so the input should hold no negative ones.
        return plist_new_uint(static_cast<uint64_t>(v.toLongLong()));
    case QMetaType::Double:
        return plist_new_real(v.toDouble());
    case QMetaType::QByteArray: {
        const QByteArray b = v.toByteArray();
        return plist_new_data(b.constData(), static_cast<uint64_t>(b.size()));
    }
    default:
        // Whatever has no case above is written as its string form; an invalid QVariant becomes an
        // empty string.
        return plist_new_string(v.toString().toUtf8().constData());
    }
}

}   // namespace

// Puts the given map under a top-level "Ringtones" key and writes it as a binary or XML plist. The
// folder is created if needed and an existing file is replaced.
bool writeRingtonesPlist(const QString& path, const QVariantMap& ringtones, bool binary)
{
    QVariantMap root;
    root.insert("Ringtones", ringtones);
    plist_t node = toPlist(root);
    char* bytes = nullptr;
    uint32_t length = 0;
    if (binary)
        plist_to_bin(node, &bytes, &length);
    else
        plist_to_xml(node, &bytes, &length);
    // The serialized bytes do not depend on the tree, so it can be freed before the check, which
    // covers the failure path as well. The pointer is still null if nothing was produced.
    plist_free(node);
    if (!bytes)
        return false;
    // QByteArray makes its own copy, so the buffer from libplist can be released right after.
    const QByteArray data(bytes, static_cast<qsizetype>(length));
    free(bytes);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

}   // namespace testsupport
