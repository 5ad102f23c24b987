// The copy and delete jobs of the file browser's controller.

#include "device_services/LocalFiles.h"
#include "file_browser/FileSystemController.h"
#include "platform/Dialogs.h"
#include "platform/Log.h"
#include "platform/MainThread.h"
#include "platform/SystemLog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <limits>
#include <optional>

#include <dirent.h>
#include <unistd.h>

namespace {

// How deep an upload descends into local folders (a bind mount can make a tree without end).
constexpr int kMaxLocalDepth = 256;
// How many of the items a job could not handle its alert names.
constexpr int kNamedFailures = 10;

// Counting is done in 64 bits and narrowed once at the end, so a sum cannot overflow on the way:
// 3,000,000,000 becomes 2,147,483,647.
int clampedCount(int64_t n) { return static_cast<int>(std::min<int64_t>(n, std::numeric_limits<int>::max())); }

// The entries of a local folder whose names do not begin with ".", as paths, by name. An entry
// whose name is no UTF-8 reads back as another name, which names no file: it goes to unreadable
// (as the path it reads as), when given.
QStringList visibleEntries(const QString& folder, QStringList* unreadable = nullptr)
{
    // Two passes over the folder: QDir gives the sorted paths, and readdir gives the raw name
    // bytes that QDir has already decoded. Should QDir list an undecodable name too, the callers
    // find nothing at that path and skip it, so it is reported once, through unreadable.
    QStringList paths;
    const QStringList names =
        QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
    for (const QString& name : names)
        if (!name.startsWith('.'))
            paths << FileSystemNode::joinPath(folder, name);
    if (!unreadable)
        return paths;
    if (DIR* dir = ::opendir(QFile::encodeName(folder).constData())) {
        while (const dirent* e = ::readdir(dir)) {
            const QByteArray name(e->d_name);
            if (name.startsWith('.'))
                continue;
            const QString decoded = QFile::decodeName(name);
            // The round trip shows whether decoding lost anything. A lone byte 0xE9 decodes to the
            // replacement character, which encodes to three other bytes, so the names differ.
            if (QFile::encodeName(decoded) != name)
                *unreadable << FileSystemNode::joinPath(folder, decoded);
        }
        ::closedir(dir);
    }
    return paths;
}

QString copyingMessage(const QString& name) { return QString("Copying \"%1\" ...").arg(name); }

// Why an upload leaves out a local folder, or nothing when its entries are copied. A link to a
// folder is not followed: one to a folder above it would repeat the tree without end.
std::optional<QString> folderLeftOut(const QFileInfo& folder, int depth)
{
    if (folder.isSymLink())
        return QStringLiteral("is a link to a folder");
    // Chosen items have depth 0, so folders at depths 0 to 255 are entered and one at 256 is left
    // out.
    if (depth >= kMaxLocalDepth)
        return QStringLiteral("lies too deep");
    // A folder that cannot be listed would give no entries, as an empty one does; one that can
    // be listed but not entered gives entries that cannot be found, each left out without a word.
    const QByteArray path = QFile::encodeName(folder.filePath());
    // Opened only to learn whether it can be listed; the entries are read later by visibleEntries.
    DIR* dir = ::opendir(path.constData());
    if (!dir) {
        // Taken at once, before building the message can change errno.
        const int error = errno;
        return QStringLiteral("cannot be read: ") + platform::systemErrorText(error);
    }
    ::closedir(dir);
    // For a folder, X_OK is the right to reach the entries inside it, which is separate from the
    // right to list them.
    if (::access(path.constData(), X_OK) != 0) {
        const int error = errno;
        return QStringLiteral("cannot be entered: ") + platform::systemErrorText(error);
    }
    return std::nullopt;
}

}   // namespace

// ---- shared steps ------------------------------------------------------------------------------

bool FileSystemController::stopRequested() const
{
    // A Stop answer stays in fileOverWriteOption_ until beginJob resets it, so it ends the copy
    // loops at every level, just as a cancel does.
    return fileOverWriteOption_.load() == OverwriteStop || progress_.canceled();
}

