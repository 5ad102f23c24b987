#pragma once

#include "app/file_browser/FileBrowserDrag.h"
#include "app/main_window/PlaylistViewItem.h"
#include "devices/iMobileDevice.h"
#include "file_browser/FileSystemBrowser.h"
#include "file_browser/FileSystemController.h"
#include "platform/NotificationCenter.h"

#include <QColumnView>
#include <QListView>
#include <QPointer>
#include <QVariant>
#include <QWidget>

#include <chrono>
#include <memory>
#include <vector>

class FileBrowserModel;
class FileBrowserPreview;
class FileSystemBrowserPage;
class QAction;
class QLabel;
class QMenu;
class TracksController;

// One column of the file browser: the folder's rows, the start of drags out of it and the drops
// onto it.
class FileBrowserColumn : public QListView {
    Q_OBJECT
public:
    FileBrowserColumn(FileSystemBrowserPage& page, QWidget* parent);
    // Its place in the browser: 0 for the root's rows.
    int columnIndex() const;
    // A screen reader names the column after the folder it lists.
    void setRootIndex(const QModelIndex& index) override;

signals:
    // A click on a row (wasCurrent: the row was already the current one) or on the empty part
    // (an invalid index).
    void itemClicked(const QModelIndex& index, bool wasCurrent);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void startDrag(Qt::DropActions supportedActions) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    // Where a drop at pos would land: the row under it (-1: none) and whether it is between rows.
    void dropPlace(const QPoint& pos, int& row, bool& above) const;

    FileSystemBrowserPage& page_;
    QPersistentModelIndex pressed_;
    bool pressedWasCurrent_ = false;
};

// The column browser: its columns are FileBrowserColumn; a change of the current folder lists a
// folder that showed no rows again.
class FileBrowserColumnView : public QColumnView {
    Q_OBJECT
public:
    FileBrowserColumnView(FileSystemBrowserPage& page, QWidget* parent);
    // The column that shows the rows under parent (invalid: the root's); null when none does.
    FileBrowserColumn* columnFor(const QModelIndex& parent) const;
    QList<FileBrowserColumn*> columns() const;

protected:
    QAbstractItemView* createColumn(const QModelIndex& rootIndex) override;
    void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;

private:
    FileSystemBrowserPage& page_;
};

// The "fs" page of the main window: the device file tree in a column browser over a status line,
// the file commands of the main toolbar (New Folder, Download, Upload, Delete), a context menu
// with them and Paste, drag and drop in both directions, and the preview pane of a selected file.
// The page shows the root of each "msgRefreshFiles" and drives the file browser's controller,
// which holds the commands' logic, the jobs and the loader of the app pictures; the page is the
// controller's browser.
//
// Main thread only. A job runs on a thread of its own while the progress window holds the main
// thread; the app pictures load on a thread of their own, stopped when another folder is
// clicked, another root shown, the page left or the device's library reloaded.
class FileSystemBrowserPage : public QWidget, public FileSystemBrowser {
    Q_OBJECT
public:
    struct ToolbarItems {
        QAction* newFolder = nullptr;
        QAction* download = nullptr;
        QAction* upload = nullptr;
        QAction* remove = nullptr;
    };

    // pauseAfterFile: the copy jobs' pause after each file.
    explicit FileSystemBrowserPage(QWidget* parent = nullptr,
                                   std::chrono::milliseconds pauseAfterFile = std::chrono::milliseconds(500));
    ~FileSystemBrowserPage() override;

    // The root of the file tree of a kind of source item for a device: the hidden disk folder,
    // the whole file system, the media file system or the apps; an invalid value for any other
    // kind or without a device.
    static QVariant makeRoot(SourceItemType kind, const iMobileDevicePtr& device);
    // Joins the main window: the toolbar's file items, the root maker and this page as the
    // "fs" page.
    void attach(TracksController& tracks);
    // The commands run from these items, whose enabled states the page sets.
    void setToolbarItems(const ToolbarItems& items);
    // Observes "msgRefreshFiles" (the root to show) and "msgReloadMediaTracks" (the roots are
    // gone).
    void setup();
    // What "msgRefreshFiles" does: the root shown, with the toolbar's states as they are.
    void showRoot(const FileSystemNodePtr& root);

