// Reading a 50,000-track, 10-playlist binary iTunesDB: tracks per second, and the resident memory
// one loaded track record takes (the growth of the resident set over a load, divided by the
// number of tracks; it includes the playlists' member lists, so it is an upper bound).
//
// Targets: at least 250,000 tracks/s and at most 2 KiB per record.
#include "ITunesDBWriter.h"
#include "media_library/MediaLoader.h"

#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <random>

namespace {

constexpr int kTracks = 50000;
constexpr int kPlaylists = 10;

// A library shaped like a real one: shared artists, albums and genres, device paths, a few
// video tracks and comments, a master playlist of every track and nine smaller ones.
QString libraryPath()
{
    static QTemporaryDir dir;
    static const QString path = [] {
        std::mt19937 random(7);
        const QStringList genres{"Rock", "Pop", "Jazz", "Classical", "Electronic", "Hip-Hop", "Folk", "Blues",
                                 "Soundtrack", "Podcast"};
        testsupport::ITunesDBWriter db;
        for (int i = 0; i < kTracks; ++i) {
            const int artist = int(random() % 800);
            const int album = artist * 6 + int(random() % 6);
            const bool video = i % 25 == 0;
            auto& t = db.addTrack(uint32_t(1000 + i));
            t.size = 3000000 + uint32_t(random() % 9000000);
            t.length = 120000 + int32_t(random() % 300000);
            t.trackNumber = uint32_t(i % 14 + 1);
            t.totalTracks = 14;
            t.year = 1960 + uint32_t(random() % 60);
            t.playCount = uint32_t(random() % 50);
            t.rating = uint8_t((random() % 6) * 20);
            t.mediaType = video ? 2 : 1;
            t.videoFlag = video ? 1 : 0;
            t.title(QString("Track title number %1").arg(i))
                .artist(QString("Artist %1").arg(artist))
                .album(QString("Album title %1").arg(album))
                .genre(genres[int(random() % genres.size())])
                .location(QString(":iPod_Control:Music:F%1:%2.%3")
                              .arg(i % 50, 2, 10, QChar('0'))
                              .arg(QString::number(random() % 1679616, 36).toUpper().rightJustified(4, 'X'))
                              .arg(video ? "m4v" : "mp3"))
                .fileType(video ? "MPEG-4 video file" : "MPEG audio file");
            if (i % 10 == 0)
                t.comment("A comment on this track");
        }
        std::vector<uint32_t> all;
        for (int i = 0; i < kTracks; ++i)
            all.push_back(uint32_t(1000 + i));
        db.addPlaylist("iPod", all).master = true;
        for (int p = 1; p < kPlaylists; ++p) {
            std::vector<uint32_t> members;
            for (int i = p; i < kTracks; i += 10)
                members.push_back(uint32_t(1000 + i));
            db.addPlaylist(QString("Playlist %1").arg(p), members).smart = p % 3 == 0;
        }
        const QString p = dir.filePath("iTunesDB");
        if (!db.write(p))
            std::fprintf(stderr, "could not write %s\n", qPrintable(p));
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

long residentBytes()
{
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return resident * sysconf(_SC_PAGESIZE);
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

} // namespace

BENCHMARK_MAIN();