// Decides about one file, asking the user when nothing settles it already. The "to All" answers
// and Stop persist for the job, while Replace and Skip fall through to the default: after Replace
// for a.txt, an existing b.txt is asked about again. The existence test is a callback because
// Replace All needs no lookup, which on the device would be a call to it.
bool FileSystemController::shouldCopy(const QString& name, const std::function<bool()>& targetExists)
{
    switch (fileOverWriteOption_.load()) {
    case OverwriteReplaceAll:
        return true;
    case OverwriteSkipAll:
        return !targetExists();
    case OverwriteStop:
        return false;
    default:
        break;
    }
    // Ask, or a one-time answer for the file before: this file gets its own.
    if (!targetExists()) {
        // Drops a one-time answer given for an earlier file, so the option does not keep a
        // decision that no longer applies.
        fileOverWriteOption_.store(OverwriteAsk);
        return true;
    }
    // The copy runs on a worker thread and the alert on the main one. The worker blocks here, so
    // name stays valid, and the answer comes back through fileOverWriteOption_.
    platform::performOnMainThreadAndWait([this, &name] { askOverwriteFor(name); });
    const OverwriteChoice answer = fileOverWriteOption_.load();
    return answer == OverwriteReplace || answer == OverwriteReplaceAll;
}

// Must run on the main thread. It returns nothing: the choice is stored for shouldCopy, which
// reads it when the wait ends.
void FileSystemController::askOverwriteFor(const QString& name)
{
    platform::Dialogs::Alert alert;
    alert.informativeText = QString("An item named \"%1\" already exists in this location. Do you want to replace "
                                    "it with the one you're copying?")
                                .arg(name);
    // The switch below goes by position in this list, 0 for Replace and 1 for Stop, so the two
    // must change together.
    alert.buttons = {QStringLiteral("Replace"), QStringLiteral("Stop"), QStringLiteral("Don't Replace")};
    alert.critical = true;
    alert.suppressionTitle = QStringLiteral("Apply to All");
    const platform::Dialogs::AlertAnswer answer = platform::dialogs().runAlertWithSuppression(alert);
    OverwriteChoice choice;
    switch (answer.button) {
    case 0:
        choice = answer.suppressed ? OverwriteReplaceAll : OverwriteReplace;
        break;
    case 1:
        choice = OverwriteStop;
        break;
    // An index other than 0 or 1 keeps the existing item. The checkbox widens Replace and Don't
    // Replace to the rest of the job; for Stop it makes no difference.
    default:
        choice = answer.suppressed ? OverwriteSkipAll : OverwriteSkip;
        break;
    }
    fileOverWriteOption_.store(choice);
}

// Opens the report on one item and is paired with finishFile, also for items that fail or are
// skipped. The byte counts are zeroed so that those of the file before do not show; 0 of 100
// stands until transferBytes brings real numbers.
void FileSystemController::startFile(const QString& name)
{
    bytesDone_.store(0);
    bytesTotal_.store(0);
    progress_.startJob(copyingMessage(name), true);
    progress_.updateJobProgress(0, 100);
}

// Counts items dealt with, not items copied, so failures and skips move the bar as well. With
// current_ at 2 and total_ at 10, it shows "Finish 3 of 10".
void FileSystemController::finishFile()
{
    const int done = ++current_;
    progress_.startTask(QString("Finish %1 of %2").arg(done).arg(total_.load()));
    progress_.updateTaskProgress(done, total_.load());
    if (pause_.count() > 0)
        std::this_thread::sleep_for(pause_);
}

// Has to run on the main thread, as it calls the browser. A null node means that only the columns
// are filled again.
void FileSystemController::refreshBrowser(const FileSystemNodePtr& node)
{
    if (node)
        node->refreshChildren();
    const int last = browser_.lastColumn();
    // With one column or none there is no column before the last, so the view starts over from the
    // root.
    if (last < 1) {
        browser_.loadColumnZero();
        return;
    }
    browser_.reloadColumn(last - 1);
    // The last column is asked for anew, since reloading the one before it may change how many
    // there are. With last at 3, column 2 is reloaded and then whichever is last by now.
    browser_.reloadColumn(browser_.lastColumn());
}

