#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

namespace testsupport {

// Writes a binary iTunesDB laid out as a disk-mode iPod keeps it, so each test builds exactly the
// file it needs:
//
//   mhbd  database header (188 bytes), then its sections
//   mhsd  section (96-byte header): type 1 the track list, type 2 the playlist list
//   mhlt  track list (92-byte header), then one mhit per track (388-byte header by default,
//         exactly as long as it says), each followed by its mhod data objects
//   mhlp  playlist list (92-byte header), then one mhyp per playlist (108-byte header): its mhod
//         objects (a type-50 object for smart playlists, the type-1 name), then one mhip per member
//         (76-byte header plus a 44-byte type-100 position object)
//
// Lengths and counts are computed from the content. For damaged files, a test overrides one of
// them on the model (the optional fields below), or takes bytes() with a Layout and patches the
// bytes at a recorded offset.
//
//     ITunesDBWriter db;
//     db.addTrack(42).title("Song").location(":iPod_Control:Music:F00:A.mp3").fileType("MPEG audio file");
//     db.addPlaylist("Mix", {42}).master = true;
//     db.write(path);
class ITunesDBWriter {
public:
    // Data object types of a track.
    enum ObjectType : uint32_t {
        Title = 1,
        Location = 2,
        Album = 3,
        Artist = 4,
        Genre = 5,
        FileType = 6,
        Comment = 8,
    };

    // One mhod. A string object is 40 bytes of head and its UTF-16LE text; any other object is its
    // 16 bytes of head and `raw`.
    struct DataObject {
        uint32_t type = 0;
        bool isString = true;
        QString text;
        QByteArray raw;
        std::optional<uint32_t> totalLength;    // written instead of the computed length
        std::optional<uint32_t> stringLength;   // written instead of the text's byte count
    };

    struct Track {
        uint32_t id = 0;            // offset 16
        uint8_t rating = 0;         // offset 31
        uint32_t size = 0;          // offset 36
        int32_t length = 0;         // offset 40, milliseconds
        uint32_t trackNumber = 0;   // offset 44
        uint32_t totalTracks = 0;   // offset 48
        uint32_t year = 0;          // offset 52
        uint32_t playCount = 0;     // offset 80
        uint64_t dbid = 0;          // offset 112, the id the artwork database's images name
        uint8_t videoFlag = 0;      // offset 177
        uint32_t mediaType = 0;     // offset 208
        uint32_t mhiiLink = 0;      // offset 352, the id of the track's image in the artwork database
        std::vector<DataObject> objects;
        // Older iPods write shorter headers (0x9C, 0xF4, 0x148): only the fields inside are written.
        uint32_t headerLength = 0x184;
        std::optional<uint32_t> objectCount;   // written instead of objects.size()

        Track& string(uint32_t type, const QString& text);
        Track& object(uint32_t type, const QByteArray& raw);   // a non-string object
        Track& title(const QString& s) { return string(Title, s); }
        Track& location(const QString& s) { return string(Location, s); }   // as on the device, ":"-separated
        Track& album(const QString& s) { return string(Album, s); }
        Track& artist(const QString& s) { return string(Artist, s); }
        Track& genre(const QString& s) { return string(Genre, s); }
        Track& fileType(const QString& s) { return string(FileType, s); }
        Track& comment(const QString& s) { return string(Comment, s); }
    };

    struct Playlist {
        std::optional<QString> name;            // none: no name object
        bool master = false;                    // byte 20 of the header
        bool smart = false;                     // adds a type-50 object before the name
        std::vector<uint32_t> members;          // track ids, in order
        std::vector<DataObject> extraObjects;   // written after the name
        uint32_t headerLength = 0x6C;
        uint32_t itemHeaderLength = 0x4C;
        std::optional<uint32_t> objectCount;
        std::optional<uint32_t> itemCount;
        std::optional<uint32_t> itemTotalLength;   // written in every mhip instead of its length
    };

    // One mhsd. Without content, type 1 holds the track list, type 2 the playlist list and any
    // other type an empty body; with content, exactly those bytes follow the header.
    struct Section {
        Section(uint32_t sectionType = 0, std::optional<QByteArray> raw = std::nullopt)
            : type(sectionType), content(std::move(raw))
        {
        }
        uint32_t type = 0;
        std::optional<QByteArray> content;
        std::optional<uint32_t> headerLength;
        std::optional<uint32_t> totalLength;
    };

    // Where each record starts in bytes(), for patching.
    struct Layout {
        std::vector<qint64> sections;
        qint64 trackList = -1;                              // the (last) mhlt
        std::vector<qint64> tracks;                         // each mhit
        std::vector<std::vector<qint64>> trackObjects;      // each mhod of each mhit
        qint64 playlistList = -1;                           // the (last) mhlp
        std::vector<qint64> playlists;                      // each mhyp
        std::vector<std::vector<qint64>> playlistObjects;   // each mhod of each mhyp
        std::vector<std::vector<qint64>> playlistItems;     // each mhip of each mhyp
    };

    // References stay valid while more are added.
    Track& addTrack(uint32_t id);
    Playlist& addPlaylist(const QString& name, std::vector<uint32_t> members = {});

    std::deque<Track> tracks;
    std::deque<Playlist> playlists;
    std::vector<Section> sections{1, 2};   // e.g. {3, 2, 1}: an unknown section first
    uint32_t databaseHeaderLength = 0xBC;
    std::optional<uint32_t> sectionCount;    // written instead of sections.size()
    std::optional<uint32_t> trackCount;      // written in the mhlt instead of tracks.size()
    std::optional<uint32_t> playlistCount;   // written in the mhlp instead of playlists.size()
    QByteArray tag = "mhbd";                 // the first four bytes

    QByteArray bytes(Layout* layout = nullptr) const;
    bool write(const QString& path, Layout* layout = nullptr) const;

    static bool writeBytes(const QString& path, const QByteArray& bytes);
    static void patchU32(QByteArray& bytes, qint64 offset, uint32_t value);
    static void patchU8(QByteArray& bytes, qint64 offset, uint8_t value);
    // The text as the file stores it.
    static QByteArray utf16le(const QString& text);

private:
    void appendTrackList(QByteArray& out, Layout* layout) const;
    void appendPlaylistList(QByteArray& out, Layout* layout) const;
};

}   // namespace testsupport
