#pragma once

#include <QDateTime>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <cstdint>
#include <optional>

// One value of the device's key/value lists (device and file information): a value made only of
// the digits 0 to 9, the empty value included, is a number (qlonglong); digits that do not fit a
// signed 64-bit number, and anything else, stay text (UTF-8).
QVariant afcInfoValue(const char* value);

// What the file service tells of one path: every key/value pair the device reported, each
// converted by afcInfoValue() (a repeated key keeps its last value), plus "path", the path as
// asked. "st_mtime" and "st_birthtime", when numbers, are dates: the device's nanoseconds since
// 1970 cut to whole seconds, in UTC. "LinkTarget" is always text (a link may name "007").
// Immutable.
class AFCFileInfo {
public:
    AFCFileInfo() = default;
    explicit AFCFileInfo(QVariantMap values) : values_(std::move(values)) {}

    const QVariantMap& values() const { return values_; }
    QVariant value(const QString& key) const { return values_.value(key); }
    bool contains(const QString& key) const { return values_.contains(key); }

    // The kind ("st_ifmt"): "S_IFDIR", "S_IFREG", "S_IFLNK".
    bool isDirectory() const;
    bool isRegularFile() const;
    bool isSymLink() const;
    // "st_mtime" and "st_birthtime" as dates; nullopt when the device gave none.
    std::optional<QDateTime> modification() const;
    std::optional<QDateTime> creation() const;
    // "st_size"; nullopt for a folder (whatever the device reported), and when the device gave
    // no size or one that is not a number.
    std::optional<int64_t> fileSize() const;
    // "LinkTarget" of a link; nullopt for anything else.
    std::optional<QString> symLinkTarget() const;

    bool operator==(const AFCFileInfo& other) const { return values_ == other.values_; }

private:
    bool kindIs(const char* kind) const;
    std::optional<QDateTime> dateOf(const QString& key) const;

    QVariantMap values_;
};
