// Reading a 50,000-track, 10-playlist binary iTunesDB: tracks per second, and the resident memory
// one loaded track record takes (the growth of the resident set over a load, divided by the
// number of tracks; it includes the playlists' member lists, so it is an upper bound).
//
// Targets: at least 250,000 tracks/s and at most 2 KiB per record.
#include "BenchSupport.h"
#include "GeneratedLibraries.h"
#include "media_library/MediaLoader.h"

#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>

namespace {

constexpr int kTracks = 50000;
constexpr int kPlaylists = 10;

QString libraryPath()
{
    static QTemporaryDir dir;
    static const QString path = [] {
        const QString p = dir.filePath("iTunesDB");
        benchlibraries::writeITunesDB(p, kTracks, kPlaylists);
        return p;
    }();
    return path;
}

std::shared_ptr<MediaLoader> load(const QString& path)
{
    auto loader = std::make_shared<MediaLoader>(nullptr);
    loader->addBuiltInPlaylists();
    loader->loadDB(path);
    return loader;
}

void LoadITunesDB(benchmark::State& state)
{
    const QString path = libraryPath();
    size_t tracks = 0;
    for (auto _ : state) {
        auto loader = load(path);
        tracks = loader->allTracks().size();
        benchmark::DoNotOptimize(loader.get());
        state.PauseTiming();   // freeing the records is not part of reading them
        loader.reset();
        state.ResumeTiming();
    }
    if (tracks != size_t(kTracks))
        state.SkipWithError("the generated library did not read back whole");
    state.counters["tracks/s"] = benchmark::Counter(double(kTracks), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(LoadITunesDB)->Unit(benchmark::kMillisecond);

void ResidentBytesPerRecord(benchmark::State& state)
{
    const QString path = libraryPath();
    {
        auto warm = load(path);   // the file in the page cache, the key table filled
    }
    for (auto _ : state) {
        state.PauseTiming();
        malloc_trim(0);
        const long before = residentBytes();
        const struct mallinfo2 heapBefore = mallinfo2();
        state.ResumeTiming();
        auto loader = load(path);
        state.PauseTiming();
        const long after = residentBytes();
        const struct mallinfo2 heapAfter = mallinfo2();
        const double n = double(loader->allTracks().size());
        if (n > 0) {
            state.counters["resident_bytes/record"] = double(after - before) / n;
            state.counters["heap_bytes/record"] =
                (double(heapAfter.uordblks + heapAfter.hblkhd) - double(heapBefore.uordblks + heapBefore.hblkhd)) / n;
        }
        loader.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(ResidentBytesPerRecord)->Iterations(1)->Unit(benchmark::kMillisecond);

}   // namespace

BENCHMARK_MAIN();