void FileSystemController::transferBytes(int64_t done, int64_t total)
{
    bytesDone_.store(done);
    bytesTotal_.store(total);
    progress_.updateJobProgress(done, total);
}

bool FileSystemController::shouldContinue() { return !progress_.canceled() || bytesDone_.load() <= bytesTotal_.load(); }

// Called first by each of the three jobs. Without it, a Stop, a Replace All or a cancel from the
// job before would still rule this one, and old failures would appear in its alert.
void FileSystemController::beginJob()
{
    {
        // The inner block frees the lock before the wait for the progress window.
        std::lock_guard<std::mutex> guard(failuresLock_);
        failures_.clear();
    }
    fileOverWriteOption_.store(OverwriteAsk);
    progress_.waitForRunning();
    progress_.setCancel(false);
}

// The full reason goes to the system log; only the name is kept, for the single alert that
// showFailures puts up at the end.
void FileSystemController::noteFailure(const QString& logLine, const QString& name)
{
    platform::systemLog(logLine);
    std::lock_guard<std::mutex> guard(failuresLock_);
    failures_ << name;
}

// Called after the progress window is closed, with the verb as it should read in the message. No
// failures means no alert.
void FileSystemController::showFailures(const QString& verb)
{
    QStringList failed;
    {
        std::lock_guard<std::mutex> guard(failuresLock_);
        // Swapping empties the shared list and lets the lock go before the alert, which may stay
        // open for long.
        failed.swap(failures_);
    }
    if (failed.isEmpty())
        return;
    platform::Dialogs::Alert alert;
    // The two-argument form of arg fills both places in one pass, so a file name that itself
    // contains "%2" is left as it is.
    alert.message = failed.size() == 1 ? QString("\"%1\" could not be %2.").arg(failed.front(), verb)
                                       : QString("%1 items could not be %2.").arg(failed.size()).arg(verb);
    // Twelve failures give ten names and "and 2 more".
    QStringList lines = failed.mid(0, kNamedFailures);
    if (failed.size() > kNamedFailures)
        lines << QString("and %1 more").arg(failed.size() - kNamedFailures);
    // The message already names a single item, so the list would repeat it.
    if (failed.size() == 1)
        lines.clear();
    lines << QStringLiteral("The reasons are written to the system log.");
    alert.informativeText = lines.join('\n');
    alert.buttons = {QStringLiteral("OK")};
    // The alert can be captured by reference because the call returns only after it has been
    // answered.
    platform::performOnMainThreadAndWait([&alert] { platform::dialogs().runAlert(alert); });
}

namespace {

// Runs a job's middle part; a failure that escapes it is written down and ends only that part.
template <class Fn>
void guarded(const char* what, Fn&& fn)
{
    // The callers rely on getting control back: after this they detach the copy delegate and close
    // the progress window, which an escaping exception would skip.
    try {
        fn();
    } catch (const std::exception& e) {
        platform::systemLog(QString("%1 stopped unexpectedly: %2").arg(what, e.what()));
    } catch (...) {
        platform::systemLog(QString("%1 stopped unexpectedly").arg(what));
    }
}

// Called with the controller before a copy and with nullptr after it. A null device, or one
// without delegate support, is left alone.
void setDelegate(const iMobileDevicePtr& device, iMobileDeviceCopyDelegate* delegate)
{
    if (device && device->implementsSetCopyDelegate())
        device->setCopyDelegate(delegate);
}

}   // namespace

// Fills total_ before the copying starts. The count must follow the same rules as the copy that
// comes next, or the bar ends short of its total or runs past it.
void FileSystemController::countFiles(const std::function<int()>& count)
{
    progress_.startJob(QString(), false);
    progress_.startTask(QStringLiteral("Preparing Copying..."));
    progress_.setIndeterminateTask(true);
    // Stored first so that a count that throws leaves 0 and not the total of an earlier job; the
    // copy still goes ahead.
    total_.store(0);
    guarded("Counting the files to copy", [&] { total_.store(count()); });
    current_.store(0);
    progress_.setIndeterminateTask(false);
    progress_.startTask(QString("Finish %1 of %2").arg(current_.load()).arg(total_.load()));
}

