/*
 * Reads and writes local files on plain POSIX descriptors and turns errno into readable text.
 * Reader::open checks what it opened, and read passes the bytes on. For writing, createBeside
 * makes a hidden file in the target's folder, write fills it, and commit or commitReplacing closes
 * it and renames it to the target. done_ marks a file as finished: from then on write and both
 * commits fail with EBADF, and the destructor leaves the path alone.
 */
#include "device_services/LocalFiles.h"

#include "settings/Helpers.h"

#include <QFile>
#include <QRandomGenerator>

#include <cerrno>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace localfiles {

namespace {

// How many names a new temporary file tries before it gives up.
constexpr int kNameAttempts = 16;
// Room kept for the temporary name's prefix and suffix within a file name's 255 bytes.
constexpr qsizetype kMaxBaseBytes = 200;

QString reasonOf(int error) { return qt_error_string(error); }

QByteArray encoded(const QString& path) { return QFile::encodeName(path); }

// The folder part of path ("." for a bare name) and its last component.
std::pair<QString, QString> split(const QString& path)
{
    // "/a/b.txt" splits into "/a" and "b.txt", and "/b.txt" into "/" and "b.txt".
    const qsizetype slash = path.lastIndexOf('/');
    if (slash < 0)
        return {QStringLiteral("."), path};
    return {slash == 0 ? QStringLiteral("/") : path.left(slash), path.mid(slash + 1)};
}

}   // namespace

bool entryExists(const QString& path) { return Helpers::nameIsTaken(path); }

// ---- reading ----

std::unique_ptr<Reader> Reader::open(const QString& path, QString& error)
{
    // Non-blocking, so that a pipe standing at the path does not hold the open.
    const int fd = ::open(encoded(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = reasonOf(errno);
        return nullptr;
    }
    struct stat st;
    // Asks the descriptor, not the path, so type and size belong to the file actually opened even
    // if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0) {
        // Taken before the close, which may change errno.
        error = reasonOf(errno);
        ::close(fd);
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        error = S_ISDIR(st.st_mode) ? reasonOf(EISDIR) : QStringLiteral("Not a regular file");
        ::close(fd);
        return nullptr;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return std::unique_ptr<Reader>(new Reader(fd, static_cast<int64_t>(st.st_size)));
}

Reader::~Reader() { ::close(fd_); }

std::optional<size_t> Reader::read(char* buffer, size_t capacity, QString& error)
{
    for (;;) {
        const ssize_t n = ::read(fd_, buffer, capacity);
        if (n >= 0)
            return static_cast<size_t>(n);
        if (errno == EINTR)
            continue;
        error = reasonOf(errno);
        return std::nullopt;
    }
}

// ---- moving into place ----

MoveResult moveWithoutReplacing(const QString& from, const QString& to, int& error)
{
    const QByteArray a = encoded(from), b = encoded(to);
    if (::renameat2(AT_FDCWD, a.constData(), AT_FDCWD, b.constData(), RENAME_NOREPLACE) == 0)
        return MoveResult::Moved;
    // Tells something only when the result is not Moved: after a successful fallback it still
    // holds the rename's errno.
    error = errno;
    if (error == EEXIST)
        return MoveResult::TargetExists;
    // These three can mean that the kernel or the file system has no RENAME_NOREPLACE; other
    // errors would not be helped by a link.
    if (error != EINVAL && error != ENOSYS && error != EOPNOTSUPP)
        return MoveResult::Failed;
    // No rename that refuses to replace here: a new link refuses just the same.
    if (::link(a.constData(), b.constData()) != 0) {
        error = errno;
        return error == EEXIST ? MoveResult::TargetExists : MoveResult::Failed;
    }
    ::unlink(a.constData());
    return MoveResult::Moved;
}

// ---- writing beside the target ----

TemporaryFile::TemporaryFile(int fd, QString path, QString target)
    : fd_(fd), path_(std::move(path)), target_(std::move(target))
{
}

QString partNameFor(const QString& name)
{
    QByteArray base = encoded(name);
    if (base.size() > kMaxBaseBytes) {
        // Cut between characters: a name cut inside one would not read back as the file made.
        qsizetype cut = kMaxBaseBytes;
        // In UTF-8, bytes of the form 10xxxxxx continue a character. With a three-byte character
        // at 199 to 201, cut goes from 200 back to 199, its first byte, and the whole character is
        // dropped.
        while (cut > 0 && (static_cast<uchar>(base.at(cut)) & 0xC0) == 0x80)
            --cut;
        base.truncate(cut);
    }
    // A 64-bit number takes at most 13 digits in base 36, so padding gives a fixed length, and the
    // name has at most 1 + 200 + 6 + 13 = 220 bytes.
    return QFile::decodeName("." + base + ".part-" +
                             QByteArray::number(QRandomGenerator::global()->generate64(), 36).rightJustified(13, '0'));
}

std::unique_ptr<TemporaryFile> TemporaryFile::createBeside(const QString& target, QString& error)
{
    const auto [folder, name] = split(target);
    const QString prefix = folder.endsWith('/') ? folder : folder + '/';
    int lastError = EEXIST;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        const QByteArray path = encoded(prefix + partNameFor(name));
        // Created new (never through a link), with the permissions a new file gets here.
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd >= 0)
            return std::unique_ptr<TemporaryFile>(new TemporaryFile(fd, QFile::decodeName(path), target));
        lastError = errno;
        // Only a taken name is worth another try; a missing folder, for one, would fail for every
        // name.
        if (lastError != EEXIST)
            break;
    }
    error = reasonOf(lastError);
    return nullptr;
}

