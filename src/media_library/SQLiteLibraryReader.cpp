#include "media_library/SQLiteLibraryReader.h"
#include "media_library/SQLiteTrackQueries.h"
#include "media_library/TrackKeys.h"

#include "platform/Plist.h"
#include "platform/SystemLog.h"
#include "settings/Helpers.h"
#include "settings/SqliteCursor.h"

#include <QFileInfo>
#include <QHash>

#include <algorithm>
#include <exception>
#include <functional>
#include <optional>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace {

// The track's own rating. An unqualified user_rating in the joined track queries names the
// album's rating (the album table has a column of that name and joins first).
#define TRACK_RATING                                                                                                   \
    "(SELECT item_stats.user_rating FROM item_stats WHERE item_stats.item_pid=item_extra.item_pid) AS "                \
    "track_user_rating"

#define ITEM_JOINS                                                                                                     \
    "(SELECT *  FROM item  LEFT JOIN album_artist ON item.album_artist_pid=album_artist.album_artist_pid) "            \
    "AS AlbumArtist  LEFT JOIN item_artist ON AlbumArtist.item_artist_pid=item_artist.item_artist_pid)  AS "           \
    "ItemArtist LEFT JOIN  album ON ItemArtist.album_pid=album.album_pid) AS Album LEFT JOIN composer ON "             \
    "Album.composer_pid=composer.composer_pid)) AS AllItems LEFT JOIN item_stats ON "                                  \
    "AllItems.item_pid=item_stats.item_pid)"

#define COLUMNS_HEAD                                                                                                   \
    "SELECT item_extra.item_pid,title, item_artist, album, total_time_ms, track_number, track_count, year,  "

#define COLUMNS_TAIL                                                                                                   \
    "content_rating, content_rating_level, is_compilation, disc_number, disc_count, category_id, "                     \
    "album_artist, composer, comment, grouping, description, description_long, album_artist, location, "               \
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
    COLUMNS_HEAD
    "is_audible_audio_book," COLUMNS_TAIL
    " media_kind, artwork.best_artwork_token AS artwork_cache_id FROM item_extra, (SELECT * FROM "
    "(SELECT * FROM (SELECT * FROM (SELECT * FROM (SELECT * FROM (SELECT * FROM  (SELECT * FROM  " ITEM_JOINS
    " AS WithoutPlayback LEFT JOIN item_playback ON "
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

// Reads the values of one row by column position. A text whose bytes are not UTF-8 is decoded
// with a replacement character for each bad sequence: the track and its other fields stay.
class RowReader {
public:
    explicit RowReader(const SqliteCursor& row) : row_(row) {}

    // The column's text, empty when absent or NULL.
    QString text(int position) const { return row_.stringAt(position).value_or(QString()); }
    qint32 int32(int position) const { return row_.intAt(position).value_or(0); }
    qint64 int64(int position) const { return row_.longLongAt(position).value_or(0); }
    bool boolean(int position) const { return row_.boolAt(position).value_or(false); }

private:
    const SqliteCursor& row_;
};

using Key = TrackRecord::Key;

// Appends one value, made in its place.
template <class T>
void put(TrackRecord::Values& values, const Key& key, T&& value)
{
    values.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                        std::forward_as_tuple(std::forward<T>(value)));
}

// One record key read from one column as one kind of value.
struct Field {
    enum Kind { Text, Int32, Int64, Bool };
    Key key;
    QString column;
    Kind kind;
    Field(const QString& k, const char* c, Kind t) : key(k), column(QString::fromLatin1(c)), kind(t) {}
    // A key read from the column of the same name.
    Field(const QString& k, Kind t) : key(k), column(k), kind(t) {}
};

// The positions of the fields' columns in one query's rows.
std::vector<int> positionsOf(const SqliteCursor& query, const std::vector<Field>& fields)
{
    std::vector<int> positions;
    positions.reserve(fields.size());
    for (const Field& f : fields)
        positions.push_back(query.columnPosition(f.column));
    return positions;
}

// Reads the fields in order into values.
void readFields(const RowReader& r, TrackRecord::Values& values, const std::vector<Field>& fields,
                const std::vector<int>& at)
{
    for (size_t i = 0; i < fields.size(); ++i) {
        const Field& f = fields[i];
        const int column = at[i];
        switch (f.kind) {
        case Field::Text:
            put(values, f.key, r.text(column));
            break;
        case Field::Int32:
            put(values, f.key, static_cast<qlonglong>(r.int32(column)));
            break;
        case Field::Int64:
            put(values, f.key, static_cast<qlonglong>(r.int64(column)));
            break;
        case Field::Bool:
            put(values, f.key, r.boolean(column));
            break;
        }
    }
}

