// The two name readers of a disk-mode iPod on the same file: the Library.itdb name (an SQLite
// database) and the master playlist walk of a binary iTunesDB. Each refuses what is not its own
// format; a name the walk finds is text the file holds.
#include "FuzzTarget.h"

#include "devices/iPodNameReaders.h"

int fuzzOne(const uint8_t* data, size_t size)
{
    const QByteArray file = fuzz::bytes(data, size);
    const QString path = fuzz::scratchFile("iPodName", file);
    iPodNameReaders::libraryDatabaseName(path);
    const std::optional<QString> name = iPodNameReaders::masterPlaylistName(path);
    if (name)
        FUZZ_EXPECT(!name->isEmpty() && qint64(name->size()) * 2 <= file.size(),
                    QString("a name of %1 characters from %2 bytes").arg(name->size()).arg(file.size()));
    return 0;
}
