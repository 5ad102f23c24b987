// Reading the SQLite music libraries of iOS devices: the older three-file generation
// (Library.itdb, Locations.itdb, Dynamic.itdb) and the single MediaLibrary.sqlitedb of later
// ones, plus the ringtone list. Only the staged local copies are read, each opened read-only.

#include "media_library/MediaLoader.h"
#include "media_library/SQLiteTrackQueries.h"

#include "platform/Plist.h"
#include "platform/SystemLog.h"
#include "settings/SqliteCursor.h"

#include <QFileInfo>
#include <QHash>

#include <vector>

namespace {

// The track's own rating. An unqualified user_rating in the joined track queries names the
// album's rating (the album table has a column of that name and joins first).
#define TRACK_RATING                                                                                          \
    "(SELECT item_stats.user_rating FROM item_stats WHERE item_stats.item_pid=item_extra.item_pid) AS "      \
    "track_user_rating"

#define ITEM_JOINS                                                                                            \
    "(SELECT *  FROM item  LEFT JOIN album_artist ON item.album_artist_pid=album_artist.album_artist_pid) "   \
    "AS AlbumArtist  LEFT JOIN item_artist ON AlbumArtist.item_artist_pid=item_artist.item_artist_pid)  AS "  \
    "ItemArtist LEFT JOIN  album ON ItemArtist.album_pid=album.album_pid) AS Album LEFT JOIN composer ON "    \
    "Album.composer_pid=composer.composer_pid)) AS AllItems LEFT JOIN item_stats ON "                         \
    "AllItems.item_pid=item_stats.item_pid)"

#define COLUMNS_HEAD "SELECT item_extra.item_pid,title, item_artist, album, total_time_ms, track_number, track_count, year,  "

#define COLUMNS_TAIL                                                                                          \
    "content_rating, content_rating_level, is_compilation, disc_number, disc_count, category_id, "            \
    "album_artist, composer, comment, grouping, description, description_long, album_artist, location, "      \
    "file_size, sample_rate, bit_rate, " TRACK_RATING ", play_count_user, genre_id, "

// The track query forms of the successive MediaLibrary.sqlitedb generations, tried in order.
const char* const kTrackQueries[sqlite_library::kTrackQueryForms] = {
    COLUMNS_HEAD "is_audible_audio_book,is_rental, is_itunes_u, is_podcast, " COLUMNS_TAIL
                 "item_extra.artwork_cache_id AS artwork_cache_id, media_kind FROM item_extra, (SELECT * FROM "
                 "(SELECT * FROM (SELECT * FROM (SELECT * FROM  (SELECT * FROM  " ITEM_JOINS
                 " AS Result WHERE Result.item_pid=item_extra.item_pid;",
    COLUMNS_HEAD "is_audible_audio_book, is_itunes_u, is_podcast, " COLUMNS_TAIL
                 "item_extra.artwork_cache_id AS artwork_cache_id, media_kind FROM item_extra, (SELECT * FROM "
                 "(SELECT * FROM (SELECT * FROM (SELECT * FROM (SELECT * FROM  (SELECT * FROM  " ITEM_JOINS
                 " AS WithoutPlayback LEFT JOIN item_playback ON WithoutPlayback.item_pid=item_playback.item_pid) "
                 "AS Result WHERE Result.item_pid=item_extra.item_pid;",
    COLUMNS_HEAD "is_audible_audio_book," COLUMNS_TAIL
                 "item_extra.artwork_cache_id AS artwork_cache_id, media_kind FROM item_extra, (SELECT * FROM "
                 "(SELECT * FROM (SELECT * FROM (SELECT * FROM (SELECT * FROM  (SELECT * FROM  " ITEM_JOINS
                 " AS WithoutPlayback LEFT JOIN item_playback ON WithoutPlayback.item_pid=item_playback.item_pid) "
                 "AS Result WHERE Result.item_pid=item_extra.item_pid;",
    COLUMNS_HEAD "is_audible_audio_book," COLUMNS_TAIL
                 " media_kind, artwork.best_artwork_token AS artwork_cache_id FROM item_extra, (SELECT * FROM "
                 "(SELECT * FROM (SELECT * FROM (SELECT * FROM (SELECT * FROM (SELECT * FROM  (SELECT * FROM  "
                 ITEM_JOINS " AS WithoutPlayback LEFT JOIN item_playback ON "
                 "WithoutPlayback.item_pid=item_playback.item_pid) AS Result LEFT JOIN item_artwork ON "
                 "Result.item_pid=item_artwork.item_pid) AS artwork WHERE artwork.item_pid=item_extra.item_pid;",
    COLUMNS_HEAD "is_audible_audio_book," COLUMNS_TAIL
                 " media_kind FROM item_extra, (SELECT * FROM (SELECT * FROM (SELECT * FROM (SELECT * FROM "
                 "(SELECT * FROM  (SELECT * FROM  " ITEM_JOINS
                 " AS WithoutPlayback LEFT JOIN item_playback ON WithoutPlayback.item_pid=item_playback.item_pid) "
                 "AS Result WHERE Result.item_pid=item_extra.item_pid;",
};

#undef TRACK_RATING
#undef ITEM_JOINS
#undef COLUMNS_HEAD
#undef COLUMNS_TAIL

// A Ringtones.plist larger than this is not a ringtone list.
constexpr qint64 kMaxRingtonesPlistBytes = 16 << 20;
// The most member ids one playlist's id blob may hold (8 bytes each).
constexpr qsizetype kMaxMembersPerPlaylist = 1 << 22;

// Reads the values of one row. A text whose bytes are not UTF-8 cannot be read: the reader
// notes the failure and gives no value from then on.
class RowReader {
public:
    explicit RowReader(const SqliteCursor& row) : row_(row) {}

