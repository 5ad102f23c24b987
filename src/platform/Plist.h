#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>

#include <optional>

namespace platform::plist {

// Property lists as QVariant trees: dict -> QVariantMap, array -> QVariantList,
// string -> QString, integer -> qlonglong, real -> double, bool -> bool,
// date -> QDateTime (UTC), data -> QByteArray, uid -> qulonglong.

// Reads an XML or binary property list; nullopt when the bytes are not one.
std::optional<QVariant> fromData(const QByteArray& data);
std::optional<QVariant> readFile(const QString& path);

// Writes XML. Control characters other than tab, LF and CR are replaced by U+FFFD first,
// so every XML reader accepts the result.
QByteArray toXml(const QVariant& value);

// Writes the XML form atomically (temporary file beside the target, then rename).
bool writeFile(const QString& path, const QVariant& value);

} // namespace platform::plist
