// The binary iTunesDB of disk-mode iPods: a tree of little-endian records read front to back.
//
//   mhbd  database header, then its sections
//   mhsd  section: type 1 holds the track list, type 2 the playlist list, others are skipped
//   mhlt  track list, then its mhit track records, each followed by its mhod data objects
//   mhlp  playlist list, then its mhyp playlists, each with mhod objects, then mhip items
//
// A section whose list is damaged is left at the section's end, so the sections after it are
// still read.
#include "media_library/ITunesDBReader.h"

#include "media_library/Log.h"
#include "media_library/TrackKeys.h"
#include "settings/RecordStream.h"

#include <QFile>
#include <QSysInfo>
#include <QtEndian>

#include <algorithm>
#include <array>
#include <bit>
#include <optional>

namespace {

// Strings longer than this are dropped (their bytes are skipped): no title, path or comment of a
// real library comes near it, and it keeps a hostile length from becoming a large allocation.
constexpr qint64 kMaxStringBytes = 1 << 20;

constexpr qint64 kDatabaseHead = 24;
constexpr qint64 kSectionHead = 16;
constexpr qint64 kListHead = 12;
// The part of a track header the reader looks at, up to the link to the artwork database at 352.
// Older iPods write shorter headers, whose fields beyond their own length are absent; none is
// shorter than 0x9C bytes (and a shorter one would let a small file hold a great many records).
constexpr qint64 kTrackHead = 356;
constexpr qint64 kOldestTrackHead = 0x9C;
constexpr qint64 kRecordHead = 8;   // tag and header length
constexpr qint64 kObjectHead = 16;
constexpr qint64 kStringObjectHead = 40;
constexpr qint64 kPlaylistHead = 24;
constexpr qint64 kItemHead = 28;

// `length` bytes of UTF-16 little-endian text (surrogate pairs pass through as they are; an odd
// last byte is consumed and dropped). False when the bytes are not there.
bool readUtf16(RecordStream& in, qint64 length, QString& out)
{
    if (length < 0 || length > in.remaining())
        return false;
    if (length > kMaxStringBytes) {
        out = QString();
        return in.skip(length);
    }
    const qint64 units = length / 2;
    QString text(static_cast<qsizetype>(units), Qt::Uninitialized);
    if (!in.read(text.data(), units * 2))
        return false;
    if constexpr (QSysInfo::ByteOrder == QSysInfo::BigEndian)
        qFromLittleEndian<quint16>(text.data(), units, text.data());
    if (length % 2 && !in.skip(1))
        return false;
    out = std::move(text);
    return true;
}

// Room to reserve for `count` elements: no more than the remaining bytes could hold at `each`
// bytes apiece, and never more than a large library needs (a stream of unknown size bounds
// nothing; lists longer than this grow as their elements arrive).
constexpr qint64 kMaxReserve = qint64(1) << 18;
size_t boundedCount(uint32_t count, const RecordStream& in, qint64 each)
{
    return static_cast<size_t>(std::min({qint64(count), in.remaining() / each, kMaxReserve}));
}

// Record keys, resolved once.
struct Keys {
    using Key = TrackRecord::Key;
    Key pid{TrackKeys::Pid}, size{TrackKeys::Size}, length{TrackKeys::Length}, stars{TrackKeys::Stars},
        year{TrackKeys::Year}, playCount{TrackKeys::PlayCount}, trackNumber{TrackKeys::TrackNumber},
        totalTracks{TrackKeys::TotalTracks}, title{TrackKeys::Title}, location{TrackKeys::Location},
        album{TrackKeys::Album}, artist{TrackKeys::Artist}, genre{TrackKeys::Genre}, fileType{TrackKeys::FileType},
        comment{TrackKeys::Comment}, isSong{TrackKeys::IsSong}, isPodcast{TrackKeys::IsPodcast},
        isAudioBook{TrackKeys::IsAudioBook}, isMusicVideo{TrackKeys::IsMusicVideo}, isMovie{TrackKeys::IsMovie},
        isTVShow{TrackKeys::IsTVShow}, iconStatus{TrackKeys::IconStatus}, dbid{TrackKeys::Dbid},
        artworkCacheId{TrackKeys::ArtworkCacheId};
};

const Keys& keys()
{
    static const Keys k;
    return k;
}

// Track data objects that carry a string: 0 (read and dropped), 1 to 6 and 8.
constexpr uint32_t kStringTypes = 8;
bool isStringObject(uint32_t type) { return type <= kStringTypes && type != 7; }

QString pathExtension(const QString& path)
{
    qsizetype end = path.size();
    while (end > 0 && path[end - 1] == u'/')
        --end;
    const qsizetype slash = path.lastIndexOf(u'/', end - 1);
    const qsizetype dot = path.lastIndexOf(u'.', end - 1);
    if (dot < 0 || dot < slash)
        return QString();
    return path.mid(dot + 1, end - dot - 1);
}

// One mhit and its data objects; nullptr when the record is cut short or claims an impossible
// length (the list then ends, as no later record can be found).
TrackRecordPtr readTrack(RecordStream& in)
{
    uint8_t head[kTrackHead] = {};
    if (!in.read(head, kRecordHead))
        return nullptr;
    const uint32_t headerLength = RecordStream::u32(head + 4);
    if (headerLength < kOldestTrackHead)
        return nullptr;
    const qint64 fixed = std::min<qint64>(headerLength, kTrackHead);
    if (!in.read(head + kRecordHead, fixed - kRecordHead) || !in.skip(qint64(headerLength) - fixed))
        return nullptr;
    // A field the header holds; the bytes of one it does not hold stay zero.
    const auto has = [headerLength](qint64 offset, qint64 width) { return offset + width <= qint64(headerLength); };
    const uint32_t objectCount = RecordStream::u32(head + 12);

    std::array<std::optional<QString>, kStringTypes + 1> strings;
    for (uint32_t i = 0; i < objectCount; ++i) {
        uint8_t object[kObjectHead];
        if (!in.read(object, kObjectHead))
            return nullptr;
        const uint32_t total = RecordStream::u32(object + 8);
        const uint32_t type = RecordStream::u32(object + 12);
        if (!isStringObject(type)) {
            if (total < kObjectHead || !in.skip(total - kObjectHead))
                return nullptr;
            continue;
        }
        if (total < kStringObjectHead)
            return nullptr;
        uint8_t stringHead[kStringObjectHead - kObjectHead];
        if (!in.read(stringHead, sizeof stringHead))
            return nullptr;
        const qint64 body = qint64(total) - kStringObjectHead;
        const uint32_t length = RecordStream::u32(stringHead + 12);
        if (length > body || length > kMaxStringBytes) {
            // A string longer than its object (or than any real one): the object's own length
            // still says where the next one starts, so only this string is lost.
            if (!in.skip(body))
                return nullptr;
            continue;
        }
        QString text;
        if (!readUtf16(in, length, text) || !in.skip(body - length))
            return nullptr;
        strings[type] = std::move(text);   // a later string of the same type replaces the earlier
    }

    const Keys& k = keys();
    static const QString unknown = QStringLiteral("Unknown");
    static const QString trackIcon = QStringLiteral("track16");
    static const QString audio = QStringLiteral("audio");
    static const QString video = QStringLiteral("video");

    // Classification first, so the record can be given exactly the room its keys take.
    enum Flag { Song = 1, Podcast = 2, AudioBook = 4, MusicVideo = 8, Movie = 16, TVShow = 32 };
    int flags = 0;
    const uint32_t mediaType = RecordStream::u32(head + 208);
    const bool videoFlag = head[177] == 1;
    if (!strings[6] || strings[6]->contains(audio)) {
        flags |= mediaType == 8 ? AudioBook : mediaType == 4 ? Podcast : Song;
    } else if (strings[6]->contains(video)) {
        flags |= MusicVideo;
        if (mediaType == 2 && videoFlag)
            flags |= Movie;
        else if (mediaType == 64 && videoFlag)
            flags |= TVShow;
        else if (mediaType == 6)
            flags |= Podcast;
    }
    if (strings[2]) {
        strings[2]->replace(u':', u'/');
        const QString ext = pathExtension(*strings[2]).toLower();
        if (ext == u"mp3" || ext == u"aiff")
            flags |= Song;
    }

    auto record = TrackRecord::create();
    // Texts: album, artist, title, genre, icon and the strings present; numbers: the nine header
    // fields, the image id, the flags and the row order the table adds.
    record->reserve(5 + int(bool(strings[2])) + int(bool(strings[6])) + int(bool(strings[8])),
                    11 + std::popcount(unsigned(flags)));
    const auto number = [&](const TrackRecord::Key& key, qint64 offset, qint64 width, qlonglong value) {
        if (has(offset, width))
            record->setValue(key, value);
    };
    number(k.pid, 16, 4, RecordStream::u32(head + 16));
    number(k.size, 36, 4, RecordStream::u32(head + 36));   // unsigned: files may exceed 2 GiB
    number(k.length, 40, 4, qint32(RecordStream::u32(head + 40)));
    number(k.stars, 31, 1, head[31]);
    number(k.year, 52, 4, RecordStream::u32(head + 52));
    number(k.playCount, 80, 4, RecordStream::u32(head + 80));
    number(k.trackNumber, 44, 4, RecordStream::u32(head + 44));
    number(k.totalTracks, 48, 4, RecordStream::u32(head + 48));
    // The 64-bit id by which the artwork database's images name their track, and the id of the
    // track's image itself where the header links it (0: no link).
    const quint64 dbid = quint64(RecordStream::u32(head + 112)) | quint64(RecordStream::u32(head + 116)) << 32;
    number(k.dbid, 112, 8, qlonglong(dbid));
    const uint32_t image = RecordStream::u32(head + 352);
    if (image != 0 && has(352, 4))
        record->setValue(k.artworkCacheId, qlonglong(image));
    record->setValue(k.album, strings[3].value_or(unknown));
    record->setValue(k.artist, strings[4].value_or(unknown));
    record->setValue(k.title, strings[1].value_or(unknown));
    record->setValue(k.genre, strings[5].value_or(unknown));
    if (strings[2])
        record->setValue(k.location, *strings[2]);
    if (strings[6])
        record->setValue(k.fileType, *strings[6]);
    if (strings[8])
        record->setValue(k.comment, *strings[8]);
    const std::pair<Flag, const TrackRecord::Key*> flagKeys[] = {
        {Song, &k.isSong},   {Podcast, &k.isPodcast}, {AudioBook, &k.isAudioBook}, {MusicVideo, &k.isMusicVideo},
        {Movie, &k.isMovie}, {TVShow, &k.isTVShow}};
    for (const auto& [flag, key] : flagKeys)
        if (flags & flag)
            record->setValue(*key, true);
    record->setValue(k.iconStatus, trackIcon);
    return record;
}

// The head of an mhlt or mhlp, its rest skipped: the count of entries that follow; nullopt when
// it is cut short or its length is smaller than its fixed part.
std::optional<uint32_t> readListHead(RecordStream& in)
{
    uint8_t head[kListHead];
    if (!in.read(head, kListHead))
        return std::nullopt;
    const uint32_t headerLength = RecordStream::u32(head + 4);
    if (headerLength < kListHead || !in.skip(headerLength - kListHead))
        return std::nullopt;
    return RecordStream::u32(head + 8);
}

// An mhlt and its tracks, appended to `out` as each is complete. False when the list was cut
// short or damaged.
bool readTrackList(RecordStream& in, TrackList& out)
{
    const std::optional<uint32_t> listed = readListHead(in);
    if (!listed)
        return false;
    const uint32_t count = *listed;
    out.reserve(out.size() + boundedCount(count, in, kOldestTrackHead));
    for (uint32_t i = 0; i < count; ++i) {
        TrackRecordPtr track = readTrack(in);
        if (!track)
            return false;
        out.push_back(std::move(track));
    }
    return true;
}

// One mhyp with its data objects and items; nullptr when cut short or damaged.
iPodPlaylistPtr readPlaylist(RecordStream& in, int32_t tag)
{
    uint8_t head[kPlaylistHead];
    if (!in.read(head, kPlaylistHead))
        return nullptr;
    const uint32_t headerLength = RecordStream::u32(head + 4);
    if (headerLength < kPlaylistHead || !in.skip(headerLength - kPlaylistHead))
        return nullptr;
    const uint32_t objectCount = RecordStream::u32(head + 12);
    const uint32_t itemCount = RecordStream::u32(head + 16);
    const bool master = head[20] == 1;

    bool smart = false;
    QString name;   // null when the playlist has no name object
    for (uint32_t i = 0; i < objectCount; ++i) {
        uint8_t object[kObjectHead];
        if (!in.read(object, kObjectHead))
            return nullptr;
        const uint32_t total = RecordStream::u32(object + 8);
        const uint32_t type = RecordStream::u32(object + 12);
        if (type == 1) {
            if (total < kStringObjectHead || !in.skip(kStringObjectHead - kObjectHead) ||
                !readUtf16(in, qint64(total) - kStringObjectHead, name))
                return nullptr;
            continue;
        }
        if (type == 50)
            smart = true;
        if (total < kObjectHead || !in.skip(total - kObjectHead))
            return nullptr;
    }

    QVariantList members;
    members.reserve(static_cast<qsizetype>(boundedCount(itemCount, in, kItemHead)));
    for (uint32_t i = 0; i < itemCount; ++i) {
        uint8_t item[kItemHead];
        if (!in.read(item, kItemHead))
            return nullptr;
        const uint32_t total = RecordStream::u32(item + 8);
        if (total < kItemHead || !in.skip(total - kItemHead))
            return nullptr;
        members.append(qlonglong(RecordStream::u32(item + 24)));
    }

    auto playlist = iPodPlaylist::CreateNewPlaylistWithName(name, PlaylistTypeNormal, tag);
    playlist->trackIDs().append(members);
    if (smart)
        playlist->setType(PlaylistTypeSmart);
    if (master)
        playlist->setIsMaster(true);
    return playlist;
}

// An mhlp and its playlists, tagged 100 + their index; false when cut short or damaged.
bool readPlaylistList(RecordStream& in, PlaylistList& out)
{
    const std::optional<uint32_t> listed = readListHead(in);
    if (!listed)
        return false;
    const uint32_t count = *listed;
    out.reserve(out.size() + boundedCount(count, in, kPlaylistHead));
    for (uint32_t i = 0; i < count; ++i) {
        // The index cannot outgrow the tag: each playlist takes at least 24 bytes of the file.
        iPodPlaylistPtr playlist = readPlaylist(in, static_cast<int32_t>(100 + qint64(i)));
        if (!playlist)
            return false;
        out.push_back(std::move(playlist));
    }
    return true;
}

}   // namespace