    bool failed() const { return failed_; }

    // The column's text, empty when absent or NULL; nullopt once the row has failed.
    std::optional<QString> text(const QString& column)
    {
        if (failed_)
            return std::nullopt;
        const std::optional<QByteArray> bytes = row_.dataForColumn(column);
        if (!bytes)
            return QString("");
        if (!bytes->isValidUtf8()) {
            failed_ = true;
            return std::nullopt;
        }
        return QString::fromUtf8(*bytes);
    }
    qint32 int32(const QString& column) const { return row_.intForColumn(column).value_or(0); }
    qint64 int64(const QString& column) const { return row_.longLongForColumn(column).value_or(0); }
    bool boolean(const QString& column) const { return row_.boolForColumn(column).value_or(false); }

private:
    const SqliteCursor& row_;
    bool failed_ = false;
};

// Opens a staged copy read-only. A file that is not a database counts as one that cannot be
// opened (SQLite itself only finds out at the first statement).
bool openCopy(SqliteCursor& db, const QString& path)
{
    if (path.isEmpty() || !db.open(path, true))
        return false;
    if (!db.query("SELECT name FROM sqlite_master LIMIT 1;")) {
        db.close();
        return false;
    }
    db.next();
    if (db.failed()) {
        db.close();
        return false;
    }
    return true;
}

bool isBlank(const QString& s)
{
    for (const QChar c : s)
        if (c != ' ' && c != '\t')
            return false;
    return true;
}

// base + "/" + component, as one path: no doubled separator, an empty base gives the component.
QString appendPathComponent(const QString& base, const QString& component)
{
    QString b = base;
    while (b.size() > 1 && b.endsWith('/'))
        b.chop(1);
    QString c = component;
    while (c.startsWith('/'))
        c.remove(0, 1);
    if (b.isEmpty())
        return c;
    if (c.isEmpty())
        return b;
    return b.endsWith('/') ? b + c : b + "/" + c;
}

// Media flags of the newer generation from the words of the file's kind text.
void setFlagsFromKind(TrackRecord& record, const QString& kind)
{
    if (kind.isEmpty())
        return;
    const QString k = kind.toLower();
    if (k.contains("podcast"))
        record.setBool("is_podcast", true);
    if (k.contains("audio") && !k.contains("book"))
        record.setBool("is_song", true);
    if (k.contains("mpeg-4") || k.contains("video"))
        record.setBool("is_movie", true);
}

} // namespace

