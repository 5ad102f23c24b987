/*
 * Serves files on a device over an AFC connection: information, listings, changes, open files and
 * copies in both directions. Each operation takes its own shared hold on the connection through
 * connection() or connectionFor(), calls the framework with it, and mostly passes the status to
 * checkStatus(), which keeps the last error up to date. afcLock_ guards only the pointer afc_, not
 * the framework calls, so close() can drop the connection while an operation or an open file still
 * holds it. openFileService() has to succeed before anything else works. The small classes at the
 * end differ in the service they name.
 */
#include "device_services/AFCDirectoryAccess.h"

#include "device_services/AMDevice.h"
#include "device_services/DeviceServiceNotifications.h"
#include "device_services/LocalFiles.h"
#include "platform/NotificationCenter.h"
#include "settings/Helpers.h"

#include <QFile>

#include <algorithm>
#include <any>
#include <limits>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kMediaService = QStringLiteral("com.apple.afc");
const QString kCrashLogService = QStringLiteral("com.apple.crashreportcopymobile");
const QString kRootService = QStringLiteral("com.apple.afc2");

const QString kNotOpen = QStringLiteral("Connection is not open");
const QString kInputPathNil = QStringLiteral("Input path is nil");
const QString kPathNil = QStringLiteral("Path is nil");
const QString kWontOverwrite = QStringLiteral("Won't overwrite existing file");

// A name a folder listing may hand on: one entry of that folder.
bool isEntryName(const QString& name)
{
    // Callers join these names to the folder's path. "." and ".." would send walk() back into the
    // same folder or up to its parent, and a name with a slash would not be an entry of this
    // folder.
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") && !name.contains('/');
}

// The last component of a local path, trailing slashes left out.
QString lastComponent(QString path)
{
    // A lone "/" is kept by the size test and gives an empty name. "/tmp/photos//" gives "photos";
    // a path without a slash gives itself, since lastIndexOf() returns -1 and mid(0) takes it all.
    while (path.size() > 1 && path.endsWith('/'))
        path.chop(1);
    return path.mid(path.lastIndexOf('/') + 1);
}

// The entry names of a local folder in byte order; nullopt when it cannot be read.
std::optional<QStringList> localEntries(const QString& folder)
{
    DIR* dir = ::opendir(QFile::encodeName(folder).constData());
    if (dir == nullptr)
        return std::nullopt;
    std::vector<QByteArray> names;
    while (const dirent* e = ::readdir(dir)) {
        // A copy is needed: the entry readdir() returns may be overwritten by the next call.
        const QByteArray name(e->d_name);
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(dir);
    // Sorted before decoding, so the order is that of the raw bytes and no locale plays a part:
    // "B" (0x42) comes before "a" (0x61).
    std::sort(names.begin(), names.end());
    QStringList out;
    for (const QByteArray& n : names)
        out.append(QFile::decodeName(n));
    return out;
}

std::optional<QString> localLinkText(const QString& path)
{
    QByteArray target(4096, '\0');
    const ssize_t n =
        ::readlink(QFile::encodeName(path).constData(), target.data(), static_cast<size_t>(target.size()));
    // readlink() adds no terminator and cuts a long target without saying so. A result that fills
    // all 4096 bytes may therefore be incomplete and counts as a failure; the longest text
    // accepted is 4095 bytes.
    if (n < 0 || n >= target.size())
        return std::nullopt;
    target.truncate(static_cast<qsizetype>(n));
    return QFile::decodeName(target);
}

}   // namespace

AFCDirectoryAccess::AFCDirectoryAccess(const QString& serviceName, AMDevice& device)
    : AMService(serviceName, device), serviceName_(serviceName)
{
}

AFCDirectoryAccess::~AFCDirectoryAccess() { close(); }

