/*
 * Builds playlists and tests their membership. The factories hand out shared objects; the one
 * taking a pid sets it after construction, because the constructors leave it 0.
 */
#include "media_library/iPodPlaylist.h"

#include "media_library/TrackRecord.h"

iPodPlaylist::iPodPlaylist(const QString& name, int32_t type, int32_t tag) : name_(name), type_(type), tag_(tag) {}

iPodPlaylist::iPodPlaylist(const QString& name, const QVariantList& trackIDs, int32_t type, int32_t tag)
    : iPodPlaylist(name, type, tag)
{
    trackIDs_.append(trackIDs);
}

std::shared_ptr<iPodPlaylist> iPodPlaylist::CreateNewPlaylistWithName(const QString& name, int32_t type, int32_t tag)
{
    return std::make_shared<iPodPlaylist>(name, type, tag);
}

std::shared_ptr<iPodPlaylist> iPodPlaylist::CreateNewPlaylistWithName(const QString& name, int64_t pid, int32_t type,
                                                                      int32_t tag)
{
    auto p = std::make_shared<iPodPlaylist>(name, type, tag);
    p->setPid(pid);
    return p;
}

bool iPodPlaylist::containsTrackID(const QVariant& pid) const
{
    // A linear scan from the first id, so an empty list gives false. Ids can be integers or text,
    // which is why valuesEqual does the comparison.
    for (const QVariant& id : trackIDs_)
        if (TrackRecord::valuesEqual(id, pid))
            return true;
    return false;
}

std::vector<std::shared_ptr<iPodPlaylist>> iPodPlaylist::builtInPlaylists()
{
    // Fresh objects with no tracks on each call. The tag is the position counted from 1, not the
    // type: Movies has type 4 but tag 3.
    return {
        CreateNewPlaylistWithName("Library", PlaylistTypeLibrary, 1),
        CreateNewPlaylistWithName("Music", PlaylistTypeMusic, 2),
        CreateNewPlaylistWithName("Movies", PlaylistTypeMovies, 3),
        CreateNewPlaylistWithName("Ringtons", PlaylistTypeRingtones, 4),
        CreateNewPlaylistWithName("Podcasts", PlaylistTypePodcasts, 5),
    };
}
