/*
 * Holds the descriptor owner and the small path and file helpers that the copying code builds on.
 * The path tests work on text alone, while realPath and openRegularForReading ask the file system.
 * The read and write loops carry on after short transfers and EINTR, so callers need not repeat
 * them.
 */
#include "devices/LocalFiles.h"

#include <QFile>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

void FileDescriptor::reset(int fd)
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
}

// The descriptor is given up before the call, so the destructor cannot close the number again even
// when closing fails. An empty owner counts as success.
bool FileDescriptor::close()
{
    const int fd = fd_;
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0;
}

namespace LocalFiles {

QByteArray encoded(const QString& path) { return QFile::encodeName(path); }

bool isWithin(const QString& path, const QString& folder)
{
    // "/" already ends in the separator, so the test below would look for a second slash and
    // reject "/home".
    if (folder == "/")
        return path.startsWith('/');
    // For the folder "/mnt/a", the path "/mnt/ab" shares the prefix but has 'b' at index 6, so it
    // is outside.
    return path == folder || (path.startsWith(folder) && path.size() > folder.size() && path[folder.size()] == '/');
}

QString parentOf(const QString& absolute)
{
    const qsizetype slash = absolute.lastIndexOf('/');
    // "/a/b" has its last slash at 2 and gives "/a"; "/a" has it at 0 and gives "/".
    return slash <= 0 ? QStringLiteral("/") : absolute.left(slash);
}

std::optional<QString> realPath(const QString& path)
{
    char buffer[PATH_MAX];
    if (!::realpath(encoded(path).constData(), buffer))
        return std::nullopt;
    return QFile::decodeName(buffer);
}

int openRegularForReading(const QString& path, struct stat& st)
{
    const int fd = ::open(encoded(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return -1;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::optional<QByteArray> readRange(int fd, uint64_t offset, uint64_t length)
{
    QByteArray data(static_cast<qsizetype>(length), Qt::Uninitialized);
    uint64_t got = 0;
    while (got < length) {
        // pread leaves the descriptor's file position unchanged.
        const ssize_t n = ::pread(fd, data.data() + got, length - got, static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        if (n == 0)
            break;   // the file ended early (it shrank after it was measured)
        got += static_cast<uint64_t>(n);
    }
    data.truncate(static_cast<qsizetype>(got));
    return data;
}

bool writeAll(int fd, const char* data, size_t n)
{
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

}   // namespace LocalFiles