// ---- download ----------------------------------------------------------------------------------

void FileSystemController::downloadProc(const DownloadJob& job)
{
    // Runs on the worker thread started by runJob. The order is fixed: reset, count, attach the
    // delegate, copy, detach it, close the window, and then show what failed. The main thread sits
    // in showProgress until the close, so the alert comes after it.
    beginJob();
    countFiles([&] { return calcNodes(job.nodes); });

    // The nodes of a tree share its device.
    iMobileDevicePtr device;
    // Takes the device of the first node that has one; null nodes are passed over.
    for (const FileSystemNodePtr& node : job.nodes)
        if (!device && node)
            device = node->rawDevice();
    setDelegate(device, this);
    // A relative path would be resolved against the process's working directory. It is noted as a
    // failure, so the user gets the alert and not a silent end.
    if (QDir::isAbsolutePath(job.path)) {
        guarded("Copying from the device", [&] { copyNodes(job.nodes, QDir::cleanPath(job.path)); });
    } else {
        noteFailure(QString("Failed to copy files into \"%1\": not a full path").arg(job.path), job.path);
    }
    setDelegate(device, nullptr);
    progress_.close();
    showFailures(QStringLiteral("copied"));
}

int FileSystemController::calcNodes(const FileSystemNodeList& nodes) { return clampedCount(countNodes(nodes)); }

// Mirrors copyNodes: files and too-deep folders count one each, other folders only through their
// contents. A folder with 2 files and a subfolder of 3 gives 5.
int64_t FileSystemController::countNodes(const FileSystemNodeList& nodes)
{
    int64_t n = 0;
    for (const FileSystemNodePtr& node : nodes) {
        // A tree too large to wait for can be cancelled while it is counted.
        if (progress_.canceled())
            break;
        if (!node)
            continue;
        // A folder too deep to be listed is reported as an item not copied.
        if (!node->isDirectory() || node->depth() >= FileSystemNode::kMaxDepth) {
            ++n;
            continue;
        }
        // A folder whose children cannot be had adds nothing, and copyNodes passes it over in the
        // same way.
        if (const std::optional<FileSystemNodeList> children = node->children())
            n += countNodes(*children);
    }
    return n;
}

// Copies depth first, with the local path growing by one component per level. A folder without
// files leaves nothing behind, since folders are made only for a file.
void FileSystemController::copyNodes(const FileSystemNodeList& nodes, const QString& to)
{
    for (const FileSystemNodePtr& node : nodes) {
        // This return leaves one level only; the level above makes the same test before its next
        // node.
        if (stopRequested())
            return;
        if (!node)
            continue;
        if (node->isDirectory() && node->depth() >= FileSystemNode::kMaxDepth) {
            const QString name = node->localName();
            startFile(name);
            noteFailure(QString("Failed to copy %1: the folder lies too deep").arg(node->fullPath()), name);
            finishFile();
            continue;
        }
        if (node->isDirectory()) {
            // The local folder is made when its first file lands.
            if (const std::optional<FileSystemNodeList> children = node->children())
                copyNodes(*children, FileSystemNode::joinPath(to, node->localName()));
            continue;
        }
        // A failure to make the folder is only logged. The file is still tried, and its own result
        // decides whether it is named in the alert.
        if (!QFileInfo(to).isDir() && !QDir().mkpath(to))
            platform::systemLog(QString("Failed to create folder: %1, due to %2")
                                    .arg(to, QFileInfo::exists(to) ? QStringLiteral("an item of that name is there")
                                                                   : QStringLiteral("it could not be made")));
        const QString target = FileSystemNode::joinPath(to, node->localName());
        const QString name = FileSystemNode::lastComponent(target);
        startFile(name);
        if (shouldCopy(name, [&target] { return localfiles::entryExists(target); })) {
            // The bytes go to a new file beside the target, which takes the target's place (a
            // link there included, never written through) only when every byte arrived.
            bool copied = false;
            QString reason;
            std::unique_ptr<localfiles::TemporaryFile> temporary =
                localfiles::TemporaryFile::createBeside(target, reason);
            if (temporary) {
                // Caught for each file, so that one failing transfer does not end the job, as it
                // would if it reached guarded.
                try {
                    node->device(
                        [&](iMobileDevice& d) { copied = d.downloadFile(node->fullPath(), temporary->path()); });
                } catch (const std::exception& e) {
                    reason = QString::fromUtf8(e.what());
                }
                // A finished download is not yet a copy: the commit can fail too, and its result
                // replaces the earlier one. After a failed download the temporary file is
                // discarded and the target stays as it was.
                if (copied)
                    copied = temporary->commitReplacing(reason);
                else
                    temporary->discard();
            }
            if (!copied) {
                noteFailure(QString("Failed to copy file, [%1 to %2: %3]")
                                .arg(node->fullPath(), target,
                                     reason.isEmpty() ? QStringLiteral("the device copy failed") : reason),
                            name);
            }
        }
        // Also reached when the file was skipped or Stop was chosen, which keeps startFile and
        // finishFile in pairs.
        finishFile();
    }
}

