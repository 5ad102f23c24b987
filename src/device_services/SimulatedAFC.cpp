// The file service of SimulatedFramework: a host folder served as the device would serve it.

#include "device_services/SimulatedFramework.h"

#include "device_services/SimulatedFrameworkParts.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <limits>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

// How many links one path may pass through before it counts as a loop.
constexpr int kMaxLinks = 32;

// Folds the host's errno values into the service's statuses. ENOTDIR counts as NotFound, which
// resolve() also answers for a path that goes on below a plain file. An errno without a case, such
// as ELOOP, becomes IOError.
int32_t statusOfErrno(int err)
{
    switch (err) {
    case ENOENT:
    case ENOTDIR:
        return AFCStatus::NotFound;
    case EEXIST:
        return AFCStatus::Exists;
    case ENOTEMPTY:
        return AFCStatus::DirectoryNotEmpty;
    case EISDIR:
        return AFCStatus::IsDirectory;
    case EACCES:
    case EPERM:
        return AFCStatus::PermissionDenied;
    case ENOSPC:
        return AFCStatus::NoSpaceLeft;
    case EINVAL:
    case ENAMETOOLONG:
        return AFCStatus::InvalidArgument;
    default:
        return AFCStatus::IOError;
    }
}

// The text failWith() stores as the last error. A status without a case here, such as WriteError,
// gets the input/output text.
QString describe(int32_t status)
{
    switch (status) {
    case AFCStatus::NotFound:
        return QStringLiteral("No such file or directory");
    case AFCStatus::Exists:
        return QStringLiteral("File exists");
    case AFCStatus::DirectoryNotEmpty:
        return QStringLiteral("Directory not empty");
    case AFCStatus::IsDirectory:
        return QStringLiteral("Is a directory");
    case AFCStatus::ReadError:
        return QStringLiteral("Not a directory");
    case AFCStatus::PermissionDenied:
        return QStringLiteral("Permission denied");
    case AFCStatus::InvalidArgument:
        return QStringLiteral("Invalid argument");
    case AFCStatus::NotConnected:
        return QStringLiteral("Not connected");
    default:
        return QStringLiteral("Input/output error");
    }
}

// Success with exists false means that only the last component is missing, so a caller may create
// it at host. host is to be used only under Success.
struct Resolved {
    int32_t status = AFCStatus::Success;
    QByteArray host;   // the host path (for a missing last component: where it would be)
    bool exists = false;
    bool isRoot = false;
    struct stat st {};   // lstat of host when it exists
};

// Root "/srv" with the parts a and b gives "/srv/a/b"; no parts give the root itself. The parts
// must already be free of ".." for the result to stay inside root.
QByteArray hostOf(const QByteArray& root, const std::vector<QByteArray>& parts)
{
    QByteArray p = root;
    for (const QByteArray& c : parts) {
        p += '/';
        p += c;
    }
    return p;
}

// Resolves a device path inside root as the device resolves its own paths: ".." stops at the
// root, links are followed (the last component only when followLast), and a link's absolute
// target starts again at the root. Nothing it answers lies outside root.
Resolved resolve(const QString& rootFolder, const QString& devicePath, bool followLast)
{
    const QByteArray root = QFile::encodeName(rootFolder);
    std::deque<QByteArray> pending;
    // Empty pieces are dropped, so leading, doubled and trailing slashes mean nothing: "//a/b/"
    // gives a and b. "/" and an empty path leave nothing pending and end as the root.
    for (const QByteArray& c : devicePath.toUtf8().split('/')) {
        if (!c.isEmpty())
            pending.push_back(c);
    }
    // done holds the components walked so far, pending those still to come. "/a/../../b" adds a,
    // drops it, ignores the second ".." and ends at b below the root. A followed link gives way to
    // its target in done, so a later ".." steps back from the target, not from the link.
    std::vector<QByteArray> done;
    int links = 0;
    Resolved r;
    while (!pending.empty()) {
        const QByteArray c = pending.front();
        pending.pop_front();
        // A NUL would end the C string given to lstat() early, and the host would be asked about a
        // shorter name than the path holds.
        if (c.contains('\0')) {
            r.status = AFCStatus::InvalidArgument;
            return r;
        }
        if (c == ".")
            continue;
        if (c == "..") {
            if (!done.empty())
                done.pop_back();
            continue;
        }
        done.push_back(c);
        const QByteArray host = hostOf(root, done);
        struct stat st;
        if (::lstat(host.constData(), &st) != 0) {
            const int err = errno;
            // Only the last component may be missing: the caller learns where it would be, with
            // the status still Success. A gap earlier in the path goes on to become NotFound.
            if (err == ENOENT && pending.empty()) {
                r.host = host;
                return r;
            }
            r.status = statusOfErrno(err);
            return r;
        }
        const bool last = pending.empty();
        // Links are followed by hand, because the host would start an absolute target at its own
        // root. A link in the middle of the path is followed whatever followLast says, since the
        // rest of the path lies beyond it.
        if (S_ISLNK(st.st_mode) && (!last || followLast)) {
            // The count runs over the whole path, so two links that point at each other end with
            // IOError at the 33rd step instead of going round forever.
            if (++links > kMaxLinks) {
                r.status = AFCStatus::IOError;
                return r;
            }
            QByteArray target(4096, '\0');
            const ssize_t n = ::readlink(host.constData(), target.data(), static_cast<size_t>(target.size()));
            if (n < 0) {
                r.status = statusOfErrno(errno);
                return r;
            }
            // readlink() writes no terminator and returns the length, so the buffer is cut to what
            // was filled.
            target.truncate(static_cast<qsizetype>(n));
            // The link's own name goes, for a relative target counts from the folder that holds
            // the link. If /d/x points to "y/z", the path "/d/x/f" goes on with d done and y, z, f
            // pending.
            done.pop_back();
            if (target.startsWith('/'))
                done.clear();
            const QList<QByteArray> parts = target.split('/');
            // Pushing to the front from the last piece to the first keeps the target's order,
            // ahead of what was left of the path. A "." or ".." in the target then meets the same
            // checks as one in the path.
            for (auto it = parts.crbegin(); it != parts.crend(); ++it) {
                if (!it->isEmpty())
                    pending.push_front(*it);
            }
            continue;
        }
        // A plain file can't be passed through, not even to step back out of it: "/file/.." ends
        // here.
        if (!last && !S_ISDIR(st.st_mode)) {
            r.status = AFCStatus::NotFound;
            return r;
        }
        if (last) {
            r.host = host;
            r.exists = true;
            r.st = st;
            return r;
        }
    }
    // The path named a folder already walked (the root, or one left by "." and "..").
    r.host = hostOf(root, done);
    // The root is reached by "/", but also by "/a/.." or a followed link to "/". Callers that must
    // not touch the served folder itself therefore test this flag and not the path's text.
    r.isRoot = done.empty();
    if (::lstat(r.host.constData(), &r.st) != 0) {
        r.status = statusOfErrno(errno);
        return r;
    }
    r.exists = true;
    return r;
}