TemporaryFile::~TemporaryFile()
{
    if (!done_)
        discard();
}

bool TemporaryFile::write(const char* data, size_t size, QString& error)
{
    if (done_) {
        error = reasonOf(EBADF);
        return false;
    }
    size_t put = 0;
    while (put < size) {
        const ssize_t n = ::write(fd_, data + put, size - put);
        if (n < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes sets no errno, and repeating it could loop forever, so it counts as
        // EIO.
        if (n <= 0) {
            error = reasonOf(n < 0 ? errno : EIO);
            return false;
        }
        // The system may take only part: of 10 bytes, 6 taken now leave 4 for the next round.
        put += static_cast<size_t>(n);
    }
    return true;
}

bool TemporaryFile::closeForCommit(QString& error)
{
    if (done_) {
        error = reasonOf(EBADF);
        return false;
    }
    // Set before the close, so that neither the destructor nor a second commit touches the
    // descriptor or the path again, even when the close fails.
    done_ = true;
    const int closed = ::close(fd_);
    fd_ = -1;
    if (closed != 0) {
        error = reasonOf(errno);
        ::unlink(encoded(path_).constData());
        return false;
    }
    return true;
}

MoveResult TemporaryFile::commit(QString& error)
{
    if (!closeForCommit(error))
        return MoveResult::Failed;
    int moveError = 0;
    const MoveResult result = moveWithoutReplacing(path_, target_, moveError);
    if (result != MoveResult::Moved) {
        error = reasonOf(moveError);
        ::unlink(encoded(path_).constData());
    }
    return result;
}

bool TemporaryFile::commitReplacing(QString& error)
{
    if (!closeForCommit(error))
        return false;
    if (::rename(encoded(path_).constData(), encoded(target_).constData()) == 0)
        return true;
    error = reasonOf(errno);
    ::unlink(encoded(path_).constData());
    return false;
}

void TemporaryFile::discard()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    // After a commit path_ is no longer this object's to remove, so a later discard leaves it
    // alone.
    if (!done_)
        ::unlink(encoded(path_).constData());
    done_ = true;
}

}   // namespace localfiles