// ---- upload ------------------------------------------------------------------------------------

void FileSystemController::uploadProc(const UploadJob& job)
{
    // Follows the order of downloadProc, with a test of the target before the count and a refresh
    // of the browser after the copy.
    beginJob();
    const FileSystemNodePtr into = job.node;
    if (!into || into->fsType() == FSTypeAppList || !into->rootPath()) {
        // The app list has no file service of its own: nothing can be copied into it.
        platform::systemLog("Files cannot be copied into the list of apps");
        // This early way out must close the window as well, because the main thread waits in
        // showProgress until that happens.
        progress_.close();
        platform::performOnMainThreadAndWait([] {
            platform::dialogs().runAlert({QStringLiteral("Files cannot be copied into the list of apps."),
                                          QStringLiteral("Choose an app, or a folder inside one."),
                                          {QStringLiteral("OK")}});
        });
        return;
    }
    countFiles([&] { return calcPaths(job.paths); });

    const iMobileDevicePtr& device = into->rawDevice();
    setDelegate(device, this);
    guarded("Copying to the device", [&] { copyTo(into, job.paths, into->fullPath()); });
    setDelegate(device, nullptr);
    progress_.close();
    // The refresh comes before the alert, so the new items already show behind it.
    platform::performOnMainThreadAndWait([this, &into] { refreshBrowser(into); });
    showFailures(QStringLiteral("copied"));
}

int FileSystemController::calcPaths(const QStringList& paths) { return clampedCount(countPaths(paths, 0)); }

// Applies the tests of copyPaths in the same order, so each item that will pass through finishFile
// is counted once. A missing path, a pipe or an empty folder adds nothing.
int64_t FileSystemController::countPaths(const QStringList& paths, int depth)
{
    int64_t n = 0;
    for (const QString& path : paths) {
        if (progress_.canceled())
            break;
        // Cleaning removes a trailing slash, without which "/tmp/photos/" would have an empty file
        // name and be skipped. The root "/" keeps its empty name and is left out.
        const QString clean = QDir::cleanPath(path);
        const QFileInfo info(clean);
        if (!info.exists() || info.fileName().isEmpty())
            continue;
        if (info.isDir()) {
            if (folderLeftOut(info, depth)) {
                ++n;   // reported as an item not copied
            } else {
                QStringList unreadable;
                n += countPaths(visibleEntries(clean, &unreadable), depth + 1);
                n += unreadable.size();   // each is reported as a file not copied
            }
        } else if (info.isFile()) {
            ++n;
        }
    }
    return n;
}

// The chosen paths are the top level, from which the depth limit is counted.
void FileSystemController::copyTo(const FileSystemNodePtr& service, const QStringList& from, const QString& into)
{
    copyPaths(service, from, into, 0);
}

