/*
 * Acts as a device whose file system is a local folder, for tests that need to see or disturb what
 * is done to it. A device path is cleaned by fullPath() and mapped below root_ by localPath(), and
 * the file calls then work on the result. Many operations first write a line to the journal, so
 * attempts that fail are recorded too. Uploads and downloads share copyChunked(), which reports to
 * the delegate and applies the delay and the failures a test has set. One lock guards the journal
 * and the delegate pointer.
 */
#include "FolderDevice.h"

#include "settings/Helpers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

namespace testsupport {

// The root is made absolute so that later changes of the working directory do not move it and
// deleteItemAtPath() can compare paths with it as text.
FolderDevice::FolderDevice(const QString& rootFolder, int32_t type)
    : root_(QDir(rootFolder).absolutePath()), type_(type)
{
    QDir().mkpath(root_);
}

void FolderDevice::record(const QString& entry) const
{
    std::lock_guard<std::mutex> g(lock_);
    journal_.append(entry);
}

// Returns a copy, so the caller can go through it while other threads add entries.
QStringList FolderDevice::journal() const
{
    std::lock_guard<std::mutex> g(lock_);
    return journal_;
}

void FolderDevice::clearJournal()
{
    std::lock_guard<std::mutex> g(lock_);
    journal_.clear();
}

namespace {

// "/" joined with the path, "." and ".." resolved without climbing above the folder
// (QDir::cleanPath keeps a leading "/..").
QString cleanDevicePath(const QString& path) { return Helpers::lexicallyCleanPath(path); }

}   // namespace

QString FolderDevice::fullPath(const QString& path) { return cleanDevicePath(path); }

QString FolderDevice::localPath(const QString& devicePath) const
{
    const QString p = cleanDevicePath(devicePath);
    // "/" maps to root_ itself without a trailing slash, and "/Photos" to root_ + "/Photos". The
    // check for the root in deleteItemAtPath() needs exactly this form.
    return root_ + (p == "/" ? QString() : p);
}

uint64_t FolderDevice::getSizeOfItemAtPath(const QString& path)
{
    record("size " + fullPath(path));
    QFileInfo fi(localPath(path));
    return fi.exists() && fi.isFile() ? static_cast<uint64_t>(fi.size()) : 0;
}

QDateTime FolderDevice::creationDateOfItemAtPath(const QString& path)
{
    QFileInfo fi(localPath(path));
    // Some file systems keep no creation time, in which case the modification time stands in. A
    // missing item gets the current time.
    return fi.exists() ? fi.birthTime().isValid() ? fi.birthTime() : fi.lastModified() : QDateTime::currentDateTime();
}

QDateTime FolderDevice::modificationDateOfItemAtPath(const QString& path)
{
    QFileInfo fi(localPath(path));
    return fi.exists() ? fi.lastModified() : QDateTime::currentDateTime();
}

bool FolderDevice::createDirectory(const QString& path)
{
    record("mkdir " + fullPath(path));
    // mkpath() also creates missing parents and succeeds for a folder that already exists, but
    // fails where a file stands.
    return QDir().mkpath(localPath(path));
}

bool FolderDevice::renameItemAtPath(const QString& path, const QString& newName)
{
    record("rename " + fullPath(path) + " " + newName);
    // A name with a slash, or one of the dot names, would move the item to another folder or name
    // a folder itself.
    if (newName.contains('/') || newName == "." || newName == ".." || newName.isEmpty())
        return false;
    const QString from = localPath(path);
    // QFile::rename() refuses when the new name is taken, so nothing is replaced.
    return QFile::rename(from, QFileInfo(from).path() + "/" + newName);
}

bool FolderDevice::deleteItemAtPath(const QString& path)
{
    record("delete " + fullPath(path));
    const QString p = localPath(path);
    // A path such as ".." also ends up as the root once cleaned, and deleting that would remove
    // the whole device.
    if (p == root_)
        return false;
    QFileInfo fi(p);
    // isDir() follows links, so a link to a folder is sorted out here and removed as a link,
    // leaving the folder it leads to alone.
    if (fi.isDir() && !fi.isSymLink())
        return QDir(p).removeRecursively();
    return QFile::remove(p);
}

bool FolderDevice::itemExistsAtPath(const QString& path, bool* isDirectory)
{
    QFileInfo fi(localPath(path));
    // exists() follows links and is false for one whose target is gone. The second test makes such
    // a link count as an item.
    const bool exists = fi.exists() || fi.isSymLink();
    if (isDirectory)
        *isDirectory = exists && fi.isDir();
    return exists;
}

bool FolderDevice::isDirectoryAtPath(const QString& path) { return QFileInfo(localPath(path)).isDir(); }

bool FolderDevice::isLinkAtPath(const QString& path) { return QFileInfo(localPath(path)).isSymLink(); }

std::vector<iMobileFileSystemNode> FolderDevice::contentsOfDirectory(const QString& path, int32_t pathType)
{
    record("list " + fullPath(path));
    std::vector<iMobileFileSystemNode> folders, files;
    if (pathType != iMobilePathTypeFolders && pathType != iMobilePathTypeFiles && pathType != iMobilePathTypeAll)
        return {};
    const QString parent = fullPath(path);
    // Hidden and system entries are included so that nothing in the folder is left out. Unsorted
    // keeps the file system's order, which both groups then preserve.
    const QFileInfoList entries =
        QDir(localPath(path))
            .entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Unsorted);
    for (const QFileInfo& fi : entries) {
        if (fi.isDir())
            folders.emplace_back(fi.fileName(), parent, true);
        else
            files.emplace_back(fi.fileName(), parent, false);
    }
    std::vector<iMobileFileSystemNode> out;
    if (pathType != iMobilePathTypeFiles)
        out.insert(out.end(), folders.begin(), folders.end());
    if (pathType != iMobilePathTypeFolders)
        out.insert(out.end(), files.begin(), files.end());
    return out;
}

