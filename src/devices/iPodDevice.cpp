#include "devices/iPodDevice.h"

#include "devices/MountTable.h"
#include "platform/Plist.h"
#include "settings/Helpers.h"
#include "settings/RecordStream.h"
#include "settings/SqliteCursor.h"

#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QVariantMap>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

using SteadyClock = std::chrono::steady_clock;

QByteArray encoded(const QString& path)
{
    return QFile::encodeName(path);
}

QString lexicallyClean(const QString& absolute)
{
    return Helpers::lexicallyCleanPath(absolute);
}

// True when the path is the folder or lies below it, by whole path components.
bool isWithin(const QString& path, const QString& folder)
{
    if (folder == "/")
        return path.startsWith('/');
    return path == folder || (path.startsWith(folder) && path.size() > folder.size() && path[folder.size()] == '/');
}

QString parentOf(const QString& absolute)
{
    const qsizetype slash = absolute.lastIndexOf('/');
    return slash <= 0 ? QStringLiteral("/") : absolute.left(slash);
}

std::optional<QString> realPath(const QString& path)
{
    char buffer[PATH_MAX];
    if (!::realpath(encoded(path).constData(), buffer))
        return std::nullopt;
    return QFile::decodeName(buffer);
}

bool lstatPath(const QString& path, struct stat& st)
{
    return ::lstat(encoded(path).constData(), &st) == 0;
}

bool statPath(const QString& path, struct stat& st)
{
    return ::stat(encoded(path).constData(), &st) == 0;
}

QDateTime fromTimespec(const struct timespec& ts)
{
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
}

// A file descriptor closed at the end of its scope.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset(int fd)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }
    // Closes now and tells whether the close reported an error.
    bool close()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int fd_;
};

// Opens a regular file for reading; never blocks on a FIFO and never yields anything else.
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

