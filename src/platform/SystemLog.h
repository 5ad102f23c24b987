#pragma once

#include <QString>

namespace platform {

// One diagnostic line to the system log (ident "Tavrel") and the same line on standard error.
void systemLog(const QString& line);

}   // namespace platform