void FolderDevice::setCopyDelegate(iMobileDeviceCopyDelegate* delegate)
{
    std::lock_guard<std::mutex> g(lock_);
    delegate_ = delegate;
}

bool FolderDevice::copyChunked(const QString& from, const QString& to, const QString& devicePath)
{
    // The source is opened before the target is truncated, so a source that cannot be read leaves
    // an existing target as it was.
    QFile in(from);
    if (!in.open(QIODevice::ReadOnly))
        return false;
    QFile out(to);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    iMobileDeviceCopyDelegate* delegate;
    {
        // The pointer is copied under the lock and used without it, so a delegate may call back
        // into the device without a deadlock. A change made during a copy takes effect with the
        // next one, and the old delegate must live until this one ends.
        std::lock_guard<std::mutex> g(lock_);
        delegate = delegate_;
    }
    // Looked up by cleaned path, so the set has to hold full paths such as "/notes.txt". The copy
    // then fails after its first chunk and leaves a partial target.
    const bool fail = failingCopies.count(fullPath(devicePath)) > 0;
    const qint64 total = in.size();
    qint64 done = 0;
    constexpr qint64 kChunk = 262144;
    for (;;) {
        // The 716800 bytes of a 700 KiB file arrive as 262144, 262144 and 192512. An empty file
        // ends the loop at once, with no call to the delegate.
        const QByteArray chunk = in.read(kChunk);
        if (chunk.isEmpty())
            break;
        if (out.write(chunk) != chunk.size())
            return false;
        done += chunk.size();
        bytesRead += static_cast<uint64_t>(chunk.size());
        if (copyDelayMs > 0)
            QThread::msleep(static_cast<unsigned long>(copyDelayMs.load()));
        bool goOn = true;
        if (delegate && delegate->implementsShouldContinue())
            goOn = delegate->shouldContinue();
        if (delegate && delegate->implementsTransferBytes())
            delegate->transferBytes(done, total);
        // Checked after the report, so a refused chunk is still written and reported. A no on the
        // last chunk fails the copy although its bytes are complete.
        if (fail || !goOn)
            return false;
    }
    // A read error also yields an empty chunk, and the count tells it from the real end of the
    // file.
    return done == total;
}

bool FolderDevice::uploadFile(const QString& devicePath, const QString& localSource)
{
    record("upload " + fullPath(devicePath));
    return copyChunked(localSource, localPath(devicePath), devicePath);
}

bool FolderDevice::downloadFile(const QString& devicePath, const QString& localTarget)
{
    record("download " + fullPath(devicePath));
    const QFileInfo fi(localPath(devicePath));
    // Checked before copyChunked() opens the target, so a missing source or a folder creates no
    // local file.
    if (!fi.isFile())
        return false;
    return copyChunked(localPath(devicePath), localTarget, devicePath);
}

std::optional<QByteArray> FolderDevice::contentsOfFileAtPath(const QString& path)
{
    record("read " + fullPath(path));
    QFile f(localPath(path));
    if (!QFileInfo(f).isFile() || !f.open(QIODevice::ReadOnly))
        return std::nullopt;
    return f.readAll();
}

std::optional<QByteArray> FolderDevice::readFileAtPath(const QString& path, uint64_t offset, uint64_t length)
{
    record(QString("readrange %1 %2 %3").arg(fullPath(path)).arg(offset).arg(length));
    QFile f(localPath(path));
    if (!QFileInfo(f).isFile() || !f.open(QIODevice::ReadOnly))
        return std::nullopt;
    // Only reads past the start fail, so a reader gets its first range and then loses the file
    // partway.
    if (offset > 0 && failingCopies.count(fullPath(path)) > 0)
        return std::nullopt;
    // Must come before the subtraction below, which would wrap for an offset past the end.
    if (offset >= static_cast<uint64_t>(f.size()))
        return QByteArray();
    if (!f.seek(static_cast<qint64>(offset)))
        return std::nullopt;
    const uint64_t left = static_cast<uint64_t>(f.size()) - offset;
    // Taking the smaller value avoids adding offset and length, which could overflow. With 12
    // bytes, offset 6 and length 100, 6 bytes are left and 6 are read.
    const QByteArray bytes = f.read(static_cast<qint64>(std::min(left, length)));
    bytesRead += static_cast<uint64_t>(bytes.size());
    if (copyDelayMs > 0)
        QThread::msleep(static_cast<unsigned long>(copyDelayMs.load()));
    return bytes;
}

}   // namespace testsupport
