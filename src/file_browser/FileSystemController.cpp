/*
 * Drives a device file browser: it turns selections into target folders, commands into copy and
 * delete jobs, and notifications into a new root. Each job runs on a worker thread while the main
 * thread shows the progress window and then serves the event loop until the job is done. A second
 * thread loads the pictures of the app list, and is stopped and joined before another starts. Both
 * threads hand browser work to the main thread and wait for it, so the main thread must keep
 * serving events before it joins either.
 */
#include "file_browser/FileSystemController.h"

#include "file_browser/FileBrowserNotifications.h"
#include "platform/Dialogs.h"
#include "platform/MainThread.h"
#include "platform/SystemLog.h"
#include "settings/Settings.h"

#include <QFileInfo>
#include <QMetaObject>

#include <exception>

// The browser and the progress window are kept as references and must outlive the controller. The
// pause is slept after each finished file; zero means none.
FileSystemController::FileSystemController(FileSystemBrowser& browser, platform::Progress& progress,
                                           std::chrono::milliseconds pauseAfterFile, QObject* parent)
    : QObject(parent), browser_(browser), progress_(progress), pause_(pauseAfterFile)
{
    qRegisterMetaType<FileSystemNodePtr>("FileSystemNodePtr");
}

// The observer goes first, so that no notification can start another loader. The loader must then
// be joined, because destroying a joinable std::thread ends the program.
FileSystemController::~FileSystemController()
{
    refreshObserver_.reset();
    stopImageLoader();
}

// A missing key or a value of another type gives null, which OnRefreshFiles takes as having no
// root.
FileSystemNodePtr FileSystemController::nodeFromVariant(const QVariant& value)
{
    return value.canConvert<FileSystemNodePtr>() ? value.value<FileSystemNodePtr>() : nullptr;
}

QVariant FileSystemController::variantFromNode(const FileSystemNodePtr& node) { return QVariant::fromValue(node); }

// ---- showing a root ----------------------------------------------------------------------------

void FileSystemController::setup()
{
    auto& center = platform::NotificationCenter::defaultCenter();
    // The handler captures this, so the guard that removes it must not outlive the controller.
    refreshObserver_ = platform::ObserverGuard(
        center, center.addObserver(FileBrowserNotifications::RefreshFiles, [this](const platform::Notification& n) {
            OnRefreshFiles(nodeFromVariant(n.userInfo.value(FileBrowserNotifications::NodeKey)));
        }));
}

void FileSystemController::OnRefreshFiles(const FileSystemNodePtr& root)
{
    // Set before loadColumnZero, which fills the column from this root.
    currentRootNode_ = root;
    // After this handler: the pictures of the app list start loading once the column shows.
    QMetaObject::invokeMethod(
        this, [this, root] { updateImageOfNode(root); }, Qt::QueuedConnection);
    browser_.loadColumnZero();
    updateStatus(root ? root->childCount() : 0);
}

// ---- selection and status ----------------------------------------------------------------------

QString FileSystemController::itemsStatus(int count)
{
    // 1 gives "1 item"; 0 and 2 give "0 items" and "2 items".
    return QString("%1 item%2").arg(count).arg(count == 1 ? "" : "s");
}

QString FileSystemController::selectedStatus(int selected, int total)
{
    return QString("%1 of %2 items selected").arg(selected).arg(total);
}

void FileSystemController::updateStatus(int count)
{
    status_ = itemsStatus(count);
    browser_.showStatus(status_);
}

void FileSystemController::setCommandStates(const CommandStates& states)
{
    // Remembered because selectionProposed starts from the last states and may change only some of
    // them.
    commands_ = states;
    browser_.enableCommands(commands_);
}