// A row of Library.itdb's item table (integers are 32-bit unless said).
const std::vector<Field>& olderTrackFields()
{
    static const std::vector<Field> fields = {
        {TrackKeys::Pid, Field::Int64},
        {TrackKeys::Title, Field::Text},
        {TrackKeys::Artist, Field::Text},
        {TrackKeys::Album, Field::Text},
        {TrackKeys::AlbumArtist, Field::Text},
        {TrackKeys::Composer, Field::Text},
        {TrackKeys::Comment, Field::Text},
        {TrackKeys::Grouping, Field::Text},
        {TrackKeys::Description, Field::Text},
        {TrackKeys::DescriptionLong, Field::Text},
        {TrackKeys::Length, "total_time_ms", Field::Int64},
        {TrackKeys::TrackNumber, "track_number", Field::Int32},
        {TrackKeys::TotalTracks, "track_count", Field::Int32},
        {TrackKeys::Year, Field::Int32},
        {TrackKeys::IsSong, Field::Bool},
        {TrackKeys::IsAudioBook, Field::Bool},
        {TrackKeys::IsMusicVideo, Field::Bool},
        {TrackKeys::IsMovie, Field::Bool},
        {TrackKeys::IsTVShow, Field::Bool},
        {TrackKeys::IsRingtone, Field::Bool},
        {TrackKeys::IsItunesU, Field::Bool},
        {TrackKeys::IsPodcast, Field::Bool},
        {TrackKeys::IsVoiceMemo, Field::Bool},
        {TrackKeys::IsCompilation, Field::Bool},
        {TrackKeys::ContentRating, Field::Int32},
        {TrackKeys::ContentRatingLevel, Field::Int32},
        {TrackKeys::ArtworkStatus, Field::Int32},
        {TrackKeys::ArtworkCacheId, Field::Int32},
        {TrackKeys::DiscNumber, Field::Int32},
        {TrackKeys::DiscCount, Field::Int32},
        {TrackKeys::CategoryId, Field::Int32},
    };
    return fields;
}

// A row of the MediaLibrary track query, in three parts around the media flags.
struct NewerTrackFields {
    std::vector<Field> head = {
        {TrackKeys::Pid, "item_pid", Field::Int64},
        {TrackKeys::Title, Field::Text},
        {TrackKeys::Album, Field::Text},
        {TrackKeys::AlbumArtist, Field::Text},
        {TrackKeys::Composer, Field::Text},
        {TrackKeys::Comment, Field::Text},
        {TrackKeys::Description, Field::Text},
        {TrackKeys::DescriptionLong, Field::Text},
        {TrackKeys::Artist, "item_artist", Field::Text},
        {TrackKeys::Length, "total_time_ms", Field::Int64},
        {TrackKeys::TrackNumber, "track_number", Field::Int32},
        {TrackKeys::TotalTracks, "track_count", Field::Int32},
        {TrackKeys::Year, Field::Int32},
        {TrackKeys::ArtworkCacheId, Field::Int64},
    };
    std::vector<Field> numbers = {
        {TrackKeys::ContentRating, Field::Int32},
        {TrackKeys::ContentRatingLevel, Field::Int32},
        {TrackKeys::DiscNumber, Field::Int32},
        {TrackKeys::DiscCount, Field::Int32},
        {TrackKeys::CategoryId, Field::Int32},
        {TrackKeys::SampleRate, "sample_rate", Field::Int32},
        {TrackKeys::BitRate, "bit_rate", Field::Int32},
        {TrackKeys::Stars, "track_user_rating", Field::Int32},
        {TrackKeys::PlayCount, "play_count_user", Field::Int32},
        {TrackKeys::Size, "file_size", Field::Int64},
        {TrackKeys::Filename, "location", Field::Text},
    };
    QString mediaKind = QStringLiteral("media_kind");
    QString audioBook = QStringLiteral("is_audible_audio_book");
    QString itunesU = QStringLiteral("is_itunes_u");
    QString podcast = QStringLiteral("is_podcast");
    QString compilation = QStringLiteral("is_compilation");
    Key isSong{TrackKeys::IsSong};
    Key isMovie{TrackKeys::IsMovie};
    Key isPodcast{TrackKeys::IsPodcast};
    Key isAudioBook{TrackKeys::IsAudioBook};
    Key isMusicVideo{TrackKeys::IsMusicVideo};
    Key isTVShow{TrackKeys::IsTVShow};
    Key isRingtone{TrackKeys::IsRingtone};
    Key isItunesU{TrackKeys::IsItunesU};
    Key isCompilation{TrackKeys::IsCompilation};
};

// The bits of media_kind, as the library's own triggers turn them into its media flags.
enum MediaKindBit : qint64 {
    MediaKindSong = 1,
    MediaKindMovie = 2,
    MediaKindPodcast = 4,
    MediaKindAudioBook = 8,
    MediaKindMusicVideo = 32,
    MediaKindTVShow = 64,
    MediaKindRingtone = 16384,
};

