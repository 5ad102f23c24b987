#include "platform/Log.h"

#include <cstring>

Q_LOGGING_CATEGORY(lcPlatform, "tavrel.platform", QtInfoMsg)

namespace platform {

QString systemErrorText(int error)
{
    char buffer[256];
    // The GNU strerror_r, which may return a static text instead of filling the buffer.
    const char* text = ::strerror_r(error, buffer, sizeof buffer);
    return QString::fromLocal8Bit(text);
}

}   // namespace platform
