/*
 * Finds an iPod's library name in one of two local databases: an SQLite file, asked with two
 * queries, or a binary file of tagged records, walked forward once. The walk goes from the file
 * header through its sections to the playlist list, and takes the title of the first playlist
 * flagged as master. The two readers share no state. A failed open, a missing row or a record that
 * breaks the expected layout gives nullopt, not a partial name.
 */
#include "devices/iPodNameReaders.h"

#include "devices/LocalFiles.h"
#include "devices/Log.h"
#include "settings/RecordStream.h"
#include "settings/SqliteCursor.h"

#include <QByteArray>
#include <QFile>

#include <cerrno>
#include <cstdint>

std::optional<QString> iPodNameReaders::libraryDatabaseName(const QString& path)
{
    // Two rows are read: a file that makes them cost more than this is no device library.
    SqliteWorkBudget budget({100'000'000, 10'000, 16 << 20});
    SqliteCursor cursor;
    if (!cursor.openGuarded(path, /*immutable=*/true, budget))
        return std::nullopt;
    // One row is enough, and its column is looked up by name, so the table's column order does not
    // matter.
    if (!cursor.query("SELECT * FROM db_info;") || !cursor.next())
        return std::nullopt;
    const std::optional<QString> pid = cursor.stringForColumn("primary_container_pid");
    if (!pid)
        return std::nullopt;
    // The pid is bound as a parameter, so its text is not parsed as SQL.
    if (!cursor.query("SELECT name FROM container WHERE pid=?", {*pid}) || !cursor.next())
        return std::nullopt;
    return cursor.stringForColumn("name");
}

// Every integer is unsigned 32-bit little-endian, every offset from the start of its record,
// and every record is consumed whole before the next is read.
namespace {

// A title longer than this is no playlist name.
constexpr uint32_t kMaxTitleBytes = 1u << 20;

// The master playlist's title in the database the stream reads; nullopt when the walk finds none.
std::optional<QString> walkToMasterPlaylistName(RecordStream& r)
{
    const auto u32 = RecordStream::u32;
    const auto hasTag = RecordStream::hasTag;

    uint8_t h[24];
    if (!r.read(h, 24) || !hasTag(h, "mhbd"))
        return std::nullopt;
    // A header length includes the bytes already read. The test against 24 must come before the
    // subtraction, which is unsigned: a length of 20 would wrap to a skip of 4,294,967,292 bytes.
    const uint32_t dbHeader = u32(h + 4), lists = u32(h + 20);
    if (dbHeader < 24 || !r.skip(dbHeader - 24))
        return std::nullopt;

    for (uint32_t l = 0; l < lists; ++l) {
        if (!r.read(h, 16) || !hasTag(h, "mhsd"))
            return std::nullopt;
        // The total covers header and content. With header 96 and total 500, the skips are 80 and
        // then 404 bytes, which ends exactly at the next section.
        const uint32_t header = u32(h + 4), total = u32(h + 8), type = u32(h + 12);
        if (header < 16 || total < header || !r.skip(header - 16))
            return std::nullopt;
        if (type != 2) {
            if (!r.skip(total - header))
                return std::nullopt;
            continue;
        }

        // The playlist list ends the walk, whatever it holds.
        if (!r.read(h, 12) || !hasTag(h, "mhlp"))
            return std::nullopt;
        const uint32_t listHeader = u32(h + 4), playlists = u32(h + 8);
        if (listHeader < 12 || !r.skip(listHeader - 12))
            return std::nullopt;
        for (uint32_t p = 0; p < playlists; ++p) {
            if (!r.read(h, 24) || !hasTag(h, "mhyp"))
                return std::nullopt;
            // The objects of a playlist come first, then its items. Both are consumed for a
            // playlist that is not the master, because the next one starts right after them.
            const uint32_t plHeader = u32(h + 4), objects = u32(h + 12), items = u32(h + 16);
            const bool master = h[20] == 1;
            if (plHeader < 24 || !r.skip(plHeader - 24))
                return std::nullopt;
            for (uint32_t o = 0; o < objects; ++o) {
                if (!r.read(h, 16) || !hasTag(h, "mhod"))
                    return std::nullopt;
                const uint32_t objTotal = u32(h + 8), objType = u32(h + 12);
                if (objType != 1) {
                    if (objTotal < 16 || !r.skip(objTotal - 16))
                        return std::nullopt;
                    continue;
                }
                // After the 16 bytes read, 24 more are skipped, so the text runs from byte 40 to
                // the record's end. The size limit is tested before the buffer is allocated, so a
                // false length cannot ask for gigabytes.
                if (objTotal < 40 || objTotal - 40 > kMaxTitleBytes || !r.skip(24))
                    return std::nullopt;
                const uint32_t bytes = objTotal - 40;
                QByteArray text(static_cast<qsizetype>(bytes), Qt::Uninitialized);
                if (!r.read(text.data(), bytes))
                    return std::nullopt;
                if (master) {
                    // A title needs at least one UTF-16 unit. A record of 54 bytes has 14 bytes of
                    // text, or 7 units; the division drops an odd last byte.
                    if (bytes < 2)
                        return std::nullopt;
                    return QString::fromUtf16(reinterpret_cast<const char16_t*>(text.constData()), bytes / 2);
                }
            }
            for (uint32_t i = 0; i < items; ++i) {
                uint8_t four[4];
                if (!r.read(h, 16) || !hasTag(h, "mhip"))
                    return std::nullopt;
                // The 16 bytes read, 8 skipped and 4 read make 28, so a shorter total would wrap
                // the last skip.
                const uint32_t itemTotal = u32(h + 8);
                if (itemTotal < 28 || !r.skip(8) || !r.read(four, 4) || !r.skip(itemTotal - 28))
                    return std::nullopt;
            }
        }
        return std::nullopt;
    }
    return std::nullopt;
}

}   // namespace

std::optional<QString> iPodNameReaders::masterPlaylistName(const QString& path)
{
    struct stat st;
    // The descriptor stays owned by fd: DontCloseHandle keeps QFile from closing it a second time,
    // and file, declared later, is destroyed before it.
    FileDescriptor fd(LocalFiles::openRegularForReading(path, st));
    QFile file;
    if (!fd.valid() || !file.open(fd.get(), QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) {
        // Saved before the logging calls can change errno. A missing file is an ordinary case and
        // is not logged.
        const int error = errno;
        if (error != ENOENT)
            qCDebug(lcDevices).noquote() << "cannot open" << path << ":" << platform::systemErrorText(error);
        return std::nullopt;
    }
    RecordStream r(file, static_cast<qint64>(st.st_size));
    std::optional<QString> name = walkToMasterPlaylistName(r);
    if (!name)
        qCDebug(lcDevices).noquote() << "no master playlist name in" << path << "(read as far as byte" << r.position()
                                     << "of" << st.st_size << ")";
    return name;
}