const NewerTrackFields& newerTrackFields()
{
    static const NewerTrackFields fields;
    return fields;
}

// Names used for every row.
struct RowNames {
    QString pid = QStringLiteral("pid");
    QString itemPid = QStringLiteral("item_pid");
    QString genreId = QStringLiteral("genre_id");
    QString artworkCacheId = QStringLiteral("artwork_cache_id");
    Key size{TrackKeys::Size};
    Key location{TrackKeys::Location};
    Key genre{TrackKeys::Genre};
    Key fileType{TrackKeys::FileType};
    Key iconStatus{TrackKeys::IconStatus};
    Key artworkRelativePath{TrackKeys::ArtworkRelativePath};
    QString emptyText = QString("");
    QString track16 = QStringLiteral("track16");
};

const RowNames& names()
{
    static const RowNames n;
    return n;
}

// Appends the item of each member row to the playlist its container id names, in row order.
// Rows of one playlist come together as a rule: the playlist is looked up when the id changes.
void appendMemberRows(SqliteCursor& db, const std::map<QString, iPodPlaylistPtr>& playlists)
{
    const int container = db.columnPosition(QStringLiteral("container_pid"));
    const int item = db.columnPosition(QStringLiteral("item_pid"));
    std::optional<qint64> lastContainer;
    iPodPlaylist* playlist = nullptr;
    while (db.next()) {
        const std::optional<qint64> id = db.longLongAt(container);
        if (!lastContainer || id != lastContainer) {
            lastContainer = id;
            auto it = playlists.find(db.stringAt(container).value_or(QString("")));
            playlist = it != playlists.end() ? it->second.get() : nullptr;
        }
        if (playlist)
            playlist->trackIDs().append(QVariant(static_cast<qlonglong>(db.longLongAt(item).value_or(0))));
    }
}

}   // namespace

// Opens a staged copy read-only. A file that is not a database counts as one that cannot be
// opened (SQLite itself only finds out at the first statement). The views the schema lists and a
// schema that computes columns are noted as refused.
bool SQLiteLibraryReader::openCopy(SqliteCursor& db, const QString& path)
{
    return openCopy(db, path, *work_, refusals_);
}

bool SQLiteLibraryReader::openCopy(SqliteCursor& db, const QString& path, SqliteWorkBudget& work, QStringList& refusals)
{
    if (path.isEmpty())
        return false;
    // A copy that is there but holds no database is a library not read; no copy at all is a
    // file the device does not have (a failed copy is noted where it is made).
    const QFileInfo copy(path);
    if (copy.isFile() && copy.size() == 0) {
        refusals.append(QString("%1 is empty").arg(copy.fileName()));
        return false;
    }
    // A copy is read as a file nobody changes (no locks, nothing written beside it), unless a
    // write-ahead log with content lies beside it: an immutable reader would not see the log.
    const QFileInfo log(path + "-wal");
    if (!db.openGuarded(path, !(log.isFile() && log.size() > 0), work)) {
        if (db.refusedSchema())
            refusals.append(QString("%1: %2").arg(copy.fileName(), db.lastError()));
        else if (copy.isFile() && !work.spent())
            refusals.append(QString("%1 cannot be read as a database: %2").arg(copy.fileName(), db.lastError()));
        return false;
    }
    if (!db.query("SELECT name FROM sqlite_master WHERE type='view';")) {
        db.close();
        return false;
    }
    while (db.next()) {
        const QString refusal = QString("\"%1\" is a view, not a table").arg(db.safeStringForColumn("name"));
        if (!refusals.contains(refusal))
            refusals.append(refusal);
    }
    if (db.failed()) {
        db.close();
        return false;
    }
    return true;
}

void SQLiteLibraryReader::startStep()
{
    work_ = std::make_unique<SqliteWorkBudget>(budget_);
    refusals_.clear();
}

SQLiteLibraryReader::Budget SQLiteLibraryReader::lastStepWork() const { return work_->used(); }

std::optional<QString> SQLiteLibraryReader::stepFailure() const
{
    QStringList why = refusals_;
    if (work_->spent())
        why.append(work_->failure());
    if (why.isEmpty())
        return std::nullopt;
    why.removeDuplicates();
    return "The device's library could not be read whole: " + why.join("; ") + ".";
}

const char* sqlite_library::trackQuery(int form)
{
    return form >= 0 && form < kTrackQueryForms ? kTrackQueries[form] : nullptr;
}

