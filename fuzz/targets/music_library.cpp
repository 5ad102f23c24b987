// The music library on whatever its library file holds: the file is opened, its tracks and
// playlists listed, and one playlist added, which saves the file.
//
// A file that does not open is never written. One that opens is saved with everything it held:
// read again, its tracks, its other top-level keys (but the save's "Date") and its playlists are
// what the library's own writer makes of the file as it was read (a playlist without items gets
// an empty list of them), the added playlist after them.
#include "FuzzTarget.h"

#include "TestEnvironment.h"
#include "itunes/LibraryPlist.h"
#include "itunes/MusicLibrary.h"
#include "platform/Plist.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <chrono>

namespace {

QByteArray contentsOf(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The file's root as the library reads it: the fast reader, else the shared one.
std::optional<QVariant> rootOf(const QByteArray& bytes)
{
    std::optional<QVariant> root = itunes::libraryplist::readXml(bytes);
    if (!root && !bytes.startsWith("bplist") && platform::plist::xmlNestingWithin(bytes, 64))
        root = platform::plist::fromData(bytes);
    return root;
}

}   // namespace

int fuzzOne(const uint8_t* data, size_t size)
{
    // The library registers itself in the preferences: those of a scratch home.
    static testsupport::TempFolders folders;
    static QTemporaryDir scratch;
    const QString music = scratch.path() + "/Music";
    QDir(music).removeRecursively();
    QDir().mkpath(music + "/iTunes");
    const QByteArray input = fuzz::bytes(data, size);
    const QString file = music + "/iTunes/iTunes Music Library.xml";
    {
        QFile f(file);
        FUZZ_EXPECT(f.open(QIODevice::WriteOnly) && f.write(input) == input.size(), file);
    }

    MusicLibrary library(music, std::chrono::milliseconds(0));
    const QVariant tracks = library.runHandler(MusicLibrary::kLibraryTracks, {});
    const QVariant playlists = library.runHandler(MusicLibrary::kLibraryPlaylists, {});
    const QVariant added = library.runHandler(MusicLibrary::kCreatePlaylist, {QStringLiteral("Added by the fuzzer")});
    library.flush();
    const QByteArray saved = contentsOf(file);
    if (!library.isOpen()) {
        FUZZ_EXPECT(saved == input, "a library that does not open was written: " + library.lastError());
        FUZZ_EXPECT(tracks.typeId() == QMetaType::QString && !tracks.toString().isEmpty(),
                    QString("no error for the tracks of a library that does not open"));
        return 0;
    }
    FUZZ_EXPECT(added.toString().isEmpty(), "adding a playlist failed: " + added.toString());
    FUZZ_EXPECT(tracks.typeId() == QMetaType::QVariantList, QString("the tracks of an open library are no list"));
    FUZZ_EXPECT(playlists.typeId() == QMetaType::QVariantList, QString("the playlists of an open library are no list"));

    const std::optional<QVariant> before = rootOf(input);
    FUZZ_EXPECT(before && before->typeId() == QMetaType::QVariantMap, QString("an open library without a root"));
    const std::optional<QVariant> expected = itunes::libraryplist::readXml(itunes::libraryplist::writeXml(*before));
    const std::optional<QVariant> after = itunes::libraryplist::readXml(saved);
    FUZZ_EXPECT(expected.has_value(), QString("the writer's form of the library does not read"));
    FUZZ_EXPECT(after.has_value(), QString::fromUtf8(saved.left(2000)));
    QVariantMap was = expected->toMap();
    QVariantMap now = after->toMap();
    was.remove("Date");
    now.remove("Date");
    const QVariantList wasPlaylists = was.take("Playlists").toList();
    QVariantList nowPlaylists = now.take("Playlists").toList();
    FUZZ_EXPECT(nowPlaylists.size() >= wasPlaylists.size(),
                QString("%1 playlists saved of %2").arg(nowPlaylists.size()).arg(wasPlaylists.size()));
    FUZZ_EXPECT(nowPlaylists.size() <= wasPlaylists.size() + 1,
                QString("%1 playlists saved of %2 and one added").arg(nowPlaylists.size()).arg(wasPlaylists.size()));
    nowPlaylists.resize(wasPlaylists.size());
    // A playlist without items is saved with an empty list of them.
    for (qsizetype i = 0; i < nowPlaylists.size(); ++i) {
        const QVariantMap wasEntry = wasPlaylists[i].toMap();
        QVariantMap nowEntry = nowPlaylists[i].toMap();
        if (wasPlaylists[i].typeId() == QMetaType::QVariantMap && !wasEntry.contains("Playlist Items") &&
            nowEntry.value("Playlist Items") == QVariantList()) {
            nowEntry.remove("Playlist Items");
            nowPlaylists[i] = nowEntry;
        }
    }
    // A library without "Tracks" is saved with an empty one.
    if (!was.contains("Tracks"))
        was.insert("Tracks", QVariantMap());
    QString difference = fuzz::firstDifference(was, now);
    FUZZ_EXPECT(difference.isEmpty(), difference);
    difference = fuzz::firstDifference(QVariant(wasPlaylists), QVariant(nowPlaylists), "Playlists");
    FUZZ_EXPECT(difference.isEmpty(), difference);
    return 0;
}