const char* sqlite_library::trackQuery(int form)
{
    return form >= 0 && form < kTrackQueryForms ? kTrackQueries[form] : nullptr;
}

struct MediaLoader::SQLiteTrackTable {
    QHash<QString, QString> paths;         // track id text -> device path
    QHash<QString, QString> sizes;         // track id text -> file size text (older generation)
    QHash<QString, qint64> kindIds;        // track id text -> location kind id
    QHash<QString, QString> genres;        // genre id text -> genre
    QHash<qint64, QString> kinds;          // location kind id -> kind text
    bool hasArtwork = false;
    SqliteCursor artworkDb;                // a second connection for the artwork lookups
    bool artworkDbTried = false;
    std::optional<QHash<QString, QString>> entityArtwork;   // entity id text -> relative path

    std::vector<TrackRecordPtr> records;   // in row order
    QHash<QString, size_t> index;          // track id text -> position in records

    TrackRecordPtr find(const QString& idText) const
    {
        auto it = index.constFind(idText);
        return it == index.constEnd() ? nullptr : records[it.value()];
    }
    void store(const QString& idText, const TrackRecordPtr& record)
    {
        auto it = index.constFind(idText);
        if (it != index.constEnd()) {
            records[it.value()] = record;   // a later row with the same id replaces the earlier one
            return;
        }
        index.insert(idText, records.size());
        records.push_back(record);
    }
};

// ---- Playlists ------------------------------------------------------------------------------

void MediaLoader::loadPlaylists()
{
    rawPlaylists_.clear();
    SqliteCursor db;
    if (!openCopy(db, libPath_))
        return;

    std::vector<std::pair<QString, iPodPlaylistPtr>> inRowOrder;
    if (db.query("SELECT * FROM container;")) {
        const QString idColumn = iOS5_ ? "container_pid" : "pid";
        int32_t tag = 100;
        while (db.next()) {
            const int32_t rowTag = tag++;
            const std::optional<qint64> id = db.longLongForColumn(idColumn);
            const std::optional<QString> idText = db.stringForColumn(idColumn);
            if (!id || !idText)
                continue;
            const bool hidden = db.boolForColumn("is_hidden").value_or(false);
            const bool dynamic = db.boolForColumn("smart_is_dynamic").value_or(false);
            const bool genius = db.boolForColumn("smart_is_genius").value_or(false);
            const int32_t type = genius ? PlaylistTypeGenius : dynamic ? PlaylistTypeSmart : PlaylistTypeNormal;
            auto playlist = iPodPlaylist::CreateNewPlaylistWithName(db.safeStringForColumn("name"), *id, type, rowTag);
            playlist->setIsHidden(hidden);
            playlist->setIsSmart(dynamic);
            playlist->setIsGenius(genius);
            rawPlaylists_[*idText] = playlist;
            inRowOrder.emplace_back(*idText, playlist);
        }
    }
    db.close();

    // The database's own order; a playlist whose id a later row reused is left out.
    PlaylistList devicePlaylists;
    for (const auto& [idText, p] : inRowOrder) {
        auto it = rawPlaylists_.find(idText);
        if (it != rawPlaylists_.end() && it->second == p)
            devicePlaylists.push_back(p);
    }
    groupPlaylists(devicePlaylists);
}

// ---- Tracks ---------------------------------------------------------------------------------

bool MediaLoader::readLocationsIOS5(SqliteCursor& db, SQLiteTrackTable& table)
{
    QHash<QString, QString> basePaths;
    if (db.query("SELECT * FROM base_location;"))
        while (db.next())
            basePaths.insert(db.safeStringForColumn("base_location_id"), db.safeStringForColumn("path"));

    if (db.query("SELECT item.item_pid, item_extra.location, item_extra.file_size, item.base_location_id FROM item, "
                 "item_extra WHERE item.item_pid=item_extra.item_pid ;")) {
        while (db.next()) {
            const QString id = db.safeStringForColumn("item_pid");
            const QString location = db.safeStringForColumn("location");
            const qint64 baseId = db.longLongForColumn("base_location_id").value_or(0);
            if (baseId != 0) {
                if (!isBlank(location))
                    table.paths.insert(id, appendPathComponent(basePaths.value(QString::number(baseId)), location));
            } else {
                table.paths.insert(id, location);
            }
        }
    }

    // The kind of each file: item_extra.location_kind_id names a location_kind row.
    if (db.query("SELECT item_pid, location_kind_id FROM item_extra;"))
        while (db.next())
            if (auto kind = db.longLongForColumn("location_kind_id"))
                table.kindIds.insert(db.safeStringForColumn("item_pid"), *kind);
    return true;
}

