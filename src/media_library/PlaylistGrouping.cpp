/*
 * Gathers built-in and visible device playlists into one list, then splits it by type into public
 * and user lists. Built-ins must be added first, since grouping appends to the list and splits all
 * it holds. A lookup index over both halves is built on demand and dropped at regrouping.
 */
#include "media_library/MediaLoader.h"

void MediaLoader::addBuiltInPlaylists()
{
    const PlaylistList builtIns = iPodPlaylist::builtInPlaylists();
    for (const auto& p : builtIns) {
        allPlaylists_.push_back(p);
        if (p->type() == PlaylistTypeRingtones)
            ringtonesPlaylist_ = p;
    }
}

void MediaLoader::groupPlaylists(const PlaylistList& devicePlaylists)
{
    PlaylistList smart, normal;
    for (const auto& p : devicePlaylists) {
        if (!p || p->isHidden())
            continue;
        (p->isSmart() ? smart : normal).push_back(p);
    }
    allPlaylists_.insert(allPlaylists_.end(), smart.begin(), smart.end());
    allPlaylists_.insert(allPlaylists_.end(), normal.begin(), normal.end());

    dropPlaylistIndex();
    allPublicPlaylists_.clear();
    allUserPlaylists_.clear();
    // Type decides, not origin: a device playlist of type PlaylistTypeGenius lands among the
    // public ones.
    for (const auto& p : allPlaylists_) {
        if (p->type() != PlaylistTypeNormal && p->type() != PlaylistTypeSmart)
            allPublicPlaylists_.push_back(p);
        else
            allUserPlaylists_.push_back(p);
    }
}

void MediaLoader::dropPlaylistIndex()
{
    const std::lock_guard<std::mutex> lock(playlistIndexMutex_);
    playlistIndex_.reset();
}

std::shared_ptr<const PlaylistIndex> MediaLoader::playlistIndex() const
{
    const std::lock_guard<std::mutex> lock(playlistIndexMutex_);
    if (!playlistIndex_)
        playlistIndex_ = std::make_shared<const PlaylistIndex>(allUserPlaylists_, allPublicPlaylists_);
    // The caller shares ownership, so an index in use outlives a later drop.
    return playlistIndex_;
}
