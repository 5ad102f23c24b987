/*
 * Builds five small SQLite files in a temporary folder and keeps their bytes in memory. One
 * fixture library is written in two media schemas and as the three itdb files; each file is then
 * compacted and read back, in that order, before the folder goes away. The result is built on the
 * first request and shared by later callers.
 */
#include "SqliteBases.h"

#include "FuzzSupport.h"
#include "SqliteLibraryFixture.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

namespace fuzz {
namespace {

namespace ts = testsupport;

QByteArray fileBytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Rewrites the file with small pages, back in WAL mode when asked.
void compact(const QString& path, bool wal)
{
    // SQLite cannot change the page size in WAL mode, so the journal mode is switched first, and
    // VACUUM then rebuilds the file with the new size. Closing matters too: it moves the WAL's
    // content into the main file, the one file that is read back.
    auto db = ts::FixtureDatabase::open(path);
    if (!db || !db->exec("PRAGMA journal_mode=DELETE; PRAGMA page_size=512; VACUUM;") ||
        (wal && !db->exec("PRAGMA journal_mode=WAL;")) || !db->close())
        fail("a compact base", path, __FILE__, __LINE__);
}

// Six tracks in two playlists, each with artwork.
ts::FixtureLibrary baseLibrary()
{
    ts::FixtureLibrary library = ts::generatedLibrary(6, 2);
    // Track index 3 gets cache id 4, token "100:3" and path "03/3"; ids start at 1, so none is
    // zero.
    for (size_t i = 0; i < library.tracks.size(); ++i) {
        library.tracks[i].artworkCacheId = qint64(i) + 1;
        library.tracks[i].artworkToken = QString("100:%1").arg(i);
        library.tracks[i].artworkPath = QString("0%1/%1").arg(i);
    }
    return library;
}

std::array<SqliteBase, 5> writeBases()
{
    QTemporaryDir dir;
    const ts::FixtureLibrary library = baseLibrary();
    std::array<SqliteBase, 5> out;
    const std::pair<ts::LibrarySchema, QString> media[] = {{ts::LibrarySchema::MediaLibrary1150090,
                                                            "MediaLibrary-1150090.sqlitedb"},
                                                           {ts::LibrarySchema::MediaLibraryRecent,
                                                            "MediaLibrary-recent.sqlitedb"}};
    QString error;
    for (size_t i = 0; i < 2; ++i) {
        const QString path = dir.filePath(media[i].second);
        if (!ts::writeMediaLibrary(path, media[i].first, library, &error))
            fail("a base library", error, __FILE__, __LINE__);
        compact(path, true);
        out[i] = {media[i].second, fileBytes(path)};
    }
    ts::ItdbFiles itdb;
    if (!ts::writeItdbLibrary(dir.path(), library, &itdb, &error))
        fail("a base library", error, __FILE__, __LINE__);
    // Slots 0 and 1 hold the media libraries; these three fill 2 to 4 in the order callers index
    // them.
    size_t i = 2;
    for (const QString& path : {itdb.library, itdb.locations, itdb.dynamic}) {
        compact(path, false);
        out[i++] = {QFileInfo(path).fileName(), fileBytes(path)};
    }
    // fileBytes returns an empty array for a file it cannot open, so that failure is caught here.
    for (const SqliteBase& base : out)
        if (base.bytes.isEmpty())
            fail("a base library", base.name, __FILE__, __LINE__);
    return out;
}

}   // namespace

const std::array<SqliteBase, 5>& sqliteBases()
{
    static const std::array<SqliteBase, 5> bases = writeBases();
    return bases;
}

}   // namespace fuzz
