/*
 * Turns the text values of the device's key/value lists into typed ones and answers questions
 * about one path from the resulting map. afcInfoValue() chooses between number and text; the
 * accessors test the stored type and never convert, so a value of another type reads as absent.
 */
#include "device_services/AFCFileInfo.h"

#include <limits>

QVariant afcInfoValue(const char* value)
{
    // Null gives a null text, while "" skips the loop below and gives the number 0.
    if (value == nullptr)
        return QString();
    qlonglong n = 0;
    const char* p = value;
    for (; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9')
            return QString::fromUtf8(value);
        const int digit = *p - '0';
        // Tested before multiplying, since signed overflow is undefined. With n at
        // 922337203685477580, a further 7 still fits, but an 8 makes the limit 922337203685477579
        // and the whole value stays text.
        if (n > (std::numeric_limits<qlonglong>::max() - digit) / 10)
            return QString::fromUtf8(value);
        n = n * 10 + digit;
    }
    return n;
}

bool AFCFileInfo::kindIs(const char* kind) const
{
    const QVariant v = values_.value(QStringLiteral("st_ifmt"));
    // A missing key yields an invalid QVariant and so matches no kind.
    return v.typeId() == QMetaType::QString && v.toString() == QLatin1String(kind);
}

bool AFCFileInfo::isDirectory() const { return kindIs("S_IFDIR"); }

bool AFCFileInfo::isRegularFile() const { return kindIs("S_IFREG"); }

bool AFCFileInfo::isSymLink() const { return kindIs("S_IFLNK"); }

std::optional<QDateTime> AFCFileInfo::dateOf(const QString& key) const
{
    const QVariant v = values_.value(key);
    if (v.typeId() != QMetaType::QDateTime)
        return std::nullopt;
    return v.toDateTime();
}

std::optional<QDateTime> AFCFileInfo::modification() const { return dateOf(QStringLiteral("st_mtime")); }

std::optional<QDateTime> AFCFileInfo::creation() const { return dateOf(QStringLiteral("st_birthtime")); }

std::optional<int64_t> AFCFileInfo::fileSize() const
{
    if (isDirectory())
        return std::nullopt;
    const QVariant v = values_.value(QStringLiteral("st_size"));
    if (v.typeId() != QMetaType::LongLong)
        return std::nullopt;
    return v.toLongLong();
}

std::optional<QString> AFCFileInfo::symLinkTarget() const
{
    if (!isSymLink())
        return std::nullopt;
    const QVariant v = values_.value(QStringLiteral("LinkTarget"));
    if (v.typeId() != QMetaType::QString)
        return std::nullopt;
    return v.toString();
}
