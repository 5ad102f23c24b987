#pragma once

#include "media_library/TrackRecord.h"
#include "media_library/iPodPlaylist.h"

#include <QIODevice>
#include <QString>

#include <cstdint>
#include <optional>

// The binary iTunesDB of disk-mode iPods, read from a local copy front to back: its track
// records and its playlists, in file order. The library loader merges what it returns into its
// lists.
//
// The file comes from a device, so nothing in it is trusted: every length and count is checked
// against the bytes that remain before anything is read, skipped or allocated. A damaged record
// ends its list; what was complete before it is kept.
class ITunesDBReader {
public:
    // What one file holds.
    struct Contents {
        TrackList tracks;
        // The playlists of its playlist lists (a damaged list gives those read before the damage);
        // nullopt when the file has no playlist list.
        std::optional<PlaylistList> playlists;
        // What made the reader stop before the end of the file or of a list (the file does not
        // begin as a library does, a record is damaged, the file is cut short); nullopt for a
        // file read whole or one that is not there.
        std::optional<QString> damage;
    };

    // The path of the staged copy.
    explicit ITunesDBReader(QString path) : path_(std::move(path)) {}

    // The whole file; nothing when it cannot be opened or does not begin with "mhbd".
    Contents read() const;

    // One list (or string) at the device's current position, read no further than the device
    // holds. A list that is cut short or damaged gives the entries before the damage.
    static TrackList readMHLT(QIODevice& file);
    static PlaylistList readMHLP(QIODevice& file);
    // `length` bytes of UTF-16 little-endian text; a null text when they are not there.
    static QString readMHODString(QIODevice& file, uint32_t length);

private:
    QString path_;
};