bool MediaLoader::readLocations(SQLiteTrackTable& table)
{
    SqliteCursor db;
    if (!openCopy(db, locPath_))
        return false;
    QHash<qint64, QString> basePaths;
    if (db.query("SELECT * FROM base_location"))
        while (db.next())
            basePaths.insert(db.longLongForColumn("id").value_or(0), db.safeStringForColumn("path"));

    if (db.query("SELECT * FROM location;")) {
        while (db.next()) {
            const QString id = db.safeStringForColumn("item_pid");
            const QString location = db.safeStringForColumn("location");
            const qint64 baseId = db.longLongForColumn("base_location_id").value_or(0);
            table.sizes.insert(id, db.safeStringForColumn("file_size"));
            table.paths.insert(id, baseId != 0 ? appendPathComponent(basePaths.value(baseId), location) : location);
            if (auto kind = db.longLongForColumn("kind_id"))
                table.kindIds.insert(id, *kind);
        }
    }
    return true;
}

void MediaLoader::readGenresAndKinds(SqliteCursor& db, SQLiteTrackTable& table)
{
    if (db.query(iOS5_ ? "SELECT * FROM genre;" : "SELECT * FROM genre_map")) {
        const QString key = iOS5_ ? "genre_id" : "id";
        while (db.next())
            if (auto id = db.stringForColumn(key))
                table.genres.insert(*id, db.safeStringForColumn("genre"));
    }
    if (db.query(iOS5_ ? "SELECT * FROM location_kind" : "SELECT * FROM location_kind_map")) {
        const QString key = iOS5_ ? "location_kind_id" : "id";
        while (db.next())
            if (auto id = db.longLongForColumn(key))
                table.kinds.insert(*id, db.safeStringForColumn("kind"));
    }
}

bool MediaLoader::queryTracksIOS5(SqliteCursor& db)
{
    for (int form = 0; form < sqlite_library::kTrackQueryForms; ++form) {
        if (form == 1)
            iOS7_ = true;   // the first form fits only the oldest MediaLibrary schemas
        if (form == 4)
            libraryVersion_ = 9;
        if (db.query(QString::fromUtf8(kTrackQueries[form])))
            return true;
    }
    return false;
}

TrackRecordPtr MediaLoader::loadTrackInfo(const SqliteCursor& row)
{
    RowReader r(row);
    auto record = TrackRecord::create();
    record->setInt("pid", r.int64("pid"));
    static const char* const kTexts[] = {"title",    "artist",  "album",       "album_artist",    "composer",
                                         "comment",  "grouping", "description", "description_long"};
    for (const char* key : kTexts) {
        const std::optional<QString> v = r.text(key);
        if (!v)
            return nullptr;   // a row that cannot be read is left out
        record->setString(key, *v);
    }
    record->setInt("length", r.int64("total_time_ms"));
    record->setInt("trackNumber", r.int32("track_number"));
    record->setInt("totalTracks", r.int32("track_count"));
    record->setInt("year", r.int32("year"));
    static const char* const kFlags[] = {"is_song",    "is_audio_book", "is_music_video", "is_movie",
                                         "is_tv_show", "is_ringtone",   "is_itunes_u",    "is_podcast",
                                         "is_voice_memo", "is_compilation"};
    for (const char* key : kFlags)
        record->setBool(key, r.boolean(key));
    static const char* const kNumbers[] = {"content_rating", "content_rating_level", "artwork_status",
                                           "artwork_cache_id", "disc_number", "disc_count", "category_id"};
    for (const char* key : kNumbers)
        record->setInt(key, r.int32(key));
    return record;
}

