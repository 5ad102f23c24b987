#include "media_library/PlaylistIndex.h"

#include "media_library/TrackRecord.h"

#include <algorithm>

PlaylistIndex::PlaylistIndex(const PlaylistList& userPlaylists, const PlaylistList& publicPlaylists)
    : user_(userPlaylists), public_(publicPlaylists)
{
}

std::optional<QString> PlaylistIndex::playlistNameFor(const QVariant& pid) const
{
    if (const iPodPlaylistPtr p = user_.find(pid); p && !p->name().isEmpty())
        return p->name();
    // A user playlist without a name passes the search on to the public playlists.
    if (const iPodPlaylistPtr p = public_.find(pid); p && !p->name().isEmpty())
        return p->name();
    return std::nullopt;
}

PlaylistIndex::FirstHolder::FirstHolder(const PlaylistList& playlists)
{
    // A master playlist holds the whole library: it is no playlist of the track's own.
    for (const iPodPlaylistPtr& p : playlists)
        if (p && !p->isMaster())
            playlists_.push_back(p);
    for (size_t at = 0; at < playlists_.size(); ++at) {
        bool other = false;
        for (const QVariant& id : std::as_const(playlists_[at]->trackIDs())) {
            if (TrackRecord::isIntegerValue(id)) {
                byNumber_.emplace(id.toLongLong(), at);   // emplace keeps the first position
                byInteger_.emplace(id.toLongLong(), at);
            } else if (id.typeId() == QMetaType::QString) {
                const QString text = id.toString();
                if (!byText_.contains(text))
                    byText_.insert(text, at);
                if (const std::optional<qlonglong> n = TrackRecord::textAsInteger(text))
                    byNumber_.emplace(*n, at);
            } else if (id.isValid()) {
                other = true;
            }
        }
        if (other)
            withOtherMembers_.push_back(at);
    }
}

size_t PlaylistIndex::FirstHolder::firstByNumber(qlonglong n) const
{
    const auto it = byNumber_.find(n);
    return it == byNumber_.end() ? kNone : it->second;
}

size_t PlaylistIndex::FirstHolder::firstByInteger(qlonglong n) const
{
    const auto it = byInteger_.find(n);
    return it == byInteger_.end() ? kNone : it->second;
}

size_t PlaylistIndex::FirstHolder::firstByText(const QString& text) const
{
    const auto it = byText_.constFind(text);
    return it == byText_.constEnd() ? kNone : it.value();
}

size_t PlaylistIndex::FirstHolder::firstOtherHolding(const QVariant& pid, size_t before) const
{
    for (const size_t at : withOtherMembers_) {
        if (at >= before)
            break;
        if (playlists_[at]->containsTrackID(pid))
            return at;
    }
    return before;
}

iPodPlaylistPtr PlaylistIndex::FirstHolder::find(const QVariant& pid) const
{
    size_t at = kNone;
    if (!pid.isValid()) {
        return nullptr;
    } else if (TrackRecord::isIntegerValue(pid)) {
        // Equal to an integer member by value, to a text member by the number it reads as, and to
        // no member of another type.
        at = firstByNumber(pid.toLongLong());
    } else if (pid.typeId() == QMetaType::QString) {
        // Equal to a text member by its exact text, to an integer member by the number the pid
        // reads as; members of other types are compared as values, one by one.
        const QString text = pid.toString();
        at = firstByText(text);
        if (const std::optional<qlonglong> n = TrackRecord::textAsInteger(text))
            at = std::min(at, firstByInteger(*n));
        at = firstOtherHolding(pid, at);
    } else {
        // An id of another type: every member is compared with it, as the playlist does.
        for (size_t i = 0; i < playlists_.size() && at == kNone; ++i)
            if (playlists_[i]->containsTrackID(pid))
                at = i;
    }
    return at == kNone ? nullptr : playlists_[at];
}
