/*
 * Diverts matching log messages into a shared list by installing a Qt message handler for the
 * lifetime of a LogCapture. The pattern, the lines and the previous handler are globals, because a
 * handler is a plain function without an object.
 */
#include "LogCapture.h"

#include <QLoggingCategory>

#include <mutex>

namespace testsupport {
namespace {

std::mutex gLock;
QString gPattern;   // a category's name, or a prefix ending in "*"
QStringList gLines;
QtMessageHandler gPrevious = nullptr;

void capture(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    {
        std::lock_guard<std::mutex> g(gLock);
        const QString category = QString::fromLatin1(context.category ? context.category : "");
        // For "tavrel.*" the prefix is "tavrel.", so "tavrel.devices" matches and "tavrel" alone
        // does not.
        const bool match = gPattern.endsWith('*') ? category.startsWith(gPattern.chopped(1)) : category == gPattern;
        if (!gPattern.isEmpty() && match) {
            gLines.append(category + ": " + message);
            return;
        }
    }
    // Reached after the lock is released, so the previous handler never runs while holding it.
    if (gPrevious)
        gPrevious(type, context, message);
}

}   // namespace

LogCapture::LogCapture(const QString& categories)
{
    {
        std::lock_guard<std::mutex> g(gLock);
        gPattern = categories;
        gLines.clear();
    }
    gPrevious = qInstallMessageHandler(capture);
    QLoggingCategory::setFilterRules(categories + ".debug=true");
}

LogCapture::~LogCapture()
{
    // An empty rule set drops the debug rule the constructor set.
    QLoggingCategory::setFilterRules(QString());
    qInstallMessageHandler(gPrevious);
    std::lock_guard<std::mutex> g(gLock);
    gPattern.clear();
    gLines.clear();
}

QStringList LogCapture::lines() const
{
    std::lock_guard<std::mutex> g(gLock);
    return gLines;
}

bool LogCapture::has(const QStringList& texts) const
{
    // lines() returns a copy, so the search runs without the lock.
    for (const QString& line : lines()) {
        bool all = true;
        for (const QString& t : texts)
            all = all && line.contains(t);
        if (all)
            return true;
    }
    return false;
}

std::string LogCapture::text() const { return lines().join('\n').toStdString(); }

}   // namespace testsupport
