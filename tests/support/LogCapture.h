#pragma once

#include <QString>
#include <QStringList>

#include <string>

namespace testsupport {

// Switches on the debug lines of the logging categories a name or pattern names ("tavrel.devices",
// "tavrel.*") and keeps every line they write while the capture lives, from any thread, each as
// "category: message". One capture at a time.
//
//     LogCapture log("tavrel.devices");
//     device->downloadFile(...);
//     EXPECT_TRUE(log.has({"cannot open", path, "Permission denied"}));
class LogCapture {
public:
    explicit LogCapture(const QString& categories);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    QStringList lines() const;
    // Whether one line holds every one of the texts.
    bool has(const QStringList& texts) const;
    // Everything captured, one line each, for a failure message.
    std::string text() const;
};

}   // namespace testsupport
