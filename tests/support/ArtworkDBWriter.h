#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <vector>

namespace testsupport {

// Writes artwork and photo databases ("ArtworkDB", "Photo Database") laid out as devices keep
// them, and the pieces they are made of, so tests build exactly the bytes each case needs:
//
//   mhfd  file header (132 bytes), section count at 20
//   mhsd  section (96 bytes): total length at 8, type at 12 (1 images, 2 albums, 3 files)
//   mhli / mhla / mhlf  list (92 bytes), count at 8
//   mhii  image (152 bytes): objects at 12, id at 16, 64-bit song id at 20, rating at 32,
//         dates at 40 and 44 (seconds since 1904), source size at 48; then its mhod objects
//   mhod  data object (24 bytes): total length at 8, 16-bit type at 12, padding count at 15;
//         a type-2 object holds an mhni, a string object holds length, encoding and text
//   mhni  thumbnail (76 bytes): objects 12, format 16, offset 20, size 24, paddings 28 and 30,
//         height 32, width 34, second size 40; then its type-3 file-name object (UTF-16LE)
//   mhba  album (148 bytes): objects at 12, items at 16; its name object, then mhia items (40 bytes)
//   mhif  file (124 bytes): format at 16, size at 20
namespace artworkdb {

struct Thumbnail {
    uint32_t correlationID = 0;
    uint32_t offset = 0;
    uint32_t size = 0;
    uint32_t size2 = 0;
    uint16_t verticalPadding = 0;
    uint16_t horizontalPadding = 0;
    uint16_t height = 0;
    uint16_t width = 0;
    QString fileName;   // as the database spells it, ":F1001_1.ithmb"
};

struct Image {
    uint32_t id = 0;
    uint64_t songID = 0;
    uint32_t rating = 0;
    uint32_t originalDate = 0;   // seconds since 1904-01-01 UTC
    uint32_t digitizedDate = 0;
    uint32_t sourceSize = 0;
    std::vector<Thumbnail> thumbnails;
    std::vector<QByteArray> extraObjects;   // further mhod objects, written after the thumbnails
};

struct Album {
    QString name;
    std::vector<uint32_t> items;
};

struct File {
    uint32_t correlationID = 0;
    uint32_t imageSize = 0;
};

// A little-endian 16/32/64-bit value.
QByteArray le16(uint16_t v);
QByteArray le32(uint32_t v);
QByteArray le64(uint64_t v);
// Writes v at offset of bytes (which must be long enough).
void put32(QByteArray& bytes, int offset, uint32_t v);

// A record: tag, header length, then the given fields at their offsets, zero-filled to
// headerLength, followed by body. Fields past the header are ignored.
QByteArray record(const char* tag, uint32_t headerLength, const std::vector<std::pair<int, QByteArray>>& fields,
                  const QByteArray& body = {});

// A string object: type 3 as UTF-16LE (encoding 2), others as UTF-8 (encoding 1); padded to a
// multiple of 4 with the padding count in byte 15.
QByteArray stringObject(uint16_t type, const QString& text);
// An mhod of the given type whose payload is `payload`.
QByteArray dataObject(uint16_t type, const QByteArray& payload);
QByteArray thumbnailObject(const Thumbnail& t);
QByteArray image(const Image& i);
QByteArray album(const Album& a);
QByteArray file(const File& f);
// A section of a type around a list record (or any bytes).
QByteArray section(uint32_t type, const QByteArray& content);
QByteArray imageSection(const std::vector<Image>& images);
QByteArray albumSection(const std::vector<Album>& albums);
QByteArray fileSection(const std::vector<File>& files);
// The whole file around its sections.
QByteArray database(const std::vector<QByteArray>& sections);

}   // namespace artworkdb

}   // namespace testsupport
