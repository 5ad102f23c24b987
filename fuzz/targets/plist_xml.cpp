// The shared property-list reader on XML: whatever it accepts, its own writer writes so that it
// reads it again.
#include "FuzzTarget.h"

#include "PlistRoundTrip.h"
#include "platform/Plist.h"

int fuzzOne(const uint8_t* data, size_t size)
{
    const QByteArray input = fuzz::bytes(data, size);
    if (input.startsWith("bplist"))
        return 0;   // the binary target's
    const std::optional<QVariant> value = platform::plist::fromData(input);
    if (!value)
        return 0;
    expectXmlReadsBack(*value);
    return 0;
}
