#pragma once

#include <QByteArray>
#include <QColor>
#include <QDateTime>
#include <QFont>
#include <QSizeF>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QWindow>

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
// The longest file name most file systems take, in bytes.
constexpr qsizetype kMaxFileNameBytes = 255;
// The text cut to at most maxBytes bytes of UTF-8, on a character boundary (a surrogate pair
// stays whole).
QString truncatedToUtf8Bytes(const QString& text, qsizetype maxBytes);
// base + suffix as a file name of at most maxBytes bytes: the base is cut to make room for the
// suffix (an extension, a number); a suffix that leaves no room is cut with it.
QString fitFileName(const QString& base, const QString& suffix, qsizetype maxBytes = kMaxFileNameBytes);
// Something has this name: a file, a folder, or a link, also one whose file is gone.
bool nameIsTaken(const QString& path);
// The path itself when nothing is there, else the first free "name (n).ext"; the name's end gives
// way to the number where the name would grow past kMaxFileNameBytes.
std::optional<QString> incramentFilePathIfExists(const std::optional<QString>& path);
QString stringOfDate(const std::optional<QDateTime>& date);
QString safeString(const std::optional<QString>& s);
QString hexString(const QString& s);
QString decodeHex(const QString& hex);
// The value of a hexadecimal digit of either case, -1 for any other character.
constexpr int hexDigitValue(char16_t c)
{
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
}
// The path without its last component and the slashes after it: "/a/b/" and "/a/b" give "/a",
// "/a" and "/" give "/", a name without any folder ("b", "b/", "") gives "".
QString deletingLastPathComponent(const QString& path);
QString relativePathTo(const QString& receiver, const QString& path);
QString safeFilename(const QString& s);
// "/" and the path's components with "." and ".." resolved and repeated "/" collapsed, without
// looking at the file system; ".." at the top stays at the top, so the result never climbs
// above "/".
QString lexicallyCleanPath(const QString& path);
// The base and the component joined by one "/", every run of "/" made one; an empty base gives
// the component without a leading "/", an empty component the base without a trailing one.
QString appendPathComponent(const QString& base, const QString& component);
std::optional<QString> MIMETypeForExtension(const QString& extension);
// The type the system gives a file name extension (its MIME type name here), and its description.
std::optional<QString> UTITypeForExtension(const QString& extension);
std::optional<QString> fullDescriptionForExtension(const QString& extension);
std::optional<QString> descriptionForExtension(const QString& extension);
// The area the text takes laid out in the font within the width (height unbounded).
QSizeF sizeWithFont(const QString& text, const QFont& font, qreal width);
// True when at least one map of the list holds, at the key path ("a.b"), a value equal to s.
bool inArray(const QString& s, const QVariantList& array, const QString& keyPath);

QColor colorWithRedGreenBlueAlpha(quint8 red, quint8 green, quint8 blue, quint8 alpha);

// The user's preferences folder (here: the application's config folder); nullopt when unknown.
std::optional<QString> GetPreferencesDirectory();
// The folder of a folder type code in a domain code: the preferences folder ('pref',
// 0x70726566) of the user domain (-32763); nullopt for anything else.
std::optional<QString> findSystemFolderType(qint32 folderType, qint32 domain);

// Places the window in the middle of the primary screen (the screen's origin not added).
void centerToScreen(QWindow* window);

}   // namespace Helpers

// ISO 8601 text "yyyy-MM-ddTHH:mm:ss+hhmm" of the date (now when nullopt) in the local zone.
QString iso8601DatetimeString(const std::optional<QDateTime>& date = std::nullopt);