TrackRecordPtr MediaLoader::loadTrackInfoIOS5(const SqliteCursor& row)
{
    RowReader r(row);
    auto record = TrackRecord::create();
    record->setInt("pid", r.int64("item_pid"));
    // A value that cannot be read ends the row: the keys read so far stay.
    static const char* const kTexts[] = {"title",   "album",       "album_artist",    "composer",
                                         "comment", "description", "description_long"};
    for (const char* key : kTexts) {
        const std::optional<QString> v = r.text(key);
        if (!v)
            return record;
        record->setString(key, *v);
    }
    const std::optional<QString> artist = r.text("item_artist");
    if (!artist)
        return record;
    record->setString("artist", *artist);
    record->setInt("length", r.int64("total_time_ms"));
    record->setInt("trackNumber", r.int32("track_number"));
    record->setInt("totalTracks", r.int32("track_count"));
    record->setInt("year", r.int32("year"));
    record->setInt("artwork_cache_id", r.int64("artwork_cache_id"));
    // media_kind is a bit mask: 1 song, 4 podcast (6 a video podcast), 8 audio book, ...
    const qint64 mediaKind = r.int64("media_kind");
    record->setBool("is_song", mediaKind == 1);
    record->setBool("is_audio_book", r.boolean("is_audible_audio_book"));
    record->setBool("is_itunes_u", r.boolean("is_itunes_u"));
    record->setBool("is_podcast", r.boolean("is_podcast") || (mediaKind & 4) != 0);
    record->setBool("is_compilation", r.boolean("is_compilation"));
    static const char* const kNumbers[] = {"content_rating", "content_rating_level", "disc_number", "disc_count",
                                           "category_id"};
    for (const char* key : kNumbers)
        record->setInt(key, r.int32(key));
    record->setInt("sampleRate", r.int32("sample_rate"));
    record->setInt("bitRate", r.int32("bit_rate"));
    record->setInt("stars", r.int32(row.hasColumn("track_user_rating") ? "track_user_rating" : "user_rating"));
    record->setInt("playCount", r.int32("play_count_user"));
    record->setInt("size", r.int64("file_size"));
    const std::optional<QString> filename = r.text("location");
    if (!filename)
        return record;
    record->setString("filename", *filename);
    return record;
}

std::optional<QString> MediaLoader::artworkPathForToken(SQLiteTrackTable& table, const QString& token)
{
    if (!table.artworkDbTried) {
        table.artworkDbTried = true;
        openCopy(table.artworkDb, libPath_);
    }
    if (!table.artworkDb.isOpen() ||
        !table.artworkDb.query("SELECT relative_path from artwork where artwork_token=?;", {token}))
        return std::nullopt;
    if (!table.artworkDb.next())
        return std::nullopt;
    return table.artworkDb.stringForColumn("relative_path");
}

std::optional<QString> MediaLoader::artworkPathForEntity(SQLiteTrackTable& table, const QString& idText)
{
    // Tokens are found by entity id, a column without an index: one query per track would scan
    // the token table once per track, so the paths are read once, the first row of each entity.
    if (!table.entityArtwork) {
        table.entityArtwork.emplace();
        SqliteCursor db;
        if (openCopy(db, libPath_) &&
            db.query("SELECT artwork_token.entity_pid AS entity_pid, artwork.relative_path AS relative_path FROM "
                     "artwork LEFT JOIN artwork_token ON artwork.artwork_token=artwork_token.artwork_token WHERE "
                     "artwork_token.entity_pid IS NOT NULL;")) {
            QHash<QString, bool> seen;
            while (db.next()) {
                const QString entity = db.safeStringForColumn("entity_pid");
                if (seen.contains(entity))
                    continue;
                seen.insert(entity, true);
                if (auto path = db.stringForColumn("relative_path"))
                    table.entityArtwork->insert(entity, *path);
            }
        }
    }
    auto it = table.entityArtwork->constFind(idText);
    if (it == table.entityArtwork->constEnd())
        return std::nullopt;
    return it.value();
}

