#pragma once

#include <QLoggingCategory>
#include <QString>

// Each library has one logging category, "tavrel.<library>", whose debug lines are off until
// switched on through Qt's logging rules (QT_LOGGING_RULES="tavrel.*.debug=true"). A failure
// logs one debug line with what it was doing, the path, and the system's reason.
Q_DECLARE_LOGGING_CATEGORY(lcPlatform)

namespace platform {

// The system's text for an errno value ("No such file or directory").
QString systemErrorText(int error);

}   // namespace platform