bool AFCDirectoryAccess::openFileService()
{
    afc_connection handle;
    const int32_t status = framework()->AFCConnectionOpen(service(), handle);
    // Success without a handle is also a failure and is recorded as UnknownError. The service
    // connection is closed in both cases, so a failed opening does not keep it.
    if (status != 0 || !handle) {
        checkStatus(status != 0 ? status : AFCStatus::UnknownError, "AFCConnectionOpen");
        service()->close();
        return false;
    }
    std::lock_guard<std::mutex> guard(afcLock_);
    afc_ = std::make_shared<AFCConnection>(framework(), std::move(handle));
    return true;
}

// ---- housekeeping ----

bool AFCDirectoryAccess::checkStatus(int32_t status, const char* from)
{
    // Success wipes the previous error, so after a chain of calls the last error belongs to the
    // latest step that was checked.
    if (status == 0) {
        clearLastError();
        return true;
    }
    // The cast to unsigned shows a negative status as its 32-bit pattern: 8 becomes 0x0008 and -1
    // becomes 0xFFFFFFFF. Padding to four digits does not shorten longer codes.
    const QString text = QStringLiteral("%1 failed: Return code = 0x%2")
                             .arg(QString::fromUtf8(from ? from : ""))
                             .arg(QString::number(static_cast<quint32>(status), 16).toUpper().rightJustified(4, '0'));
    // A path the device does not have is an answer: the loader asks for absent databases.
    if (status == AFCStatus::NotFound)
        setLastErrorQuietly(text);
    else
        setLastError(text);
    return false;
}

std::shared_ptr<AFCConnection> AFCDirectoryAccess::connection()
{
    // The caller's copy keeps the connection alive until its operation ends, even if close() runs
    // on another thread meanwhile. The lock is held just for the copy, so a slow device call does
    // not block isOpen() or close().
    std::shared_ptr<AFCConnection> c;
    {
        std::lock_guard<std::mutex> guard(afcLock_);
        c = afc_;
    }
    if (!c)
        setLastError(kNotOpen);
    return c;
}

std::shared_ptr<AFCConnection> AFCDirectoryAccess::connectionFor(std::initializer_list<Argument> arguments)
{
    // Arguments are checked in the order given and before the connection, so a missing path is
    // reported as such even when the connection is closed. Callers may dereference their optionals
    // once they get a non-null result.
    for (const Argument& a : arguments) {
        if (!a.value) {
            setLastError(a.missing);
            return nullptr;
        }
    }
    return connection();
}

std::shared_ptr<AFCConnection> AFCDirectoryAccess::connectionFor(const std::optional<QString>& path)
{
    return connectionFor({{path, kInputPathNil}});
}

bool AFCDirectoryAccess::ensureConnectionIsOpen() { return connection() != nullptr; }

bool AFCDirectoryAccess::isOpen() const
{
    std::lock_guard<std::mutex> guard(afcLock_);
    return afc_ != nullptr;
}

void AFCDirectoryAccess::close()
{
    // Declared outside the locked block so that the connection, if this was its last holder, is
    // destroyed after afcLock_ is released. A second close() swaps out a null pointer and does
    // nothing.
    std::shared_ptr<AFCConnection> c;
    {
        std::lock_guard<std::mutex> guard(afcLock_);
        c.swap(afc_);
    }
    // Letting go here closes the framework's connection, unless an open file still holds it.
}

// ---- information ----

std::optional<QVariantMap> AFCDirectoryAccess::readKeyValues(AFCConnection& c, afc_dictionary& list)
{
    MobileDeviceFramework& fw = c.framework();
    QVariantMap values;
    bool ok = true;
    // A null key or value with status 0 marks the end of the list. A failing status ends the loop
    // too, but then the pairs read so far are discarded.
    for (;;) {
        const char* key = nullptr;
        const char* value = nullptr;
        const int32_t status = fw.AFCKeyValueRead(list, &key, &value);
        if (status != 0) {
            ok = checkStatus(status, "AFCKeyValueRead");
            break;
        }
        if (key == nullptr || value == nullptr)
            break;
        const QString k = QString::fromUtf8(key);
        // A link target stays text even if it looks like a number; the other values go through
        // afcInfoValue(), which may give them another type.
        values.insert(k, k == QLatin1String("LinkTarget") ? QVariant(QString::fromUtf8(value)) : afcInfoValue(value));
    }
    // Reached on both outcomes, so the list is closed exactly once, and callers must not use it
    // afterwards.
    fw.AFCKeyValueClose(std::move(list));
    if (!ok)
        return std::nullopt;
    clearLastError();
    return values;
}

