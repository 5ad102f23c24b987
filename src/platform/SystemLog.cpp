#include "platform/SystemLog.h"

#include <cstdio>
#include <mutex>
#include <syslog.h>

namespace platform {

namespace {

// The line as one line: a name from a device or a file may hold line breaks and other control
// characters, which would otherwise start what reads as a line of its own in the log.
QString oneLine(const QString& line)
{
    QString out;
    out.reserve(line.size());
    for (const QChar c : line) {
        const char16_t u = c.unicode();
        const bool control = u < 0x20 || (u >= 0x7F && u <= 0x9F) || u == 0x2028 || u == 0x2029;
        if (!control) {
            out.append(c);
            continue;
        }
        switch (u) {
        case '\n':
            out.append(QLatin1String("\\n"));
            break;
        case '\r':
            out.append(QLatin1String("\\r"));
            break;
        case '\t':
            out.append(QLatin1String("\\t"));
            break;
        default:
            out.append(QString("\\u%1").arg(static_cast<uint>(u), 4, 16, QChar('0')));
        }
    }
    return out;
}

}   // namespace

void systemLog(const QString& line)
{
    static std::once_flag opened;
    std::call_once(opened, [] { openlog("Tavrel", LOG_PID, LOG_USER); });
    const QByteArray text = oneLine(line).toUtf8();
    syslog(LOG_NOTICE, "%s", text.constData());
    std::fprintf(stderr, "Tavrel: %s\n", text.constData());
}

}   // namespace platform