// Updates the commands and the status line for a selection about to be made. With nothing chosen
// in column 0, upload and new folder keep their former state unless the root is an app node; in
// the other cases all four commands are enabled.
void FileSystemController::selectionProposed(int column, const FileSystemNodeList& rows,
                                             const FileSystemNodePtr& columnParent)
{
    CommandStates states = commands_;
    if (column == 0 && rows.empty()) {
        // Nothing chosen in the first column: the root is the only target, and the app list
        // takes no files.
        if (currentRootNode_ && currentRootNode_->isAppNode())
            states.upload = states.newFolder = false;
        states.download = states.remove = false;
    } else {
        states = {true, true, true, true};
    }
    setCommandStates(states);

    // An empty selection leaves the status text as it was.
    if (rows.empty())
        return;
    // One folder shows how many items it holds. A single file or several rows show a share of the
    // column, such as "2 of 5 items selected".
    if (rows.size() == 1 && rows.front() && rows.front()->isDirectory()) {
        updateStatus(rows.front()->childCount());
        return;
    }
    status_ = selectedStatus(static_cast<int>(rows.size()), columnParent ? columnParent->childCount() : 0);
    browser_.showStatus(status_);
}

// A click on empty space, a null item, shows the root's count again. A click on a file changes
// nothing here.
void FileSystemController::OnBrowserClicked(const FileSystemNodePtr& item)
{
    if (!item) {
        updateStatus(currentRootNode_ ? currentRootNode_->childCount() : 0);
        return;
    }
    if (!item->isDirectory())
        return;
    // Also stops a loader still running for another node, even when this folder needs none.
    updateImageOfNode(item);
    updateStatus(item->childCount());
}

// ---- targets -----------------------------------------------------------------------------------

namespace {

// The folder of the selected rows: the one folder, the folder of the one file, the folder of the
// first of several; null without rows.
FileSystemNodePtr folderOfRows(const BrowserSelection& selection)
{
    // The first row stands for the whole selection, so a null one gives no folder.
    if (selection.rows.empty() || !selection.rows.front())
        return nullptr;
    const FileSystemNodePtr& first = selection.rows.front();
    if (selection.rows.size() == 1 && first->isDirectory())
        return first;
    // A node without a parent falls back on the parent of the column it is shown in.
    const FileSystemNodePtr parent = first->parent();
    return parent ? parent : selection.columnParent;
}

// The one test for upload targets, used by runUpload as well, so a caller that skips
// CurrentSelectedNode meets the same rule.
bool takesFiles(const FileSystemNodePtr& folder)
{
    return folder && folder->fsType() != FSTypeAppList && folder->rootPath();
}

}   // namespace

// A column below 0 means that no column is selected, so the root is the target. The result is null
// when that folder takes no files.
FileSystemNodePtr FileSystemController::CurrentSelectedNode(const BrowserSelection& selection) const
{
    const FileSystemNodePtr target = selection.column < 0 ? currentRootNode_ : folderOfRows(selection);
    return takesFiles(target) ? target : nullptr;
}

FileSystemNodePtr FileSystemController::newFolderTarget(const BrowserSelection& selection) const
{
    if (selection.column < 0) {
        const FileSystemNodePtr& root = currentRootNode_;
        // The root has its own rule here: neither an app node nor the device's top folder "/" gets
        // new folders directly.
        if (!root || root->isAppNode() || root->fullPath() == "/")
            return nullptr;
        return root;
    }
    const FileSystemNodePtr target = folderOfRows(selection);
    return takesFiles(target) ? target : nullptr;
}

// ---- commands ----------------------------------------------------------------------------------

void FileSystemController::OnDownload(const BrowserSelection& selection)
{
    const std::optional<QString> folder =
        platform::dialogs().chooseFolder(QStringLiteral("Choose a Location"), QString(), QStringLiteral("Continue"));
    if (!folder)
        return;
    runDownload({selection.rows, *folder});
}

void FileSystemController::OnUpload(const BrowserSelection& selection)
{
    const std::optional<QStringList> paths =
        platform::dialogs().chooseFiles(QStringLiteral("Choose Folders and Files"), QString(), true, true,
                                        QStringLiteral("Continue"));
    if (!paths)
        return;
    // Worked out after the dialog; without a usable target the command ends and nothing is copied.
    const FileSystemNodePtr target = CurrentSelectedNode(selection);
    if (!target)
        return;
    runUpload({*paths, target});
}