std::optional<QVariantMap> AFCDirectoryAccess::deviceInfo()
{
    std::shared_ptr<AFCConnection> c = connection();
    if (!c)
        return std::nullopt;
    afc_dictionary list;
    if (!checkStatus(c->framework().AFCDeviceInfoOpen(c->handle(), list), "AFCDeviceInfoOpen"))
        return std::nullopt;
    return readKeyValues(*c, list);
}

std::optional<AFCFileInfo> AFCDirectoryAccess::getFileInfo(const std::optional<QString>& path)
{
    std::shared_ptr<AFCConnection> c = connectionFor(path);
    if (!c)
        return std::nullopt;
    afc_dictionary list;
    if (!checkStatus(c->framework().AFCFileInfoOpen(c->handle(), *path, list), "AFCFileInfoOpen"))
        return std::nullopt;
    std::optional<QVariantMap> values = readKeyValues(*c, list);
    if (!values)
        return std::nullopt;
    values->insert(QStringLiteral("path"), *path);
    // The device gives these times in nanoseconds since 1970. 1700000000123456789 becomes
    // 1700000000 s in UTC, and the fraction is dropped. A value that did not arrive as an integer
    // is left as it is.
    for (const char* key : {"st_birthtime", "st_mtime"}) {
        const auto it = values->find(QLatin1String(key));
        if (it != values->end() && it->typeId() == QMetaType::LongLong)
            *it = QDateTime::fromSecsSinceEpoch(it->toLongLong() / 1000000000LL, Qt::UTC);
    }
    return AFCFileInfo(std::move(*values));
}

bool AFCDirectoryAccess::fileExistsAtPath(const std::optional<QString>& path)
{
    std::shared_ptr<AFCConnection> c = connectionFor(path);
    if (!c)
        return false;
    afc_dictionary list;
    // Bypasses checkStatus(), so a missing path leaves the last error as it was. Every non-zero
    // status counts as "does not exist", not just NotFound.
    if (c->framework().AFCFileInfoOpen(c->handle(), *path, list) != 0)
        return false;
    c->framework().AFCKeyValueClose(std::move(list));
    clearLastError();
    return true;
}

// ---- listings ----

std::optional<QStringList> AFCDirectoryAccess::readNames(AFCConnection& c, const QString& path, int32_t& openStatus)
{
    MobileDeviceFramework& fw = c.framework();
    afc_directory folder;
    // The status of the open goes back to the caller separately from later read errors: walk()
    // needs it to tell a file, which cannot be opened as a folder, from a real failure.
    openStatus = fw.AFCDirectoryOpen(c.handle(), path, folder);
    if (!checkStatus(openStatus, "AFCDirectoryOpen"))
        return std::nullopt;
    QStringList names;
    bool ok = true;
    for (;;) {
        const char* name = nullptr;
        const int32_t status = fw.AFCDirectoryRead(c.handle(), folder, &name);
        if (status != 0) {
            ok = checkStatus(status, "AFCDirectoryRead");
            break;
        }
        if (name == nullptr)
            break;
        const QString n = QString::fromUtf8(name);
        if (isEntryName(n))
            names.append(n);
    }
    fw.AFCDirectoryClose(c.handle(), std::move(folder));
    if (!ok)
        return std::nullopt;
    clearLastError();
    return names;
}