// Tracks are keyed by the 64-bit value of their id columns, whose decimal texts the playlists
// and records carry.
struct SQLiteLibraryReader::SQLiteTrackTable {
    // What the location tables say about one track's file.
    struct File {
        qint64 id = 0;                  // the track's id
        std::optional<QString> path;    // device path
        std::optional<QString> size;    // file size text (older generation)
        std::optional<qint64> kindId;   // location kind id
    };
    // By track id; a later row of the same id replaces an earlier one. The track rows come in
    // the same order as the location rows as a rule, so a lookup first tries the entry after
    // the last one found.
    std::vector<File> files;
    size_t nextFile = 0;
    QHash<qint64, QString> genres;   // genre id -> genre
    QHash<qint64, QString> kinds;    // location kind id -> kind text
    bool hasArtwork = false;
    SqliteCursor artworkDb;   // a second connection for the artwork lookups
    bool artworkDbTried = false;
    // Artwork paths by entity (track) id, in id order: the first row of an entity gives its
    // path. Tracks come in id order as a rule, so a lookup first tries the entry after the last.
    struct EntityPath {
        qint64 id = 0;
        QString path;
    };
    std::optional<std::vector<EntityPath>> entityArtwork;
    size_t nextEntity = 0;
    const QString* entityPath(qint64 id)
    {
        std::vector<EntityPath>& paths = *entityArtwork;
        if (nextEntity < paths.size() && paths[nextEntity].id == id)
            return &paths[nextEntity++].path;
        auto it =
            std::lower_bound(paths.begin(), paths.end(), id, [](const EntityPath& e, qint64 v) { return e.id < v; });
        if (it == paths.end() || it->id != id)
            return nullptr;
        nextEntity = static_cast<size_t>(it - paths.begin()) + 1;
        return &it->path;
    }

    // The values of the record being built, set into it in one go.
    TrackRecord::Values values;

    std::vector<TrackRecordPtr> records;   // in row order
    std::vector<qint64> ids;               // their ids
    // Track id -> position in records; made once an id comes that is not above all before it.
    std::optional<QHash<qint64, size_t>> index;
    qint64 highestId = 0;

    // Column positions in the rows of the track query.
    struct Positions {
        std::vector<int> fields, head, numbers;
        int id = -1, genreId = -1, artworkToken = -1;
        int mediaKind = -1, audioBook = -1, itunesU = -1, podcast = -1, compilation = -1;
    } at;

    // Sorts the files by id, the last row of an id kept.
    void sortFiles()
    {
        const auto byId = [](const File& a, const File& b) { return a.id < b.id; };
        if (!std::is_sorted(files.begin(), files.end(), byId))   // as a rule they come in id order
            std::stable_sort(files.begin(), files.end(), byId);
        auto last =
            std::unique(files.rbegin(), files.rend(), [](const File& a, const File& b) { return a.id == b.id; });
        files.erase(files.begin(), last.base());
    }
    const File* file(qint64 id)
    {
        if (nextFile < files.size() && files[nextFile].id == id)
            return &files[nextFile++];
        auto it = std::lower_bound(files.begin(), files.end(), id, [](const File& f, qint64 v) { return f.id < v; });
        if (it == files.end() || it->id != id)
            return nullptr;
        nextFile = static_cast<size_t>(it - files.begin()) + 1;
        return &*it;
    }

    void buildIndex()
    {
        index.emplace();
        index->reserve(static_cast<qsizetype>(ids.size()));
        for (size_t i = 0; i < ids.size(); ++i)
            index->insert(ids[i], i);
    }
    TrackRecordPtr find(qint64 id)
    {
        if (!index)
            buildIndex();
        auto it = index->constFind(id);
        return it == index->constEnd() ? nullptr : records[it.value()];
    }
    void store(qint64 id, const TrackRecordPtr& record)
    {
        if (!index && (records.empty() || id > highestId)) {
            highestId = id;
            ids.push_back(id);
            records.push_back(record);
            return;
        }
        if (!index)
            buildIndex();
        auto it = index->constFind(id);
        if (it != index->constEnd()) {
            records[it.value()] = record;   // a later row with the same id replaces the earlier one
            return;
        }
        index->insert(id, records.size());
        ids.push_back(id);
        records.push_back(record);
    }
};

// A query run beside the track rows on its own thread and connection, under what is left of the
// step's budget. join() waits for it, charges its work and refusals to the step and throws on
// the reader's thread what it threw. While it runs, only it touches the part of the table it
// fills.
class SQLiteLibraryReader::SideRead {
public:
    SideRead(SQLiteLibraryReader& reader, std::function<void(SideRead&)> work)
        : reader_(reader), work_(reader.work_->remaining())
    {
        thread_ = std::thread([this, work = std::move(work)] {
            try {
                work(*this);
            } catch (...) {
                error_ = std::current_exception();
            }
        });
    }
    SideRead(const SideRead&) = delete;
    SideRead& operator=(const SideRead&) = delete;
    ~SideRead()
    {
        if (thread_.joinable())
            thread_.join();
    }

    // Opens a staged copy as openCopy does, under this read's budget.
    bool open(SqliteCursor& db, const QString& path) { return openCopy(db, path, work_, refusals_); }

