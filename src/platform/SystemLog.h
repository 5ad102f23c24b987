#pragma once

#include <QString>

namespace platform {

// One diagnostic line to the system log (ident "Tavrel") and the same line on standard error.
// Control characters in it (line breaks first) are written as escapes such as \n, so that
// a name it quotes cannot break it into lines.
void systemLog(const QString& line);

}   // namespace platform