// Copies each path under into, and recurses with the folder's name appended. The depth is passed
// down for folderLeftOut, which stops the descent.
void FileSystemController::copyPaths(const FileSystemNodePtr& service, const QStringList& from, const QString& into,
                                     int depth)
{
    for (const QString& path : from) {
        if (stopRequested())
            return;
        const QString clean = QDir::cleanPath(path);
        const QFileInfo info(clean);
        // Missing (a link that leads nowhere included): nothing.
        if (!info.exists())
            continue;
        const QString name = info.fileName();
        if (name.isEmpty())
            continue;
        // QFileInfo follows links, so a link to a folder arrives here and is turned away by
        // folderLeftOut, while a link to a file is copied as the file it leads to.
        if (info.isDir()) {
            if (const std::optional<QString> reason = folderLeftOut(info, depth)) {
                startFile(name);
                noteFailure(QString("Not copied to the device: %1 %2").arg(clean, *reason), name);
                finishFile();
                continue;
            }
            QStringList unreadable;
            copyPaths(service, visibleEntries(clean, &unreadable), FileSystemNode::joinPath(into, name), depth + 1);
            // These entries have no path that could be opened, so each gets only its failure and
            // its step on the bar, as countPaths reckoned.
            for (const QString& entry : std::as_const(unreadable)) {
                if (stopRequested())
                    return;
                const QString entryName = FileSystemNode::lastComponent(entry);
                startFile(entryName);
                noteFailure(QString("Not copied to the device: the name of %1 is not UTF-8").arg(entry), entryName);
                finishFile();
            }
            continue;
        }
        // Pipes, sockets and device files hold nothing to copy.
        if (!info.isFile())
            continue;

        const QString target = FileSystemNode::joinPath(into, name);
        startFile(name);
        // The device folder comes into being as its first file lands.
        service->device([&into](iMobileDevice& d) {
            // Asked again for each file, as no record is kept of folders already made. The result
            // of createDirectory is not looked at here; that of the upload decides.
            bool isDirectory = false;
            if (!d.itemExistsAtPath(into, &isDirectory) || !isDirectory)
                d.createDirectory(into);
        });
        // Asks the device only when shouldCopy calls it, so Replace All saves this call for each
        // file.
        const auto targetExists = [&service, &target] {
            bool exists = false;
            service->device([&](iMobileDevice& d) { exists = d.itemExistsAtPath(target, nullptr); });
            return exists;
        };
        if (shouldCopy(name, targetExists)) {
            bool copied = false;
            QString reason;
            // An exception is turned into the reason for this one file, and the loop goes on with
            // the next.
            try {
                service->device([&](iMobileDevice& d) { copied = d.uploadFile(target, clean); });
            } catch (const std::exception& e) {
                reason = QString::fromUtf8(e.what());
            }
            if (!copied) {
                noteFailure(QString("Failed to copy file %1 to device%2")
                                .arg(clean, reason.isEmpty() ? QString() : QStringLiteral(": ") + reason),
                            name);
            }
        }
        finishFile();
    }
}

// ---- delete ------------------------------------------------------------------------------------

void FileSystemController::deleteProc(const DeleteJob& job)
{
    // Nothing is counted beforehand, so the bar stays indeterminate and only the task line names
    // the current item.
    beginJob();
    progress_.startJob(QString(), false);
    progress_.setIndeterminateTask(true);
    guarded("Deleting from the device", [&] {
        for (const FileSystemNodePtr& node : job.nodes) {
            if (!node)
                continue;
            progress_.startTask(QString("Deleting %1...").arg(node->displayName()));
            // A failed item is noted and the next one is still tried.
            if (!node->deleteItem()) {
                noteFailure(QString("Failed to delete %1 from the device").arg(node->fullPath()), node->displayName());
            }
        }
    });
    progress_.setIndeterminateTask(false);
    progress_.close();
    // The parent's children are read again after failures too, since some items may be gone.
    platform::performOnMainThreadAndWait([this, &job] { refreshBrowser(job.parent); });
    showFailures(QStringLiteral("deleted"));
}
