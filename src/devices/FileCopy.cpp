/*
 * Copies an open file to a local path while a delegate hears of the progress. copyFileTo checks
 * the source, gets an emptied target from openCopyDestination, then moves data chunk by chunk, in
 * the kernel if possible and through a buffer otherwise. Both ways share the descriptors' file
 * positions, so the second can take over midway. CopyProgress must be started before its paced
 * reports, because they are measured from that moment.
 */
#include "devices/FileCopy.h"

#include "devices/LocalFiles.h"
#include "devices/Log.h"

#include <cerrno>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr size_t kCopyChunk = 1u << 20;    // bytes per kernel copy call
constexpr size_t kBufferSize = 4u << 20;   // user-space copy buffer when the kernel cannot copy

}   // namespace

CopyProgress::CopyProgress(iMobileDeviceCopyDelegate* delegate, Clock clock)
    : delegate_(delegate), clock_(std::move(clock))
{
}

SteadyClock::time_point CopyProgress::now() const { return clock_ ? clock_() : SteadyClock::now(); }

void CopyProgress::start() { lastReport_ = now(); }

void CopyProgress::report(int64_t done, int64_t total) const
{
    if (delegate_ && delegate_->implementsTransferBytes())
        delegate_->transferBytes(done, total);
}

// With the 100 ms interval, a copy started at 0 whose chunks end at 40, 90 and 130 ms reports only
// at 130, and next at 230 or later.
void CopyProgress::reportPaced(int64_t done, int64_t total)
{
    const SteadyClock::time_point at = now();
    if (at - lastReport_ >= kInterval) {
        lastReport_ = at;
        report(done, total);
    }
}

bool CopyProgress::shouldContinue() const
{
    return !delegate_ || !delegate_->implementsShouldContinue() || delegate_->shouldContinue();
}

int openCopyDestination(const QString& destination, const struct stat& source)
{
    const QByteArray target = LocalFiles::encoded(destination);
    // O_TRUNC is left out on purpose: the file may be emptied only once it is known not to be the
    // source. O_NOFOLLOW turns a final link into ELOOP, and O_NONBLOCK makes a FIFO without a
    // reader fail instead of waiting.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    FileDescriptor out(::open(target.constData(), flags, 0666));
    if (!out.valid() && errno == ELOOP) {
        // A link stands there: it is replaced, never written through.
        struct stat link;
        // ELOOP can also come from looping links in the parent folders, so lstat confirms that the
        // last component is the link before it is removed.
        if (::lstat(target.constData(), &link) == 0 && S_ISLNK(link.st_mode) && ::unlink(target.constData()) == 0)
            out.reset(::open(target.constData(), flags, 0666));
    }
    struct stat st;
    if (!out.valid() || ::fstat(out.get(), &st) != 0) {
        const int error = errno;
        qCDebug(lcDevices).noquote() << "cannot open the copy's destination" << destination << ":"
                                     << platform::systemErrorText(error);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        qCDebug(lcDevices).noquote() << "cannot copy to" << destination << ": not a regular file";
        return -1;
    }
    // A hard link to the source has another path but the same device and inode; truncating it
    // would destroy the data to be copied.
    if (st.st_dev == source.st_dev && st.st_ino == source.st_ino) {
        qCDebug(lcDevices).noquote() << "cannot copy to" << destination << ": it is the source file";
        return -1;
    }
    if (st.st_size > 0 && ::ftruncate(out.get(), 0) != 0) {
        const int error = errno;
        qCDebug(lcDevices).noquote() << "cannot empty the copy's destination" << destination << ":"
                                     << platform::systemErrorText(error);
        return -1;
    }
    return out.release();
}

bool copyFileTo(int sourceFd, const QString& destination, CopyProgress& progress)
{
    struct stat src;
    if (::fstat(sourceFd, &src) != 0 || !S_ISREG(src.st_mode)) {
        qCDebug(lcDevices).noquote() << "cannot copy to" << destination << ": the source is not a regular file";
        return false;
    }
    FileDescriptor out(openCopyDestination(destination, src));
    if (!out.valid())
        return false;
    progress.start();

    ::posix_fadvise(sourceFd, 0, 0, POSIX_FADV_SEQUENTIAL);
    int64_t total = static_cast<int64_t>(src.st_size);
    int64_t done = 0;
    bool kernelCopy = true;
    std::unique_ptr<char[]> buffer;
    bool ok = true;
    for (;;) {
        ssize_t n;
        if (kernelCopy) {
            // Null offsets make the call use and advance both descriptors' own positions.
            n = ::copy_file_range(sourceFd, nullptr, out.get(), nullptr, kCopyChunk, 0);
            if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                          errno == EPERM || errno == ETXTBSY)) {
                kernelCopy = false;   // go on where it stopped, through user space
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
        } else {
            if (!buffer)
                buffer.reset(new char[kBufferSize]);
            n = ::read(sourceFd, buffer.get(), kBufferSize);
            if (n < 0 && errno == EINTR)
                continue;
            // A failed write joins the read errors below, with errno still set by the write.
            if (n > 0 && !LocalFiles::writeAll(out.get(), buffer.get(), static_cast<size_t>(n)))
                n = -1;
        }
        if (n < 0) {
            const int error = errno;
            qCDebug(lcDevices).noquote() << "the copy to" << destination << "failed after" << done
                                         << "bytes:" << platform::systemErrorText(error);
            ok = false;
            break;
        }
        if (n == 0)
            break;
        done += n;
        // A source that grows during the copy lifts the total: with 100 expected and 120 copied,
        // the report says 120 of 120.
        if (done > total)
            total = done;
        progress.reportPaced(done, total);
    }
    // The date is set after the last write, since a later write would change it again.
    if (ok) {
        // The copy keeps the source's modification date, as a file copy of the system does.
        const struct timespec times[2] = {{0, UTIME_OMIT}, src.st_mtim};
        ::futimens(out.get(), times);
        total = done;
    }
    // Some file systems report a delayed write error only at close, and the destructor would
    // discard it.
    if (!out.close()) {
        const int error = errno;
        qCDebug(lcDevices).noquote() << "cannot close the copy" << destination << ":"
                                     << platform::systemErrorText(error);
        ok = false;
    }
    progress.report(total, total);
    return ok;
}
