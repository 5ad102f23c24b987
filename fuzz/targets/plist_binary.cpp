// The shared property-list reader on binary lists: the object graph check ahead of the parser
// keeps it from nesting, looping or expanding without bound; what it accepts is written as XML
// that reads again.
#include "FuzzTarget.h"

#include "PlistRoundTrip.h"
#include "platform/Plist.h"

int fuzzOne(const uint8_t* data, size_t size)
{
    // Inputs are binary lists: the fuzzer spends no time on the XML reader here.
    QByteArray input("bplist00");
    const QByteArray tail = fuzz::bytes(data, size);
    input += tail.startsWith("bplist00") ? tail.mid(8) : tail;
    const std::optional<QVariant> value = platform::plist::fromData(input);
    if (!value)
        return 0;
    expectXmlReadsBack(*value);
    return 0;
}