    void join()
    {
        if (!thread_.joinable())
            return;
        thread_.join();
        reader_.work_->chargeWork(work_.used());
        for (const QString& refusal : refusals_)
            if (!reader_.refusals_.contains(refusal))
                reader_.refusals_.append(refusal);
        if (error_)
            std::rethrow_exception(std::exchange(error_, nullptr));
    }

private:
    SQLiteLibraryReader& reader_;
    SqliteWorkBudget work_;
    QStringList refusals_;
    std::exception_ptr error_;
    std::thread thread_;
};

// ---- Playlists ------------------------------------------------------------------------------

SQLiteLibraryReader::SQLiteLibraryReader(StagedFiles files, bool iOS5, iMobileDevicePtr device, Budget budget)
    : files_(std::move(files)), iOS5_(iOS5), device_(std::move(device)), budget_(budget)
{
    startStep();
}

SQLiteLibraryReader::~SQLiteLibraryReader() = default;

SQLiteLibraryReader::Playlists SQLiteLibraryReader::loadPlaylists()
{
    Playlists result;
    PlaylistsById& byId = result.byId;
    startStep();
    SqliteCursor db;
    if (!openCopy(db, files_.library)) {
        result.failure = stepFailure();
        return result;
    }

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
            byId[*idText] = playlist;
            inRowOrder.emplace_back(*idText, playlist);
        }
    }
    db.close();

    // The database's own order; a playlist whose id a later row reused is left out.
    PlaylistList devicePlaylists;
    for (const auto& [idText, p] : inRowOrder) {
        auto it = byId.find(idText);
        if (it != byId.end() && it->second == p)
            devicePlaylists.push_back(p);
    }
    result.inRowOrder = std::move(devicePlaylists);
    result.failure = stepFailure();
    return result;
}

// ---- Tracks ---------------------------------------------------------------------------------

void SQLiteLibraryReader::readLocationsIOS5(SqliteCursor& db, SQLiteTrackTable& table)
{
    static const QString kItemPid = QStringLiteral("item_pid");
    static const QString kLocation = QStringLiteral("location");
    static const QString kBaseId = QStringLiteral("base_location_id");
    static const QString kKindId = QStringLiteral("location_kind_id");
    QHash<qint64, QString> basePaths;
    if (db.query("SELECT * FROM base_location;"))
        while (db.next())
            if (auto id = db.longLongForColumn(kBaseId))
                basePaths.insert(*id, db.safeStringForColumn("path"));

    // item_extra is walked in its own order and item found by its row id: both tables are then
    // read front to back (the planner would rather walk an index of item, in no useful order).
    // The file's kind comes along when item_extra names it (location_kind_id).
    if (db.query("SELECT item.item_pid, item_extra.location, item_extra.file_size, item.base_location_id, "
                 "item_extra.location_kind_id FROM item_extra CROSS JOIN item WHERE "
                 "item.item_pid=item_extra.item_pid ;") ||
        db.query("SELECT item.item_pid, item_extra.location, item_extra.file_size, item.base_location_id FROM "
                 "item_extra CROSS JOIN item WHERE item.item_pid=item_extra.item_pid ;")) {
        const int itemPid = db.columnPosition(kItemPid);
        const int locationAt = db.columnPosition(kLocation);
        const int baseAt = db.columnPosition(kBaseId);
        const int kindAt = db.columnPosition(kKindId);
        while (db.next()) {
            SQLiteTrackTable::File& file = table.files.emplace_back();
            file.id = db.longLongAt(itemPid).value_or(0);
            QString location = db.stringAt(locationAt).value_or(QString(""));
            const qint64 baseId = db.longLongAt(baseAt).value_or(0);
            if (baseId != 0) {
                // Under a base location a blank location names no file.
                if (!Helpers::IsEmpty(location))
                    file.path = Helpers::appendPathComponent(basePaths.value(baseId), location);
            } else {
                file.path = std::move(location);
            }
            if (auto kind = db.longLongAt(kindAt))
                file.kindId = *kind;
        }
    }
    table.sortFiles();
}

bool SQLiteLibraryReader::readLocations(SQLiteTrackTable& table)
{
    SqliteCursor db;
    if (!openCopy(db, files_.locations))
        return false;
    QHash<qint64, QString> basePaths;
    if (db.query("SELECT * FROM base_location"))
        while (db.next())
            basePaths.insert(db.longLongForColumn("id").value_or(0), db.safeStringForColumn("path"));

    if (db.query("SELECT * FROM location;")) {
        while (db.next()) {
            SQLiteTrackTable::File& file = table.files.emplace_back();
            file.id = db.longLongForColumn("item_pid").value_or(0);
            const QString location = db.safeStringForColumn("location");
            const qint64 baseId = db.longLongForColumn("base_location_id").value_or(0);
            file.size = db.safeStringForColumn("file_size");
            file.path = baseId != 0 ? Helpers::appendPathComponent(basePaths.value(baseId), location) : location;
            if (auto kind = db.longLongForColumn("kind_id"))
                file.kindId = *kind;
        }
    }
    table.sortFiles();
    return true;
}