std::optional<QStringList> AFCDirectoryAccess::directoryContents(const std::optional<QString>& path)
{
    std::shared_ptr<AFCConnection> c = connectionFor(path);
    if (!c)
        return std::nullopt;
    int32_t status = 0;
    return readNames(*c, *path, status);
}

std::optional<QStringList> AFCDirectoryAccess::walk(AFCConnection& c, const QString& start, bool includeSelf)
{
    // Goes depth first with its own stack instead of recursion. A folder is listed after its
    // contents, with a trailing slash: for "/a" holding file x and folder b with file y, the
    // result is "/a/x", "/a/b/y", "/a/b/", "/a/". Without includeSelf no folder that was entered
    // is listed, at whatever level. Any failure other than the ReadError case drops the whole
    // result.
    QStringList out;
    int32_t status = 0;
    std::optional<QStringList> names = readNames(c, start, status);
    if (!names) {
        // A listing that breaks off after a successful open has status 0 here, so it fails the
        // walk and is not mistaken for a file.
        if (status != AFCStatus::ReadError)
            return std::nullopt;
        // The start is a file.
        clearLastError();
        return QStringList{start};
    }
    struct Level {
        QString path;
        QStringList children;
        qsizetype next = 0;
    };
    const auto levelOf = [](const QString& path, const QStringList& childNames) {
        Level level{path, {}, 0};
        for (const QString& name : childNames)
            level.children.append(path + QLatin1Char('/') + name);
        return level;
    };
    std::vector<Level> levels;
    levels.push_back(levelOf(start, *names));
    while (!levels.empty()) {
        if (levels.back().next == levels.back().children.size()) {
            if (includeSelf)
                out.append(levels.back().path + QLatin1Char('/'));
            levels.pop_back();
            continue;
        }
        // The index moves on before the child is entered, so the walk resumes at the next sibling.
        // The child is copied because push_back() below may move the levels in memory.
        const QString child = levels.back().children.at(levels.back().next++);
        // The kind of the entry itself: a link (to a folder or not) is an entry of its own and
        // is never followed, so a link cycle ends here.
        afc_dictionary list;
        if (!checkStatus(c.framework().AFCFileInfoOpen(c.handle(), child, list), "AFCFileInfoOpen"))
            return std::nullopt;
        const std::optional<QVariantMap> info = readKeyValues(c, list);
        if (!info)
            return std::nullopt;
        if (AFCFileInfo(*info).isDirectory()) {
            // The stack includes the start, so folders up to kMaxListingDepth levels below it are
            // entered. With a limit of 3, the stack holds 4 levels when a folder at level 4 turns
            // up, and the walk fails.
            if (static_cast<int>(levels.size()) > kMaxListingDepth) {
                setLastError(
                    QStringLiteral("Folders nested deeper than %1 levels at %2").arg(kMaxListingDepth).arg(child));
                return std::nullopt;
            }
            names = readNames(c, child, status);
            if (names) {
                levels.push_back(levelOf(child, *names));
                continue;
            }
            // A folder that answers ReadError when opened is listed like a file, without a
            // trailing slash.
            if (status != AFCStatus::ReadError)
                return std::nullopt;
        }
        out.append(child);
    }
    // Removes the error that checkStatus() recorded for an entry whose ReadError was accepted
    // above.
    clearLastError();
    return out;
}

std::optional<QStringList> AFCDirectoryAccess::recursiveDirectoryContentsWithoutSorting(
    const std::optional<QString>& path, bool includeSelf)
{
    std::shared_ptr<AFCConnection> c = connectionFor(path);
    if (!c)
        return std::nullopt;
    return walk(*c, *path, includeSelf);
}

std::optional<QStringList> AFCDirectoryAccess::recursiveDirectoryContentsWithoutSorting(
    const std::optional<QString>& path)
{
    return recursiveDirectoryContentsWithoutSorting(path, true);
}

