// A music library file that holds 10,000 playlists whose names all end up as one file name (names
// that differ only in case, and long names that differ only past what a file name keeps): opening
// it, adding one more playlist and saving, which gives every playlist a file name of its own.
// Beside it, the bare work of the same size: reading the library file and writing it again. No
// target; the save is to stay a small multiple of the bare work however alike the names are.
#include "itunes/MusicLibrary.h"
#include "platform/Plist.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

constexpr int kPlaylists = 10000;
constexpr int kRounds = 5;
const QString kBase = QStringLiteral("playlistsofone");
const QString kTrackPid = QStringLiteral("00000000000000A1");

// The spelling of the base name whose letters are upper case where bits has a one.
QString spelling(int bits)
{
    QString name = kBase;
    for (qsizetype i = 0; i < name.size(); ++i)
        if (bits & (1 << i))
            name[i] = name[i].toUpper();
    return name;
}

// Each spelling of the base name twice.
QString spellingTwice(int i) { return spelling(i / 2); }

// A name longer than a file name may be, told apart from the others only past the cut.
const QString kLongBase(300, QChar('l'));
QString longName(int i) { return kLongBase + QString::number(i); }

// One track and the playlists of the given names, as the library file's contents.
QVariantMap libraryRoot(const MusicLibrary& paths, const std::function<QString(int)>& name)
{
    const QVariantMap track{
        {"Track ID", 1},        {"Persistent ID", kTrackPid},
        {"Track Type", "File"}, {"Location", MusicLibrary::fileUrlFromPath(paths.mediaFolder() + "/a.mp3")},
        {"Name", "Song"},       {"Artist", "Artist"},
        {"Album", "Album"},
    };
    QVariantList playlists{QVariantMap{{"Name", "Library"},
                                       {"Master", true},
                                       {"Visible", false},
                                       {"Playlist ID", 2},
                                       {"Playlist Persistent ID", "00000000000000FF"},
                                       {"All Items", true},
                                       {"Playlist Items", QVariantList{QVariantMap{{"Track ID", 1}}}}}};
    for (int i = 0; i < kPlaylists; ++i)
        playlists.append(QVariantMap{{"Name", name(i)},
                                     {"Playlist ID", 100 + i},
                                     {"Playlist Persistent ID", QString("%1").arg(0x1000 + i, 16, 16, QChar('0'))},
                                     {"Playlist Items", QVariantList()}});
    return {
        {"Major Version", 1},
        {"Minor Version", 1},
        {"Application Version", "1.0.0"},
        {"Music Folder", MusicLibrary::fileUrlFromPath(paths.mediaFolder() + "/")},
        {"Library Persistent ID", "0123456789ABCDEF"},
        {"Tracks", QVariantMap{{"1", track}}},
        {"Playlists", playlists},
    };
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}   // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    const QString music = dir.path() + "/Music";
    const MusicLibrary paths(music);
    QDir().mkpath(paths.libraryFolder());
    QDir().mkpath(paths.mediaFolder());
    QFile(paths.mediaFolder() + "/a.mp3").open(QIODevice::WriteOnly);
    const struct {
        const char* what;
        std::function<QString(int)> name;
        QString added;       // a name none of the playlists has, alike with them all
        QString addedFile;   // its file: the next number
    } libraries[] = {
        {"names alike but for case", spellingTwice, kBase.toUpper(),
         QString("%1 %2.m3u8").arg(kBase.toUpper()).arg(kPlaylists + 1)},
        {"long names alike in what a file name keeps", longName, kLongBase + "added",
         QString("%1 %2.m3u8").arg(kLongBase.left(255 - 11)).arg(kPlaylists + 1)},
    };
    for (const auto& l : libraries) {
        const QVariantMap root = libraryRoot(paths, l.name);
        const QString addedFile = paths.playlistsFolder() + "/" + l.addedFile;

        std::vector<double> ours, bare;
        for (int round = 0; round < kRounds; ++round) {
            // Each round starts from the same library file, without the last round's playlist files.
            QDir(paths.playlistsFolder()).removeRecursively();
            if (!platform::plist::writeFile(paths.libraryFilePath(), root)) {
                std::fprintf(stderr, "cannot write the library file\n");
                return 1;
            }
            QElapsedTimer timer;
            timer.start();
            {
                MusicLibrary library(music, std::chrono::hours(1));
                library.runHandler("add_to_playlist", {l.added, kTrackPid});
                if (!library.flush()) {
                    std::fprintf(stderr, "the library was not saved\n");
                    return 1;
                }
            }
            ours.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
            if (!QFile::exists(addedFile)) {
                std::fprintf(stderr, "the new playlist has no file %s\n", qPrintable(addedFile));
                return 1;
            }

            timer.restart();
            const std::optional<QVariant> read = platform::plist::readFile(paths.libraryFilePath());
            if (!read || !platform::plist::writeFile(paths.libraryFilePath(), *read)) {
                std::fprintf(stderr, "the bare read and write failed\n");
                return 1;
            }
            bare.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
        }
        const double o = median(ours), b = median(bare);
        std::printf("Library with %d playlists of %s, medians of %d rounds:\n", kPlaylists, l.what, kRounds);
        std::printf("  open, add a playlist and save: %.1f ms\n", o);
        std::printf("  bare read and write of the file: %.1f ms\n", b);
        std::printf("  ratio: %.2fx\n", b > 0 ? o / b : 0.0);
    }
    return 0;
}
