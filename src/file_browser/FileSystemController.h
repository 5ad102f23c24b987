#pragma once

#include "devices/iMobileDevice.h"
#include "file_browser/FileSystemBrowser.h"
#include "file_browser/FileSystemNode.h"
#include "platform/NotificationCenter.h"
#include "platform/Progress.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

// The running copy job's answer to the question whether to replace an existing item.
enum OverwriteChoice : int32_t {
    OverwriteAsk = 0,
    OverwriteReplace = 1,
    OverwriteReplaceAll = 2,
    OverwriteSkip = 3,
    OverwriteSkipAll = 4,
    OverwriteStop = 5,
};

// Device items copied into a folder of this computer.
struct DownloadJob {
    FileSystemNodeList nodes;   // in selection order
    QString path;               // the local folder
};

// Local files and folders copied into a device folder.
struct UploadJob {
    QStringList paths;
    FileSystemNodePtr node;   // the device folder
};

// Device items deleted.
struct DeleteJob {
    FileSystemNodeList nodes;
    FileSystemNodePtr parent;   // refreshed at the end
};

// What the browser shows selected: its selected column (-1: none), the items of that column's
// selected rows in row order, and the node whose children fill that column.
struct BrowserSelection {
    int column = -1;
    FileSystemNodeList rows;
    FileSystemNodePtr columnParent;
};

// The controller of the file browser, below the window: the root shown, the rules that turn a
// selection into enabled commands and a status line, the commands (download, upload, paste, new
// folder, delete) with the jobs they run, and the loader of the app pictures. The window (a column
// browser over the nodes) implements FileSystemBrowser, hands its selection in and calls the
// commands; the controller calls it back for reloads, the status, the command states and the
// progress window.
//
// Threads: everything runs on the main thread except the job bodies (downloadProc(),
// uploadProc(), deleteProc(), each on a thread of its own while the progress window holds the main
// thread) and the picture loader. A job reaches the main thread only by handing work over and
// waiting (the overwrite question, the browser's refresh, the failure alert), so the main thread
// serves its event loop while a job or the loader runs. The job bodies may also be called on the
// main thread directly: then the hand-overs run in place.
//
// During a copy the controller is the device's copy delegate: the bytes go to the progress
// window's job bar, and a file once begun is copied to its end (Cancel takes effect between
// files).
class FileSystemController : public QObject, public iMobileDeviceCopyDelegate {
    Q_OBJECT
public:
    using CommandStates = FileSystemBrowser::CommandStates;

    // browser and progress outlive the controller; pauseAfterFile is the copy jobs' pause after
    // each file, copied or skipped.
    FileSystemController(FileSystemBrowser& browser, platform::Progress& progress,
                         std::chrono::milliseconds pauseAfterFile = std::chrono::milliseconds(500),
                         QObject* parent = nullptr);
    // Stops the picture loader first.
    ~FileSystemController() override;

    // The node of a "msgRefreshFiles" payload ("node"); null when it holds none.
    static FileSystemNodePtr nodeFromVariant(const QVariant& value);
    static QVariant variantFromNode(const FileSystemNodePtr& node);

    // ---- showing a root --------------------------------------------------------------------
    // Observes "msgRefreshFiles" from now on (each notification shows its root).
    void setup();
    // Shows the root: column 0 loads from it, the status line counts its children, and the app
    // pictures start loading when it is the app list (just after this returns).
    void OnRefreshFiles(const FileSystemNodePtr& root);
    FileSystemNodePtr currentRootNode() const { return currentRootNode_; }

    // ---- selection and status ----------------------------------------------------------------
    // "%d item%@": no "s" for exactly one.
    static QString itemsStatus(int count);
    // "%d of %d items selected".
    static QString selectedStatus(int selected, int total);
    // The selection the browser proposes for a column: sets the command states and, for a
    // selection of rows, the status line. The proposal stands as it is.
    void selectionProposed(int column, const FileSystemNodeList& rows, const FileSystemNodePtr& columnParent);
    // A click in the browser; item is the node at the selection path (null: none). A folder
    // stops the picture loader and shows its count.
    void OnBrowserClicked(const FileSystemNodePtr& item);
    // The states set last (the outline sets the first ones through setCommandStates()).
    CommandStates commandStates() const { return commands_; }
    void setCommandStates(const CommandStates& states);
    QString status() const { return status_; }

    // ---- targets -------------------------------------------------------------------------------
    // The folder an upload or paste copies into: the root without a selected column; else the one
    // selected folder, the folder of the one selected file, or the folder of the first of several
    // items. Null (the command does nothing) for a column without rows and for the app list.
    FileSystemNodePtr CurrentSelectedNode(const BrowserSelection& selection) const;
    // The folder a new folder goes into: as CurrentSelectedNode(), except that without a selected
    // column the root serves only when it is neither an app node nor "/".
    FileSystemNodePtr newFolderTarget(const BrowserSelection& selection) const;

