#pragma once

#include "media_library/iPodPlaylist.h"

#include <QHash>
#include <QString>
#include <QVariant>

#include <cstddef>
#include <optional>
#include <unordered_map>
#include <vector>

// Which playlist of a device holds a track, found by lookups in place of a walk over every
// member of every playlist. Built from the user and the public playlists as they stand; it answers
// exactly as iPodPlaylist::containsTrackID tried on each in order would, so it must be built again
// when their members change.
class PlaylistIndex {
public:
    PlaylistIndex(const PlaylistList& userPlaylists, const PlaylistList& publicPlaylists);

    // The name of the playlist the track of this pid belongs in: the first user playlist that
    // holds it, master playlists aside; a user playlist without a name, or none, leaves it to the
    // first public playlist that holds it. Nullopt: none, or that playlist has no name.
    std::optional<QString> playlistNameFor(const QVariant& pid) const;

private:
    // The first of a list of playlists (null and master playlists left out) that holds an id.
    class FirstHolder {
    public:
        explicit FirstHolder(const PlaylistList& playlists);
        iPodPlaylistPtr find(const QVariant& pid) const;

    private:
        static constexpr size_t kNone = static_cast<size_t>(-1);
        // Where a member of an id may be at most: the first position that may hold it (kNone:
        // none) below which only the playlists holding ids of other types need a walk.
        size_t firstByNumber(qlonglong n) const;
        size_t firstByInteger(qlonglong n) const;
        size_t firstByText(const QString& text) const;
        size_t firstOtherHolding(const QVariant& pid, size_t before) const;

        PlaylistList playlists_;
        // Integer members, and text members that read as a number, by that number: an integer pid
        // equals either.
        std::unordered_map<qlonglong, size_t> byNumber_;
        // Integer members only: a text pid that reads as a number equals these, and text members
        // only by their exact text.
        std::unordered_map<qlonglong, size_t> byInteger_;
        QHash<QString, size_t> byText_;
        // The playlists holding members of any other type, in order: a text pid is tried on them
        // by a walk.
        std::vector<size_t> withOtherMembers_;
    };

    FirstHolder user_;
    FirstHolder public_;
};