// Resolves a path that must name something; r.status tells why not.
bool resolveExisting(const QString& rootFolder, const QString& devicePath, bool followLast, Resolved& r)
{
    r = resolve(rootFolder, devicePath, followLast);
    // resolve() counts a missing last component as Success, which suits only callers that may
    // create it.
    if (r.status == AFCStatus::Success && !r.exists)
        r.status = AFCStatus::NotFound;
    return r.status == AFCStatus::Success;
}

// Whether the path's last component names an entry that can be made, removed or renamed.
bool namesAnEntry(const QString& devicePath)
{
    // "/a/b/" names b, while "/", "/a/." and "/a/.." name no entry. Only the text is looked at,
    // not the disk.
    const QStringList parts = devicePath.split('/', Qt::SkipEmptyParts);
    return !parts.isEmpty() && parts.last() != QLatin1String(".") && parts.last() != QLatin1String("..");
}

// Cuts the last component off the text without regard to links or "..": "/a/b" gives "/a", and
// both "/a" and "/" give "/".
QString parentOf(const QString& devicePath)
{
    QStringList parts = devicePath.split('/', Qt::SkipEmptyParts);
    if (!parts.isEmpty())
        parts.removeLast();
    return QStringLiteral("/") + parts.join('/');
}

// The value of "st_ifmt". The mode has to come from lstat(), as in Resolved, or a link would show
// as the thing it points to.
const char* kindOf(mode_t mode)
{
    if (S_ISDIR(mode))
        return "S_IFDIR";
    if (S_ISLNK(mode))
        return "S_IFLNK";
    if (S_ISCHR(mode))
        return "S_IFCHR";
    if (S_ISBLK(mode))
        return "S_IFBLK";
    if (S_ISFIFO(mode))
        return "S_IFIFO";
    if (S_ISSOCK(mode))
        return "S_IFSOCK";
    return "S_IFREG";
}

QByteArray number(long long v) { return QByteArray::number(v); }

// Reads until count bytes or the end; nullopt on a failure (errno tells).
std::optional<uint64_t> readUpTo(int fd, char* out, uint64_t count)
{
    uint64_t got = 0;
    while (got < count) {
        // One call asks for at most 1 GiB, which fits the signed count read() returns; 3 GiB take
        // at least three rounds. A short read just leads to another round for the rest.
        const size_t want = static_cast<size_t>(std::min<uint64_t>(count - got, 1u << 30));
        const ssize_t n = ::read(fd, out + got, want);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        if (n == 0)
            break;
        got += static_cast<uint64_t>(n);
    }
    return got;
}

// Writes all count bytes: 0, or the errno of a failure (-1 when nothing more would go).
int writeAll(int fd, const char* in, uint64_t count)
{
    uint64_t put = 0;
    while (put < count) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(count - put, 1u << 30));
        const ssize_t n = ::write(fd, in + put, want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        // Trying again after a zero count could go on forever. -1 can't be mistaken for an errno,
        // which is positive, and AFCFileRefWrite() turns it into WriteError.
        if (n == 0)
            return -1;
        put += static_cast<uint64_t>(n);
    }
    return 0;
}

}   // namespace

// ---- connection housekeeping (lock_ held) ----

SimulatedFramework::AFC* SimulatedFramework::afcFor(const afc_connection& connection, int32_t& status)
{
    // The cast gives null for an empty handle as well as for one of another type, and both end as
    // InvalidArgument.
    auto* afc = dynamic_cast<AFC*>(connection.get());
    if (afc == nullptr) {
        status = AFCStatus::InvalidArgument;
        return nullptr;
    }
    // The connection also counts as lost once its service is closed or its device is gone, even if
    // AFCConnectionClose() was never called.
    if (!afc->open || afc->service->isClosed() || afc->service->isDeviceGone()) {
        status = AFCStatus::NotConnected;
        return nullptr;
    }
    status = AFCStatus::Success;
    return afc;
}

