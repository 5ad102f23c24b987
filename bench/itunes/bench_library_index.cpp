// Building the library index from a 20,000-track library file: reading and parsing the file,
// handing its tracks over and indexing them by artist, album and title. Target: at most 0.3 s.
#include "itunes/MusicLibrary.h"
#include "itunes/iTunesLibrary.h"
#include "itunes/iTunesWrapper.h"
#include "platform/Folders.h"
#include "platform/Plist.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

constexpr int kTracks = 20000;

// A library as a large real one looks: 400 artists, 5 albums each, 10 tracks per album, with
// the fields the library keeps for every track.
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
        const MusicLibrary paths(f.music);
        QVariantMap tracks;
        QVariantList items;
        const QDateTime added = QDateTime::fromSecsSinceEpoch(1500000000, Qt::UTC);
        for (int i = 1; i <= kTracks; ++i) {
            const int artist = i % 400, album = (i / 400) % 5;
            const QString location = MusicLibrary::fileUrlFromPath(
                QString("%1/Artist %2/Album %3/%4 Track %5.m4a").arg(paths.mediaFolder()).arg(artist).arg(album).arg(i % 10).arg(i));
            tracks.insert(QString::number(i), QVariantMap{
                {"Track ID", i},
                {"Persistent ID", QString("%1").arg(0x1000000000000000ULL + static_cast<quint64>(i), 16, 16, QChar('0')).toUpper()},
                {"Track Type", "File"},
                {"Location", location},
                {"Name", QString("Track %1").arg(i)},
                {"Artist", QString("Artist %1").arg(artist)},
                {"Album Artist", QString("Artist %1").arg(artist)},
                {"Album", QString("Album %1 of Artist %2").arg(album).arg(artist)},
                {"Genre", "Rock"},
                {"Kind", "AAC audio file"},
                {"Size", 4000000 + i},
                {"Total Time", 180000 + i},
                {"Track Number", i % 10 + 1},
                {"Track Count", 10},
                {"Year", 1970 + i % 50},
                {"Date Added", added},
                {"Play Count", i % 30},
                {"Rating", (i % 6) * 20},
                {"Comments", "Imported"},
            });
            items.append(QVariantMap{{"Track ID", i}});
        }
        const QVariantMap root{
            {"Major Version", 1},
            {"Minor Version", 1},
            {"Application Version", "1.0.0"},
            {"Music Folder", MusicLibrary::fileUrlFromPath(paths.mediaFolder() + "/")},
            {"Library Persistent ID", "0123456789ABCDEF"},
            {"Tracks", tracks},
            {"Playlists", QVariantList{QVariantMap{{"Name", "Library"}, {"Master", true}, {"Visible", false},
                                                   {"Playlist ID", kTracks + 1},
                                                   {"Playlist Persistent ID", "00000000000000FF"},
                                                   {"All Items", true}, {"Playlist Items", items}}}},
        };
        QDir().mkpath(paths.libraryFolder());
        platform::plist::writeFile(paths.libraryFilePath(), root);
        return paths.libraryFilePath();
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

} // namespace

BENCHMARK_MAIN();