    // ---- what the browser shows -------------------------------------------------------------
    FileSystemController* controller() const { return controller_.get(); }
    FileBrowserModel* model() const { return model_; }
    FileBrowserColumnView* fsBrowser() const { return fsBrowser_; }
    FileBrowserPreview* preview() const { return preview_; }
    QLabel* txStatus() const { return txStatus_; }
    // The column of the selection (of the last click on a column's empty part); -1: none.
    int selectedColumn() const;
    // The node whose children fill the column (the root for column 0).
    FileSystemNodePtr parentNodeForColumn(int column) const;
    // The model index of that node (invalid for the root).
    QModelIndex parentIndexForColumn(int column) const;
    // The selected column, its selected rows' items in row order and its folder.
    BrowserSelection selection() const;
    // Whether a context menu may offer Paste (set when the menu opens).
    bool anyFilesInPasteBoard() const { return anyFilesInPasteBoard_; }

    // ---- the controller's browser ---------------------------------------------------------------
    int lastColumn() const override;
    void loadColumnZero() override;
    void reloadColumn(int column) override;
    void showStatus(const QString& text) override;
    void enableCommands(const CommandStates& states) override;
    void showProgress() override;

    // ---- commands ---------------------------------------------------------------------------
    void OnDownload();
    void OnUpload();
    // Uploads the local files named on the clipboard.
    void OnPaste();
    void OnNewFolder();
    void OnDelete();
    // A click: item is the row clicked (invalid: the empty part of column).
    void OnBrowserClicked(const QModelIndex& item, int column, bool wasCurrent);
    // The context menu is about to open.
    void menuWillOpen();
    // A press on the empty part of a column (before the press clears the selection).
    void noteEmptyPress(int column);
    // The context menu of the browser (its items are the toolbar's, and Paste).
    QMenu* contextMenu() const { return contextMenu_; }
    QAction* pasteAction() const { return actPaste_; }

    // ---- drag and drop ------------------------------------------------------------------------
    // The drag data of rows of a column; remembers the column.
    DeviceDragMimeData* mimeDataForRows(int column, const QModelIndexList& rows);
    // Copies dragged device items into a new staging folder (with the progress window) and
    // answers the copies' paths.
    QStringList fetchDraggedItems(const FileSystemNodeList& nodes);
    // The staging folder of drags out (in the private temporary folder, removed at exit).
    static QString stagingFolder();
    // The decision for a drop of data from source at a row of a column; never reads the data.
    DropDecision dropDecision(const QMimeData* data, const QObject* source, int column, int row, bool above) const;
    // Takes the drop: checked again, then the local files upload into the target folder once the
    // drop has returned; the items that are no local files (or no longer there) are named in an
    // alert first. False when refused or when no item can be copied.
    bool acceptDrop(const QMimeData* data, const QObject* source, int column, int row, bool above);
    int draggedColumnIndex() const { return draggedColumnIndex_; }
    // Whether the object is one of this browser's columns.
    bool isOwnColumn(const QObject* object) const;

protected:
    void hideEvent(QHideEvent* event) override;

private:
    void selectionChanged();
    void updatePreview(const QModelIndex& index);
    // Keeps what can be kept of a column's selection over its reload.
    void reloadColumnKeepingSelection(int column);

    std::unique_ptr<platform::Progress> progress_;
    std::unique_ptr<FileSystemController> controller_;
    FileBrowserModel* model_;
    FileBrowserColumnView* fsBrowser_;
    FileBrowserPreview* preview_;
    QLabel* txStatus_;
    QMenu* contextMenu_;
    QAction* actPaste_;
    ToolbarItems items_;
    std::vector<platform::ObserverGuard> observers_;
    int emptyClickColumn_ = -1;
    qint64 draggedColumnIndex_ = -1;
    bool anyFilesInPasteBoard_ = false;
    bool reloading_ = false;
    int stagingCount_ = 0;
};