void SQLiteLibraryReader::readGenresAndKinds(SqliteCursor& db, SQLiteTrackTable& table)
{
    if (db.query(iOS5_ ? "SELECT * FROM genre;" : "SELECT * FROM genre_map")) {
        const QString key = iOS5_ ? "genre_id" : "id";
        while (db.next())
            if (auto id = db.longLongForColumn(key))
                table.genres.insert(*id, db.safeStringForColumn("genre"));
    }
    if (db.query(iOS5_ ? "SELECT * FROM location_kind" : "SELECT * FROM location_kind_map")) {
        const QString key = iOS5_ ? "location_kind_id" : "id";
        while (db.next())
            if (auto id = db.longLongForColumn(key))
                table.kinds.insert(*id, db.safeStringForColumn("kind"));
    }
}

bool SQLiteLibraryReader::queryTracksIOS5(SqliteCursor& db)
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

void SQLiteLibraryReader::loadTrackInfo(const SqliteCursor& row, SQLiteTrackTable& table)
{
    readFields(RowReader(row), table.values, olderTrackFields(), table.at.fields);
}

void SQLiteLibraryReader::loadTrackInfoIOS5(const SqliteCursor& row, SQLiteTrackTable& table)
{
    const NewerTrackFields& f = newerTrackFields();
    const SQLiteTrackTable::Positions& at = table.at;
    const RowReader r(row);
    TrackRecord::Values& values = table.values;
    readFields(r, values, f.head, at.head);
    // The media classes are the bits of media_kind (a video podcast, 6, is a movie and a
    // podcast, as the library's triggers have it); the flag columns of the query add to them.
    const qint64 mediaKind = r.int64(at.mediaKind);
    const auto bit = [mediaKind](MediaKindBit b) { return (mediaKind & b) != 0; };
    put(values, f.isSong, bit(MediaKindSong));
    put(values, f.isMovie, bit(MediaKindMovie));
    put(values, f.isPodcast, r.boolean(at.podcast) || bit(MediaKindPodcast));
    put(values, f.isAudioBook, r.boolean(at.audioBook) || bit(MediaKindAudioBook));
    put(values, f.isMusicVideo, bit(MediaKindMusicVideo));
    put(values, f.isTVShow, bit(MediaKindTVShow));
    put(values, f.isRingtone, bit(MediaKindRingtone));
    put(values, f.isItunesU, r.boolean(at.itunesU));
    put(values, f.isCompilation, r.boolean(at.compilation));
    readFields(r, values, f.numbers, at.numbers);
}

std::optional<QString> SQLiteLibraryReader::artworkPathForToken(SQLiteTrackTable& table, const QString& token)
{
    if (!table.artworkDbTried) {
        table.artworkDbTried = true;
        openCopy(table.artworkDb, files_.library);
    }
    if (!table.artworkDb.isOpen() ||
        !table.artworkDb.query("SELECT relative_path from artwork where artwork_token=?;", {token}))
        return std::nullopt;
    if (!table.artworkDb.next())
        return std::nullopt;
    return table.artworkDb.stringForColumn("relative_path");
}

void SQLiteLibraryReader::readEntityArtwork(SqliteCursor& db, SQLiteTrackTable& table)
{
    // Tokens are found by entity id, a column without an index: one query per track would scan
    // the token table once per track, so the paths are read once, the first row of each entity.
    std::vector<SQLiteTrackTable::EntityPath>& paths = table.entityArtwork.emplace();
    if (!db.query("SELECT artwork_token.entity_pid AS entity_pid, artwork.relative_path AS relative_path FROM "
                  "artwork LEFT JOIN artwork_token ON artwork.artwork_token=artwork_token.artwork_token WHERE "
                  "artwork_token.entity_pid IS NOT NULL;"))
        return;
    static const QString kEntity = QStringLiteral("entity_pid");
    static const QString kPath = QStringLiteral("relative_path");
    const int entity = db.columnPosition(kEntity);
    const int path = db.columnPosition(kPath);
    while (db.next())
        paths.push_back({db.longLongAt(entity).value_or(0), db.stringAt(path).value_or(QString())});
    // The first row of an entity gives its path (none when that row has none).
    const auto byId = [](const auto& a, const auto& b) { return a.id < b.id; };
    if (!std::is_sorted(paths.begin(), paths.end(), byId))
        std::stable_sort(paths.begin(), paths.end(), byId);
    paths.erase(std::unique(paths.begin(), paths.end(), [](const auto& a, const auto& b) { return a.id == b.id; }),
                paths.end());
}

