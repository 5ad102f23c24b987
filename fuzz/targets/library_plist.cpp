// The library file's fast XML reader: whatever it accepts, its writer writes so that it reads
// it again, and the value read back survives any further round unchanged.
#include "FuzzTarget.h"

#include "itunes/LibraryPlist.h"

int fuzzOne(const uint8_t* data, size_t size)
{
    const std::optional<QVariant> value = itunes::libraryplist::readXml(fuzz::bytes(data, size));
    if (!value)
        return 0;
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
