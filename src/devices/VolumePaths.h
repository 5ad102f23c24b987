#pragma once

#include <QString>

#include <optional>

// The device paths of a mounted volume. A device path names an item at or below the mount
// path: one that already begins with the mount path is kept, any other is taken below it, and
// "." and ".." are resolved by the text. Device paths are outside input (they come from the
// device's own databases), so a path that then lies outside the volume is refused, and so is one
// whose way leads out of the volume through a symbolic link.
//
// Used from any thread; it keeps nothing that changes.
class VolumePaths {
public:
    // The mount path is made absolute and clean (no trailing "/"); empty stays empty, and then
    // every path is refused.
    explicit VolumePaths(const QString& mountPath);

    const QString& mountPath() const { return mountPath_; }

    // The absolute path of the device path, by its text alone; nullopt when it leaves the volume.
    std::optional<QString> resolve(const QString& path) const;
    // resolve(), and the item (followFinal) or its folder does not lead out of the volume
    // through a symbolic link.
    std::optional<QString> resolveInside(const QString& path, bool followFinal) const;
    // A resolved path relative to the mount path; "." for the mount path itself.
    QString relativePath(const QString& resolved) const;

    // A descriptor of the regular file at the device path, opened for reading and resolved
    // beneath the volume by the kernel where it can (no "..", no link leading out on the way);
    // -1 when it is missing, no regular file or outside the volume. Never blocks on a FIFO.
    int openForReading(const QString& path) const;

private:
    bool physicallyInside(const QString& absolutePath, bool followFinal) const;

    QString mountPath_;
    QString canonicalMount_;   // the mount path with its links resolved; empty when it was missing
};