void SQLiteLibraryReader::addTrackRow(const SqliteCursor& row, SQLiteTrackTable& table)
{
    const RowNames& n = names();
    const qint64 id = row.longLongAt(table.at.id).value_or(0);
    TrackRecord::Values& values = table.values;
    values.clear();
    if (iOS5_)
        loadTrackInfoIOS5(row, table);
    else
        loadTrackInfo(row, table);
    if (auto genreId = row.longLongAt(table.at.genreId)) {
        auto genre = table.genres.constFind(*genreId);
        if (genre != table.genres.constEnd())
            put(values, n.genre, genre.value());
    }
    put(values, n.iconStatus, n.track16);

    // The newest generation's artwork paths are read beside the rows (addFilesAndArtwork).
    if (table.hasArtwork && libraryVersion_ != 9) {
        // Tokens are texts (later ones are 64-bit numbers or not numbers at all).
        if (auto token = row.stringAt(table.at.artworkToken)) {
            std::optional<QString> artwork = artworkPathForToken(table, *token);
            if (artwork && !artwork->isEmpty())
                put(values, n.artworkRelativePath, std::move(*artwork));
        }
    }
    auto record = TrackRecord::create();
    // Room also for what comes later: the file's size (older generation), location and kind,
    // the artwork path, the older generation's other files (format, rating, play count) and the
    // row order the table adds.
    record->setValues(values, {iOS5_ ? 3 : 4, iOS5_ ? 1 : 5});
    table.store(id, record);
}

void SQLiteLibraryReader::addFilesAndArtwork(SQLiteTrackTable& table)
{
    const RowNames& n = names();
    TrackRecord::Values& values = table.values;
    for (size_t i = 0; i < table.records.size(); ++i) {
        const qint64 id = table.ids[i];
        values.clear();
        const SQLiteTrackTable::File* file = table.file(id);
        if (!iOS5_ && file && file->size)
            put(values, n.size, *file->size);
        put(values, n.location, file && file->path ? *file->path : n.emptyText);
        if (file && file->kindId) {
            auto kind = table.kinds.constFind(*file->kindId);
            if (kind != table.kinds.constEnd())
                put(values, n.fileType, kind.value());
        }
        if (table.entityArtwork)
            if (const QString* artwork = table.entityPath(id); artwork && !artwork->isEmpty())
                put(values, n.artworkRelativePath, *artwork);
        table.records[i]->setValues(values);
    }
}

