/*
 * Serializes an in-memory model of tracks, playlists and sections into one little-endian byte
 * array and can save it to disk. bytes() writes the database header, then walks the sections in
 * order, handing type 1 to appendTrackList and type 2 to appendPlaylistList, which both end in
 * appendObject for the data objects. Records are only ever appended, and a length that depends on
 * what follows is filled in afterwards at the remembered start offset. Overrides in the model
 * change the number written, not the bytes laid out, so a damaged count or length leaves the
 * surrounding records where they were.
 */
#include "ITunesDBWriter.h"

#include <QFile>
#include <QtEndian>

namespace testsupport {

namespace {

constexpr uint32_t kSectionHeader = 0x60;
constexpr uint32_t kListHeader = 0x5C;
constexpr uint32_t kStringObjectHeader = 0x18;   // the mhod's own header length field
constexpr uint32_t kStringObjectHead = 40;       // header, position, length and two reserved words
// This length and the next cover a whole object including its 16-byte head, so callers pass 16
// less as raw bytes: 28 for a position object, 80 for smart preferences.
constexpr uint32_t kPositionObjectLength = 0x2C;
constexpr uint32_t kSmartPrefsLength = 0x60;

// Overwrites four bytes in place without a bounds check, so the record must already be appended
// that far.
void putU32(QByteArray& out, qint64 offset, uint32_t v) { qToLittleEndian<quint32>(v, out.data() + offset); }

// A record head: the tag, the header length, then zeros up to the header length.
qint64 beginRecord(QByteArray& out, const char* tag, uint32_t headerLength)
{
    // Callers keep this offset rather than a pointer, because later appends may reallocate the
    // array.
    const qint64 start = out.size();
    out.append(tag, 4);
    // At least 8 bytes are laid out even for a smaller headerLength, so the length field at offset
    // 4 exists; the field still gets the value asked for.
    out.append(QByteArray(qMax<qint64>(qint64(headerLength), 8) - 4, '\0'));
    putU32(out, start + 4, headerLength);
    return start;
}

// Appends one mhod. For the text "Song" the string branch writes 40 bytes of head and 8 of text,
// so the total length is 48 and the string length 8.
void appendObject(QByteArray& out, const ITunesDBWriter::DataObject& o)
{
    const qint64 start = out.size();
    if (o.isString) {
        const QByteArray text = ITunesDBWriter::utf16le(o.text);
        out.append("mhod", 4);
        out.append(QByteArray(kStringObjectHead - 4, '\0'));
        putU32(out, start + 4, kStringObjectHeader);
        putU32(out, start + 8, o.totalLength.value_or(kStringObjectHead + uint32_t(text.size())));
        putU32(out, start + 12, o.type);
        putU32(out, start + 24, 1);   // position: text is UTF-16
        putU32(out, start + 28, o.stringLength.value_or(uint32_t(text.size())));
        out.append(text);
    } else {
        out.append("mhod", 4);
        out.append(QByteArray(12, '\0'));
        putU32(out, start + 4, 0x18);
        // The raw bytes start right after the 16-byte head although the header length field says
        // 0x18, so the first 8 raw bytes fall inside the declared header.
        putU32(out, start + 8, o.totalLength.value_or(16 + uint32_t(o.raw.size())));
        putU32(out, start + 12, o.type);
        out.append(o.raw);
    }
}

ITunesDBWriter::DataObject rawObject(uint32_t type, const QByteArray& raw)
{
    ITunesDBWriter::DataObject o;
    o.type = type;
    o.isString = false;
    o.raw = raw;
    return o;
}

}   // namespace

// Objects are written in the order of these calls, and repeating a type adds a second object
// instead of replacing the first. Returning the track lets calls be chained.
ITunesDBWriter::Track& ITunesDBWriter::Track::string(uint32_t type, const QString& text)
{
    DataObject o;
    o.type = type;
    o.text = text;
    objects.push_back(o);
    return *this;
}

ITunesDBWriter::Track& ITunesDBWriter::Track::object(uint32_t type, const QByteArray& raw)
{
    objects.push_back(rawObject(type, raw));
    return *this;
}

ITunesDBWriter::Track& ITunesDBWriter::addTrack(uint32_t id)
{
    Track t;
    t.id = id;
    tracks.push_back(t);
    // The container is a deque, whose push_back leaves references to existing elements valid; a
    // vector could invalidate them when it grows.
    return tracks.back();
}

ITunesDBWriter::Playlist& ITunesDBWriter::addPlaylist(const QString& name, std::vector<uint32_t> members)
{
    Playlist p;
    p.name = name;
    p.members = std::move(members);
    playlists.push_back(p);
    return playlists.back();
}

// Two bytes per UTF-16 code unit with no terminator, so a character outside the basic plane takes
// four bytes.
QByteArray ITunesDBWriter::utf16le(const QString& text)
{
    QByteArray out(text.size() * 2, '\0');
    qToLittleEndian<quint16>(text.utf16(), text.size(), out.data());
    return out;
}

// An offset that does not leave room for all four bytes is ignored silently, which includes the -1
// a Layout holds for a list that was not written.
void ITunesDBWriter::patchU32(QByteArray& bytes, qint64 offset, uint32_t value)
{
    if (offset >= 0 && offset + 4 <= bytes.size())
        putU32(bytes, offset, value);
}

void ITunesDBWriter::patchU8(QByteArray& bytes, qint64 offset, uint8_t value)
{
    if (offset >= 0 && offset < bytes.size())
        bytes[offset] = char(value);
}

void ITunesDBWriter::appendTrackList(QByteArray& out, Layout* layout) const
{
    const qint64 list = beginRecord(out, "mhlt", kListHeader);
    // In a list record offset 8 holds the number of entries, whereas the other records keep their
    // total length there.
    putU32(out, list + 8, trackCount.value_or(uint32_t(tracks.size())));
    if (layout) {
        // Cleared per list, so with several track list sections the layout describes the last one
        // only.
        layout->trackList = list;
        layout->tracks.clear();
        layout->trackObjects.clear();
    }
    for (const Track& t : tracks) {
        const qint64 start = beginRecord(out, "mhit", t.headerLength);
        // A field is written only where it lies inside the header.
        const auto field32 = [&](qint64 offset, uint32_t v) {
            // With a header of 0x9C (156) bytes the fields up to offset 116 are written, while
            // those at 177, 208 and 352 are dropped instead of spilling into the objects that
            // follow.
            if (offset + 4 <= qint64(t.headerLength))
                putU32(out, start + offset, v);
        };
        const auto field8 = [&](qint64 offset, uint8_t v) {
            if (offset < qint64(t.headerLength))
                out[start + offset] = char(v);
        };
        field32(12, t.objectCount.value_or(uint32_t(t.objects.size())));
        field32(16, t.id);
        field32(20, 1);   // visible
        field8(31, t.rating);
        field32(36, t.size);
        field32(40, uint32_t(t.length));
        field32(44, t.trackNumber);
        field32(48, t.totalTracks);
        field32(52, t.year);
        field32(80, t.playCount);
        // Low half first, so the two words together read as one little-endian 64-bit value.
        field32(112, uint32_t(t.dbid));
        field32(116, uint32_t(t.dbid >> 32));
        field8(177, t.videoFlag);
        field32(208, t.mediaType);
        field32(352, t.mhiiLink);
        std::vector<qint64> objects;
        for (const DataObject& o : t.objects) {
            objects.push_back(out.size());
            appendObject(out, o);
        }
        // Written last because it spans the header and every object: 388 + 48 = 436 for a default
        // track with only the title "Song".
        field32(8, uint32_t(out.size() - start));
        if (layout) {
            layout->tracks.push_back(start);
            layout->trackObjects.push_back(objects);
        }
    }
}

void ITunesDBWriter::appendPlaylistList(QByteArray& out, Layout* layout) const
{
    const qint64 list = beginRecord(out, "mhlp", kListHeader);
    putU32(out, list + 8, playlistCount.value_or(uint32_t(playlists.size())));
    if (layout) {
        layout->playlistList = list;
        layout->playlists.clear();
        layout->playlistObjects.clear();
        layout->playlistItems.clear();
    }
    for (const Playlist& p : playlists) {
        // Gathered before the header is written, since the header holds their count, which
        // includes the smart and name objects as well as the extra ones.
        std::vector<DataObject> objects;
        if (p.smart)
            objects.push_back(rawObject(50, QByteArray(kSmartPrefsLength - 16, '\0')));
        if (p.name) {
            DataObject name;
            name.type = 1;
            name.text = *p.name;
            objects.push_back(name);
        }
        objects.insert(objects.end(), p.extraObjects.begin(), p.extraObjects.end());

        // Offset 20 is written unconditionally, so at least 24 bytes are laid out; the next line
        // then stores the requested header length, even a shorter one.
        const qint64 start = beginRecord(out, "mhyp", qMax<uint32_t>(p.headerLength, 24));
        putU32(out, start + 4, p.headerLength);
        putU32(out, start + 12, p.objectCount.value_or(uint32_t(objects.size())));
        putU32(out, start + 16, p.itemCount.value_or(uint32_t(p.members.size())));
        out[start + 20] = char(p.master ? 1 : 0);
        std::vector<qint64> objectStarts;
        for (const DataObject& o : objects) {
            objectStarts.push_back(out.size());
            appendObject(out, o);
        }

        std::vector<qint64> items;
        uint32_t position = 0;
        for (uint32_t member : p.members) {
            // The member id occupies bytes 24 to 27, hence the minimum of 28.
            const qint64 item = beginRecord(out, "mhip", qMax<uint32_t>(p.itemHeaderLength, 28));
            putU32(out, item + 4, p.itemHeaderLength);
            putU32(out, item + 12, 1);   // one child object
            putU32(out, item + 24, member);
            DataObject pos = rawObject(100, QByteArray(kPositionObjectLength - 16, '\0'));
            const qint64 posAt = out.size();
            appendObject(out, pos);
            // Positions count from 1 in member order. Offset 24 is 8 bytes into the raw part of
            // the object just appended.
            putU32(out, posAt + 24, ++position);
            putU32(out, item + 8, p.itemTotalLength.value_or(uint32_t(out.size() - item)));
            items.push_back(item);
        }
        // Covers the items too: a playlist "Mix" with one member takes 108 + 46 + 120 = 274 bytes.
        putU32(out, start + 8, uint32_t(out.size() - start));
        if (layout) {
            layout->playlists.push_back(start);
            layout->playlistObjects.push_back(objectStarts);
            layout->playlistItems.push_back(items);
        }
    }
}

QByteArray ITunesDBWriter::bytes(Layout* layout) const
{
    // Section offsets are only appended below, so a reused layout must start empty.
    if (layout)
        *layout = Layout();
    QByteArray out;
    beginRecord(out, "mhbd", qMax<uint32_t>(databaseHeaderLength, 24));
    // Cut or zero-padded to exactly four bytes, so an odd tag never shifts the fields after it.
    out.replace(0, 4, tag.left(4).leftJustified(4, '\0'));
    putU32(out, 4, databaseHeaderLength);
    putU32(out, 12, 1);
    putU32(out, 16, 0x19);   // format version
    putU32(out, 20, sectionCount.value_or(uint32_t(sections.size())));

    for (const Section& s : sections) {
        const uint32_t header = s.headerLength.value_or(kSectionHeader);
        // The type field ends at byte 16, so that much is laid out whatever header length is
        // declared.
        const qint64 start = beginRecord(out, "mhsd", qMax<uint32_t>(header, 16));
        putU32(out, start + 4, header);
        putU32(out, start + 12, s.type);
        if (layout)
            layout->sections.push_back(start);
        if (s.content)
            out.append(*s.content);
        else if (s.type == 1)
            appendTrackList(out, layout);
        else if (s.type == 2)
            appendPlaylistList(out, layout);
        putU32(out, start + 8, s.totalLength.value_or(uint32_t(out.size() - start)));
    }
    // The whole file's size, known only now; a default writer with no tracks or playlists gives
    // 188 + 2 * (96 + 92) = 564.
    putU32(out, 8, uint32_t(out.size()));
    return out;
}

bool ITunesDBWriter::write(const QString& path, Layout* layout) const { return writeBytes(path, bytes(layout)); }

bool ITunesDBWriter::writeBytes(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // Flushing here lets a failed write of buffered data show in the result; the destructor's
    // close could not report it.
    return f.write(bytes) == bytes.size() && f.flush();
}

}   // namespace testsupport