    // ---- commands (main thread) --------------------------------------------------------------
    // Asks for a local folder ("Choose a Location") and copies the selected items into it.
    void OnDownload(const BrowserSelection& selection);
    // Asks for local files and folders ("Choose Folders and Files") and copies them into the
    // target.
    void OnUpload(const BrowserSelection& selection);
    // Copies the pasteboard's files (those that exist) into the target.
    void OnPaste(const BrowserSelection& selection, const QStringList& pasteboardPaths);
    // Asks for a name ("Create New Folder") and makes the folder (createFolder()).
    void OnNewFolder(const BrowserSelection& selection);
    // The folder typedName names (spaces and tabs trimmed at both ends) in newFolderTarget():
    // nothing for an empty name or without a target; a name that is "." or "..", or holds "/" or
    // NUL, and a device that refuses, get the alert "Failed to create folder". True when made.
    bool createFolder(const BrowserSelection& selection, const QString& typedName);
    // Asks for confirmation ("Confirm to Delete") and deletes the selected items.
    void OnDelete(const BrowserSelection& selection);
    // The jobs of the commands and of drag and drop: each runs on a new thread while the progress
    // window shows; returns when the job has ended. An upload into no folder or into the app
    // list does nothing.
    void runDownload(DownloadJob job);
    void runUpload(UploadJob job);
    void runDelete(DeleteJob job);

    // ---- the jobs (their own thread, or the main thread) --------------------------------------
    void downloadProc(const DownloadJob& job);
    void uploadProc(const UploadJob& job);
    void deleteProc(const DeleteJob& job);
    // The files below the nodes at every depth (a folder itself counts nothing).
    int calcNodes(const FileSystemNodeList& nodes);
    // The local files below the paths: a missing path counts nothing, nor does a link to a
    // folder, nor any entry of a folder whose name begins with "." (a path given counts whatever
    // its name).
    int calcPaths(const QStringList& paths);
    // Copies the nodes into the local folder, folders as folders (made as their first file lands).
    void copyNodes(const FileSystemNodeList& nodes, const QString& to);
    // Copies the local paths into the device folder `into` of the service of node `service`,
    // leaving out what calcPaths() does not count.
    void copyTo(const FileSystemNodePtr& service, const QStringList& from, const QString& into);
    // The overwrite question for an existing item, on the main thread: sets fileOverWriteOption().
    void askOverwriteFor(const QString& name);
    // The node's list dropped and the browser's last two columns filled again (column 0 when it
    // shows fewer than two).
    void refreshBrowser(const FileSystemNodePtr& node);
    OverwriteChoice fileOverWriteOption() const { return fileOverWriteOption_.load(); }
    // The running copy job's files in all and finished so far (copied or skipped).
    int total() const { return total_.load(); }
    int current() const { return current_.load(); }

    // The copy delegate. A file once begun is copied to its end, also after Cancel, unless it
    // runs past the size the device gave for it (a device file or one still being written may
    // never end): then Cancel stops it.
    void transferBytes(int64_t done, int64_t total) override;
    bool shouldContinue() override;

    // ---- the app pictures (main thread) -------------------------------------------------------
    // Stops a running loader (serving the main thread's events until it has stopped); then,
    // for the app list, loads its entries' pictures on a thread of its own, reloading the
    // browser's last column as they come.
    void updateImageOfNode(const FileSystemNodePtr& node);
    bool isLoadingImage() const { return isLoadingImage_.load(); }

private:
    // Whether a copy job ends before its next item.
    bool stopRequested() const;
    // The overwrite rule for one target: whether to copy. May ask (on the main thread).
    bool shouldCopy(const QString& name, const std::function<bool()>& targetExists);
    // Before each file: its line shown, its progress at 0.
    void startFile(const QString& name);
    // After each file: counted, shown, and the pause.
    void finishFile();
    void runJob(const std::function<void()>& work);
    void updateStatus(int count);
    // The start of every job: no failures, the overwrite answer Ask, the progress window running
    // and not cancelled.
    void beginJob();
    // The count of a copy job while the window says so; then "Finish 0 of <count>".
    void countFiles(const std::function<int()>& count);
    // Writes the line to the log and keeps the name for the alert at the job's end.
    void noteFailure(const QString& logLine, const QString& name);
    void showFailures(const QString& verb);
    void updateImageProc(const FileSystemNodePtr& node);
    void stopImageLoader();
    // Counting with the depth reached.
    int64_t countNodes(const FileSystemNodeList& nodes);
    int64_t countPaths(const QStringList& paths, int depth);
    void copyPaths(const FileSystemNodePtr& service, const QStringList& from, const QString& into, int depth);

    FileSystemBrowser& browser_;
    platform::Progress& progress_;
    const std::chrono::milliseconds pause_;
    FileSystemNodePtr currentRootNode_;
    CommandStates commands_;
    QString status_;
    platform::ObserverGuard refreshObserver_;

    std::atomic<OverwriteChoice> fileOverWriteOption_{OverwriteAsk};
    std::atomic<int> total_{0};
    std::atomic<int> current_{0};
    // The running file copy's last report of its bytes.
    std::atomic<int64_t> bytesDone_{0};
    std::atomic<int64_t> bytesTotal_{0};
    // What the running job could not do, shown at its end.
    std::mutex failuresLock_;
    QStringList failures_;

    std::atomic<bool> stopLoadingImage_{false};
    std::atomic<bool> isLoadingImage_{false};
    std::thread imageLoader_;
};
