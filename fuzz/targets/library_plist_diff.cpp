// The library file's two readers, as the library reads it: the fast reader first, the shared
// reader for what the fast one leaves. On input that both accept they must give the same value.
#include "FuzzTarget.h"

#include "itunes/LibraryPlist.h"
#include "platform/Plist.h"

int fuzzOne(const uint8_t* data, size_t size)
{
    const QByteArray input = fuzz::bytes(data, size);
    const std::optional<QVariant> fast = itunes::libraryplist::readXml(input);
    if (input.startsWith("bplist") || !platform::plist::xmlNestingWithin(input, platform::plist::kMaxNesting))
        return 0;   // the library does not hand these to the shared reader
    const std::optional<QVariant> shared = platform::plist::fromData(input);
    if (!fast || !shared)
        return 0;
    const QString difference = fuzz::firstDifference(*fast, *shared);
    FUZZ_EXPECT(difference.isEmpty(), "fast against shared reader: " + difference);
    return 0;
}
