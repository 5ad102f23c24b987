// The mount table parser: every entry it keeps has its fields, and a line parses the same alone
// as within the table.
#include "FuzzTarget.h"

#include "devices/MountTable.h"

int fuzzOne(const uint8_t* data, size_t size)
{
    const QByteArray input = fuzz::bytes(data, size);
    const std::vector<MountEntry> entries = parseMountInfo(input);
    size_t kept = 0;
    for (const QByteArray& line : input.split('\n')) {
        const std::vector<MountEntry> one = parseMountInfo(line);
        FUZZ_EXPECT(one.size() <= 1, QString::fromUtf8(line));
        if (one.empty())
            continue;
        FUZZ_EXPECT(kept < entries.size(), QString::fromUtf8(line));
        const MountEntry& e = entries[kept++];
        FUZZ_EXPECT(e.mountId == one[0].mountId && e.mountPoint == one[0].mountPoint && e.source == one[0].source,
                    QString::fromUtf8(line));
    }
    FUZZ_EXPECT(kept == entries.size(), QString("%1 entries, %2 lines").arg(entries.size()).arg(kept));
    return 0;
}