// The common start of the calls that take a path: check the connection, record the call, then let
// an injected failure take over. After a null result the caller must not go on. lock_ is not a
// recursive mutex, so a helper like this one must not call a public method that takes it.
SimulatedFramework::AFC* SimulatedFramework::pathCall(const QString& name, const afc_connection& connection,
                                                      const QString& path, int32_t& status, const QVariant& detail)
{
    AFC* afc = afcFor(connection, status);
    // Recorded before the null test, so a call on a lost connection shows up too, with an empty
    // device.
    record(name, afc ? afc->device : QString(), path, detail);
    if (afc == nullptr)
        return nullptr;
    if ((status = afcFailure(*afc, name, path)))
        return nullptr;
    return afc;
}

// The same start for calls on an open file. On failure afc is null and status says why, but fd,
// path and partialBytes keep what was found: AFCFileRefRead() and AFCFileRefWrite() need them to
// carry out part of a call that is made to fail.
SimulatedFramework::FileCall SimulatedFramework::fileCall(const QString& name, const afc_connection& connection,
                                                          afc_file_ref file, const QVariant& detail)
{
    FileCall call;
    call.afc = afcFor(connection, call.status);
    // Without a connection there is no table to search and open is a blank iterator; known tests
    // afc first, so that iterator is never compared or read.
    const auto open = call.afc ? call.afc->files.find(file) : decltype(call.afc->files)::iterator();
    const bool known = call.afc && open != call.afc->files.end();
    if (known) {
        call.fd = open->second.fd;
        call.path = open->second.path;
    }
    record(name, call.afc ? call.afc->device : QString(), call.path, detail);
    if (call.afc == nullptr)
        return call;
    // A file number that isn't in the table, such as that of a closed file, fails before any
    // injected failure is asked for.
    if (!known)
        call.status = failWith(*call.afc, AFCStatus::InvalidArgument);
    else
        call.status = afcFailure(*call.afc, name, call.path, &call.partialBytes);
    if (call.status != 0)
        call.afc = nullptr;
    return call;
}

// Returns the status it was given, so a caller can fail in one statement. Success passes through
// and leaves the last error as it was, which AFCConnectionProcessOperation() relies on.
int32_t SimulatedFramework::failWith(AFC& afc, int32_t status)
{
    if (status != AFCStatus::Success)
        afc.lastErrorInfo = QVariantMap{{QStringLiteral("NSLocalizedDescription"), describe(status)}};
    return status;
}

int32_t SimulatedFramework::afcFailure(AFC& afc, const QString& call, const QString& path, uint64_t* bytes)
{
    // The outer optional tells whether the injected failure says anything about the last error,
    // the inner one what it becomes, where nullopt wipes it. With the outer one empty the earlier
    // error stays.
    std::optional<std::optional<QVariantMap>> info;
    const int32_t status = injected(call, afc.device, path, &info, bytes);
    if (status != 0 && info)
        afc.lastErrorInfo = *info;
    return status;
}

// ---- the file service ----

int32_t SimulatedFramework::AFCConnectionOpen(const std::shared_ptr<ServiceConnection>& service,
                                              afc_connection& connection)
{
    std::lock_guard<std::mutex> guard(lock_);
    // Only a simulated connection has a peer with a folder to serve. Null or another kind gives a
    // null sim, which is still recorded and then refused.
    auto sim = std::dynamic_pointer_cast<SimulatedServiceConnection>(service);
    record(QStringLiteral("AFCConnectionOpen"), sim ? sim->deviceId() : QString(),
           sim ? sim->serviceName() : QString());
    if (!sim)
        return AFCStatus::InvalidArgument;
    if (const int32_t status = injected(QStringLiteral("AFCConnectionOpen"), sim->deviceId(), QString()))
        return status;
    if (sim->isClosed() || sim->isDeviceGone())
        return AFCStatus::NotConnected;
    // A peer without a folder can't run this service, and the caller sees the same status as for a
    // closed connection.
    const std::optional<QString> root = sim->peer()->afcRoot();
    if (!root)
        return AFCStatus::NotConnected;
    auto afc = std::make_shared<AFC>(sim->deviceId(), *root, sim);
    afcConnections_.push_back(afc);
    connection = afc;
    return AFCStatus::Success;
}

int32_t SimulatedFramework::AFCConnectionClose(const afc_connection& connection)
{
    std::lock_guard<std::mutex> guard(lock_);
    // afcFor() isn't used here because it refuses a connection whose device is gone, and such a
    // connection must still be closable to release its files.
    auto* afc = dynamic_cast<AFC*>(connection.get());
    record(QStringLiteral("AFCConnectionClose"), afc ? afc->device : QString());
    if (afc == nullptr)
        return AFCStatus::InvalidArgument;
    if (!afc->open)
        return AFCStatus::NotConnected;
    afc->closeFiles();
    // afcFor() tests this flag, so later calls on the connection get NotConnected, and so does a
    // second close.
    afc->open = false;
    // The file service runs on the service connection: closing one closes both.
    afc->service->close();
    return AFCStatus::Success;
}

