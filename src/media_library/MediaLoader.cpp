#include "media_library/MediaLoader.h"

#include <mutex>

namespace {
std::mutex gMatcherLock;
MediaLoader::TrackMatcher gMatcher;
} // namespace

void MediaLoader::setTrackMatcher(TrackMatcher matcher)
{
    std::lock_guard<std::mutex> g(gMatcherLock);
    gMatcher = std::move(matcher);
}

MediaLoader::TrackMatcher MediaLoader::trackMatcher()
{
    std::lock_guard<std::mutex> g(gMatcherLock);
    return gMatcher;
}

MediaLoader::MediaLoader(iMobileDevicePtr device) : myDevice_(std::move(device)) {}

MediaLoader::~MediaLoader() = default;

QStringList MediaLoader::supportImageFormats()
{
    return {"jpg", "png", "gif", "tif", "tiff", "bmp"};
}

void MediaLoader::setStagedPathsForTesting(const QString& lib, const QString& dyn, const QString& loc,
                                           const QString& ringtones, bool isSqlite, bool iOS5)
{
    libPath_ = lib;
    dynPath_ = dyn;
    locPath_ = loc;
    ringtonesPath_ = ringtones;
    isDBSqlite_ = isSqlite;
    iOS5_ = iOS5;
}

void MediaLoader::sizeOfSongs(uint64_t* songs, uint64_t* videos) const
{
    uint64_t s = 0, v = 0;
    for (const auto& t : allTracks_) {
        // Sizes are unsigned: a 3 GB video adds 3 GB.
        const qint64 size = t->intValue("size");
        const uint64_t bytes = size > 0 ? static_cast<uint64_t>(size) : 0;
        if (t->boolValue("is_song"))
            s += bytes;
        else if (t->boolValue("is_movie") || t->boolValue("is_tv_show") || t->boolValue("is_podcast"))
            v += bytes;
    }
    if (songs)
        *songs = s;
    if (videos)
        *videos = v;
}
