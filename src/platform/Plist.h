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

// Whether every "<!" declaration of an XML property list (a document type, say) ends at its first
// '>' with its double quotes paired. The parser takes quoted text as part of the declaration, so
// an unpaired quote would make it pass over the property list's own elements.
bool xmlDeclarationsClosed(const QByteArray& data);

// The parser of binary lists makes a copy of an object at every reference to it, so a short
// list whose containers refer to shared containers many times would expand without bound. It is
// refused when it expands to more objects, or more bytes of text and data, than these (or than
// the list's own size, when that is larger: a list without shared containers always fits).
constexpr quint64 kMaxExpandedObjects = quint64(1) << 16;
constexpr quint64 kMaxExpandedBytes = quint64(16) << 20;

// Whether a binary property list's object graph is one the parser can take: containers nest
// no deeper than maxDepth and refer to no object outside the table or back to one of their own
// ancestors, the expanded list stays within the bounds above, and no string holds a NUL
// character. *why (when given) says what is wrong otherwise.
bool binaryObjectsWithin(const QByteArray& data, int maxDepth, QString* why = nullptr);

// The nesting a property list may have before it is refused (the parser follows nesting by
// recursion, so deeper input from a device or a file could exhaust the stack).
constexpr int kMaxNesting = 64;

// Reads an XML or binary property list; nullopt when the bytes are not one, or are one this
// reader refuses: nested deeper than kMaxNesting, expanding beyond the bounds above, XML holding
// a NUL character (not allowed in XML), or a date it cannot represent (libplist keeps dates as
// 32-bit seconds from 2001: only those after 1932-12-13T20:45:52Z and before
// 2069-01-19T03:14:07Z). *why (when given) says why it was not read.
std::optional<QVariant> fromData(const QByteArray& data, QString* why = nullptr);
std::optional<QVariant> readFile(const QString& path);

// Writes XML. Control characters other than tab, LF and CR are replaced by U+FFFD first,
// so every XML reader accepts the result.
QByteArray toXml(const QVariant& value);

// Writes the XML form atomically (temporary file beside the target, then rename).
bool writeFile(const QString& path, const QVariant& value);

}   // namespace platform::plist
