/*
 * Carries out storage requests for a mounted volume with POSIX file calls. A path from the caller
 * first goes through paths_, and one it cannot resolve ends the operation with its failure value.
 * Operations that change the volume then ask canWrite(), which, like the capacity figures,
 * compares the file system now at the mount path with the number kept in volumeDevice_. Uploads
 * and downloads meet in copyFile(), which ties the current delegate and the clock to that one
 * copy. Failures come back as return values, many of them with a debug line.
 */
#include "devices/iPodDevice.h"

#include "device_services/LocalFiles.h"
#include "devices/LocalFiles.h"
#include "devices/Log.h"
#include "devices/iPodNameReaders.h"

#include <QFile>
#include <QStringList>

#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

using LocalFiles::encoded;
using LocalFiles::parentOf;

namespace {

bool lstatPath(const QString& path, struct stat& st) { return ::lstat(encoded(path).constData(), &st) == 0; }

bool statPath(const QString& path, struct stat& st) { return ::stat(encoded(path).constData(), &st) == 0; }

// Whole milliseconds: 1 s and 500000000 ns give 1000 + 500 = 1500. The seconds are widened before
// the multiplication so that it cannot overflow a narrower time type.
QDateTime fromTimespec(const struct timespec& ts)
{
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
}

// Removes an item below an open folder; a folder with all it holds. Symbolic links are
// removed, never followed. Goes on after a failure and reports it at the end.
bool removeTree(int parentFd, const char* name, int depth)
{
    // Everything here is named relative to an open parent folder, so renaming a folder higher up
    // during the deletion cannot steer it elsewhere.
    struct stat st;
    if (::fstatat(parentFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    if (!S_ISDIR(st.st_mode))
        return ::unlinkat(parentFd, name, 0) == 0;
    // Each level keeps a descriptor and a stack frame, so the depth is bounded. The item first
    // asked for has depth 0; a folder at 256 is still opened, one at 257 is refused, and its
    // parents then stay too because they are not empty.
    if (depth > 256)
        return false;
    // If the folder was swapped for a link or a file since the status was read, O_NOFOLLOW and
    // O_DIRECTORY make this open fail instead of leading elsewhere.
    const int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    // On success the stream owns fd and closedir() closes it; only on failure must fd be closed by
    // hand.
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return false;
    }
    // Names are copied out before anything is deleted: readdir() may reuse its entry, and what it
    // returns for a folder that changes during the scan is not fixed.
    std::vector<QByteArray> children;
    while (const dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        children.emplace_back(e->d_name);
    }
    bool ok = true;
    // The recursive call stands before "&& ok" so that it still runs for the remaining children
    // after one has failed.
    for (const QByteArray& child : children)
        ok = removeTree(::dirfd(dir), child.constData(), depth + 1) && ok;
    ::closedir(dir);
    return ::unlinkat(parentFd, name, AT_REMOVEDIR) == 0 && ok;
}

// Whether st, the status of the mount path itself, is the volume's. The first status seen
// names the volume's file system; one of another file system later is the folder the volume
// left behind when it was unmounted, which is the computer's own disk.
bool isTheVolume(std::atomic<uint64_t>& volumeDevice, const struct stat& st)
{
    // With 0 stored and 2049 seen, the exchange stores 2049 and succeeds. Afterwards it fails and
    // puts the stored 2049 into expected, so 2049 matches and 2050 does not. Being one atomic
    // step, it lets just one of several first callers set the number.
    uint64_t expected = 0;
    const uint64_t seen = static_cast<uint64_t>(st.st_dev);
    return volumeDevice.compare_exchange_strong(expected, seen) || expected == seen;
}

}   // namespace

// Members are initialised in the order the class declares them, so paths_ must stay declared
// before identity_, which reads the mount path from it.
iPodDevice::iPodDevice(const QString& mountPath, const iPodEnvironment& env)
    : paths_(mountPath), identity_(iPodIdentity::read(paths_.mountPath(), env)), copyClock_(env.copyClock)
{
    struct stat st;
    // If the path cannot be looked at now, the number stays 0 and the first later check that can
    // see a file system there records it.
    if (!paths_.mountPath().isEmpty() && statPath(paths_.mountPath(), st))
        volumeDevice_.store(static_cast<uint64_t>(st.st_dev));
}

iPodDevice::~iPodDevice() = default;

// The tests depend on their order: 11 must be picked out before the range below 21. So 0 (no
// preferences entry) and negative ids give 1, 7 to 10 and 12 to 20 give 3, and 21 to 100 or
// anything from 200 up gives 0.
int iPodDevice::podTypeForFamily(int64_t familyId)
{
    if (familyId < 7)
        return 1;
    if (familyId == 11)
        return 2;
    if (familyId < 21)
        return 3;
    if (familyId >= 101 && familyId <= 199)
        return 4;
    return 0;
}

// ---- name ------------------------------------------------------------------------------------

QString iPodDevice::name()
{
    // Concurrent first callers wait here until one of them has read the name. The result is then
    // kept for the life of the object, so a later change on the volume does not show.
    std::call_once(nameOnce_, [this] { name_ = readName(); });
    return *name_;
}

QString iPodDevice::readName() const
{
    // The SQLite library, when there is one, decides alone.
    const std::optional<QString> itdb =
        paths_.resolveInside("iPod_Control/iTunes/iTunes Library.itlp/Library.itdb", true);
    struct stat st;
    if (itdb && statPath(*itdb, st)) {
        // A library file that exists but yields no name ends in "iPod"; the older databases below
        // are reached only when this file is not there.
        const std::optional<QString> name = iPodNameReaders::libraryDatabaseName(*itdb);
        return name && !name->isEmpty() ? *name : QStringLiteral("iPod");
    }

    std::optional<QString> db = paths_.resolveInside("iPod_Control/iTunes/iTunesDB", true);
    // The second place is tried only when nothing stands at the first. A first file without a
    // usable name leads straight to "Unknown iPod".
    if (!db || !statPath(*db, st))
        db = paths_.resolveInside("iPod_Control/iTunesDB", true);
    if (db) {
        const std::optional<QString> name = iPodNameReaders::masterPlaylistName(*db);
        if (name && !name->isEmpty())
            return *name;
    }
    return QStringLiteral("Unknown iPod");
}

bool iPodDevice::canWrite(const QString& what)
{
    // A mount path that cannot be looked at leaves the write to fail on its own.
    struct stat st;
    // The order matters: isTheVolume() may only see a status that was filled in. It also records
    // the device number if none was known yet.
    if (!statPath(paths_.mountPath(), st) || isTheVolume(volumeDevice_, st))
        return true;
    qCDebug(lcDevices).noquote() << "cannot" << what << ": the volume is no longer mounted at" << paths_.mountPath();
    return false;
}

// ---- paths -----------------------------------------------------------------------------------

QString iPodDevice::fullPath(const QString& path) { return paths_.resolve(path).value_or(QString()); }

// ---- items -----------------------------------------------------------------------------------

uint64_t iPodDevice::getSizeOfItemAtPath(const QString& path)
{
    const std::optional<QString> p = paths_.resolveInside(path, false);
    struct stat st;
    // lstat() judges the item itself, so a link gives 0 rather than its target's size, as do
    // folders and missing items.
    if (!p || !lstatPath(*p, st) || !S_ISREG(st.st_mode))
        return 0;
    return static_cast<uint64_t>(st.st_size);
}

QDateTime iPodDevice::creationDateOfItemAtPath(const QString& path)
{
    // A failure gives the current time, which a caller cannot tell from a real date.
    const std::optional<QString> p = paths_.resolveInside(path, false);
    if (!p)
        return QDateTime::currentDateTime();
    struct statx stx;
    // stx_mask says which of the requested fields the file system really filled in, so it has to
    // be tested before the creation date is used.
    if (::statx(AT_FDCWD, encoded(*p).constData(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &stx) != 0)
        return QDateTime::currentDateTime();
    // A file system that keeps no creation date gives the modification date.
    const statx_timestamp& t = (stx.stx_mask & STATX_BTIME) ? stx.stx_btime : stx.stx_mtime;
    return QDateTime::fromMSecsSinceEpoch(t.tv_sec * 1000 + t.tv_nsec / 1000000);
}

QDateTime iPodDevice::modificationDateOfItemAtPath(const QString& path)
{
    const std::optional<QString> p = paths_.resolveInside(path, false);
    struct stat st;
    if (!p || !lstatPath(*p, st))
        return QDateTime::currentDateTime();
    return fromTimespec(st.st_mtim);
}

bool iPodDevice::createDirectory(const QString& path)
{
    const std::optional<QString> p = paths_.resolveInside(path, true);
    if (!p || !canWrite("create the folder " + *p))
        return false;
    struct stat st;
    // A folder that is already there counts as success, a file in its place as failure.
    if (statPath(*p, st))
        return S_ISDIR(st.st_mode);
    // Every missing folder from the volume down; the checks above saw no link leading out.
    const QString& mount = paths_.mountPath();
    // With the mount path "/media/pod" (10 characters) and the target "/media/pod/a/b", mid(11)
    // leaves "a/b", so "/media/pod/a" and then "/media/pod/a/b" are made. The mount path "/"
    // already ends in the separator, hence the 1, and current starts empty to avoid "//a".
    const QStringList parts = p->mid(mount == "/" ? 1 : mount.size() + 1).split('/', Qt::SkipEmptyParts);
    QString current = mount == "/" ? QString() : mount;
    for (const QString& part : parts) {
        current += "/" + part;
        if (::mkdir(encoded(current).constData(), 0777) == 0)
            continue;
        // Saved at once, because statPath() below may overwrite errno. EEXIST is harmless when a
        // folder stands there, whether it is an older parent or one another thread has just made.
        const int error = errno;
        if (error != EEXIST || !statPath(current, st) || !S_ISDIR(st.st_mode)) {
            qCDebug(lcDevices).noquote() << "cannot create the folder" << current << ":"
                                         << (error == EEXIST ? QStringLiteral("a file stands there")
                                                             : platform::systemErrorText(error));
            return false;
        }
    }
    return true;
}

bool iPodDevice::renameItemAtPath(const QString& path, const QString& newName)
{
    // The new name must be a single path component: a "/" would move the item to another folder,
    // and a null character would cut the name short in the system call.
    if (newName.isEmpty() || newName == "." || newName == ".." || newName.contains('/') || newName.contains(QChar(0)))
        return false;
    const std::optional<QString> from = paths_.resolveInside(path, false);
    // The mount path itself is refused, since its name belongs to the folder outside the volume.
    if (!from || *from == paths_.mountPath() || !canWrite("rename " + *from))
        return false;
    struct stat source;
    if (!lstatPath(*from, source)) {
        const int error = errno;
        qCDebug(lcDevices).noquote() << "cannot rename" << *from << ":" << platform::systemErrorText(error);
        return false;
    }
    const QString to = parentOf(*from) + "/" + newName;
    const QByteArray a = encoded(*from), b = encoded(to);
    // The check for an existing target and the rename are one step in the kernel, so an item that
    // appears at the last moment is not replaced.
    if (::renameat2(AT_FDCWD, a.constData(), AT_FDCWD, b.constData(), RENAME_NOREPLACE) == 0)
        return true;
    int error = errno;
    struct stat target;
    const bool targetExists = lstatPath(to, target);
    // Only the same item under another spelling (a case change on a volume that ignores case)
    // may be renamed over; anything else that stands there stays.
    const bool sameItem = targetExists && target.st_dev == source.st_dev && target.st_ino == source.st_ino;
    // EINVAL, ENOSYS: the file system offers no rename that refuses to replace.
    const bool plainRename = error == EEXIST || error == EINVAL || error == ENOSYS;
    // If another item has the name, taken is set and nothing is renamed. "Song" to "song" on a
    // volume that ignores case gives EEXIST with the same inode, so the plain rename runs. EINVAL
    // with no target also leads there. EEXIST whose target has vanished since is reported as it
    // came.
    const bool taken = plainRename && targetExists && !sameItem;
    if (plainRename && !taken && (error != EEXIST || sameItem)) {
        if (::rename(a.constData(), b.constData()) == 0)
            return true;
        // The log should give the reason of the last attempt, not of the first.
        error = errno;
    }
    qCDebug(lcDevices).noquote() << "cannot rename" << *from << "to" << newName << ":"
                                 << (taken ? QStringLiteral("another item has that name")
                                           : platform::systemErrorText(error));
    return false;
}

bool iPodDevice::deleteItemAtPath(const QString& path)
{
    const std::optional<QString> p = paths_.resolveInside(path, false);
    if (!p || *p == paths_.mountPath() || !canWrite("delete " + *p))
        return false;
    FileDescriptor parent(::open(encoded(parentOf(*p)).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // For "/media/pod/a/b" the parent is "/media/pod/a" and the name "b". Nothing is restored on
    // failure: false can mean that part of a folder is already gone.
    if (!parent.valid() || !removeTree(parent.get(), encoded(p->mid(p->lastIndexOf('/') + 1)).constData(), 0)) {
        const int error = errno;
        qCDebug(lcDevices).noquote() << "cannot delete" << *p
                                     << "(or part of what it holds):" << platform::systemErrorText(error);
        return false;
    }
    return true;
}

bool iPodDevice::itemExistsAtPath(const QString& path, bool* isDirectory)
{
    // Set before any return, so the caller's flag is defined even when the item does not exist.
    if (isDirectory)
        *isDirectory = false;
    const std::optional<QString> p = paths_.resolveInside(path, true);
    struct stat st;
    // stat() follows links, so a link whose target is missing counts as not existing.
    if (!p || !statPath(*p, st))
        return false;
    if (isDirectory)
        *isDirectory = S_ISDIR(st.st_mode);
    return true;
}

bool iPodDevice::isDirectoryAtPath(const QString& path)
{
    const std::optional<QString> p = paths_.resolveInside(path, false);
    struct stat st;
    // Because lstat() does not follow the link, a link to a folder is no directory here, although
    // itemExistsAtPath() reports one for it.
    return p && lstatPath(*p, st) && S_ISDIR(st.st_mode);
}

bool iPodDevice::isLinkAtPath(const QString& path)
{
    const std::optional<QString> p = paths_.resolveInside(path, false);
    struct stat st;
    return p && lstatPath(*p, st) && S_ISLNK(st.st_mode);
}

std::vector<iMobileFileSystemNode> iPodDevice::contentsOfDirectory(const QString& path, int32_t pathType)
{
    // An unknown kind gives an empty list, which looks the same to the caller as an empty folder.
    if (pathType != iMobilePathTypeFolders && pathType != iMobilePathTypeFiles && pathType != iMobilePathTypeAll)
        return {};
    const std::optional<QString> folder = paths_.resolveInside(path, true);
    if (!folder)
        return {};
    DIR* dir = ::opendir(encoded(*folder).constData());
    if (!dir) {
        const int error = errno;
        // A folder that is not there is an ordinary answer and is not logged.
        if (error != ENOENT)
            qCDebug(lcDevices).noquote() << "cannot list" << *folder << ":" << platform::systemErrorText(error);
        return {};
    }
    std::vector<iMobileFileSystemNode> folders, files;
    while (const dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        unsigned char type = e->d_type;
        // Some file systems do not report the type with the entry, so it is looked up. What is
        // neither folder nor regular file stays DT_UNKNOWN and matches neither branch below.
        if (type == DT_UNKNOWN) {
            struct stat st;
            if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
        }
        // Links and special files are left out.
        if (type == DT_DIR && pathType != iMobilePathTypeFiles)
            folders.emplace_back(QFile::decodeName(e->d_name), *folder, true);
        else if (type == DT_REG && pathType != iMobilePathTypeFolders)
            files.emplace_back(QFile::decodeName(e->d_name), *folder, false);
    }
    ::closedir(dir);
    // Folders come before files; within each group the order is the one readdir() gave, without
    // sorting.
    folders.insert(folders.end(), std::make_move_iterator(files.begin()), std::make_move_iterator(files.end()));
    return folders;
}

// ---- contents --------------------------------------------------------------------------------

std::optional<QByteArray> iPodDevice::contentsOfFileAtPath(const QString& path)
{
    FileDescriptor fd(paths_.openForReading(path));
    struct stat st;
    // Size and bytes come from the same open file, so replacing the path meanwhile cannot mix two
    // files. The limit is tested before any content is read; a file of exactly that size is still
    // accepted.
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || static_cast<uint64_t>(st.st_size) > kMaxInMemoryBytes)
        return std::nullopt;
    return LocalFiles::readRange(fd.get(), 0, static_cast<uint64_t>(st.st_size));
}

std::optional<QByteArray> iPodDevice::readFileAtPath(const QString& path, uint64_t offset, uint64_t length)
{
    FileDescriptor fd(paths_.openForReading(path));
    struct stat st;
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0)
        return std::nullopt;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // Reading at or past the end is an empty success, not a failure. This return also keeps size -
    // offset below from wrapping around.
    if (offset >= size)
        return QByteArray();
    // With a size of 100, an offset of 90 and a length of 50, n is 10. The limit applies to n and
    // not to the file, so a larger file can be read in pieces.
    const uint64_t n = std::min(length, size - offset);
    if (n > kMaxInMemoryBytes)
        return std::nullopt;
    return LocalFiles::readRange(fd.get(), offset, n);
}

// ---- copies ----------------------------------------------------------------------------------

bool iPodDevice::uploadFile(const QString& devicePath, const QString& localSource)
{
    const std::optional<QString> target = paths_.resolveInside(devicePath, false);
    // Both checks come before the source is opened or a temporary file is made, so a refused
    // upload leaves nothing behind.
    if (!target || *target == paths_.mountPath() || !canWrite("copy to " + *target))
        return false;
    struct stat st;
    FileDescriptor in(LocalFiles::openRegularForReading(localSource, st));
    if (!in.valid()) {
        const int error = errno;
        qCDebug(lcDevices).noquote() << "cannot open the file to upload" << localSource << ":"
                                     << platform::systemErrorText(error);
        return false;
    }
    // The bytes go to a new file beside the target, which takes its place (a link there
    // included, never written through) only when every byte arrived: a copy cut short leaves
    // the target as it was.
    QString reason;
    std::unique_ptr<localfiles::TemporaryFile> partial = localfiles::TemporaryFile::createBeside(*target, reason);
    if (!partial) {
        qCDebug(lcDevices).noquote() << "cannot copy to" << *target << ":" << reason;
        return false;
    }
    // A failed copy drops the temporary file, and the target has not been touched by then.
    if (!copyFile(in.get(), partial->path())) {
        partial->discard();
        return false;
    }
    if (!partial->commitReplacing(reason)) {
        qCDebug(lcDevices).noquote() << "cannot put the copy in place as" << *target << ":" << reason;
        return false;
    }
    return true;
}

bool iPodDevice::downloadFile(const QString& devicePath, const QString& localTarget)
{
    // The open says why it failed, unless the file is not there, which is an answer.
    FileDescriptor in(paths_.openForReading(devicePath));
    // There is no canWrite() here because the volume is only read.
    return in.valid() && copyFile(in.get(), localTarget);
}

bool iPodDevice::copyFile(int sourceFd, const QString& destination)
{
    // The delegate is loaded once per copy: changing it during a copy affects the next one only,
    // and the old delegate must stay alive until the running copy returns.
    CopyProgress progress(delegate_.load(), copyClock_);
    return copyFileTo(sourceFd, destination, progress);
}

// ---- capacity --------------------------------------------------------------------------------

namespace {

// The figures of the file system at the mount path; false (and a line in the log) when they
// cannot be had, or when the mount path now shows a file system other than the volume's (the
// volume was unmounted, its folder left behind): those figures would be the computer's own.
bool volumeStatistics(const QString& mountPath, std::atomic<uint64_t>& volumeDevice, struct statvfs& vfs)
{
    if (mountPath.isEmpty())
        return false;
    // One descriptor serves both calls, so the device number and the figures belong to the same
    // file system even if the volume is unmounted in between.
    FileDescriptor fd(::open(encoded(mountPath).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || ::fstatvfs(fd.get(), &vfs) != 0) {
        const int error = errno;
        qCDebug(lcDevices).noquote() << "cannot measure the volume" << mountPath << ":"
                                     << platform::systemErrorText(error);
        return false;
    }
    if (!isTheVolume(volumeDevice, st)) {
        qCDebug(lcDevices).noquote() << "cannot measure the volume" << mountPath << ": it is no longer mounted there";
        return false;
    }
    return true;
}

}   // namespace

uint64_t iPodDevice::capacity()
{
    struct statvfs vfs;
    if (!volumeStatistics(paths_.mountPath(), volumeDevice_, vfs))
        return 0;
    // f_blocks counts units of f_frsize. 1000000 blocks of 4096 bytes make 4096000000, which is
    // why the product is formed in 64 bits.
    return static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
}

uint64_t iPodDevice::freeCapacity()
{
    struct statvfs vfs;
    if (!volumeStatistics(paths_.mountPath(), volumeDevice_, vfs))
        return 0;
    // f_bavail counts the blocks open to ordinary users and leaves out those reserved for the
    // superuser.
    return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}