std::optional<QStringList> AFCDirectoryAccess::recursiveDirectoryContents(const std::optional<QString>& path)
{
    std::optional<QStringList> paths = recursiveDirectoryContentsWithoutSorting(path, true);
    // Sorting puts each folder ahead of its contents, the reverse of the walk, because "/a/" is a
    // prefix of "/a/x". Code that deletes in list order needs the unsorted form.
    if (paths)
        std::sort(paths->begin(), paths->end());
    return paths;
}

// ---- changes ----

bool AFCDirectoryAccess::mkdir(const std::optional<QString>& path)
{
    std::shared_ptr<AFCConnection> c = connectionFor(path);
    // When connectionFor() returns null, its error stays in place and the framework is not called;
    // the other one-call changes below work the same way.
    return c && checkStatus(c->framework().AFCDirectoryCreate(c->handle(), *path), "AFCDirectoryCreate");
}

bool AFCDirectoryAccess::unlink(const std::optional<QString>& path)
{
    std::shared_ptr<AFCConnection> c = connectionFor(path);
    return c && checkStatus(c->framework().AFCRemovePath(c->handle(), *path), "AFCRemovePath");
}

bool AFCDirectoryAccess::rename(const std::optional<QString>& oldPath, const std::optional<QString>& newPath)
{
    std::shared_ptr<AFCConnection> c =
        connectionFor({{oldPath, QStringLiteral("Old path is nil")}, {newPath, QStringLiteral("New path is nil")}});
    return c && checkStatus(c->framework().AFCRenamePath(c->handle(), *oldPath, *newPath), "AFCRenamePath");
}

bool AFCDirectoryAccess::makeLink(int64_t type, const std::optional<QString>& path,
                                  const std::optional<QString>& target)
{
    std::shared_ptr<AFCConnection> c = connectionFor({{path, kPathNil}, {target, QStringLiteral("Target is nil")}});
    // The framework takes the target first and the new link's path second, opposite to the
    // parameters here.
    return c && checkStatus(c->framework().AFCLinkPath(c->handle(), type, *target, *path), "AFCLinkPath");
}

bool AFCDirectoryAccess::link(const std::optional<QString>& path, const std::optional<QString>& target)
{
    return makeLink(AFC_LINK_HARD, path, target);
}

bool AFCDirectoryAccess::symlink(const std::optional<QString>& path, const std::optional<QString>& target)
{
    return makeLink(AFC_LINK_SYMBOLIC, path, target);
}

bool AFCDirectoryAccess::setmodtime(const std::optional<QString>& path, const std::optional<QDateTime>& date)
{
    // With no path, the date is left unchecked and connectionFor() reports the missing path
    // instead. The date is thus known to be valid wherever it is dereferenced below.
    if (path && (!date || !date->isValid())) {
        setLastError(QStringLiteral("timestamp is nil"));
        return false;
    }
    std::shared_ptr<AFCConnection> c = connectionFor({{path, kPathNil}});
    if (!c)
        return false;
    const qint64 ms = date->toMSecsSinceEpoch();
    // The time is sent as unsigned nanoseconds, so the product must fit 64 bits: the largest value
    // accepted is 18446744073709 ms, in the year 2554. Times before 1970 have no unsigned form and
    // are refused.
    if (ms < 0 || static_cast<quint64>(ms) > std::numeric_limits<uint64_t>::max() / 1000000u) {
        setLastError(QStringLiteral("timestamp is out of range"));
        return false;
    }
    MobileDeviceFramework& fw = c->framework();
    const afc_operation op = fw.AFCOperationCreateSetModTime(*path, static_cast<uint64_t>(ms) * 1000000u);
    if (!op) {
        setLastError(QStringLiteral("AFCOperationCreateSetModTime() failed"));
        return false;
    }
    if (!checkStatus(fw.AFCConnectionProcessOperation(c->handle(), op, fw.AFCConnectionGetIOTimeout(c->handle())),
                     "AFCConnectionProcessOperation"))
        return false;
    // Two results have to be checked: the call above says whether the operation was processed,
    // this one whether the device carried it out.
    const int32_t result = fw.AFCOperationGetResultStatus(op);
    if (result == 0) {
        clearLastError();
        return true;
    }
    // The device's own message is preferred. The two fallbacks tell a missing error record from a
    // record without a usable text.
    const std::optional<QVariantMap> info = fw.AFCConnectionCopyLastErrorInfo(c->handle());
    const QVariant description = info ? info->value(QStringLiteral("NSLocalizedDescription")) : QVariant();
    if (!info)
        setLastError(QStringLiteral("Error %1 occurred, no error info").arg(result));
    else if (description.typeId() == QMetaType::QString)
        setLastError(description.toString());
    else
        setLastError(QStringLiteral("Error %1 occurred, no message").arg(result));
    return false;
}