ITunesDBReader::Contents ITunesDBReader::read() const
{
    Contents contents;
    QFile file(path_);
    if (!file.open(QIODevice::ReadOnly)) {
        // A database the device does not have was never staged.
        if (file.exists())
            qCDebug(lcMedia).noquote() << "cannot open the iTunesDB" << path_ << ":" << file.errorString();
        return contents;
    }
    RecordStream in(file, file.size());

    uint8_t head[kDatabaseHead];
    if (!in.read(head, kDatabaseHead) || !RecordStream::hasTag(head, "mhbd")) {
        qCDebug(lcMedia).noquote() << path_ << "is not an iTunesDB: it does not start with a database record";
        contents.damage = QString("the iTunesDB does not start with a database record");
        return contents;
    }
    const uint32_t headerLength = RecordStream::u32(head + 4);
    if (headerLength < kDatabaseHead || !in.skip(headerLength - kDatabaseHead)) {
        qCDebug(lcMedia).noquote() << "the iTunesDB" << path_ << "has a database header of" << headerLength
                                   << "bytes, past its end or too short";
        contents.damage = QString("the iTunesDB's database header is past its end or too short");
        return contents;
    }
    const uint32_t sectionCount = RecordStream::u32(head + 20);

    for (uint32_t s = 0; s < sectionCount && in.ok(); ++s) {
        const qint64 start = in.position();
        uint8_t section[kSectionHead];
        if (!in.read(section, kSectionHead))
            break;
        const uint32_t sectionHeader = RecordStream::u32(section + 4);
        const uint32_t total = RecordStream::u32(section + 8);
        const uint32_t type = RecordStream::u32(section + 12);
        if (sectionHeader < kSectionHead || total < sectionHeader || !in.skip(sectionHeader - kSectionHead)) {
            qCDebug(lcMedia).noquote() << "the iTunesDB" << path_ << "has a damaged section at byte" << start
                                       << "; the rest is not read";
            contents.damage = QString("the iTunesDB has a damaged section at byte %1").arg(start);
            break;
        }

        // The lists read no further than their section; a section that runs past the end of a
        // truncated file is read as far as it goes.
        const qint64 fileLimit = in.limit();
        const qint64 end = std::min(start + qint64(total), fileLimit);
        in.setLimit(end);
        bool whole = end == start + qint64(total);
        if (type == 1) {
            whole = readTrackList(in, contents.tracks) && whole;
        } else if (type == 2) {
            if (!contents.playlists)
                contents.playlists.emplace();
            whole = readPlaylistList(in, *contents.playlists) && whole;
        }
        if (!whole && !contents.damage)
            contents.damage = QString("the iTunesDB is cut short or damaged in its section at byte %1").arg(start);
        // Other sections, and what a damaged list left of its section, are skipped.
        in.skip(end - in.position());
        in.setLimit(fileLimit);
    }
    return contents;
}

TrackList ITunesDBReader::readMHLT(QIODevice& file)
{
    RecordStream in(file, RecordStream::availableBytes(file));
    TrackList tracks;
    readTrackList(in, tracks);
    return tracks;
}

PlaylistList ITunesDBReader::readMHLP(QIODevice& file)
{
    RecordStream in(file, RecordStream::availableBytes(file));
    PlaylistList playlists;
    readPlaylistList(in, playlists);
    return playlists;
}

QString ITunesDBReader::readMHODString(QIODevice& file, uint32_t length)
{
    RecordStream in(file, RecordStream::availableBytes(file));
    QString text;
    if (!readUtf16(in, length, text))
        return QString();
    return text;
}
