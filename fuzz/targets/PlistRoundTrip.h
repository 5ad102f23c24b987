#pragma once

#include "FuzzSupport.h"

#include "platform/Plist.h"

// What the shared reader read, its writer writes as XML that the reader reads again.
inline void expectXmlReadsBack(const QVariant& value)
{
    const QByteArray written = platform::plist::toXml(value);
    QString why;
    FUZZ_EXPECT(platform::plist::fromData(written, &why).has_value(),
                why + "\n" + QString::fromUtf8(written.left(2000)));
}
