// Building the library index from a 20,000-track library file: reading and parsing the file,
// handing its tracks over and indexing them by artist, album and title. Target: at most 0.3 s.
#include "itunes/MusicLibrary.h"
#include "itunes/iTunesLibrary.h"
#include "itunes/iTunesWrapper.h"
#include "platform/Folders.h"
#include "platform/Plist.h"

#include "GeneratedLibraries.h"

#include <QFileInfo>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

constexpr int kTracks = 20000;

// A library as a large real one looks: 400 artists, 5 albums each, 10 tracks per album.
QString libraryFile()
{
    static QTemporaryDir dir;
    static const QString path = [] {
        platform::Folders f;
        f.home = dir.path();
        f.music = dir.path() + "/Music";
        f.desktop = dir.path() + "/Desktop";
        f.config = dir.path() + "/config";
        static const platform::FoldersOverride installed(f);   // for the whole run
        std::vector<benchlibraries::Song> songs;
        for (int i = 1; i <= kTracks; ++i) {
            const int artist = i % 400, album = (i / 400) % 5;
            songs.push_back({QString("Artist %1").arg(artist), QString("Album %1 of Artist %2").arg(album).arg(artist),
                             QString("Track %1").arg(i)});
        }
        return benchlibraries::writeMusicLibrary(f.music, songs);
    }();
    return path;
}

void BuildIndexFromLibraryFile(benchmark::State& state)
{
    const QString path = libraryFile();
    state.counters["file MB"] = static_cast<double>(QFileInfo(path).size()) / 1e6;
    for (auto _ : state) {
        // A fresh run: the library is read from disk again and the index starts empty. Letting
        // go of the last run's library and index is not part of the build.
        state.PauseTiming();
        iTunesWrapper::closeMusicLibrary();
        iTunesLibrary::itLibrary().resetForTesting();
        state.ResumeTiming();
        iTunesLibrary::itLibrary().loadTracks();
        benchmark::DoNotOptimize(iTunesLibrary::itLibrary().IsLoaded());
    }
    if (iTunesLibrary::itLibrary().allTracks().size() != 400)
        state.SkipWithError("the index does not hold the 400 artists");
}
BENCHMARK(BuildIndexFromLibraryFile)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}   // namespace

BENCHMARK_MAIN();