// Reads up to `length` bytes at `offset`; nullopt on a read error.
std::optional<QByteArray> readRange(int fd, uint64_t offset, uint64_t length)
{
    QByteArray data(static_cast<qsizetype>(length), Qt::Uninitialized);
    uint64_t got = 0;
    while (got < length) {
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

// Removes an item below an open folder; a folder with all it holds. Symbolic links are
// removed, never followed. Goes on after a failure and reports it at the end.
bool removeTree(int parentFd, const char* name, int depth)
{
    struct stat st;
    if (::fstatat(parentFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    if (!S_ISDIR(st.st_mode))
        return ::unlinkat(parentFd, name, 0) == 0;
    if (depth > 256)
        return false;
    const int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return false;
    }
    std::vector<QByteArray> children;
    while (const dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        children.emplace_back(e->d_name);
    }
    bool ok = true;
    for (const QByteArray& child : children)
        ok = removeTree(::dirfd(dir), child.constData(), depth + 1) && ok;
    ::closedir(dir);
    return ::unlinkat(parentFd, name, AT_REMOVEDIR) == 0 && ok;
}

// Reads at most `limit` bytes of a small text file (sysfs attributes); nullopt when it cannot be
// read or is longer.
std::optional<QByteArray> readSmallFile(const QString& path, qint64 limit)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    QByteArray data = f.read(limit + 1);
    if (data.size() > limit)
        return std::nullopt;
    return data;
}

// The USB serial-number string of the device behind a block device: /sys/dev/block/MAJ:MIN
// resolved, then its nearest ancestor that is a USB device.
std::optional<QString> usbSerial(const QString& sysfsRoot, unsigned major, unsigned minor)
{
    const std::optional<QString> root = realPath(sysfsRoot);
    const std::optional<QString> node =
        realPath(QStringLiteral("%1/dev/block/%2:%3").arg(sysfsRoot).arg(major).arg(minor));
    if (!root || !node)
        return std::nullopt;
    for (QString dir = *node; isWithin(dir, *root) && dir != *root; dir = parentOf(dir)) {
        const std::optional<QByteArray> uevent = readSmallFile(dir + "/uevent", 64 * 1024);
        if (!uevent)
            continue;
        bool usbDevice = false;
        for (const QByteArray& line : uevent->split('\n'))
            if (line.trimmed() == "DEVTYPE=usb_device")
                usbDevice = true;
        if (!usbDevice)
            continue;
        // The nearest USB device decides; without a serial there is no identifier.
        const std::optional<QByteArray> serial = readSmallFile(dir + "/serial", 255);
        if (!serial)
            return std::nullopt;
        const QString text = QString::fromUtf8(serial->trimmed());
        if (text.isEmpty())
            return std::nullopt;
        return text;
    }
    return std::nullopt;
}

constexpr uint32_t kMaxTitleBytes = 1u << 20;

// The title of the first playlist flagged as master in the playlist list (mhsd type 2).
std::optional<QString> masterPlaylistName(const QString& path)
{
    struct stat st;
    Fd fd(openRegularForReading(path, st));
    QFile file;
    if (!fd.valid() || !file.open(fd.get(), QIODevice::ReadOnly, QFileDevice::DontCloseHandle))
        return std::nullopt;
    RecordStream r(file, static_cast<qint64>(st.st_size));
    const auto u32 = RecordStream::u32;
    const auto hasTag = RecordStream::hasTag;

    uint8_t h[24];
    if (!r.read(h, 24) || !hasTag(h, "mhbd"))
        return std::nullopt;
    const uint32_t dbHeader = u32(h + 4), lists = u32(h + 20);
    if (dbHeader < 24 || !r.skip(dbHeader - 24))
        return std::nullopt;

    for (uint32_t l = 0; l < lists; ++l) {
        if (!r.read(h, 16) || !hasTag(h, "mhsd"))
            return std::nullopt;
        const uint32_t header = u32(h + 4), total = u32(h + 8), type = u32(h + 12);
        if (header < 16 || total < header || !r.skip(header - 16))
            return std::nullopt;
        if (type != 2) {
            if (!r.skip(total - header))
                return std::nullopt;
            continue;
        }

        // The playlist list ends the walk, whatever it holds.
        if (!r.read(h, 12) || !hasTag(h, "mhlp"))
            return std::nullopt;
        const uint32_t listHeader = u32(h + 4), playlists = u32(h + 8);
        if (listHeader < 12 || !r.skip(listHeader - 12))
            return std::nullopt;
        for (uint32_t p = 0; p < playlists; ++p) {
            if (!r.read(h, 24) || !hasTag(h, "mhyp"))
                return std::nullopt;
            const uint32_t plHeader = u32(h + 4), objects = u32(h + 12), items = u32(h + 16);
            const bool master = h[20] == 1;
            if (plHeader < 24 || !r.skip(plHeader - 24))
                return std::nullopt;
            for (uint32_t o = 0; o < objects; ++o) {
                if (!r.read(h, 16) || !hasTag(h, "mhod"))
                    return std::nullopt;
                const uint32_t objTotal = u32(h + 8), objType = u32(h + 12);
                if (objType != 1) {
                    if (objTotal < 16 || !r.skip(objTotal - 16))
                        return std::nullopt;
                    continue;
                }
                if (objTotal < 40 || objTotal - 40 > kMaxTitleBytes || !r.skip(24))
                    return std::nullopt;
                const uint32_t bytes = objTotal - 40;
                QByteArray text(static_cast<qsizetype>(bytes), Qt::Uninitialized);
                if (!r.read(text.data(), bytes))
                    return std::nullopt;
                if (master) {
                    if (bytes < 2)
                        return std::nullopt;
                    return QString::fromUtf16(reinterpret_cast<const char16_t*>(text.constData()), bytes / 2);
                }
            }
            for (uint32_t i = 0; i < items; ++i) {
                uint8_t four[4];
                if (!r.read(h, 16) || !hasTag(h, "mhip"))
                    return std::nullopt;
                const uint32_t itemTotal = u32(h + 8);
                if (itemTotal < 28 || !r.skip(8) || !r.read(four, 4) || !r.skip(itemTotal - 28))
                    return std::nullopt;
            }
        }
        return std::nullopt;
    }
    return std::nullopt;
}

// The delegate and the pacing of one running copy.
struct CopyRun {
    iMobileDeviceCopyDelegate* delegate = nullptr;
    const iPodDevice::Clock* clock = nullptr;
    SteadyClock::time_point lastReport;

    SteadyClock::time_point now() const { return (clock && *clock) ? (*clock)() : SteadyClock::now(); }
    void report(int64_t done, int64_t total) const
    {
        if (delegate && delegate->implementsTransferBytes())
            delegate->transferBytes(done, total);
    }
};

constexpr size_t kCopyChunk = 1u << 20;       // bytes per kernel copy call
constexpr size_t kBufferSize = 4u << 20;      // user-space copy buffer when the kernel cannot copy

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

} // namespace

iPodDevice::iPodDevice(const QString& mountPath, const iPodEnvironment& env)
    : mountPath_(mountPath.isEmpty() ? QString() : lexicallyClean(QFileInfo(mountPath).absoluteFilePath()))
{
    if (!mountPath_.isEmpty())
        canonicalMount_ = realPath(mountPath_).value_or(QString());
    readIdentity(env);
}

iPodDevice::~iPodDevice() = default;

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

void iPodDevice::setCopyClock(Clock clock)
{
    std::lock_guard<std::mutex> g(clockLock_);
    clock_ = std::move(clock);
}

// ---- identity --------------------------------------------------------------------------------

void iPodDevice::readIdentity(const iPodEnvironment& env)
{
    if (mountPath_.isEmpty())
        return;
    const std::vector<MountEntry> mounts = readMountInfo(env.mountInfoPath);
    const MountEntry* entry = nullptr;
    for (const MountEntry& e : mounts)
        if (lexicallyClean(e.mountPoint) == mountPath_)
            entry = &e;   // the last mount on a point is the visible one
    if (!entry)
        return;
    uuid_ = usbSerial(env.sysfsRoot, entry->major, entry->minor);
    if (!uuid_)
        return;

    const std::optional<QString> folder =
        env.preferencesFolder ? env.preferencesFolder : Helpers::GetPreferencesDirectory();
    if (!folder)
        return;
    const QString file = *folder + "/com.apple.iPod.plist";
    const QFileInfo info(file);
    if (!info.isFile() || info.size() > (64 << 20))
        return;
    const std::optional<QVariant> plist = platform::plist::readFile(file);
    if (!plist || plist->typeId() != QMetaType::QVariantMap)
        return;
    const QVariant devices = plist->toMap().value("Devices");
    if (devices.typeId() != QMetaType::QVariantMap)
        return;
    const QVariant device = devices.toMap().value(*uuid_);
    if (device.typeId() != QMetaType::QVariantMap)
        return;
    const QVariantMap values = device.toMap();
    const QVariant serial = values.value("Serial Number");
    if (serial.typeId() == QMetaType::QString)
        serialNumber_ = serial.toString();
    const QVariant firmware = values.value("Firmware Version String");
    if (firmware.typeId() == QMetaType::QString)
        firmwareVersion_ = firmware.toString();
    const QVariant family = values.value("Family ID");
    if (family.typeId() == QMetaType::LongLong || family.typeId() == QMetaType::ULongLong)
        familyId_ = static_cast<int32_t>(family.toULongLong());
    else if (family.typeId() == QMetaType::Double) {
        const double d = family.toDouble();
        familyId_ = (d > INT32_MIN && d < INT32_MAX) ? static_cast<int32_t>(d) : 0;
    }
}

// ---- name ------------------------------------------------------------------------------------

QString iPodDevice::name()
{
    std::call_once(nameOnce_, [this] { name_ = readName(); });
    return *name_;
}

QString iPodDevice::readName() const
{
    const std::optional<QString> itdb = resolveInside("iPod_Control/iTunes/iTunes Library.itlp/Library.itdb", true);
    struct stat st;
    if (itdb && statPath(*itdb, st)) {
        const QString fallback = QStringLiteral("iPod");
        SqliteCursor cursor;
        if (!cursor.open(*itdb, /*immutable=*/true))
            return fallback;
        if (!cursor.query("SELECT * FROM db_info;") || !cursor.next())
            return fallback;
        const std::optional<QString> pid = cursor.stringForColumn("primary_container_pid");
        if (!pid)
            return fallback;
        if (!cursor.query("SELECT name FROM container WHERE pid=?", {*pid}) || !cursor.next())
            return fallback;
        const std::optional<QString> name = cursor.stringForColumn("name");
        return name && !name->isEmpty() ? *name : fallback;
    }

    std::optional<QString> db = resolveInside("iPod_Control/iTunes/iTunesDB", true);
    if (!db || !statPath(*db, st))
        db = resolveInside("iPod_Control/iTunesDB", true);
    if (db) {
        const std::optional<QString> name = masterPlaylistName(*db);
        if (name && !name->isEmpty())
            return *name;
    }
    return QStringLiteral("Unknown iPod");
}

// ---- paths -----------------------------------------------------------------------------------

QString iPodDevice::fullPath(const QString& path)
{
    return resolve(path).value_or(QString());
}

std::optional<QString> iPodDevice::resolve(const QString& path) const
{
    // A NUL would cut the path short at the system call, after the checks below.
    if (mountPath_.isEmpty() || path.contains(QChar(0)))
        return std::nullopt;
    const QString joined = isWithin(path, mountPath_) ? path : mountPath_ + "/" + path;
    const QString clean = lexicallyClean(joined);
    if (!isWithin(clean, mountPath_))
        return std::nullopt;
    return clean;
}

bool iPodDevice::physicallyInside(const QString& absolutePath, bool followFinal) const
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

std::optional<QString> iPodDevice::resolveInside(const QString& path, bool followFinal) const
{
    std::optional<QString> p = resolve(path);
    if (!p || !physicallyInside(*p, followFinal))
        return std::nullopt;
    return p;
}

// ---- items -----------------------------------------------------------------------------------

uint64_t iPodDevice::getSizeOfItemAtPath(const QString& path)
{
    const std::optional<QString> p = resolveInside(path, false);
    struct stat st;
    if (!p || !lstatPath(*p, st) || !S_ISREG(st.st_mode))
        return 0;
    return static_cast<uint64_t>(st.st_size);
}

QDateTime iPodDevice::creationDateOfItemAtPath(const QString& path)
{
    const std::optional<QString> p = resolveInside(path, false);
    if (!p)
        return QDateTime::currentDateTime();
    struct statx stx;
    if (::statx(AT_FDCWD, encoded(*p).constData(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &stx) != 0)
        return QDateTime::currentDateTime();
    // A file system that keeps no creation date gives the modification date.
    const statx_timestamp& t = (stx.stx_mask & STATX_BTIME) ? stx.stx_btime : stx.stx_mtime;
    return QDateTime::fromMSecsSinceEpoch(t.tv_sec * 1000 + t.tv_nsec / 1000000);
}

QDateTime iPodDevice::modificationDateOfItemAtPath(const QString& path)
{
    const std::optional<QString> p = resolveInside(path, false);
    struct stat st;
    if (!p || !lstatPath(*p, st))
        return QDateTime::currentDateTime();
    return fromTimespec(st.st_mtim);
}

bool iPodDevice::createDirectory(const QString& path)
{
    const std::optional<QString> p = resolveInside(path, true);
    if (!p)
        return false;
    struct stat st;
    if (statPath(*p, st))
        return S_ISDIR(st.st_mode);
    // Every missing folder from the volume down; the checks above saw no link leading out.
    const QStringList parts = p->mid(mountPath_ == "/" ? 1 : mountPath_.size() + 1).split('/', Qt::SkipEmptyParts);
    QString current = mountPath_ == "/" ? QString() : mountPath_;
    for (const QString& part : parts) {
        current += "/" + part;
        if (::mkdir(encoded(current).constData(), 0777) == 0)
            continue;
        if (errno != EEXIST || !statPath(current, st) || !S_ISDIR(st.st_mode))
            return false;
    }
    return true;
}

bool iPodDevice::renameItemAtPath(const QString& path, const QString& newName)
{
    if (newName.isEmpty() || newName == "." || newName == ".." || newName.contains('/') || newName.contains(QChar(0)))
        return false;
    const std::optional<QString> from = resolveInside(path, false);
    if (!from || *from == mountPath_)
        return false;
    struct stat source;
    if (!lstatPath(*from, source))
        return false;
    const QString to = parentOf(*from) + "/" + newName;
    const QByteArray a = encoded(*from), b = encoded(to);
    if (::renameat2(AT_FDCWD, a.constData(), AT_FDCWD, b.constData(), RENAME_NOREPLACE) == 0)
        return true;
    const int error = errno;
    struct stat target;
    const bool targetExists = lstatPath(to, target);
    // Only the same item under another spelling (a case change on a volume that ignores case)
    // may be renamed over; anything else that stands there stays.
    const bool sameItem = targetExists && target.st_dev == source.st_dev && target.st_ino == source.st_ino;
    if (error == EEXIST)
        return sameItem && ::rename(a.constData(), b.constData()) == 0;
    if (error == EINVAL || error == ENOSYS) {
        // The file system offers no rename that refuses to replace.
        if (targetExists && !sameItem)
            return false;
        return ::rename(a.constData(), b.constData()) == 0;
    }
    return false;
}

bool iPodDevice::deleteItemAtPath(const QString& path)
{
    const std::optional<QString> p = resolveInside(path, false);
    if (!p || *p == mountPath_)
        return false;
    Fd parent(::open(encoded(parentOf(*p)).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent.valid())
        return false;
    return removeTree(parent.get(), encoded(p->mid(p->lastIndexOf('/') + 1)).constData(), 0);
}

bool iPodDevice::itemExistsAtPath(const QString& path, bool* isDirectory)
{
    if (isDirectory)
        *isDirectory = false;
    const std::optional<QString> p = resolveInside(path, true);
    struct stat st;
    if (!p || !statPath(*p, st))
        return false;
    if (isDirectory)
        *isDirectory = S_ISDIR(st.st_mode);
    return true;
}

bool iPodDevice::isDirectoryAtPath(const QString& path)
{
    const std::optional<QString> p = resolveInside(path, false);
    struct stat st;
    return p && lstatPath(*p, st) && S_ISDIR(st.st_mode);
}

bool iPodDevice::isLinkAtPath(const QString& path)
{
    const std::optional<QString> p = resolveInside(path, false);
    struct stat st;
    return p && lstatPath(*p, st) && S_ISLNK(st.st_mode);
}

std::vector<iMobileFileSystemNode> iPodDevice::contentsOfDirectory(const QString& path, int32_t pathType)
{
    if (pathType != iMobilePathTypeFolders && pathType != iMobilePathTypeFiles && pathType != iMobilePathTypeAll)
        return {};
    const std::optional<QString> folder = resolveInside(path, true);
    if (!folder)
        return {};
    DIR* dir = ::opendir(encoded(*folder).constData());
    if (!dir)
        return {};
    std::vector<iMobileFileSystemNode> folders, files;
    while (const dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        unsigned char type = e->d_type;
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
    folders.insert(folders.end(), std::make_move_iterator(files.begin()), std::make_move_iterator(files.end()));
    return folders;
}

// ---- contents --------------------------------------------------------------------------------

std::optional<QByteArray> iPodDevice::contentsOfFileAtPath(const QString& path)
{
    Fd fd(openForReading(path));
    struct stat st;
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || static_cast<uint64_t>(st.st_size) > kMaxInMemoryBytes)
        return std::nullopt;
    return readRange(fd.get(), 0, static_cast<uint64_t>(st.st_size));
}

std::optional<QByteArray> iPodDevice::readFileAtPath(const QString& path, uint64_t offset, uint64_t length)
{
    Fd fd(openForReading(path));
    struct stat st;
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0)
        return std::nullopt;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (offset >= size)
        return QByteArray();
    const uint64_t n = std::min(length, size - offset);
    if (n > kMaxInMemoryBytes)
        return std::nullopt;
    return readRange(fd.get(), offset, n);
}

// ---- copies ----------------------------------------------------------------------------------

bool iPodDevice::uploadFile(const QString& devicePath, const QString& localSource)
{
    const std::optional<QString> target = resolveInside(devicePath, false);
    if (!target || *target == mountPath_)
        return false;
    struct stat st;
    Fd in(openRegularForReading(localSource, st));
    return in.valid() && copyFile(in.get(), *target);
}

bool iPodDevice::downloadFile(const QString& devicePath, const QString& localTarget)
{
    Fd in(openForReading(devicePath));
    return in.valid() && copyFile(in.get(), localTarget);
}

int iPodDevice::openForReading(const QString& path) const
{
    const std::optional<QString> p = resolve(path);
    if (!p)
        return -1;
    // Resolved beneath the volume by the kernel: no "..", no link leads out on the way.
    Fd root(::open(encoded(mountPath_).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid())
        return -1;
    const QString relative = *p == mountPath_ ? QStringLiteral(".") : p->mid(mountPath_ == "/" ? 1 : mountPath_.size() + 1);
    struct open_how how;
    std::memset(&how, 0, sizeof how);
    how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    int fd = static_cast<int>(::syscall(SYS_openat2, root.get(), encoded(relative).constData(), &how, sizeof how));
    if (fd < 0 && (errno == ENOSYS || errno == EPERM)) {
        // A kernel without openat2 (or a filter that refuses it): check the path, then open it.
        if (!physicallyInside(*p, true))
            return -1;
        fd = ::open(encoded(*p).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    }
    struct stat st;
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(fd);
        fd = -1;
    }
    return fd;
}

// Copies an open regular file onto the destination, replacing what stands there. Fails before
// it starts (no progress) when the destination's folder is missing, or the destination is a
// folder, a special file or the source itself. Once started it reports to the delegate every
// kProgressInterval and once with total of total at its end, and answers whether every byte
// arrived; what was written stays.
bool iPodDevice::copyFile(int sourceFd, const QString& destination)
{
    struct stat src;
    if (::fstat(sourceFd, &src) != 0 || !S_ISREG(src.st_mode))
        return false;
    const QByteArray target = encoded(destination);
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    Fd out(::open(target.constData(), flags, 0666));
    if (!out.valid() && errno == ELOOP) {
        // A link stands there: it is replaced, never written through.
        struct stat link;
        if (::lstat(target.constData(), &link) == 0 && S_ISLNK(link.st_mode) && ::unlink(target.constData()) == 0)
            out.reset(::open(target.constData(), flags, 0666));
    }
    struct stat st;
    if (!out.valid() || ::fstat(out.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    if (st.st_dev == src.st_dev && st.st_ino == src.st_ino)
        return false;
    if (st.st_size > 0 && ::ftruncate(out.get(), 0) != 0)
        return false;
    CopyRun run;
    run.delegate = delegate_.load();
    Clock clock;
    {
        std::lock_guard<std::mutex> g(clockLock_);
        clock = clock_;
    }
    run.clock = &clock;
    run.lastReport = run.now();

    ::posix_fadvise(sourceFd, 0, 0, POSIX_FADV_SEQUENTIAL);
    int64_t total = static_cast<int64_t>(src.st_size);
    int64_t done = 0;
    bool kernelCopy = true;
    std::unique_ptr<char[]> buffer;
    bool ok = true;
    for (;;) {
        ssize_t n;
        if (kernelCopy) {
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
            if (n > 0 && !writeAll(out.get(), buffer.get(), static_cast<size_t>(n)))
                n = -1;
        }
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0)
            break;
        done += n;
        if (done > total)
            total = done;
        const SteadyClock::time_point now = run.now();
        if (now - run.lastReport >= kProgressInterval) {
            run.lastReport = now;
            run.report(done, total);
        }
    }
    if (ok) {
        // The copy keeps the source's modification date, as a file copy of the system does.
        const struct timespec times[2] = {{0, UTIME_OMIT}, src.st_mtim};
        ::futimens(out.get(), times);
        total = done;
    }
    ok = out.close() && ok;
    run.report(total, total);
    return ok;
}

// ---- capacity --------------------------------------------------------------------------------

uint64_t iPodDevice::capacity()
{
    struct statvfs vfs;
    if (mountPath_.isEmpty() || ::statvfs(encoded(mountPath_).constData(), &vfs) != 0)
        return 0;
    return static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
}

uint64_t iPodDevice::freeCapacity()
{
    struct statvfs vfs;
    if (mountPath_.isEmpty() || ::statvfs(encoded(mountPath_).constData(), &vfs) != 0)
        return 0;
    return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}