void MediaLoader::addTrackRow(const SqliteCursor& row, SQLiteTrackTable& table)
{
    const QString idText = row.safeStringForColumn(iOS5_ ? "item_pid" : "pid");
    TrackRecordPtr record;
    if (iOS5_) {
        record = loadTrackInfoIOS5(row);
    } else {
        record = loadTrackInfo(row);
        if (!record)
            return;
        auto size = table.sizes.constFind(idText);
        if (size != table.sizes.constEnd())
            record->setString("size", size.value());
    }

    record->setString("location", table.paths.value(idText, QString("")));
    if (auto genreId = row.stringForColumn("genre_id")) {
        auto genre = table.genres.constFind(*genreId);
        if (genre != table.genres.constEnd())
            record->setString("genre", genre.value());
    }
    auto kindId = table.kindIds.constFind(idText);
    if (kindId != table.kindIds.constEnd()) {
        auto kind = table.kinds.constFind(kindId.value());
        if (kind != table.kinds.constEnd()) {
            record->setString("fileType", kind.value());
            if (iOS5_)
                setFlagsFromKind(*record, kind.value());
        }
    }
    record->setString("iconStatus", "track16");

    if (table.hasArtwork) {
        std::optional<QString> path;
        if (libraryVersion_ == 9) {
            path = artworkPathForEntity(table, idText);
        } else if (auto token = row.stringForColumn("artwork_cache_id")) {
            // Tokens are texts (later ones are 64-bit numbers or not numbers at all).
            path = artworkPathForToken(table, *token);
        }
        if (path && !path->isEmpty())
            record->setString("artwork_relative_path", *path);
    }
    table.store(idText, record);
}

void MediaLoader::updatePlaylistTracksFromIOS5DB(SqliteCursor& db)
{
    // Rows are in no particular order; the position gives the playlist's order.
    if (db.query("SELECT * FROM container_item ORDER BY container_pid, position;") ||
        db.query("SELECT * FROM container_item;")) {
        while (db.next()) {
            auto it = rawPlaylists_.find(db.safeStringForColumn("container_pid"));
            if (it != rawPlaylists_.end())
                it->second->trackIDs().append(QVariant(static_cast<qlonglong>(db.longLongForColumn("item_pid").value_or(0))));
        }
        return;
    }
    if (!db.query("SELECT * FROM container_items;"))
        return;
    while (db.next()) {
        auto it = rawPlaylists_.find(db.safeStringForColumn("container_pid"));
        if (it == rawPlaylists_.end())
            continue;
        const QByteArray data = db.dataForColumn("item_pid_data").value_or(QByteArray());
        const qsizetype count = data.size() / 8;   // a trailing part shorter than an id is not one
        if (count > kMaxMembersPerPlaylist) {
            platform::systemLog(QString("playlist %1 lists %2 members; not read").arg(it->first).arg(count));
            continue;
        }
        QVariantList& ids = it->second->trackIDs();
        ids.reserve(ids.size() + count);
        const auto* bytes = reinterpret_cast<const unsigned char*>(data.constData());
        for (qsizetype i = 0; i < count; ++i) {
            quint64 id = 0;
            for (int b = 7; b >= 0; --b)
                id = (id << 8) | bytes[i * 8 + b];
            ids.append(QVariant(static_cast<qlonglong>(id)));
        }
    }
}

void MediaLoader::updatePlaylistTracksFromDB(SqliteCursor& db)
{
    if (!db.query("SELECT * FROM item_to_container ORDER BY container_pid, physical_order") &&
        !db.query("SELECT * FROM item_to_container"))
        return;
    while (db.next()) {
        auto it = rawPlaylists_.find(db.safeStringForColumn("container_pid"));
        if (it != rawPlaylists_.end())
            it->second->trackIDs().append(QVariant(static_cast<qlonglong>(db.longLongForColumn("item_pid").value_or(0))));
    }
}

void MediaLoader::updateAVFormatInfoFromDB(SqliteCursor& db, SQLiteTrackTable& table)
{
    if (!db.query("SELECT * FROM avformat_info"))
        return;
    while (db.next()) {
        const TrackRecordPtr record = table.find(db.safeStringForColumn("item_pid"));
        if (!record)
            continue;
        record->setInt("sampleRate", db.intForColumn("sample_rate").value_or(0));
        record->setInt("bitRate", db.intForColumn("bit_rate").value_or(0));
    }
}

