/*
 * Formats numbers, times and dates as text, builds and cleans paths and file names, looks up file
 * types and centres windows. The functions share no changing state, so they can be called in any
 * order. Some build on others: the search for a free file name tests candidates with the
 * link-aware check and fits each one into the byte limit through the UTF-8 cutter. The path
 * functions that clean, join or shorten work on the text alone and do not look at the disk.
 */
#include "settings/Helpers.h"

#include "platform/Folders.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QLocale>
#include <QMimeDatabase>
#include <QScreen>
#include <QUuid>

#include <cmath>
#include <limits>
#include <sys/stat.h>

namespace Helpers {
namespace {

// Number texts never follow the user's locale: '.' is the decimal point.
QString fixed2(double v) { return QString::asprintf("%.2f", v); }

}   // namespace

// Units are powers of 1024 and the unit is chosen from the exact count before rounding: 1536 gives
// "1.50 KB", and 1048575 still gives "1024.00 KB". GB is the largest unit, so bigger counts just
// get more digits.
QString CapacityString(quint64 n)
{
    if (n == 0)
        return "0";
    if (n == 1)
        return QString::asprintf("%u byte", 1u);
    if (n < 1024)
        return QString::asprintf("%u bytes", static_cast<unsigned>(n));
    const double d = static_cast<double>(n);
    if (n < 1048576ull)
        return fixed2(d / 1024.0) + " KB";
    if (n < 1073741824ull)
        return fixed2(d / 1048576.0) + " MB";
    return fixed2(d / 1073741824.0) + " GB";
}

// Milliseconds are cut, not rounded: 65999 gives "1:05". From one hour on an hour field is added,
// so 3725000 becomes 3725 s, with 125 s left after the hour, and gives "1:02:05".
QString stringOfTime(qint32 t)
{
    const qint32 s = t / 1000;
    const qint32 m = (s % 3600) / 60;
    const qint32 sec = (s % 3600) % 60;
    if (t >= 3600000 || t <= -3600000)
        return QString::asprintf("%i:%02i:%02i", t / 3600000, m, sec);
    return QString::asprintf("%i:%02i", m, sec);
}

// Adding 0.5 before the cast rounds positive values to the nearest second: 59.6 becomes 60.1, then
// 60, and gives "01:00". The hour field appears from 3600 seconds on.
QString stringWithSeconds(double x)
{
    // Out-of-range and non-finite inputs are clamped instead of converting undefinedly.
    double r = x + 0.5;
    qint32 s;
    // NaN fails every comparison, so without this first test it would fall through to the cast in
    // the last branch.
    if (std::isnan(r))
        s = 0;
    else if (r >= static_cast<double>(std::numeric_limits<qint32>::max()))
        s = std::numeric_limits<qint32>::max();
    else if (r <= static_cast<double>(std::numeric_limits<qint32>::min()))
        s = std::numeric_limits<qint32>::min();
    else
        s = static_cast<qint32>(r);
    if (s >= 3600 || s <= -3600)
        return QString::asprintf("%02i:%02i:%02i", s / 3600, (s % 3600) / 60, (s % 3600) % 60);
    return QString::asprintf("%02i:%02i", (s % 3600) / 60, (s % 3600) % 60);
}

bool IsEmpty(const std::optional<QString>& s)
{
    if (!s)
        return true;
    // Space-class characters and tab are blank; line breaks are not.
    for (QChar c : *s) {
        // The category also covers spaces other than the plain one, such as the no-break space.
        const bool blank = c == QChar('\t') || c.category() == QChar::Separator_Space;
        if (!blank)
            return false;
    }
    return true;
}

// The form is 36 characters with hyphens and upper-case digits.
QString guid() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(); }

// The hash covers the UTF-8 bytes of the text and comes back as 40 lower-case hexadecimal digits.
QString sha1(const QString& s)
{
    return QString::fromLatin1(QCryptographicHash::hash(s.toUtf8(), QCryptographicHash::Sha1).toHex());
}

QString truncatedToUtf8Bytes(const QString& text, qsizetype maxBytes)
{
    qsizetype bytes = 0;
    qsizetype end = 0;
    while (end < text.size()) {
        const char16_t u = text[end].unicode();
        const bool pair = QChar::isHighSurrogate(u) && end + 1 < text.size() && text[end + 1].isLowSurrogate();
        // Bytes this character takes in UTF-8; a surrogate without its partner is counted as
        // three. For "aé€" the sizes are 1, 2 and 3, so a limit of 5 keeps "aé".
        const qsizetype size = pair ? 4 : u < 0x80 ? 1 : u < 0x800 ? 2 : 3;
        // Stops before the character that would pass the limit, so a limit of zero or less gives
        // an empty text.
        if (bytes + size > maxBytes)
            break;
        bytes += size;
        end += pair ? 2 : 1;
    }
    return text.left(end);
}