// ---- open files ----

std::unique_ptr<AFCFileReference> AFCDirectoryAccess::openFile(const QString& path, int64_t mode)
{
    std::shared_ptr<AFCConnection> c = connection();
    if (!c)
        return nullptr;
    afc_file_ref ref = 0;
    if (!checkStatus(c->framework().AFCFileRefOpen(c->handle(), path, mode, ref), "AFCFileRefOpen"))
        return nullptr;
    // Status 0 with a zero reference is treated as a failure, so a returned AFCFileReference holds
    // a non-zero one.
    if (ref == 0) {
        setLastError(QStringLiteral("AFCFileRefOpen failed: no file was opened"));
        return nullptr;
    }
    // The reference takes a share of the connection, which therefore outlives a close() of this
    // object until the file is let go.
    return std::make_unique<AFCFileReference>(ref, std::move(c));
}

std::unique_ptr<AFCFileReference> AFCDirectoryAccess::openForRead(const QString& path)
{
    return openFile(path, AFC_OPEN_READ);
}

std::unique_ptr<AFCFileReference> AFCDirectoryAccess::openForWrite(const QString& path)
{
    return openFile(path, AFC_OPEN_WRITE);
}

std::unique_ptr<AFCFileReference> AFCDirectoryAccess::openForReadWrite(const QString& path)
{
    return openFile(path, AFC_OPEN_READWRITE);
}

// ---- copies ----

bool AFCDirectoryAccess::copyLocalFileToRemoteFile(const QString& localPath, const QString& remotePath)
{
    std::shared_ptr<AFCConnection> c = connection();
    if (!c)
        return false;
    // Opening for writing comes later, so the check has to precede it to spare an existing file.
    if (fileExistsAtPath(remotePath)) {
        setLastError(kWontOverwrite);
        return false;
    }
    QString reason;
    std::unique_ptr<localfiles::Reader> in = localfiles::Reader::open(localPath, reason);
    if (!in) {
        setLastError(QStringLiteral("Can't open input file"));
        return false;
    }
    platform::NotificationCenter& center = platform::NotificationCenter::defaultCenter();
    QVariantMap info{{AFCFileCopySourceKey, localPath},
                     {AFCFileCopyTargetKey, remotePath},
                     {AFCFileCopySizeKey, static_cast<qlonglong>(in->size())}};
    center.post(AFCFileCopyBeginNotification, std::any(this), info);
    std::unique_ptr<AFCFileReference> out = openForWrite(remotePath);
    if (!out)
        return false;

    std::vector<char> buffer(kCopyBufferSize);
    qlonglong done = 0;
    std::optional<QString> failure;
    // Progress is posted before each read, so it starts at 0 and ends with the full count. With
    // full reads, a file of 2.5 buffers posts 0, 1, 2 and 2.5 buffers; an empty file posts 0 once
    // and is still created.
    for (;;) {
        info.insert(AFCFileCopyDoneKey, done);
        center.post(AFCFileCopyProgressNotification, std::any(this), info);
        const std::optional<size_t> n = in->read(buffer.data(), buffer.size(), reason);
        if (!n) {
            failure = QStringLiteral("Can't read input file: %1").arg(reason);
            break;
        }
        if (*n == 0)
            break;
        if (!out->writeN(*n, buffer.data())) {
            failure = out->lasterror().value_or(QStringLiteral("AFCFileRefWrite failed"));
            break;
        }
        done += static_cast<qlonglong>(*n);
    }
    // closeFile() stands first in the condition so that it runs after a failure too. Its own error
    // is kept only if nothing failed earlier, as the first cause is the useful one.
    if (!out->closeFile() && !failure)
        failure = out->lasterror().value_or(QStringLiteral("AFCFileRefClose failed"));
    if (failure) {
        // What arrived of a copy that did not finish is not left under the target's name.
        c->framework().AFCRemovePath(c->handle(), remotePath);
        // Set after the removal, whose status is ignored, so the caller sees why the copy failed
        // and not how the clean-up went.
        setLastError(*failure);
    } else {
        clearLastError();
    }
    // Posted after success and failure alike, once the last error is settled. The info carries no
    // outcome, only the bytes done as of the last progress post.
    center.post(AFCFileCopyDoneNotification, std::any(this), info);
    return !failure;
}