void FileSystemController::OnPaste(const BrowserSelection& selection, const QStringList& pasteboardPaths)
{
    QStringList paths;
    // The pasteboard may name files that are gone by now. Those are dropped, and the rest are
    // uploaded.
    for (const QString& path : pasteboardPaths)
        if (QFileInfo::exists(path))
            paths << path;
    if (paths.isEmpty())
        return;
    const FileSystemNodePtr target = CurrentSelectedNode(selection);
    if (!target)
        return;
    runUpload({paths, target});
}

void FileSystemController::OnNewFolder(const BrowserSelection& selection)
{
    const std::optional<QString> name = platform::dialogs().askText(QStringLiteral("Create New Folder"), QString(),
                                                                    QString(), QStringLiteral("Create"));
    if (name)
        createFolder(selection, *name);
}

bool FileSystemController::createFolder(const BrowserSelection& selection, const QString& typedName)
{
    // Trims spaces and tabs from both ends only: "  New Folder " becomes "New Folder". For a blank
    // name the first loop runs to the end, the second has nothing left, and the empty result is
    // refused below.
    qsizetype begin = 0, end = typedName.size();
    const auto blank = [&typedName](qsizetype i) { return typedName.at(i) == ' ' || typedName.at(i) == '\t'; };
    while (begin < end && blank(begin))
        ++begin;
    while (end > begin && blank(end - 1))
        --end;
    const QString name = typedName.mid(begin, end - begin);
    if (name.isEmpty())
        return false;
    const FileSystemNodePtr target = newFolderTarget(selection);
    if (!target)
        return false;
    const QString failure = QString("Failed to create folder \"%1\"").arg(name);
    // A name that is not one component would make the folder somewhere else.
    if (name == "." || name == ".." || name.contains('/') || name.contains(QChar(0))) {
        Settings::MsgBox(failure);
        return false;
    }
    platform::systemLog(QString("Create folder %1 in %2").arg(name, target->fullPath()));
    bool made = false;
    target->device(
        [&](iMobileDevice& d) { made = d.createDirectory(FileSystemNode::joinPath(target->fullPath(), name)); });
    if (!made) {
        Settings::MsgBox(failure);
        return false;
    }
    // The node's children must be read again before the columns reload, or the new folder would
    // not be among them.
    target->refreshChildren();
    if (selection.column < 0) {
        browser_.loadColumnZero();
        return true;
    }
    browser_.reloadColumn(selection.column);
    // A folder chosen on its own shows its contents in the next column: the new folder is there.
    if (selection.rows.size() == 1 && target == selection.rows.front())
        browser_.reloadColumn(selection.column + 1);
    return true;
}

void FileSystemController::OnDelete(const BrowserSelection& selection)
{
    if (selection.rows.empty())
        return;
    // The answer is the button's index; anything other than 0, Delete, leaves the items alone.
    const int answer = platform::dialogs().runAlert(
        {QStringLiteral("Confirm to Delete"),
         QStringLiteral("The selected items will be deleted from your device, and the operation can not be "
                        "recovered! Do you want to delete them?"),
         {QStringLiteral("Delete"), QStringLiteral("Cancel")}});
    if (answer != 0)
        return;
    const FileSystemNodePtr& first = selection.rows.front();
    // The parent is taken before the job, while the node still exists on the device, and is
    // refreshed after it.
    FileSystemNodePtr parent = first ? first->parent() : nullptr;
    runDelete({selection.rows, parent ? parent : selection.columnParent});
}

