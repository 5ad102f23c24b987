// The library file's fast XML reader: whatever it accepts, its writer writes so that it reads
// it again, and the value read back survives any further round unchanged. Every text read is
// also taken as a track's location: a path its file URL gives is given again by the URL the
// library writes for that path.
#include "FuzzTarget.h"

#include "itunes/LibraryPlist.h"
#include "itunes/MusicLibrary.h"

namespace {

void checkLocations(const QVariant& v, int depth)
{
    if (depth > 8)
        return;
    switch (v.typeId()) {
    case QMetaType::QVariantMap:
        for (const QVariant& item : v.toMap())
            checkLocations(item, depth + 1);
        return;
    case QMetaType::QVariantList:
        for (const QVariant& item : v.toList())
            checkLocations(item, depth + 1);
        return;
    case QMetaType::QString: {
        const QString url = v.toString();
        for (const QString& candidate : {url, "file://localhost/" + url}) {
            const std::optional<QString> path = MusicLibrary::pathFromFileUrl(candidate);
            if (!path)
                continue;
            FUZZ_EXPECT(!path->contains(QChar(0)), candidate);
            FUZZ_EXPECT(MusicLibrary::pathFromFileUrl(MusicLibrary::fileUrlFromPath(*path)) == path, candidate);
        }
        return;
    }
    default:
        return;
    }
}

}   // namespace

int fuzzOne(const uint8_t* data, size_t size)
{
    const std::optional<QVariant> value = itunes::libraryplist::readXml(fuzz::bytes(data, size));
    if (!value)
        return 0;
    checkLocations(*value, 0);
    const QByteArray written = itunes::libraryplist::writeXml(*value);
    const std::optional<QVariant> again = itunes::libraryplist::readXml(written);
    FUZZ_EXPECT(again.has_value(), QString::fromUtf8(written.left(2000)));
    // The first round cleans the text; from then on a round keeps the value.
    const std::optional<QVariant> third = itunes::libraryplist::readXml(itunes::libraryplist::writeXml(*again));
    FUZZ_EXPECT(third.has_value(), QString::fromUtf8(written.left(2000)));
    const QString difference = fuzz::firstDifference(*again, *third);
    FUZZ_EXPECT(difference.isEmpty(), difference);
    return 0;
}
