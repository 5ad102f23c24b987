// The search for a track's device playlist that each track of a job into the music library's
// playlists makes, for a job of 20,000 tracks against a device of 500 playlists holding 300,000
// entries in all, most of the job's tracks in none; beside it, the bare work: one hash lookup per
// track in a prebuilt map from id to playlist name. And the index's build before a job's first track,
// beside the build of that bare map.

#include "media_library/MediaLoader.h"
#include "media_library/PlaylistIndex.h"
#include "media_library/iPodPlaylist.h"
#include "transfer/TracksTransfer.h"

#include <QHash>
#include <QString>
#include <QVariant>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int kPlaylists = 500;
constexpr int kEntries = 300000;
constexpr int kJobTracks = 20000;
constexpr qlonglong kDeviceTracks = 60000;   // the playlists' entries are drawn from these ids
constexpr int kInPlaylistOneIn = 10;         // one job track in ten is in some playlist

// The bare map: each member id of the playlists (master ones aside) to a playlist's name; which
// one does not matter to the bench.
QHash<qlonglong, QString> bareMap(const MediaLoader& loader)
{
    QHash<qlonglong, QString> map;
    for (const PlaylistList* list : {&loader.allUserPlaylists(), &loader.allPublicPlaylists()})
        for (const iPodPlaylistPtr& p : *list)
            if (!p->isMaster())
                for (const QVariant& id : std::as_const(p->trackIDs()))
                    map.insert(id.toLongLong(), p->name());
    return map;
}

struct Setup {
    std::shared_ptr<MediaLoader> loader = std::make_shared<MediaLoader>(nullptr);
    std::vector<QVariant> pids;       // the job's tracks
    QHash<qlonglong, QString> bare;   // id -> playlist name, for the bare lookup

    Setup()
    {
        std::mt19937_64 random(7);
        PlaylistList playlists;
        // A master playlist holding every track leads, as on a device.
        QVariantList all;
        for (qlonglong id = 1; id <= kDeviceTracks; ++id)
            all.append(QVariant(id));
        playlists.push_back(std::make_shared<iPodPlaylist>("My iPod", all, PlaylistTypeNormal, 1));
        playlists.back()->setIsMaster(true);
        for (int i = 0; i < kPlaylists; ++i) {
            QVariantList ids;
            for (int j = 0; j < kEntries / kPlaylists; ++j)
                ids.append(QVariant(static_cast<qlonglong>(1 + random() % kDeviceTracks)));
            const bool isPublic = i % 50 == 0;
            playlists.push_back(std::make_shared<iPodPlaylist>(QString("Playlist %1").arg(i), ids,
                                                               isPublic ? PlaylistTypeMusic : PlaylistTypeNormal, 100));
        }
        loader->groupPlaylists(playlists);
        finishPlaylists(*loader);

        bare = bareMap(*loader);
        for (int i = 0; i < kJobTracks; ++i) {
            // Job tracks past the device's ids are in no playlist.
            const qlonglong id = i % kInPlaylistOneIn == 0 ? static_cast<qlonglong>(1 + random() % kDeviceTracks)
                                                           : kDeviceTracks + 1 + i;
            pids.push_back(QVariant(id));
        }
    }

    // What a job does with the playlists before its first track.
    static void finishPlaylists(MediaLoader& loader) { loader.playlistIndex(); }
};

Setup& setup()
{
    static Setup s;
    return s;
}

std::map<std::string, std::vector<double>> ratios;   // ours over bare, round by round

double secondsOf(const auto& work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_PlaylistSearchBesideHashLookup(benchmark::State& state)
{
    Setup& s = setup();
    for (auto _ : state) {
        int found = 0;
        const double mine = secondsOf([&] {
            for (const QVariant& pid : s.pids)
                found += TracksTransfer::devicePlaylistName(*s.loader, pid).has_value();
        });
        int bareFound = 0;
        const double bare = secondsOf([&] {
            for (const QVariant& pid : s.pids)
                bareFound += s.bare.contains(pid.toLongLong());
        });
        if (found != bareFound)
            state.SkipWithError("the search and the bare lookup found different tracks");
        benchmark::DoNotOptimize(found);
        state.SetIterationTime(mine);
        ratios["search for each track of the job"].push_back(mine / bare);
        state.counters["bare_ms"] = bare * 1000;
    }
    state.SetItemsProcessed(state.iterations() * kJobTracks);
}

void BM_PlaylistIndexBuildBesideHashMapBuild(benchmark::State& state)
{
    Setup& s = setup();
    for (auto _ : state) {
        const double mine = secondsOf([&] {
            const PlaylistIndex index(s.loader->allUserPlaylists(), s.loader->allPublicPlaylists());
            benchmark::DoNotOptimize(&index);
        });
        QHash<qlonglong, QString> map;
        const double bare = secondsOf([&] { map = bareMap(*s.loader); });
        benchmark::DoNotOptimize(map);
        state.SetIterationTime(mine);
        ratios["index build before a job's first track"].push_back(mine / bare);
        state.counters["bare_ms"] = bare * 1000;
    }
}

}   // namespace

BENCHMARK(BM_PlaylistSearchBesideHashLookup)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);
BENCHMARK(BM_PlaylistIndexBuildBesideHashMapBuild)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\n%d job tracks, %d playlists of %d entries in all; ours over the bare hash work:\n", kJobTracks,
                kPlaylists, kEntries);
    for (auto& [label, r] : ratios) {
        std::sort(r.begin(), r.end());
        std::printf("  %s: %.1fx (median of %zu rounds)\n", label.c_str(), r[r.size() / 2], r.size());
    }
    return 0;
}