void MediaLoader::updateDynamicInfoByPath(const QString& path, SQLiteTrackTable& table)
{
    SqliteCursor db;
    if (!openCopy(db, path) || !db.query("SELECT * FROM item_stats"))
        return;
    while (db.next()) {
        const TrackRecordPtr record = table.find(db.safeStringForColumn("item_pid"));
        if (!record)
            continue;
        record->setInt("stars", db.intForColumn("user_rating").value_or(0));
        record->setInt("playCount", db.intForColumn("play_count_user").value_or(0));
    }
}

void MediaLoader::loadTracks()
{
    SQLiteTrackTable table;
    SqliteCursor db;
    bool libraryOpen = false;
    if (iOS5_) {
        iOS7_ = false;
        libraryVersion_ = 0;
        libraryOpen = openCopy(db, libPath_);
        if (libraryOpen)
            readLocationsIOS5(db, table);
    } else if (readLocations(table)) {
        libraryOpen = openCopy(db, libPath_);
    }

    if (libraryOpen) {
        table.hasArtwork = db.query("SELECT * from sqlite_master where name='artwork';") && db.next();
        readGenresAndKinds(db, table);
        const bool rows = iOS5_ ? queryTracksIOS5(db) : db.query("SELECT * FROM item;");
        if (rows)
            while (db.next())
                addTrackRow(db, table);
        table.artworkDb.close();
        if (iOS5_) {
            updatePlaylistTracksFromIOS5DB(db);
        } else {
            updatePlaylistTracksFromDB(db);
            updateAVFormatInfoFromDB(db, table);
        }
        db.close();
    }
    if (!iOS5_)
        updateDynamicInfoByPath(dynPath_, table);

    allTracks_.insert(allTracks_.end(), table.records.begin(), table.records.end());
    if (iOS5_)
        loadRingtones();
}

// ---- Ringtones ------------------------------------------------------------------------------

void MediaLoader::loadRingtones()
{
    if (ringtonesPath_.isEmpty())
        return;
    const QFileInfo info(ringtonesPath_);
    if (!info.isFile() || info.size() > kMaxRingtonesPlistBytes)
        return;
    const std::optional<QVariant> plist = platform::plist::readFile(ringtonesPath_);
    if (!plist || plist->typeId() != QMetaType::QVariantMap)
        return;
    const QVariant entry = plist->toMap().value("Ringtones");
    if (entry.typeId() != QMetaType::QVariantMap)
        return;
    const QVariantMap ringtones = entry.toMap();
    const QString folder = myDevice_ ? appendPathComponent(myDevice_->iTunesControlPath(), "Ringtones") : "Ringtones";
    for (auto it = ringtones.constBegin(); it != ringtones.constEnd(); ++it) {
        const QString& fileName = it.key();
        // The name is a file of the ringtone folder; one that would name another folder is not.
        if (fileName.isEmpty() || fileName.contains('/') || fileName == "." || fileName == "..") {
            platform::systemLog(QString("ringtone with the file name \"%1\" skipped").arg(fileName));
            continue;
        }
        const QVariantMap values = it.value().toMap();
        auto record = TrackRecord::create();
        const QString pid = QString::number(values.value("PID").toLongLong());
        record->setString("pid", pid);
        record->setString("artist", values.value("Artist").toString());
        record->setString("album", values.value("Album").toString());
        record->setString("genre", values.value("Genre").toString());
        record->setString("title", values.value("Name").toString());
        record->setInt("length", static_cast<qint32>(values.value("Total Time").toLongLong()));
        record->setBool("is_ringtone", true);
        const QString location = appendPathComponent(folder, fileName);
        record->setString("location", location);
        record->setString("iconStatus", "track16");
        record->setInt("size", myDevice_ ? static_cast<qint64>(myDevice_->getSizeOfItemAtPath(location)) : 0);
        allTracks_.push_back(record);
        if (ringtonesPlaylist_)
            ringtonesPlaylist_->trackIDs().append(QVariant(pid));
    }
}