bool AFCDirectoryAccess::copyLocalFileToRemoteDir(const QString& localPath, const QString& remoteFolder)
{
    return copyLocalEntry(localPath, remoteFolder, 0);
}

bool AFCDirectoryAccess::copyLocalEntry(const QString& localPath, const QString& remoteFolder, int depth)
{
    struct stat st;
    // lstat() looks at the link itself; stat() would follow it, and a link to a parent folder
    // would then be copied over and over down to the depth limit.
    if (::lstat(QFile::encodeName(localPath).constData(), &st) != 0)
        return false;
    const QString target = Helpers::appendPathComponent(remoteFolder, lastComponent(localPath));
    if (!S_ISDIR(st.st_mode)) {
        // The link's text is passed on unchanged, so it is resolved on the device and not against
        // the local folder. If the text cannot be read, the entry goes on to the plain file copy.
        if (S_ISLNK(st.st_mode)) {
            if (const std::optional<QString> text = localLinkText(localPath))
                return symlink(target, *text);
        }
        return copyLocalFileToRemoteFile(localPath, target);
    }
    // The folder first asked for has depth 0. With a limit of 3, depths 0 to 2 are copied and a
    // folder at depth 3 is refused before it is created.
    if (depth >= kMaxListingDepth) {
        setLastError(QStringLiteral("Folders nested deeper than %1 levels at %2").arg(kMaxListingDepth).arg(localPath));
        return false;
    }
    // The folder is made before its entries are read, so that they have a place to go and an empty
    // folder is copied too.
    if (!mkdir(target))
        return false;
    const std::optional<QStringList> entries = localEntries(localPath);
    if (!entries) {
        setLastError(QStringLiteral("Can't open input file"));
        return false;
    }
    for (const QString& entry : *entries) {
        // The first failure stops the copy; entries already copied stay on the device.
        if (!copyLocalEntry(Helpers::appendPathComponent(localPath, entry), target, depth + 1))
            return false;
    }
    return true;
}

