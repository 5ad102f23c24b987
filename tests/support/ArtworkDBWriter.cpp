/*
 * Builds the bytes of an artwork database for tests, from the inside out. Each function returns a
 * finished block, and a parent takes its children as ready bytes because its header holds their
 * total size or their number. The blocks go through record, which lays out a tag, the header
 * length, fields at fixed offsets and then the body. Numbers are stored low byte first.
 */
#include "ArtworkDBWriter.h"

namespace testsupport::artworkdb {

QByteArray le16(uint16_t v)
{
    QByteArray b(2, '\0');
    b[0] = static_cast<char>(v & 0xFF);
    b[1] = static_cast<char>(v >> 8);
    return b;
}

QByteArray le32(uint32_t v)
{
    QByteArray b(4, '\0');
    for (int i = 0; i < 4; ++i)
        b[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return b;
}

QByteArray le64(uint64_t v) { return le32(static_cast<uint32_t>(v)) + le32(static_cast<uint32_t>(v >> 32)); }

void put32(QByteArray& bytes, int offset, uint32_t v) { bytes.replace(offset, 4, le32(v)); }

QByteArray record(const char* tag, uint32_t headerLength, const std::vector<std::pair<int, QByteArray>>& fields,
                  const QByteArray& body)
{
    // At least 8 bytes are set aside so the tag and length can be written even for a shorter
    // header; the return cuts it back, so a headerLength of 6 gives 6 header bytes.
    QByteArray head(static_cast<int>(std::max<uint32_t>(headerLength, 8)), '\0');
    head.replace(0, 4, QByteArray(tag, 4));
    put32(head, 4, headerLength);
    // A field that does not fit whole is left out: with a 24 byte header, four bytes at offset 20
    // are written, at 22 they are dropped.
    for (const auto& [offset, value] : fields)
        if (offset + value.size() <= head.size())
            head.replace(offset, value.size(), value);
    return head.left(static_cast<int>(headerLength)) + body;
}

QByteArray dataObject(uint16_t type, const QByteArray& payload)
{
    return record("mhod", 24, {{8, le32(24 + static_cast<uint32_t>(payload.size()))}, {12, le16(type)}}, payload);
}

QByteArray stringObject(uint16_t type, const QString& text)
{
    // Type 3 is written as UTF-16, two bytes per code unit, and every other type as UTF-8.
    const bool utf16 = type == 3;
    QByteArray bytes;
    if (utf16) {
        for (QChar c : text)
            bytes += le16(c.unicode());
    } else {
        bytes = text.toUtf8();
    }
    // Rounds the text up to a multiple of four: 5 bytes get 3 more, and for 8 bytes the outer
    // remainder turns 4 into 0.
    const int padding = (4 - bytes.size() % 4) % 4;
    // The stored length leaves the padding out.
    QByteArray payload = le32(static_cast<uint32_t>(bytes.size())) + QByteArray(1, utf16 ? 2 : 1) +
                         QByteArray(3, '\0') + le32(0) + bytes + QByteArray(padding, '\0');
    QByteArray object = dataObject(type, payload);
    // The type fills bytes 12 and 13 of the header, so the padding count can go into byte 15
    // afterwards.
    object[15] = static_cast<char>(padding);
    return object;
}

QByteArray thumbnailObject(const Thumbnail& t)
{
    // A null name gives no child and a count of 0, while an empty one that is not null still gives
    // a string object.
    const QByteArray name = t.fileName.isNull() ? QByteArray() : stringObject(3, t.fileName);
    const QByteArray mhni = record("mhni", 76,
                                   {{8, le32(76 + static_cast<uint32_t>(name.size()))},
                                    {12, le32(t.fileName.isNull() ? 0 : 1)},
                                    {16, le32(t.correlationID)},
                                    {20, le32(t.offset)},
                                    {24, le32(t.size)},
                                    {28, le16(t.verticalPadding)},
                                    {30, le16(t.horizontalPadding)},
                                    {32, le16(t.height)},
                                    {34, le16(t.width)},
                                    {40, le32(t.size2)}},
                                   name);
    return dataObject(2, mhni);
}

QByteArray image(const Image& i)
{
    QByteArray children;
    for (const Thumbnail& t : i.thumbnails)
        children += thumbnailObject(t);
    for (const QByteArray& o : i.extraObjects)
        children += o;
    // Extra objects go in as given and are counted with the thumbnails.
    const uint32_t count = static_cast<uint32_t>(i.thumbnails.size() + i.extraObjects.size());
    return record("mhii", 152,
                  {{8, le32(152 + static_cast<uint32_t>(children.size()))},
                   {12, le32(count)},
                   {16, le32(i.id)},
                   {20, le64(i.songID)},
                   {32, le32(i.rating)},
                   {40, le32(i.originalDate)},
                   {44, le32(i.digitizedDate)},
                   {48, le32(i.sourceSize)}},
                  children);
}

QByteArray album(const Album& a)
{
    QByteArray children = stringObject(1, a.name);
    for (uint32_t id : a.items)
        children += record("mhia", 40, {{8, le32(40)}, {16, le32(id)}});
    // Offset 12 counts the one name object and offset 16 the items, whose records are not part of
    // the first count.
    return record("mhba", 148,
                  {{8, le32(148 + static_cast<uint32_t>(children.size()))},
                   {12, le32(1)},
                   {16, le32(static_cast<uint32_t>(a.items.size()))}},
                  children);
}

QByteArray file(const File& f)
{
    return record("mhif", 124, {{8, le32(124)}, {16, le32(f.correlationID)}, {20, le32(f.imageSize)}});
}

QByteArray section(uint32_t type, const QByteArray& content)
{
    return record("mhsd", 96, {{8, le32(96 + static_cast<uint32_t>(content.size()))}, {12, le32(type)}}, content);
}

namespace {
// Offset 8 holds the number of children here, where the other blocks keep their size in bytes, so
// an empty list is 92 bytes with a count of 0.
QByteArray list(const char* tag, size_t count, const QByteArray& children)
{
    return record(tag, 92, {{8, le32(static_cast<uint32_t>(count))}}, children);
}
}   // namespace

QByteArray imageSection(const std::vector<Image>& images)
{
    QByteArray children;
    for (const Image& i : images)
        children += image(i);
    return section(1, list("mhli", images.size(), children));
}

QByteArray albumSection(const std::vector<Album>& albums)
{
    QByteArray children;
    for (const Album& a : albums)
        children += album(a);
    return section(2, list("mhla", albums.size(), children));
}

QByteArray fileSection(const std::vector<File>& files)
{
    QByteArray children;
    for (const File& f : files)
        children += file(f);
    return section(3, list("mhlf", files.size(), children));
}

// The sections are joined in the order given, and the size at offset 8 includes the 132 byte
// header.
QByteArray database(const std::vector<QByteArray>& sections)
{
    QByteArray body;
    for (const QByteArray& s : sections)
        body += s;
    return record("mhfd", 132,
                  {{8, le32(132 + static_cast<uint32_t>(body.size()))},
                   {20, le32(static_cast<uint32_t>(sections.size()))}},
                  body);
}

}   // namespace testsupport::artworkdb
