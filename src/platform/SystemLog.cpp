#include "platform/SystemLog.h"

#include <cstdio>
#include <mutex>
#include <syslog.h>

namespace platform {

void systemLog(const QString& line)
{
    static std::once_flag opened;
    std::call_once(opened, [] { openlog("Tavrel", LOG_PID, LOG_USER); });
    const QByteArray text = line.toUtf8();
    syslog(LOG_NOTICE, "%s", text.constData());
    std::fprintf(stderr, "Tavrel: %s\n", text.constData());
}

}   // namespace platform