void SQLiteLibraryReader::updatePlaylistTracksFromIOS5DB(SqliteCursor& db, const PlaylistsById& playlists)
{
    // Rows are in no particular order; the position gives the playlist's order.
    if (db.query("SELECT container_pid, item_pid FROM container_item ORDER BY container_pid, position;") ||
        db.query("SELECT * FROM container_item;")) {
        appendMemberRows(db, playlists);
        return;
    }
    if (!db.query("SELECT * FROM container_items;"))
        return;
    while (db.next()) {
        auto it = playlists.find(db.safeStringForColumn("container_pid"));
        if (it == playlists.end())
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

void SQLiteLibraryReader::updatePlaylistTracksFromDB(SqliteCursor& db, const PlaylistsById& playlists)
{
    // Rows are in no particular order; physical_order gives the playlist's order.
    if (db.query("SELECT container_pid, item_pid FROM item_to_container ORDER BY container_pid, physical_order") ||
        db.query("SELECT * FROM item_to_container"))
        appendMemberRows(db, playlists);
}

void SQLiteLibraryReader::updateAVFormatInfoFromDB(SqliteCursor& db, SQLiteTrackTable& table)
{
    if (!db.query("SELECT * FROM avformat_info"))
        return;
    while (db.next()) {
        const TrackRecordPtr record = table.find(db.longLongForColumn("item_pid").value_or(0));
        if (!record)
            continue;
        record->setInt(TrackKeys::SampleRate, db.intForColumn("sample_rate").value_or(0));
        record->setInt(TrackKeys::BitRate, db.intForColumn("bit_rate").value_or(0));
    }
}

void SQLiteLibraryReader::updateDynamicInfoByPath(const QString& path, SQLiteTrackTable& table)
{
    SqliteCursor db;
    if (!openCopy(db, path) || !db.query("SELECT * FROM item_stats"))
        return;
    while (db.next()) {
        const TrackRecordPtr record = table.find(db.longLongForColumn("item_pid").value_or(0));
        if (!record)
            continue;
        record->setInt(TrackKeys::Stars, db.intForColumn("user_rating").value_or(0));
        record->setInt(TrackKeys::PlayCount, db.intForColumn("play_count_user").value_or(0));
    }
}

SQLiteLibraryReader::Tracks SQLiteLibraryReader::loadTracks(const PlaylistsById& playlists)
{
    startStep();
    SQLiteTrackTable table;
    SqliteCursor db;
    bool libraryOpen = false;
    // Reads beside the track rows, each on its own connection (joined before the table's part
    // that they fill is used).
    std::optional<SideRead> locations, members, artwork;
    if (iOS5_) {
        iOS7_ = false;
        libraryVersion_ = 0;
        libraryOpen = openCopy(db, files_.library);
        if (libraryOpen) {
            locations.emplace(*this, [this, &table](SideRead& side) {
                SqliteCursor own;
                if (side.open(own, files_.library))
                    readLocationsIOS5(own, table);
            });
            members.emplace(*this, [this, &playlists](SideRead& side) {
                SqliteCursor own;
                if (side.open(own, files_.library))
                    updatePlaylistTracksFromIOS5DB(own, playlists);
            });
        }
    } else if (readLocations(table)) {
        libraryOpen = openCopy(db, files_.library);
    }

    if (libraryOpen) {
        table.hasArtwork = db.query("SELECT * from sqlite_master where name='artwork';") && db.next();
        readGenresAndKinds(db, table);
        const bool rows = iOS5_ ? queryTracksIOS5(db) : db.query("SELECT * FROM item;");
        if (rows) {
            const RowNames& n = names();
            SQLiteTrackTable::Positions& at = table.at;
            if (iOS5_) {
                const NewerTrackFields& f = newerTrackFields();
                at.head = positionsOf(db, f.head);
                at.numbers = positionsOf(db, f.numbers);
                at.mediaKind = db.columnPosition(f.mediaKind);
                at.audioBook = db.columnPosition(f.audioBook);
                at.itunesU = db.columnPosition(f.itunesU);
                at.podcast = db.columnPosition(f.podcast);
                at.compilation = db.columnPosition(f.compilation);
            } else {
                at.fields = positionsOf(db, olderTrackFields());
            }
            at.id = db.columnPosition(iOS5_ ? n.itemPid : n.pid);
            at.genreId = db.columnPosition(n.genreId);
            at.artworkToken = db.columnPosition(n.artworkCacheId);
            if (libraryVersion_ == 9 && table.hasArtwork)
                artwork.emplace(*this, [this, &table](SideRead& side) {
                    SqliteCursor own;
                    if (side.open(own, files_.library))
                        readEntityArtwork(own, table);
                });
            while (db.next())
                addTrackRow(db, table);
        }
        table.artworkDb.close();
        for (std::optional<SideRead>* side : {&locations, &artwork, &members})
            if (*side)
                (*side)->join();
        addFilesAndArtwork(table);
        if (!iOS5_) {
            updatePlaylistTracksFromDB(db, playlists);
            updateAVFormatInfoFromDB(db, table);
        }
        db.close();
    }
    if (!iOS5_)
        updateDynamicInfoByPath(files_.dynamic, table);

    Tracks result;
    result.tracks = std::move(table.records);
    result.iOS7 = iOS7_;
    result.libraryVersion = libraryVersion_;
    result.failure = stepFailure();
    return result;
}

// ---- Ringtones ------------------------------------------------------------------------------

TrackList SQLiteLibraryReader::loadRingtones()
{
    TrackList records;
    if (files_.ringtones.isEmpty())
        return records;
    const QFileInfo info(files_.ringtones);
    if (!info.isFile() || info.size() > kMaxRingtonesPlistBytes)
        return records;
    const std::optional<QVariant> plist = platform::plist::readFile(files_.ringtones);
    if (!plist || plist->typeId() != QMetaType::QVariantMap)
        return records;
    const QVariant entry = plist->toMap().value("Ringtones");
    if (entry.typeId() != QMetaType::QVariantMap)
        return records;
    const QVariantMap ringtones = entry.toMap();
    const QString folder =
        device_ ? Helpers::appendPathComponent(device_->iTunesControlPath(), "Ringtones") : "Ringtones";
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
        record->setString(TrackKeys::Pid, pid);
        auto text = [&values](const char* key) {
            const QVariant v = values.value(key);
            return v.isValid() ? v.toString() : QString("");
        };
        record->setString(TrackKeys::Artist, text("Artist"));
        record->setString(TrackKeys::Album, text("Album"));
        record->setString(TrackKeys::Genre, text("Genre"));
        record->setString(TrackKeys::Title, text("Name"));
        record->setInt(TrackKeys::Length, static_cast<qint32>(values.value("Total Time").toLongLong()));
        record->setBool(TrackKeys::IsRingtone, true);
        const QString location = Helpers::appendPathComponent(folder, fileName);
        record->setString(TrackKeys::Location, location);
        record->setString(TrackKeys::IconStatus, "track16");
        record->setInt(TrackKeys::Size, device_ ? static_cast<qint64>(device_->getSizeOfItemAtPath(location)) : 0);
        records.push_back(record);
    }
    return records;
}
