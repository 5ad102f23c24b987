#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>

#include <optional>

// XML property lists of music-library size (tens of megabytes), read and written quickly.
// Values are the QVariant tree of platform::plist: dict -> QVariantMap, array -> QVariantList,
// string -> QString, integer -> qlonglong, real -> double, bool -> bool, date -> QDateTime (UTC),
// data -> QByteArray.
namespace itunes::libraryplist {

// Reads the plain XML form that property-list writers produce: elements without attributes,
// the five named entities and character references, comments, an XML declaration and a
// document type without internal subset. Anything else (binary lists, CDATA sections, other
// markup) gives nullopt: the caller then hands the bytes to platform::plist, which reads every
// form but more slowly. Bytes holding a NUL character are no XML: nullopt, as from platform::plist.
std::optional<QVariant> readXml(const QByteArray& data);

// Writes the XML form. Control characters other than tab and line feed are replaced by U+FFFD,
// a carriage return is written as a character reference, so every XML reader gets the text back.
// sizeHint: the expected size in bytes (the last file's, say), to allocate once.
QByteArray writeXml(const QVariant& value, qsizetype sizeHint = 0);

// A text as the XML form gives it back: what writeXml replaces by U+FFFD (a control character
// other than tab, line feed and carriage return, a lone surrogate, U+FFFE or U+FFFF) replaced.
QString storedText(const QString& text);

}   // namespace itunes::libraryplist