// Runs work on a new thread and returns when it has ended, with the main thread kept responsive in
// between. The lambda captures locals by reference, which holds only because the join comes before
// the return.
void FileSystemController::runJob(const std::function<void()>& work)
{
    std::atomic<bool> finished{false};
    std::thread worker([&] {
        // An exception that left the thread's function would end the program.
        try {
            work();
        } catch (const std::exception& e) {
            platform::systemLog(QString("A file job stopped unexpectedly: %1").arg(e.what()));
        } catch (...) {
            platform::systemLog("A file job stopped unexpectedly");
        }
        // The flag is set before the wake, so the poll in runJob sees it when it looks again.
        finished.store(true);
        platform::wakePolls();
    });
    browser_.showProgress();
    // The job has closed the window; its refresh and its alert still come to this thread.
    platform::pollEventLoopUntil([&finished] { return finished.load(); });
    // Joining straight after showProgress could deadlock, since the job may still be waiting for
    // this thread to run its refresh or alert.
    worker.join();
}

void FileSystemController::runDownload(DownloadJob job)
{
    // The job is a parameter of this function and can be captured by reference, because runJob
    // does not return before the worker is done.
    runJob([this, &job] { downloadProc(job); });
}

void FileSystemController::runUpload(UploadJob job)
{
    // Turned away here, before any progress window opens.
    if (!takesFiles(job.node))
        return;
    runJob([this, &job] { uploadProc(job); });
}

void FileSystemController::runDelete(DeleteJob job)
{
    runJob([this, &job] { deleteProc(job); });
}

// ---- the app pictures --------------------------------------------------------------------------

void FileSystemController::stopImageLoader()
{
    stopLoadingImage_.store(true);
    // The loader's hand-overs wait for this thread: it serves them until the loader is done.
    platform::pollEventLoopUntil([this] { return !isLoadingImage_.load(); });
    // Not joinable when no loader was ever started or the last one has been joined already.
    if (imageLoader_.joinable())
        imageLoader_.join();
}

void FileSystemController::updateImageOfNode(const FileSystemNodePtr& node)
{
    stopImageLoader();
    // Only a folder of apps at the top of its tree gets a loader.
    if (!node || !node->isDirectory() || !node->isAppNode() || node->parent())
        return;
    // Both flags are set before the thread starts. Were isLoadingImage_ set by the loader itself,
    // a stop right after the start could find it false, skip the poll and block in join while the
    // loader waits for this thread.
    stopLoadingImage_.store(false);
    isLoadingImage_.store(true);
    // The node is captured by value, so it stays alive for as long as the loader runs.
    imageLoader_ = std::thread([this, node] { updateImageProc(node); });
}

void FileSystemController::updateImageProc(const FileSystemNodePtr& node)
{
    try {
        if (const std::optional<FileSystemNodeList> entries = node->children()) {
            const auto reload = [this] {
                // The loader waits for each reload, so reloads cannot pile up on the main thread.
                platform::performOnMainThreadAndWait([this] {
                    const int last = browser_.lastColumn();
                    if (last >= 0)
                        browser_.reloadColumn(last);
                });
            };
            // With 20 entries, pictures 1 to 9 and 11 to 19 each cause a reload, picture 10
            // appears with that of 11, and picture 20 with the one after the loop.
            int number = 0;
            bool reloaded = true;
            for (const FileSystemNodePtr& entry : *entries) {
                if (stopLoadingImage_.load())
                    break;
                ++number;
                // Called for its effect: the picture is loaded on this thread, and the reload then
                // shows it.
                entry->realImage();
                // Every tenth picture waits for the next reload.
                reloaded = number % 10 != 0;
                if (reloaded)
                    reload();
            }
            // The last picture is shown also when it was a tenth.
            if (!reloaded && !stopLoadingImage_.load())
                reload();
        }
    } catch (const std::exception& e) {
        platform::systemLog(QString("Loading the app pictures stopped: %1").arg(e.what()));
    } catch (...) {
        platform::systemLog("Loading the app pictures stopped");
    }
    // Reached after a normal end, a stop and an exception alike. The flag is cleared on the main
    // thread as the last hand-over, so once stopImageLoader sees it false, the loader needs that
    // thread no more and can be joined.
    platform::performOnMainThreadAndWait([this] {
        isLoadingImage_.store(false);
        platform::wakePolls();
    });
}
