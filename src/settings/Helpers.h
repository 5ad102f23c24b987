#pragma once

#include <QByteArray>
#include <QColor>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

// Small stateless text, number, time, path and colour helpers.
namespace Helpers {

QString CapacityString(quint64 bytes);
QString stringOfTime(qint32 milliseconds);
QString stringWithSeconds(double seconds);
bool IsEmpty(const std::optional<QString>& s);
inline bool IsEmpty(const QString& s) { return IsEmpty(std::optional<QString>(s)); }
QString guid();

QString sha1(const QString& s);
// The path itself when nothing is there, else the first free "name (n).ext".
std::optional<QString> incramentFilePathIfExists(const std::optional<QString>& path);
QString stringOfDate(const std::optional<QDateTime>& date);
QString safeString(const std::optional<QString>& s);
QString hexString(const QString& s);
QString decodeHex(const QString& hex);
QString relativePathTo(const QString& receiver, const QString& path);
QString safeFilename(const QString& s);
std::optional<QString> MIMETypeForExtension(const QString& extension);

QColor colorWithRedGreenBlueAlpha(quint8 red, quint8 green, quint8 blue, quint8 alpha);

// The user's preferences folder (here: the application's config folder); nullopt when unknown.
std::optional<QString> GetPreferencesDirectory();

} // namespace Helpers

// ISO 8601 text "yyyy-MM-ddTHH:mm:ss+hhmm" of the date (now when nullopt) in the local zone.
QString iso8601DatetimeString(const std::optional<QDateTime>& date = std::nullopt);
