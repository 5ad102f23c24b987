#include "devices/VolumePaths.h"

#include "devices/LocalFiles.h"
#include "devices/Log.h"
#include "settings/Helpers.h"

#include <QFileInfo>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

using LocalFiles::encoded;
using LocalFiles::isWithin;
using LocalFiles::parentOf;
using LocalFiles::realPath;

VolumePaths::VolumePaths(const QString& mountPath)
    : mountPath_(mountPath.isEmpty() ? QString() : Helpers::lexicallyCleanPath(QFileInfo(mountPath).absoluteFilePath()))
{
    if (!mountPath_.isEmpty())
        canonicalMount_ = realPath(mountPath_).value_or(QString());
}

std::optional<QString> VolumePaths::resolve(const QString& path) const
{
    // A NUL would cut the path short at the system call, after the checks below.
    if (mountPath_.isEmpty() || path.contains(QChar(0)))
        return std::nullopt;
    const QString joined = isWithin(path, mountPath_) ? path : mountPath_ + "/" + path;
    const QString clean = Helpers::lexicallyCleanPath(joined);
    if (!isWithin(clean, mountPath_)) {
        qCDebug(lcDevices).noquote() << "refused" << path << ": it leads out of the volume" << mountPath_;
        return std::nullopt;
    }
    return clean;
}

bool VolumePaths::physicallyInside(const QString& absolutePath, bool followFinal) const
{
    // The nearest existing folder (or the item itself) must resolve into the volume, so no
    // symbolic link on the way leads out of it.
    // A volume that was not there at creation is looked up again.
    const std::optional<QString> root =
        canonicalMount_.isEmpty() ? realPath(mountPath_) : std::optional<QString>(canonicalMount_);
    if (!root)
        return false;
    QString probe = followFinal || absolutePath == mountPath_ ? absolutePath : parentOf(absolutePath);
    for (;;) {
        if (const std::optional<QString> real = realPath(probe))
            return isWithin(*real, *root);
        if (errno != ENOENT && errno != ENOTDIR)
            return false;
        if (probe == mountPath_ || !isWithin(probe, mountPath_))
            return false;
        probe = parentOf(probe);
    }
}

std::optional<QString> VolumePaths::resolveInside(const QString& path, bool followFinal) const
{
    std::optional<QString> p = resolve(path);
    if (!p)
        return std::nullopt;
    if (!physicallyInside(*p, followFinal)) {
        qCDebug(lcDevices).noquote() << "refused" << *p << ": it does not resolve inside the volume" << mountPath_;
        return std::nullopt;
    }
    return p;
}

QString VolumePaths::relativePath(const QString& resolved) const
{
    if (resolved == mountPath_)
        return QStringLiteral(".");
    return resolved.mid(mountPath_ == "/" ? 1 : mountPath_.size() + 1);
}

int VolumePaths::openForReading(const QString& path) const
{
    const std::optional<QString> p = resolve(path);
    if (!p)
        return -1;
    // Resolved beneath the volume by the kernel: no "..", no link leads out on the way.
    FileDescriptor root(::open(encoded(mountPath_).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid()) {
        const int error = errno;
        qCDebug(lcDevices).noquote() << "cannot open the volume" << mountPath_ << ":"
                                     << platform::systemErrorText(error);
        return -1;
    }
    struct open_how how;
    std::memset(&how, 0, sizeof how);
    how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    int fd =
        static_cast<int>(::syscall(SYS_openat2, root.get(), encoded(relativePath(*p)).constData(), &how, sizeof how));
    if (fd < 0 && (errno == ENOSYS || errno == EPERM)) {
        // A kernel without openat2 (or a filter that refuses it): check the path, then open it.
        if (!physicallyInside(*p, true))
            return -1;
        fd = ::open(encoded(*p).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    }
    // A file that is not there is an answer (the loader asks for databases that may be absent).
    if (fd < 0 && errno != ENOENT) {
        const int error = errno;
        qCDebug(lcDevices).noquote() << "cannot open" << *p << ":" << platform::systemErrorText(error);
    }
    struct stat st;
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        qCDebug(lcDevices).noquote() << "cannot open" << *p << ": not a regular file";
        ::close(fd);
        fd = -1;
    }
    return fd;
}