QString fitFileName(const QString& base, const QString& suffix, qsizetype maxBytes)
{
    // Measured as the file system gets the name: a lone surrogate takes the three bytes of
    // U+FFFD there, where toUtf8() would count one "?".
    const qsizetype suffixBytes = QFile::encodeName(suffix).size();
    // This case also keeps the subtraction below positive. With the default 255 bytes, the suffix
    // " (1).txt" takes 8 and leaves 247 for the base.
    if (suffixBytes >= maxBytes)
        return truncatedToUtf8Bytes(base + suffix, maxBytes);
    return truncatedToUtf8Bytes(base, maxBytes - suffixBytes) + suffix;
}

bool nameIsTaken(const QString& path)
{
    // lstat, not stat: a link whose file is gone still holds its name, and a copy put in its
    // place would remove it.
    struct stat st {};
    // An empty path is never taken, and a path that lstat cannot look up counts as free, whatever
    // the reason.
    return !path.isEmpty() && ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

std::optional<QString> incramentFilePathIfExists(const std::optional<QString>& path)
{
    if (!path)
        return std::nullopt;
    if (!nameIsTaken(*path))
        return *path;
    const QFileInfo info(*path);
    // Only the part after the last dot is the extension: "a.tar.gz" splits into "a.tar" and "gz",
    // and its first candidate is "a.tar (1).gz".
    const QString ext = info.suffix();
    // Without a slash this is -1, which makes the folder empty and the base the whole name.
    const qsizetype slash = path->lastIndexOf('/');
    const QString folder = path->left(slash + 1);
    QString base = path->mid(slash + 1);
    if (!ext.isEmpty())
        base.chop(ext.size() + 1);
    for (unsigned n = 1;; ++n) {
        QString suffix = QString::asprintf(" (%u)", n);
        if (!ext.isEmpty())
            suffix += "." + ext;
        // An extension too long to keep whole gives way before the number, which tells the
        // candidates apart.
        if (QFile::encodeName(suffix).size() >= kMaxFileNameBytes)
            suffix = truncatedToUtf8Bytes(suffix, kMaxFileNameBytes - 1);
        const QString candidate = folder + fitFileName(base, suffix);
        if (!nameIsTaken(candidate))
            return candidate;
    }
}

QString stringOfDate(const std::optional<QDateTime>& date)
{
    if (!date)
        return "";
    // Gregorian calendar and fixed field order, whatever the user's locale.
    return QLocale::c().toString(date->toLocalTime(), "d MMM yyyy HH:mm");
}

QString safeString(const std::optional<QString>& s) { return s ? *s : QString(""); }

// The digits are those of the UTF-8 bytes, so "é" gives "c3a9"; decodeHex() turns them back into
// the text.
QString hexString(const QString& s) { return QString::fromLatin1(s.toUtf8().toHex()); }

QString decodeHex(const QString& hex) { return QString::fromUtf8(QByteArray::fromHex(hex.toLatin1())); }

QString deletingLastPathComponent(const QString& path)
{
    qsizetype end = path.size();
    // Trailing slashes do not count as a component. The first character is never stripped, so "/"
    // still finds its own slash below and returns "/".
    while (end > 1 && path[end - 1] == QLatin1Char('/'))
        --end;
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'), end - 1);
    if (slash < 0)
        return QString("");
    return slash == 0 ? QStringLiteral("/") : path.left(slash);
}

// Takes the parent folder of path out of receiver. With receiver "/a/b/c", the path "/a/x" gives
// "/b/c", which keeps its leading slash, while "/x" has the root as parent and gives "a/b/c".
QString relativePathTo(const QString& receiver, const QString& path)
{
    const QString parent = deletingLastPathComponent(path);
    if (parent == "/")
        return receiver.mid(1);
    // A path without a folder has no parent to take away (not ".", which would take every dot).
    if (parent.isEmpty())
        return receiver;
    QString out = receiver;
    out.remove(parent);
    return out;
}

// Unwanted characters are dropped, not replaced: "a/b: c?" gives "ab c". Different inputs can
// therefore give the same name, and a text made only of such characters gives an empty one.
QString safeFilename(const QString& s)
{
    QString out;
    out.reserve(s.size());
    for (QChar c : s)
        if (!QStringLiteral("/\\?%*|\"<>:").contains(c))
            out.append(c);
    return out;
}

QString appendPathComponent(const QString& base, const QString& component)
{
    // One pass over base, a slash and component, runs of slashes kept as one.
    QString out(base.size() + 1 + component.size(), Qt::Uninitialized);
    // The buffer is sized for the longest possible result, so the copies below write through raw
    // pointers without growing it.
    QChar* const begin = out.data();
    QChar* end = begin;
    const auto copy = [&end, begin](QStringView part) {
        for (const QChar c : part) {
            // The check looks at what was already written, not at the input, so a run that spans
            // two parts also shrinks: "a/" and "/b" give "a/b".
            if (c == QLatin1Char('/') && end != begin && end[-1] == QLatin1Char('/'))
                continue;
            *end++ = c;
        }
    };
    copy(base);
    if (!base.isEmpty() && !component.isEmpty())
        copy(u"/");
    copy(component);
    qsizetype size = end - begin;
    qsizetype from = 0;
    // With an empty base, "//b" was written as "/b"; the remaining slash is only marked here and
    // removed after the size is settled.
    if (base.isEmpty() && size > 0 && begin[0] == QLatin1Char('/'))
        from = 1;
    // A result that is just "/" stays, so the root joined with an empty component is still the
    // root.
    if (component.isEmpty() && size - from > 1 && end[-1] == QLatin1Char('/'))
        --size;
    out.truncate(size);
    if (from > 0)
        out.remove(0, from);
    return out;
}

QString lexicallyCleanPath(const QString& path)
{
    QStringList parts;
    for (const QString& part : path.split('/', Qt::SkipEmptyParts)) {
        if (part == ".")
            continue;
        // At the top there is nothing to remove and the ".." is dropped: "/a/../../b" gives "/b".
        // An empty path gives "/".
        if (part == "..") {
            if (!parts.isEmpty())
                parts.removeLast();
            continue;
        }
        parts.append(part);
    }
    return "/" + parts.join('/');
}

std::optional<QString> MIMETypeForExtension(const QString& extension)
{
    static const QMimeDatabase db;
    // The database matches file names, so the extension is attached to a made-up one.
    // MatchExtension goes by the name alone and needs no such file. The default type is what comes
    // back for an unknown extension, hence nullopt for it below.
    const QMimeType t = db.mimeTypeForFile("x." + extension, QMimeDatabase::MatchExtension);
    if (!t.isValid() || t.isDefault())
        return std::nullopt;
    return t.name();
}

std::optional<QString> UTITypeForExtension(const QString& extension) { return MIMETypeForExtension(extension); }

std::optional<QString> fullDescriptionForExtension(const QString& extension)
{
    static const QMimeDatabase db;
    const QMimeType t = db.mimeTypeForFile("x." + extension, QMimeDatabase::MatchExtension);
    if (!t.isValid() || t.isDefault())
        return std::nullopt;
    return t.comment();
}

std::optional<QString> descriptionForExtension(const QString& extension)
{
    return fullDescriptionForExtension(extension);
}

QSizeF sizeWithFont(const QString& text, const QFont& font, qreal width)
{
    const QFontMetricsF fm(font);
    // Lines break between words only, so a single word wider than the given width can make the
    // result wider than asked.
    const QRectF r = fm.boundingRect(QRectF(0, 0, width, 1e9), Qt::TextWordWrap, text);
    return r.size();
}

bool inArray(const QString& s, const QVariantList& array, const QString& keyPath)
{
    const QStringList keys = keyPath.split('.');
    for (const QVariant& element : array) {
        QVariant v = element;
        // A value that is not a map turns into an empty one, so a path that leads nowhere ends in
        // an invalid value.
        for (const QString& k : keys)
            v = v.toMap().value(k);
        // An invalid value converts to an empty text; without the validity test, a missing key
        // would match an empty s.
        if (v.isValid() && v.toString() == s)
            return true;
    }
    return false;
}

QColor colorWithRedGreenBlueAlpha(quint8 red, quint8 green, quint8 blue, quint8 alpha)
{
    return QColor::fromRgbF(static_cast<float>(red / 255.0), static_cast<float>(green / 255.0),
                            static_cast<float>(blue / 255.0), static_cast<float>(alpha / 255.0));
}

std::optional<QString> GetPreferencesDirectory() { return findSystemFolderType(0x70726566, -32763); }

std::optional<QString> findSystemFolderType(qint32 folderType, qint32 domain)
{
    constexpr qint32 kPreferencesFolder = 0x70726566;   // 'pref'
    constexpr qint32 kUserDomain = -32763;
    if (folderType != kPreferencesFolder || domain != kUserDomain)
        return std::nullopt;
    const QString config = platform::folders().config;
    if (config.isEmpty())
        return std::nullopt;
    return config;
}

void centerToScreen(QWindow* window)
{
    if (!window)
        return;
    QScreen* screen = QGuiApplication::primaryScreen();
    const QSizeF s = screen ? QSizeF(screen->geometry().size()) : QSizeF(0, 0);
    // The frame includes the window's decorations and matches setFramePosition() below. An 800 by
    // 600 frame on a 1920 by 1080 screen goes to (560, 240); a frame larger than the screen gets
    // negative coordinates.
    const QSizeF w = window->frameGeometry().size();
    const float x = static_cast<float>(s.width() - w.width()) / 2;
    const float y = static_cast<float>(s.height() - w.height()) / 2;
    window->setFramePosition(QPoint(static_cast<int>(x), static_cast<int>(y)));
}

}   // namespace Helpers

QString iso8601DatetimeString(const std::optional<QDateTime>& date)
{
    const QDateTime d = (date ? *date : QDateTime::currentDateTime()).toLocalTime();
    // Taken from the converted date itself, so it is the offset in force at that moment, summer
    // time included.
    const int offset = d.offsetFromUtc();
    // The sign is written once, apart from the digits: an offset of -12600 seconds gives 3 hours
    // and 30 minutes, written "-0330".
    const int a = offset < 0 ? -offset : offset;
    return d.toString("yyyy-MM-dd'T'HH:mm:ss") +
           QString::asprintf("%c%02d%02d", offset < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
}
