#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>

#include <optional>

namespace platform::plist {

// Property lists as QVariant trees: dict -> QVariantMap, array -> QVariantList,
// string -> QString, integer -> qlonglong, real -> double, bool -> bool,
// date -> QDateTime (UTC), data -> QByteArray, uid -> qulonglong.

// Whether no array or dict of an XML property list nests deeper than maxDepth, counted over
// its element tags (comments, CDATA sections, processing instructions and declarations are
// passed over).
bool xmlNestingWithin(const QByteArray& data, int maxDepth);
// Whether a binary property list's containers nest no deeper than maxDepth and refer to no
// object outside its table or back to one of their own ancestors.
bool binaryNestingWithin(const QByteArray& data, int maxDepth);

// The nesting a property list may have before it is refused (the parser follows nesting by
// recursion, so deeper input from a device or a file could exhaust the stack).
constexpr int kMaxNesting = 64;

// Reads an XML or binary property list; nullopt when the bytes are not one, or nest deeper
// than kMaxNesting.
std::optional<QVariant> fromData(const QByteArray& data);
std::optional<QVariant> readFile(const QString& path);

// Writes XML. Control characters other than tab, LF and CR are replaced by U+FFFD first,
// so every XML reader accepts the result.
QByteArray toXml(const QVariant& value);

// Writes the XML form atomically (temporary file beside the target, then rename).
bool writeFile(const QString& path, const QVariant& value);

} // namespace platform::plist