bool AFCDirectoryAccess::copyRemoteFile(const QString& remotePath, const QString& localPath)
{
    std::shared_ptr<AFCConnection> c = connection();
    if (!c)
        return false;
    // An early check that spares a useless transfer. The target can still appear during the copy,
    // which commit() reports as TargetExists.
    if (localfiles::entryExists(localPath)) {
        setLastError(kWontOverwrite);
        return false;
    }
    std::unique_ptr<AFCFileReference> in = openForRead(remotePath);
    if (!in)
        return false;
    QString reason;
    // The data goes to a temporary file and gets the name localPath only in commit(), so a
    // transfer that breaks off leaves no partial file under that name.
    std::unique_ptr<localfiles::TemporaryFile> out = localfiles::TemporaryFile::createBeside(localPath, reason);
    if (!out) {
        setLastError(QStringLiteral("Can't open output file"));
        return false;
    }
    std::vector<char> buffer(kCopyBufferSize);
    for (;;) {
        const uint64_t n = in->readN(buffer.size(), buffer.data());
        if (n == 0) {
            // readN() returns 0 at the end of the file and on an error alike. Without this test a
            // broken transfer would be committed as a complete file.
            if (in->lastReadFailed()) {
                setLastError(in->lasterror().value_or(QStringLiteral("AFCFileRefRead failed")));
                return false;
            }
            break;
        }
        if (!out->write(buffer.data(), static_cast<size_t>(n), reason)) {
            setLastError(QStringLiteral("Can't write output file: %1").arg(reason));
            return false;
        }
    }
    // The result does not matter: every byte has already been read.
    in->closeFile();
    switch (out->commit(reason)) {
    case localfiles::MoveResult::Moved:
        clearLastError();
        return true;
    case localfiles::MoveResult::TargetExists:
        setLastError(kWontOverwrite);
        return false;
    case localfiles::MoveResult::Failed:
        break;
    }
    setLastError(QStringLiteral("Can't move output file into place: %1").arg(reason));
    return false;
}

// ---- the services ----

AFCMediaDirectory::AFCMediaDirectory(AMDevice& device) : AFCDirectoryAccess(kMediaService, device) {}

std::unique_ptr<AFCMediaDirectory> AFCMediaDirectory::initWithAMDevice(AMDevice& device)
{
    return opened(std::unique_ptr<AFCMediaDirectory>(new AFCMediaDirectory(device)));
}

// Goes through the AFCMediaDirectory constructor and so uses the same media service.
MediaLibraryDirectory::MediaLibraryDirectory(AMDevice& device) : AFCMediaDirectory(device) {}

std::unique_ptr<MediaLibraryDirectory> MediaLibraryDirectory::initWithAMDevice(AMDevice& device)
{
    // opened() gets the pointer in its most derived type, so each factory returns its own class
    // without a cast.
    return opened(std::unique_ptr<MediaLibraryDirectory>(new MediaLibraryDirectory(device)));
}

AFCCrashLogDirectory::AFCCrashLogDirectory(AMDevice& device) : AFCDirectoryAccess(kCrashLogService, device) {}

std::unique_ptr<AFCCrashLogDirectory> AFCCrashLogDirectory::initWithAMDevice(AMDevice& device)
{
    return opened(std::unique_ptr<AFCCrashLogDirectory>(new AFCCrashLogDirectory(device)));
}

// Stock devices do not offer the afc2 service, so callers must expect null here.
AFCRootDirectory::AFCRootDirectory(AMDevice& device) : AFCDirectoryAccess(kRootService, device) {}

std::unique_ptr<AFCRootDirectory> AFCRootDirectory::initWithAMDevice(AMDevice& device)
{
    return opened(std::unique_ptr<AFCRootDirectory>(new AFCRootDirectory(device)));
}

// ---- the device's factories ----

std::unique_ptr<AFCMediaDirectory> AMDevice::newAFCMediaDirectory()
{
    // The bracket surrounds the entire opening. A direct call of initWithAMDevice() runs without
    // it, so the caller has to supply it.
    return factoryBracket([this] { return AFCMediaDirectory::initWithAMDevice(*this); });
}

std::unique_ptr<AFCCrashLogDirectory> AMDevice::newAFCCrashLogDirectory()
{
    return factoryBracket([this] { return AFCCrashLogDirectory::initWithAMDevice(*this); });
}

std::unique_ptr<AFCRootDirectory> AMDevice::newAFCRootDirectory()
{
    return factoryBracket([this] { return AFCRootDirectory::initWithAMDevice(*this); });
}