int32_t SimulatedFramework::AFCDeviceInfoOpen(const afc_connection& connection, afc_dictionary& info)
{
    std::lock_guard<std::mutex> guard(lock_);
    int32_t status = 0;
    AFC* afc = pathCall(QStringLiteral("AFCDeviceInfoOpen"), connection, QString(), status);
    if (afc == nullptr)
        return status;
    const Device* d = findDevice(afc->device);
    auto list = std::make_unique<FileList>();
    list->device = afc->device;
    // A device that isn't found gives an empty list, not a failure.
    if (d != nullptr) {
        for (const auto& pair : d->deviceInfo)
            list->pairs.emplace_back(pair.first.toUtf8(), pair.second.toUtf8());
    }
    info = std::move(list);
    return AFCStatus::Success;
}

int32_t SimulatedFramework::AFCFileInfoOpen(const afc_connection& connection, const QString& path, afc_dictionary& info)
{
    std::lock_guard<std::mutex> guard(lock_);
    int32_t status = 0;
    AFC* afc = pathCall(QStringLiteral("AFCFileInfoOpen"), connection, path, status);
    if (afc == nullptr)
        return status;
    Resolved r;
    // The last link isn't followed, so a link is described as itself and its target is added
    // further down.
    if (!resolveExisting(afc->root, path, false, r))
        return failWith(*afc, r.status);
    auto list = std::make_unique<FileList>();
    list->device = afc->device;
    list->path = path;
    // A fixed entry replaces the whole description, while the extra pairs below are added to the
    // real one. Both are looked up by the cleaned host path, so two device paths that resolve to
    // the same entry find the same pairs.
    const auto fixed = fixedFileInfo_.find(QDir::cleanPath(QFile::decodeName(r.host)));
    if (fixed != fixedFileInfo_.end()) {
        for (const auto& pair : fixed->second)
            list->pairs.emplace_back(pair.first.toUtf8(), pair.second.toUtf8());
        info = std::move(list);
        return AFCStatus::Success;
    }
    const struct stat& st = r.st;
    list->pairs.emplace_back("st_size", number(static_cast<long long>(st.st_size)));
    list->pairs.emplace_back("st_blocks", number(static_cast<long long>(st.st_blocks)));
    list->pairs.emplace_back("st_nlink", number(static_cast<long long>(st.st_nlink)));
    list->pairs.emplace_back("st_ifmt", kindOf(st.st_mode));
    // Times are given in whole nanoseconds: 1 second and 500000000 nanoseconds make 1500000000.
    list->pairs.emplace_back("st_mtime",
                             number(static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec));
    struct statx sx;
    // statx() can succeed on a file system that keeps no birth time, so the mask is tested too,
    // and the key is left out rather than given as zero.
    if (::statx(AT_FDCWD, r.host.constData(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) == 0 &&
        (sx.stx_mask & STATX_BTIME) != 0) {
        list->pairs.emplace_back("st_birthtime", number(static_cast<long long>(sx.stx_btime.tv_sec) * 1000000000LL +
                                                        sx.stx_btime.tv_nsec));
    }
    if (S_ISLNK(st.st_mode)) {
        QByteArray target(4096, '\0');
        const ssize_t n = ::readlink(r.host.constData(), target.data(), static_cast<size_t>(target.size()));
        if (n >= 0) {
            target.truncate(static_cast<qsizetype>(n));
            list->pairs.emplace_back("LinkTarget", target);
        }
    }
    const auto extra = extraFileInfo_.find(QDir::cleanPath(QFile::decodeName(r.host)));
    if (extra != extraFileInfo_.end()) {
        for (const auto& pair : extra->second)
            list->pairs.emplace_back(pair.first.toUtf8(), pair.second.toUtf8());
    }
    info = std::move(list);
    return AFCStatus::Success;
}

// Hands out one pair for each call. The end is no error: it is Success with key and value both
// null. The pointers lead into the list and must not be used once it is gone.
int32_t SimulatedFramework::AFCKeyValueRead(const afc_dictionary& info, const char** key, const char** value)
{
    std::lock_guard<std::mutex> guard(lock_);
    auto* list = dynamic_cast<FileList*>(info.get());
    record(QStringLiteral("AFCKeyValueRead"), list ? list->device : QString(), list ? list->path : QString());
    if (list == nullptr || key == nullptr || value == nullptr)
        return AFCStatus::InvalidArgument;
    *key = nullptr;
    *value = nullptr;
    // Returning before next moves on means that a repeated call still gets the pair that was due.
    if (const int32_t status = injected(QStringLiteral("AFCKeyValueRead"), list->device, list->path))
        return status;
    if (list->next < list->pairs.size()) {
        const auto& pair = list->pairs[list->next++];
        *key = pair.first.constData();
        *value = pair.second.constData();
    }
    return AFCStatus::Success;
}

// Takes no connection, so a list can be closed after the connection it came from.
int32_t SimulatedFramework::AFCKeyValueClose(afc_dictionary info)
{
    std::lock_guard<std::mutex> guard(lock_);
    auto* list = dynamic_cast<FileList*>(info.get());
    record(QStringLiteral("AFCKeyValueClose"), list ? list->device : QString(), list ? list->path : QString());
    return list ? AFCStatus::Success : AFCStatus::InvalidArgument;
}

// Reads the whole folder at once. AFCDirectoryRead() then walks that snapshot, so entries made or
// removed later don't show in it.
int32_t SimulatedFramework::AFCDirectoryOpen(const afc_connection& connection, const QString& path,
                                             afc_directory& folder)
{
    std::lock_guard<std::mutex> guard(lock_);
    int32_t status = 0;
    AFC* afc = pathCall(QStringLiteral("AFCDirectoryOpen"), connection, path, status);
    if (afc == nullptr)
        return status;
    Resolved r;
    if (!resolveExisting(afc->root, path, true, r))
        return failWith(*afc, r.status);
    if (!S_ISDIR(r.st.st_mode))
        return failWith(*afc, AFCStatus::ReadError);
    DIR* dir = ::opendir(r.host.constData());
    if (dir == nullptr)
        return failWith(*afc, statusOfErrno(errno));
    auto list = std::make_unique<Folder>();
    list->device = afc->device;
    list->path = path;
    while (struct dirent* e = ::readdir(dir)) {
        const QByteArray name(e->d_name);
        if (name != "." && name != "..")
            list->names.push_back(name);
    }
    ::closedir(dir);
    // readdir() promises no order; sorting by bytes makes the listing repeatable. "." and ".." are
    // put in front afterwards, since a name such as "+x" would sort ahead of them.
    std::sort(list->names.begin(), list->names.end());
    list->names.insert(list->names.begin(), {QByteArray("."), QByteArray("..")});
    folder = std::move(list);
    return AFCStatus::Success;
}

int32_t SimulatedFramework::AFCDirectoryRead(const afc_connection& connection, const afc_directory& folder,
                                             const char** name)
{
    std::lock_guard<std::mutex> guard(lock_);
    auto* list = dynamic_cast<Folder*>(folder.get());
    int32_t status = 0;
    AFC* afc = pathCall(QStringLiteral("AFCDirectoryRead"), connection, list ? list->path : QString(), status);
    // pathCall() has run by now, so a call with bad arguments is recorded as well, and
    // InvalidArgument wins over the connection's own status.
    if (name == nullptr || list == nullptr)
        return AFCStatus::InvalidArgument;
    *name = nullptr;
    if (afc == nullptr)
        return status;
    // Past the last name the caller gets Success with a null name. The pointer leads into the
    // folder's list and lasts no longer than it.
    if (list->next < list->names.size())
        *name = list->names[list->next++].constData();
    return AFCStatus::Success;
}

int32_t SimulatedFramework::AFCDirectoryClose(const afc_connection& connection, afc_directory folder)
{
    std::lock_guard<std::mutex> guard(lock_);
    auto* list = dynamic_cast<Folder*>(folder.get());
    // The connection serves only the record here, so a folder can be closed after its connection.
    auto* afc = dynamic_cast<AFC*>(connection.get());
    record(QStringLiteral("AFCDirectoryClose"), afc ? afc->device : QString(), list ? list->path : QString());
    return list ? AFCStatus::Success : AFCStatus::InvalidArgument;
}

// Climbs until a parent resolves, then comes back down. With only /a there, "/a/b/c" is NotFound
// and set aside, "/a/b" has its parent and is made, and then "/a/b/c" is taken up again and made.
int32_t SimulatedFramework::AFCDirectoryCreate(const afc_connection& connection, const QString& path)
{
    std::lock_guard<std::mutex> guard(lock_);
    int32_t status = 0;
    AFC* afc = pathCall(QStringLiteral("AFCDirectoryCreate"), connection, path, status);
    if (afc == nullptr)
        return status;
    // Missing folders on the way are made too; an existing folder is success.
    QStringList missing;
    QString at = path;
    for (;;) {
        const Resolved r = resolve(afc->root, at, true);
        if (r.status == AFCStatus::Success) {
            // A plain file in the way is met here: "/file/b" is NotFound, its parent "/file"
            // resolves, and the answer is Exists.
            if (r.exists && !S_ISDIR(r.st.st_mode))
                return failWith(*afc, AFCStatus::Exists);
            if (!r.exists && ::mkdir(r.host.constData(), 0755) != 0)
                return failWith(*afc, statusOfErrno(errno));
            if (missing.isEmpty())
                break;
            at = missing.takeLast();
            continue;
        }
        if (r.status != AFCStatus::NotFound || !namesAnEntry(at))
            return failWith(*afc, r.status);
        missing.append(at);
        at = parentOf(at);
    }
    return AFCStatus::Success;
}

int32_t SimulatedFramework::AFCRemovePath(const afc_connection& connection, const QString& path)
{
    std::lock_guard<std::mutex> guard(lock_);
    int32_t status = 0;
    AFC* afc = pathCall(QStringLiteral("AFCRemovePath"), connection, path, status);
    if (afc == nullptr)
        return status;
    Resolved r;
    if (!resolveExisting(afc->root, path, false, r))
        return failWith(*afc, r.status);
    // The root is tested first because it has a status of its own: "/a/.." is PermissionDenied,
    // while "/a/b/.." reaches a folder only by stepping back and is InvalidArgument.
    if (r.isRoot)
        return failWith(*afc, AFCStatus::PermissionDenied);
    if (!namesAnEntry(path))
        return failWith(*afc, AFCStatus::InvalidArgument);
    // rmdir() takes only an empty folder, so nothing is removed along with its contents. A link is
    // unlinked itself and its target stays.
    const int rc = S_ISDIR(r.st.st_mode) ? ::rmdir(r.host.constData()) : ::unlink(r.host.constData());
    // A host may report a folder that isn't empty as EEXIST instead of ENOTEMPTY, and
    // statusOfErrno() alone would turn that into Exists.
    if (rc != 0)
        return failWith(*afc, errno == EEXIST ? AFCStatus::DirectoryNotEmpty : statusOfErrno(errno));
    return AFCStatus::Success;
}

int32_t SimulatedFramework::AFCRenamePath(const afc_connection& connection, const QString& oldPath,
                                          const QString& newPath)
{
    std::lock_guard<std::mutex> guard(lock_);
    int32_t status = 0;
    AFC* afc = pathCall(QStringLiteral("AFCRenamePath"), connection, oldPath, status, newPath);
    if (afc == nullptr)
        return status;
    Resolved from;
    if (!resolveExisting(afc->root, oldPath, false, from))
        return failWith(*afc, from.status);
    // The new name may be free or taken, since only the status is tested; rename() decides whether
    // an existing entry can be replaced. A last link isn't followed in either path, so the link
    // itself is moved or replaced.
    const Resolved to = resolve(afc->root, newPath, false);
    if (to.status != AFCStatus::Success)
        return failWith(*afc, to.status);
    if (from.isRoot || to.isRoot || !namesAnEntry(oldPath) || !namesAnEntry(newPath))
        return failWith(*afc, AFCStatus::InvalidArgument);
    if (::rename(from.host.constData(), to.host.constData()) != 0)
        return failWith(*afc, statusOfErrno(errno));
    return AFCStatus::Success;
}

// A symbolic link keeps its target text as given and may point to nothing; resolve() reads it when
// a path passes through. A hard link's target is a device path that must exist now. For a new link
// in /d, the target "x" thus means /d/x when symbolic but /x when hard.
int32_t SimulatedFramework::AFCLinkPath(const afc_connection& connection, int64_t type, const QString& target,
                                        const QString& newPath)
{
    std::lock_guard<std::mutex> guard(lock_);
    int32_t status = 0;
    AFC* afc = pathCall(QStringLiteral("AFCLinkPath"), connection, newPath, status,
                        QVariantList{static_cast<qlonglong>(type), target});
    if (afc == nullptr)
        return status;
    // A symbolic target never goes through resolve(), which would catch a NUL, so it is checked
    // here; symlink() would store only the text before it.
    if (!namesAnEntry(newPath) || target.isEmpty() || target.contains(QChar(0)))
        return failWith(*afc, AFCStatus::InvalidArgument);
    const Resolved made = resolve(afc->root, newPath, false);
    if (made.status != AFCStatus::Success)
        return failWith(*afc, made.status);
    if (made.exists)
        return failWith(*afc, AFCStatus::Exists);
    if (type == AFC_LINK_SYMBOLIC) {
        if (::symlink(target.toUtf8().constData(), made.host.constData()) != 0)
            return failWith(*afc, statusOfErrno(errno));
        return AFCStatus::Success;
    }
    if (type != AFC_LINK_HARD)
        return failWith(*afc, AFCStatus::InvalidArgument);
    Resolved existing;
    // Not following a last link agrees with link(), which on Linux makes a second name for the
    // link itself.
    if (!resolveExisting(afc->root, target, false, existing))
        return failWith(*afc, existing.status);
    if (::link(existing.host.constData(), made.host.constData()) != 0)
        return failWith(*afc, statusOfErrno(errno));
    return AFCStatus::Success;
}

int32_t SimulatedFramework::AFCFileRefOpen(const afc_connection& connection, const QString& path, int64_t mode,
                                           afc_file_ref& file)
{
    std::lock_guard<std::mutex> guard(lock_);
    int32_t status = 0;
    AFC* afc = pathCall(QStringLiteral("AFCFileRefOpen"), connection, path, status, static_cast<qlonglong>(mode));
    if (afc == nullptr)
        return status;
    int flags = 0;
    // Only AFC_OPEN_WRITE creates a missing file, and it also empties an existing one.
    // AFC_OPEN_READWRITE does neither.
    switch (mode) {
    case AFC_OPEN_READ:
        flags = O_RDONLY;
        break;
    case AFC_OPEN_WRITE:
        flags = O_WRONLY | O_CREAT | O_TRUNC;
        break;
    case AFC_OPEN_READWRITE:
        flags = O_RDWR;
        break;
    default:
        return failWith(*afc, AFCStatus::InvalidArgument);
    }
    const Resolved r = resolve(afc->root, path, true);
    if (r.status != AFCStatus::Success)
        return failWith(*afc, r.status);
    if (!r.exists && mode != AFC_OPEN_WRITE)
        return failWith(*afc, AFCStatus::NotFound);
    // open() would accept a folder for reading, so folders are refused here for every mode.
    if (r.exists && S_ISDIR(r.st.st_mode))
        return failWith(*afc, AFCStatus::IsDirectory);
    // resolve() has already followed the links, so host should be none itself; O_NOFOLLOW makes
    // open() fail if one has taken its place since. The permissions apply only to a file created
    // here.
    const int fd = ::open(r.host.constData(), flags | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return failWith(*afc, statusOfErrno(errno));
    // The number counts up with each opened file, so a late call with a closed file's number
    // doesn't reach a newer file. The descriptor stays in the table until AFCFileRefClose() or the
    // closing of the connection.
    const afc_file_ref ref = afc->nextFile++;
    afc->files[ref] = {fd, path};
    file = ref;
    return AFCStatus::Success;
}

int32_t SimulatedFramework::AFCFileRefRead(const afc_connection& connection, afc_file_ref file, void* buffer,
                                           uint64_t& length)
{
    std::lock_guard<std::mutex> guard(lock_);
    // length comes in as the size of the buffer and goes out as the count read. It is zeroed
    // first, so a failing call leaves 0. Fewer bytes than asked, or none at the end of the file,
    // is still success.
    const uint64_t capacity = length;
    length = 0;
    const FileCall call =
        fileCall(QStringLiteral("AFCFileRefRead"), connection, file, static_cast<qulonglong>(capacity));
    // With a capacity of 100 and 40 partial bytes, up to 40 bytes are read and the position moves
    // past them, while length stays 0. The smaller of the two numbers keeps the read inside the
    // buffer.
    if (call.afc == nullptr) {
        // A read cut short: what it took is gone from the file's position, and nothing is told.
        if (call.partialBytes > 0 && call.fd >= 0 && buffer != nullptr)
            readUpTo(call.fd, static_cast<char*>(buffer), std::min(capacity, call.partialBytes));
        return call.status;
    }
    if (buffer == nullptr && capacity > 0)
        return failWith(*call.afc, AFCStatus::InvalidArgument);
    const std::optional<uint64_t> got = readUpTo(call.fd, static_cast<char*>(buffer), capacity);
    if (!got)
        return failWith(*call.afc, errno == EISDIR ? AFCStatus::IsDirectory : AFCStatus::ReadError);
    length = *got;
    return AFCStatus::Success;
}

int32_t SimulatedFramework::AFCFileRefWrite(const afc_connection& connection, afc_file_ref file, const void* bytes,
                                            uint32_t length)
{
    std::lock_guard<std::mutex> guard(lock_);
    const FileCall call =
        fileCall(QStringLiteral("AFCFileRefWrite"), connection, file, static_cast<qulonglong>(length));
    // The count is held to length, so 10 partial bytes for a write of 4 take no more than the 4
    // given.
    if (call.afc == nullptr) {
        // A write cut short: the first bytes reach the file, and the call fails.
        if (call.partialBytes > 0 && call.fd >= 0 && bytes != nullptr)
            writeAll(call.fd, static_cast<const char*>(bytes), std::min<uint64_t>(length, call.partialBytes));
        return call.status;
    }
    if (bytes == nullptr && length > 0)
        return failWith(*call.afc, AFCStatus::InvalidArgument);
    // The device takes all of it or the call fails: a short count is never success.
    if (const int err = writeAll(call.fd, static_cast<const char*>(bytes), length))
        return failWith(*call.afc, err > 0 ? statusOfErrno(err) : AFCStatus::WriteError);
    return AFCStatus::Success;
}

int32_t SimulatedFramework::AFCFileRefSeek(const afc_connection& connection, afc_file_ref file, int64_t offset,
                                           int32_t whence)
{
    std::lock_guard<std::mutex> guard(lock_);
    const FileCall call = fileCall(QStringLiteral("AFCFileRefSeek"), connection, file,
                                   QVariantList{static_cast<qlonglong>(offset), whence});
    if (call.afc == nullptr)
        return call.status;
    // Any code but 0, 1 or 2 becomes -1 and fails without a seek. lseek() allows a place beyond
    // the end of the file; one before its start is InvalidArgument.
    const int how = whence == 0 ? SEEK_SET : whence == 1 ? SEEK_CUR : whence == 2 ? SEEK_END : -1;
    if (how < 0 || ::lseek(call.fd, static_cast<off_t>(offset), how) < 0)
        return failWith(*call.afc, AFCStatus::InvalidArgument);
    return AFCStatus::Success;
}

int32_t SimulatedFramework::AFCFileRefTell(const afc_connection& connection, afc_file_ref file, uint64_t& position)
{
    std::lock_guard<std::mutex> guard(lock_);
    const FileCall call = fileCall(QStringLiteral("AFCFileRefTell"), connection, file);
    if (call.afc == nullptr)
        return call.status;
    // Moving by 0 from the current place changes nothing and returns the position.
    const off_t at = ::lseek(call.fd, 0, SEEK_CUR);
    if (at < 0)
        return failWith(*call.afc, AFCStatus::IOError);
    position = static_cast<uint64_t>(at);
    return AFCStatus::Success;
}

int32_t SimulatedFramework::AFCFileRefSetFileSize(const afc_connection& connection, afc_file_ref file, uint64_t size)
{
    std::lock_guard<std::mutex> guard(lock_);
    const FileCall call =
        fileCall(QStringLiteral("AFCFileRefSetFileSize"), connection, file, static_cast<qulonglong>(size));
    if (call.afc == nullptr)
        return call.status;
    // A size above the largest off_t would turn negative in the cast below.
    if (size > static_cast<uint64_t>(std::numeric_limits<off_t>::max()))
        return failWith(*call.afc, AFCStatus::InvalidArgument);
    // A file that grows is filled with zero bytes, and the position stays where it was, even if it
    // now lies past the end.
    if (::ftruncate(call.fd, static_cast<off_t>(size)) != 0)
        return failWith(*call.afc, statusOfErrno(errno));
    return AFCStatus::Success;
}

int32_t SimulatedFramework::AFCFileRefClose(const afc_connection& connection, afc_file_ref file)
{
    std::lock_guard<std::mutex> guard(lock_);
    // An injected failure returns with the file still open and in the table, so it can be closed
    // by a later call.
    const FileCall call = fileCall(QStringLiteral("AFCFileRefClose"), connection, file);
    if (call.afc == nullptr)
        return call.status;
    ::close(call.fd);
    call.afc->files.erase(file);
    return AFCStatus::Success;
}

// Only builds the operation; no file is touched until AFCConnectionProcessOperation(). No
// connection is involved, so the record has no device, and an injected failure shows as a null
// result.
afc_operation SimulatedFramework::AFCOperationCreateSetModTime(const QString& path, uint64_t nanoseconds)
{
    std::lock_guard<std::mutex> guard(lock_);
    record(QStringLiteral("AFCOperationCreateSetModTime"), QString(), path, static_cast<qulonglong>(nanoseconds));
    if (injected(QStringLiteral("AFCOperationCreateSetModTime"), QString(), path))
        return nullptr;
    auto op = std::make_unique<Operation>();
    op->path = path;
    op->nanoseconds = nanoseconds;
    return op;
}

// Two statuses are at work: the returned one tells whether the operation was run, op->result how
// it ended. A missing file thus gives Success here and NotFound from
// AFCOperationGetResultStatus(). The timeout is recorded and has no other effect.
int32_t SimulatedFramework::AFCConnectionProcessOperation(const afc_connection& connection,
                                                          const afc_operation& operation, double timeoutSeconds)
{
    std::lock_guard<std::mutex> guard(lock_);
    auto* op = dynamic_cast<Operation*>(operation.get());
    int32_t status = 0;
    AFC* afc = pathCall(QStringLiteral("AFCConnectionProcessOperation"), connection, op ? op->path : QString(), status,
                        timeoutSeconds);
    if (afc == nullptr)
        return status;
    if (op == nullptr)
        return failWith(*afc, AFCStatus::InvalidArgument);
    // A failing result, as the device would report it.
    if (const int32_t result = afcFailure(*afc, QStringLiteral("AFCOperationGetResultStatus"), op->path)) {
        op->result = result;
        return AFCStatus::Success;
    }
    const Resolved r = resolve(afc->root, op->path, true);
    int32_t result = r.status;
    if (result == AFCStatus::Success && !r.exists)
        result = AFCStatus::NotFound;
    if (result == AFCStatus::Success) {
        // The first entry is the access time, which UTIME_OMIT leaves alone. The second is the new
        // modification time, split into its parts: 1500000000 becomes 1 second and 500000000
        // nanoseconds.
        struct timespec times[2];
        times[0].tv_sec = 0;
        times[0].tv_nsec = UTIME_OMIT;
        times[1].tv_sec = static_cast<time_t>(op->nanoseconds / 1000000000ULL);
        times[1].tv_nsec = static_cast<long>(op->nanoseconds % 1000000000ULL);
        if (::utimensat(AT_FDCWD, r.host.constData(), times, AT_SYMLINK_NOFOLLOW) != 0)
            result = statusOfErrno(errno);
    }
    // For a failure this also sets the connection's last error; Success is passed on unchanged.
    op->result = failWith(*afc, result);
    return AFCStatus::Success;
}

// Failures injected under this name are asked for in AFCConnectionProcessOperation(), not here.
// Until that has run the operation has no result, and the answer is UnknownError.
int32_t SimulatedFramework::AFCOperationGetResultStatus(const afc_operation& operation)
{
    std::lock_guard<std::mutex> guard(lock_);
    auto* op = dynamic_cast<Operation*>(operation.get());
    record(QStringLiteral("AFCOperationGetResultStatus"), QString(), op ? op->path : QString());
    if (op == nullptr)
        return AFCStatus::InvalidArgument;
    return op->result.value_or(AFCStatus::UnknownError);
}

// The same fixed number for any handle, even a null one.
double SimulatedFramework::AFCConnectionGetIOTimeout(const afc_connection& connection)
{
    std::lock_guard<std::mutex> guard(lock_);
    auto* afc = dynamic_cast<AFC*>(connection.get());
    record(QStringLiteral("AFCConnectionGetIOTimeout"), afc ? afc->device : QString());
    return 60.0;
}

// afcFor() isn't used, so the error can still be read after the connection was closed. A later
// success doesn't clear it, so it may belong to an earlier call than the last one.
std::optional<QVariantMap> SimulatedFramework::AFCConnectionCopyLastErrorInfo(const afc_connection& connection)
{
    std::lock_guard<std::mutex> guard(lock_);
    auto* afc = dynamic_cast<AFC*>(connection.get());
    record(QStringLiteral("AFCConnectionCopyLastErrorInfo"), afc ? afc->device : QString());
    if (afc == nullptr)
        return std::nullopt;
    return afc->lastErrorInfo;
}
