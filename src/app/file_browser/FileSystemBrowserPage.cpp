/*
 * Shows a device's file tree in columns and turns clicks, menu commands and drags into calls on
 * the controller. A column reports presses, clicks and drops to the page; the page works out the
 * selected column, its rows and its folder from the view's current index and selection, and hands
 * them to the controller as a BrowserSelection. The controller answers through the
 * FileSystemBrowser methods, which load columns, set the status text and enable the commands.
 * Columns are numbered by the depth of the folder they list, so column 0 holds the root's rows.
 * Work that must not run inside a mouse, hide or drop event is put off with a zero timer.
 */
#include "app/file_browser/FileSystemBrowserPage.h"

#include "app/AppNotifications.h"
#include "app/Log.h"
#include "app/file_browser/FileBrowserModel.h"
#include "app/file_browser/FileBrowserPreview.h"
#include "app/file_browser/FileSystemBrowserCell.h"
#include "app/main_window/TracksController.h"
#include "app/views/GradientView.h"
#include "app/windows/ActivityController.h"
#include "app/windows/ActivityProgress.h"
#include "file_browser/FileBrowserNotifications.h"
#include "platform/Dialogs.h"
#include "platform/Folders.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDir>
#include <QDrag>
#include <QDragEnterEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// The number of folders above an index: its column in the browser.
int depthOf(QModelIndex index)
{
    // The index itself is counted along with its parents. For a folder at the top level this gives
    // 1, the column that lists its children; the column a row stands in is therefore
    // depthOf(index.parent()), and an invalid index gives 0.
    int depth = 0;
    while (index.isValid()) {
        ++depth;
        index = index.parent();
    }
    return depth;
}

// The local files named by the data's URLs that exist; the names of the others go to leftOut
// when given (a URL of another place, a file gone or a link that leads nowhere).
QStringList existingLocalFiles(const QList<QUrl>& urls, QStringList* leftOut = nullptr)
{
    QStringList paths;
    for (const QUrl& url : urls) {
        // QFileInfo::exists() follows links, so a link whose target is gone counts as missing.
        if (url.isLocalFile() && QFileInfo::exists(url.toLocalFile())) {
            paths << url.toLocalFile();
        } else if (leftOut) {
            // A URL that ends in a slash has an empty file name. The whole URL is shown then,
            // without its password.
            const QString name = url.fileName();
            *leftOut << (name.isEmpty() ? url.toDisplayString(QUrl::PreferLocalFile | QUrl::RemovePassword) : name);
        }
    }
    return paths;
}

// How many of the items left out of a drop its alert names.
constexpr int kNamedLeftOut = 10;

// Tells that the dropped items named cannot be copied: they are not files of this computer.
void tellLeftOut(const QStringList& names)
{
    platform::Dialogs::Alert alert;
    alert.message = names.size() == 1 ? QString("\"%1\" cannot be copied to the device.").arg(names.front())
                                      : QString("%1 items cannot be copied to the device.").arg(names.size());
    // With a single name the message already holds it, so the names are listed from two upwards.
    // For 13 names the alert shows the first ten and then "and 3 more".
    QStringList lines;
    if (names.size() > 1) {
        lines = names.mid(0, kNamedLeftOut);
        if (names.size() > kNamedLeftOut)
            lines << QString("and %1 more").arg(names.size() - kNamedLeftOut);
    }
    lines << QStringLiteral("Only files and folders on this computer can be copied, and these are not, or are no "
                            "longer there.");
    alert.informativeText = lines.join('\n');
    alert.buttons = {QStringLiteral("OK")};
    platform::dialogs().runAlert(alert);
}

}   // namespace

// ---- one column ----------------------------------------------------------------------------------

FileBrowserColumn::FileBrowserColumn(FileSystemBrowserPage& page, QWidget* parent) : QListView(parent), page_(page)
{
    setObjectName("fsColumn");
    setDragEnabled(true);
    setAcceptDrops(true);
    setDragDropMode(QAbstractItemView::DragDrop);
    setDefaultDropAction(Qt::CopyAction);
    // Lets the view measure one row and use that size for the rest, which keeps large folders
    // quick. It holds as long as the rows share one height.
    setUniformItemSizes(true);
}

// Worked out from the root index at each call, so there is no stored number to keep in step when
// the column gets another root.
int FileBrowserColumn::columnIndex() const { return depthOf(rootIndex()); }

void FileBrowserColumn::setRootIndex(const QModelIndex& index)
{
    QListView::setRootIndex(index);
    const FileSystemNodePtr folder = page_.model()->nodeForIndex(index);
    // An invalid index keeps its node's name unless that is empty or "/"; a column below the root
    // takes its folder's name as it is.
    const QString name = folder ? folder->displayName() : QString();
    // The root is "/" or has no name of its own.
    setAccessibleName(index.isValid() || (!name.isEmpty() && name != QLatin1String("/")) ? name : tr("Top level"));
}

void FileBrowserColumn::mousePressEvent(QMouseEvent* event)
{
    const QModelIndex at = indexAt(event->position().toPoint());
    // The pressed row and its state are noted before the base class handles the press, because
    // that call can change both the current index and the selection. The index is kept as a
    // persistent one, so it still means the same row if rows move before the release.
    pressed_ = at;
    // Being current is not enough: the row must be selected too, or the click counts as a first
    // one.
    pressedWasCurrent_ = at.isValid() && at == currentIndex() && selectionModel() && selectionModel()->isSelected(at);
    if (!at.isValid() && event->button() == Qt::LeftButton)
        page_.noteEmptyPress(columnIndex());
    // The empty press has to be noted before this call. Clearing the selection runs the page's
    // selectionChanged(), which with nothing selected takes its column from the one noted.
    QListView::mousePressEvent(event);
}

void FileBrowserColumn::mouseReleaseEvent(QMouseEvent* event)
{
    QListView::mouseReleaseEvent(event);
    if (event->button() != Qt::LeftButton)
        return;
    // A click counts when press and release hit the same row. Two invalid indexes are equal as
    // well, so a press and release on the empty part emits itemClicked with an invalid index.
    const QModelIndex at = indexAt(event->position().toPoint());
    if (at == QModelIndex(pressed_))
        emit itemClicked(at, pressedWasCurrent_);
}

void FileBrowserColumn::startDrag(Qt::DropActions)
{
    // Selected rows that are not directly under this column's folder stay out of the drag.
    QModelIndexList rows;
    for (const QModelIndex& index : selectionModel()->selectedIndexes())
        if (index.parent() == rootIndex())
            rows << index;
    if (rows.isEmpty())
        return;
    // The selection model promises no order, so the rows are sorted; the first one then gives the
    // drag its picture.
    std::sort(rows.begin(), rows.end(), [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
    auto* drag = new QDrag(this);
    // The drag takes ownership of the data. No file is copied from the device here: the data gets
    // a callback that fetches the copies when they are asked for.
    drag->setMimeData(page_.mimeDataForRows(columnIndex(), rows));
    drag->setPixmap(rows.front().data(Qt::DecorationRole).value<QIcon>().pixmap(32, 32));
    // Copy is the one action offered, so a target cannot ask for a move and expect the originals
    // to go.
    drag->exec(Qt::CopyAction, Qt::CopyAction);
}

void FileBrowserColumn::dropPlace(const QPoint& pos, int& row, bool& above) const
{
    // The top three pixels of a row mean the gap above it. For a row whose top is at 40, a drop at
    // y 42 is above it and one at y 43 is on it. Over the empty part the row is -1 and above is
    // false.
    const QModelIndex at = indexAt(pos);
    row = at.isValid() ? at.row() : -1;
    above = at.isValid() && pos.y() - visualRect(at).top() < 3;
}

// Two places are tried, the empty part (row -1) and the first row. Refusing here would keep the
// move events away, and with them the chance to reach a row that can take the drop.
void FileBrowserColumn::dragEnterEvent(QDragEnterEvent* event)
{
    // Anything with file names may come in; where it may land is decided as it moves.
    if (page_.dropDecision(event->mimeData(), event->source(), columnIndex(), -1, false).accept ||
        page_.dropDecision(event->mimeData(), event->source(), columnIndex(), 0, false).accept) {
        // The action is set to copy whatever the source proposes, so that a source offering a move
        // does not remove its files afterwards.
        event->setDropAction(Qt::CopyAction);
        event->accept();
    } else {
        event->ignore();
    }
}

void FileBrowserColumn::dragMoveEvent(QDragMoveEvent* event)
{
    int row = -1;
    bool above = false;
    dropPlace(event->position().toPoint(), row, above);
    // The same decision is asked for again when the drop comes, so what the pointer shows and what
    // the drop does follow one rule.
    const DropDecision d = page_.dropDecision(event->mimeData(), event->source(), columnIndex(), row, above);
    if (d.accept) {
        event->setDropAction(Qt::CopyAction);
        event->accept();
    } else {
        event->ignore();
    }
}

// None of the drag and drop handlers here passes its event to QListView, so the model's own drop
// handling does not take part.
void FileBrowserColumn::dragLeaveEvent(QDragLeaveEvent* event) { event->accept(); }

void FileBrowserColumn::dropEvent(QDropEvent* event)
{
    int row = -1;
    bool above = false;
    dropPlace(event->position().toPoint(), row, above);
    // True means that the drop was taken and its upload queued, not that anything has been copied
    // yet.
    if (page_.acceptDrop(event->mimeData(), event->source(), columnIndex(), row, above)) {
        event->setDropAction(Qt::CopyAction);
        event->accept();
    } else {
        event->ignore();
    }
}

void FileBrowserColumn::contextMenuEvent(QContextMenuEvent* event)
{
    const QModelIndex at = indexAt(event->pos());
    // A right click on a row outside the selection chooses that row first.
    if (at.isValid() && selectionModel() && !selectionModel()->isSelected(at))
        setCurrentIndex(at);
    // Must come before the menu opens: it sets whether Paste is enabled from what the clipboard
    // holds at this moment.
    page_.menuWillOpen();
    page_.contextMenu()->exec(event->globalPos());
}

// ---- the column browser ------------------------------------------------------------------------

FileBrowserColumnView::FileBrowserColumnView(FileSystemBrowserPage& page, QWidget* parent)
    : QColumnView(parent), page_(page)
{
    setObjectName("fsBrowser");
    setAccessibleName(tr("File System"));
    // Set on the view because initializeColumn() copies the selection mode to each column it
    // prepares.
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setResizeGripsVisible(true);
    setDragEnabled(true);
    setAcceptDrops(true);
    setDragDropMode(QAbstractItemView::DragDrop);
}

QAbstractItemView* FileBrowserColumnView::createColumn(const QModelIndex& rootIndex)
{
    auto* column = new FileBrowserColumn(page_, viewport());
    // Gives the column the view's model and options. It has to come before setRootIndex(), since
    // the index belongs to that model, and before the settings below, which it would otherwise
    // overwrite.
    initializeColumn(column);
    column->setRootIndex(rootIndex);
    column->setItemDelegate(itemDelegate());
    column->setDragEnabled(true);
    column->setAcceptDrops(true);
    column->setDragDropMode(QAbstractItemView::DragDrop);
    // The column number is asked for at the click and not captured here, so it follows the
    // column's root index.
    connect(column, &FileBrowserColumn::itemClicked, this, [this, column](const QModelIndex& index, bool wasCurrent) {
        page_.OnBrowserClicked(index, column->columnIndex(), wasCurrent);
    });
    return column;
}

void FileBrowserColumnView::currentChanged(const QModelIndex& current, const QModelIndex& previous)
{
    // A folder shown before lists again when it showed nothing; one shown for the first time is
    // listed by its column.
    const bool wasListed = current.isValid() && page_.model()->isListed(current);
    // wasListed has to be read before this call, which can create the column for the new folder
    // and so list it. Read afterwards, it would be true for a new folder too, and that folder
    // would be listed twice.
    QColumnView::currentChanged(current, previous);
    if (wasListed)
        page_.model()->relist(current);
}

QList<FileBrowserColumn*> FileBrowserColumnView::columns() const
{
    // isHidden() tells whether a column was hidden itself. Testing for visibility instead would
    // leave out every column while the page or its window is not shown.
    QList<FileBrowserColumn*> shown;
    for (FileBrowserColumn* c : findChildren<FileBrowserColumn*>())
        if (!c->isHidden())
            shown << c;
    std::sort(shown.begin(), shown.end(),
              [](FileBrowserColumn* a, FileBrowserColumn* b) { return a->columnIndex() < b->columnIndex(); });
    return shown;
}

FileBrowserColumn* FileBrowserColumnView::columnFor(const QModelIndex& parent) const
{
    // With an invalid parent this finds the column of the root's rows, whose root index is invalid
    // too.
    for (FileBrowserColumn* c : columns())
        if (c->rootIndex() == parent)
            return c;
    return nullptr;
}

// ---- the page ----------------------------------------------------------------------------------

FileSystemBrowserPage::FileSystemBrowserPage(QWidget* parent, std::chrono::milliseconds pauseAfterFile)
    : QWidget(parent), progress_(std::make_unique<ActivityProgress>())
{
    setObjectName("fs");
    // The widgets and the model do not exist yet at this point, so the controller's constructor
    // must not call back into the page.
    controller_ = std::make_unique<FileSystemController>(*this, *progress_, pauseAfterFile);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // model_ must be set before the view gets its model: that creates the first column, and
    // FileBrowserColumn::setRootIndex() asks the page for the model. The delegate also goes in
    // first, because createColumn() hands it on.
    model_ = new FileBrowserModel(this);
    fsBrowser_ = new FileBrowserColumnView(*this, this);
    fsBrowser_->setItemDelegate(new FileSystemBrowserCell(fsBrowser_));
    fsBrowser_->setModel(model_);
    // Made without a parent, as setPreviewWidget() makes it a child of the column view, which then
    // deletes it.
    preview_ = new FileBrowserPreview();
    fsBrowser_->setPreviewWidget(preview_);
    layout->addWidget(fsBrowser_, 1);

    auto* bottom = new GradientView(this);
    bottom->setObjectName("fsBottomView");
    bottom->awakeFromNib();
    bottom->setStartColor(QColor::fromRgbF(205 / 255.0f, 207 / 255.0f, 208 / 255.0f));
    bottom->setEndColor(QColor::fromRgbF(159 / 255.0f, 163 / 255.0f, 166 / 255.0f));
    bottom->matchTextToFill();
    auto* bar = new QHBoxLayout(bottom);
    bar->setContentsMargins(8, 2, 8, 2);
    txStatus_ = new QLabel(bottom);
    txStatus_->setObjectName("fsStatus");
    // File names can contain characters such as "<"; as plain text they show as they are and are
    // not read as markup.
    txStatus_->setTextFormat(Qt::PlainText);
    txStatus_->setAlignment(Qt::AlignCenter);
    bar->addWidget(txStatus_, 1);
    // 26 points high, or as high as what it shows needs under a larger font.
    bottom->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    bottom->setMinimumHeight(26);
    layout->addWidget(bottom);

    contextMenu_ = new QMenu(this);
    // Owned by the page and not by the menu, so that clearing the menu in setToolbarItems() does
    // not delete it.
    actPaste_ = new QAction(QStringLiteral("Paste"), this);
    actPaste_->setObjectName("actPaste");
    connect(actPaste_, &QAction::triggered, this, &FileSystemBrowserPage::OnPaste);

    // setModel() gives the view a new selection model, so this connection must be made after it.
    // Setting another model later would need a new connection.
    connect(fsBrowser_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &FileSystemBrowserPage::selectionChanged);
    connect(fsBrowser_, &QColumnView::updatePreviewWidget, this, &FileSystemBrowserPage::updatePreview);
}

FileSystemBrowserPage::~FileSystemBrowserPage()
{
    // The observers go first, so that no notification reaches the page while its controller is
    // being taken down.
    observers_.clear();
    // The picture loader calls this page back until it has stopped.
    controller_.reset();
}

QVariant FileSystemBrowserPage::makeRoot(SourceItemType kind, const iMobileDevicePtr& device)
{
    // Without a device, or for a kind that has no file tree, the value is invalid and not one that
    // holds a null node.
    if (!device)
        return {};
    FileSystemNodePtr root;
    switch (kind) {
    case SourceItemDisk:
        root = FileSystemNode::diskRootNodeWithMobileDevice(device);
        break;
    case SourceItemRootStorage:
        root = FileSystemNode::deviceRootNodeWithMobileDevice(device);
        break;
    case SourceItemFileSystem:
        root = FileSystemNode::fileSystemRootNodeWithMobileDevice(device);
        break;
    case SourceItemApps:
        root = FileSystemNode::appRootNodeWithMobileDevice(device);
        break;
    default:
        break;
    }
    return root ? FileSystemController::variantFromNode(root) : QVariant();
}

void FileSystemBrowserPage::attach(TracksController& tracks)
{
    // The items go in before setup(), because showRoot(), which a notification can call from then
    // on, reads their enabled states.
    setToolbarItems({tracks.tbiNewFolder(), tracks.tbiDownload(), tracks.tbiUpload(), tracks.tbiDelete()});
    tracks.setFileRootMaker(&FileSystemBrowserPage::makeRoot);
    setup();
    tracks.setFileBrowserPage(this);
}

void FileSystemBrowserPage::setToolbarItems(const ToolbarItems& items)
{
    items_ = items;
    // Actions owned elsewhere, the toolbar's and Paste, survive this; the separator belongs to the
    // menu and is deleted with it.
    contextMenu_->clear();
    // The order of the menu. The null entry stands for Paste and the separator after it, so the
    // four items must be set when this is called: a missing one would put a second Paste in its
    // place.
    const std::pair<QAction*, void (FileSystemBrowserPage::*)()> commands[] = {
        {items_.download, &FileSystemBrowserPage::OnDownload},
        {items_.upload, &FileSystemBrowserPage::OnUpload},
        {nullptr, nullptr},
        {items_.newFolder, &FileSystemBrowserPage::OnNewFolder},
        {items_.remove, &FileSystemBrowserPage::OnDelete},
    };
    for (const auto& [action, command] : commands) {
        if (!action) {
            contextMenu_->addAction(actPaste_);
            contextMenu_->addSeparator();
            continue;
        }
        // The menu shows the same QAction objects as the toolbar, so enabling one changes both
        // places. Connections add up over calls: passing the same items again would run each
        // command twice.
        connect(action, &QAction::triggered, this, command);
        contextMenu_->addAction(action);
    }
}

void FileSystemBrowserPage::setup()
{
    auto& center = platform::NotificationCenter::defaultCenter();
    // The callbacks hold a guarded pointer and check it, so one that runs after the page is gone
    // does nothing.
    QPointer<FileSystemBrowserPage> self(this);
    observers_.emplace_back(center,
                            center.addObserver(FileBrowserNotifications::RefreshFiles,
                                               [self](const platform::Notification& n) {
                                                   if (self)
                                                       self->showRoot(FileSystemController::nodeFromVariant(
                                                           n.userInfo.value(FileBrowserNotifications::NodeKey)));
                                               }));
    // A new library (or none): the outline's roots are gone, and so is the device perhaps.
    observers_.emplace_back(center, center.addObserver(AppNotifications::ReloadMediaTracks,
                                                       [self](const platform::Notification&) {
                                                           // Does nothing when no root is shown. It goes
                                                           // straight to the controller and not through
                                                           // showRoot(), so the toolbar's states are not read
                                                           // as those of a new root.
                                                           if (self && self->controller_->currentRootNode())
                                                               self->controller_->OnRefreshFiles(nullptr);
                                                       }));
}

void FileSystemBrowserPage::showRoot(const FileSystemNodePtr& root)
{
    // The outline set the items for the root it shows; the selection rules start from there.
    CommandStates states;
    // A missing item counts as a disabled command.
    states.newFolder = items_.newFolder && items_.newFolder->isEnabled();
    states.download = items_.download && items_.download->isEnabled();
    states.upload = items_.upload && items_.upload->isEnabled();
    states.remove = items_.remove && items_.remove->isEnabled();
    // The states must reach the controller before the new root does, since the selection rules for
    // that root start from them.
    controller_->setCommandStates(states);
    controller_->OnRefreshFiles(root);
}

// ---- the browser's state -----------------------------------------------------------------------

int FileSystemBrowserPage::selectedColumn() const
{
    // With nothing selected, the column of the last press on an empty part stands in; it is -1
    // when there was none.
    const QModelIndexList rows = fsBrowser_->selectionModel()->selectedIndexes();
    if (rows.isEmpty())
        return emptyClickColumn_;
    // The current row decides when it is selected. For a current row inside the top-level folder
    // "a", the parent is "a" and the column is 1.
    const QModelIndex current = fsBrowser_->currentIndex();
    if (current.isValid() && fsBrowser_->selectionModel()->isSelected(current))
        return depthOf(current.parent());
    // The current row is not part of the selection here, so the deepest column with a selected row
    // is taken.
    int deepest = 0;
    for (const QModelIndex& index : rows)
        deepest = std::max(deepest, depthOf(index.parent()));
    return deepest;
}

QModelIndex FileSystemBrowserPage::parentIndexForColumn(int column) const
{
    // An invalid index answers both for the root's column and for a column past the shown path.
    // Callers that must tell them apart look at the column number.
    if (column < 1)
        return {};
    // The path shown: the current index and the folders above it.
    QModelIndexList path;
    for (QModelIndex i = fsBrowser_->currentIndex(); i.isValid(); i = i.parent())
        path.prepend(i);
    // With the current index at a/b/c.txt the path is [a, b, c.txt]: column 1 gives a, column 2
    // gives b and column 4 gives an invalid index.
    if (column - 1 < path.size())
        return path.at(column - 1);
    return {};
}

FileSystemNodePtr FileSystemBrowserPage::parentNodeForColumn(int column) const
{
    if (column < 1)
        return model_->root();
    // A column past the shown path gives null and not the root, so that a command cannot land in
    // the root by mistake.
    const QModelIndex index = parentIndexForColumn(column);
    return index.isValid() ? model_->nodeForIndex(index) : nullptr;
}

BrowserSelection FileSystemBrowserPage::selection() const
{
    BrowserSelection s;
    s.column = selectedColumn();
    if (s.column < 0)
        return s;
    // For a column past the shown path this index is invalid, like the parent of the top-level
    // rows. The depth test in the loop below keeps those rows from being taken for this column's.
    const QModelIndex parent = parentIndexForColumn(s.column);
    s.columnParent = parentNodeForColumn(s.column);
    QModelIndexList rows;
    for (const QModelIndex& index : fsBrowser_->selectionModel()->selectedIndexes())
        if (index.parent() == parent && depthOf(index.parent()) == s.column)
            rows << index;
    // Commands get the items in the order shown, not in the order they were chosen.
    std::sort(rows.begin(), rows.end(), [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
    for (const QModelIndex& index : rows)
        if (FileSystemNodePtr node = model_->nodeForIndex(index))
            s.rows.push_back(node);
    return s;
}

void FileSystemBrowserPage::noteEmptyPress(int column) { emptyClickColumn_ = column; }

void FileSystemBrowserPage::selectionChanged()
{
    // A reload clears and restores the selection in steps; the controller is not told about the
    // states in between.
    if (reloading_)
        return;
    // A chosen row makes an earlier press on an empty part out of date. When the selection is
    // empty the noted column stays, and the controller is told of that column's folder with no
    // rows.
    if (!fsBrowser_->selectionModel()->selectedIndexes().isEmpty())
        emptyClickColumn_ = -1;
    const BrowserSelection s = selection();
    if (s.column < 0)
        return;
    controller_->selectionProposed(s.column, s.rows, s.columnParent);
}

void FileSystemBrowserPage::updatePreview(const QModelIndex& index)
{
    const FileSystemNodePtr node = model_->nodeForIndex(index);
    // A folder clears the preview, as does an index without a node.
    preview_->showNode(node && !node->isDirectory() ? node : nullptr);
}

void FileSystemBrowserPage::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    // Leaving the page stops the app pictures (once this event is done with).
    QTimer::singleShot(0, this, [this] {
        // Checked again because the page may have been shown once more before the timer ran. A
        // minimised window sends a hide event too but still counts as visible, so its pictures go
        // on loading.
        if (!isVisible() && controller_->isLoadingImage())
            controller_->updateImageOfNode(nullptr);
    });
}

// ---- the controller's browser ----------------------------------------------------------------

int FileSystemBrowserPage::lastColumn() const
{
    if (!model_->root())
        return -1;
    const QModelIndex current = fsBrowser_->currentIndex();
    if (!current.isValid())
        return 0;
    const FileSystemNodePtr node = model_->nodeForIndex(current);
    // A current folder has its children's column after its own, a file has not. In column 1, a
    // folder gives 2 and a file gives 1.
    return depthOf(current.parent()) + (node && node->isDirectory() ? 1 : 0);
}

void FileSystemBrowserPage::loadColumnZero()
{
    // The old root's empty press and preview must not carry over to the new one.
    emptyClickColumn_ = -1;
    preview_->showNode(nullptr);
    model_->setRoot(controller_->currentRootNode());
}

void FileSystemBrowserPage::reloadColumn(int column)
{
    if (column < 0 || column > lastColumn())
        return;
    const QModelIndex parent = parentIndexForColumn(column);
    // An invalid parent means the root to the model, so going on would reload the top level in
    // place of the column asked for.
    if (column > 0 && !parent.isValid())
        return;
    reloadColumnKeepingSelection(column);
}

void FileSystemBrowserPage::reloadColumnKeepingSelection(int column)
{
    QItemSelectionModel* selection = fsBrowser_->selectionModel();
    // Persistent, so that it still points at the folder if the reload moves rows.
    const QPersistentModelIndex parent = parentIndexForColumn(column);
    // What was chosen in the column and below it, by path.
    QSet<QString> selectedPaths;
    for (const QModelIndex& index : selection->selectedIndexes())
        if (index.parent() == parent)
            selectedPaths.insert(model_->nodeForIndex(index)->fullPath());
    // The steps from the folder down to the current item, outermost first. With folder a and
    // current item a/b/c this holds the paths of a/b and a/b/c.
    QStringList currentPath;
    for (QModelIndex i = fsBrowser_->currentIndex(); i.isValid() && i != parent; i = i.parent())
        currentPath.prepend(model_->nodeForIndex(i)->fullPath());
    // The row count and the first node are compared after the reload to tell whether the rows were
    // replaced.
    const int rowsBefore = model_->rowCount(parent);
    const FileSystemNodePtr first = rowsBefore > 0 ? model_->nodeForIndex(model_->index(0, 0, parent)) : nullptr;

    // Keeps selectionChanged() quiet until the selection is back. There must be no return between
    // here and the line that clears the flag, or later selections would no longer reach the
    // controller.
    reloading_ = true;
    model_->reload(parent);
    const bool replaced = model_->rowCount(parent) != rowsBefore ||
                          (rowsBefore > 0 && model_->nodeForIndex(model_->index(0, 0, parent)) != first);
    if (replaced || !selectedPaths.isEmpty()) {
        // The current path again, as far as it still exists, then the rows chosen.
        QModelIndex at = parent;
        for (const QString& path : currentPath) {
            model_->rowCount(at);
            const QModelIndex next = model_->indexOfPath(at, path);
            // Stops at the deepest item that still exists: when a/b/c is gone but a/b is not, a/b
            // becomes the current one.
            if (!next.isValid())
                break;
            at = next;
        }
        // NoUpdate moves the current index alone; the selected rows are put back separately below.
        // When nothing under the folder was found again, the current index is left as it is.
        if (at != QModelIndex(parent) && fsBrowser_->currentIndex() != at)
            selection->setCurrentIndex(at, QItemSelectionModel::NoUpdate);
        // Looked up in one pass over the rows: a path at a time was a pass for each chosen row,
        // seconds for a folder of many thousand files all chosen.
        const QItemSelection keep = model_->rowsOfPaths(parent, selectedPaths);
        if (!keep.isEmpty())
            selection->select(keep, QItemSelectionModel::Select);
    }
    reloading_ = false;
}

void FileSystemBrowserPage::showStatus(const QString& text) { txStatus_->setText(text); }

void FileSystemBrowserPage::enableCommands(const CommandStates& states)
{
    const std::pair<QAction*, bool> items[] = {
        {items_.newFolder, states.newFolder},
        {items_.download, states.download},
        {items_.upload, states.upload},
        {items_.remove, states.remove},
    };
    // Items that were not set are skipped, so this also works before setToolbarItems().
    for (const auto& [action, on] : items)
        if (action)
            action->setEnabled(on);
}

void FileSystemBrowserPage::showProgress() { ActivityController::Show(); }

// ---- commands ----------------------------------------------------------------------------------

void FileSystemBrowserPage::OnDownload()
{
    const BrowserSelection s = selection();
    // Without a chosen row there is nothing to download, even if an empty part of a column was
    // pressed.
    if (s.rows.empty())
        return;
    controller_->OnDownload(s);
}

void FileSystemBrowserPage::OnUpload() { controller_->OnUpload(selection()); }

void FileSystemBrowserPage::OnPaste()
{
    // The clipboard is read again, as it can have changed since the menu opened. Entries that are
    // not existing local files are dropped without a word, while a drop names them in an alert.
    const QMimeData* data = QApplication::clipboard()->mimeData();
    if (!data || !data->hasUrls())
        return;
    controller_->OnPaste(selection(), existingLocalFiles(data->urls()));
}

void FileSystemBrowserPage::OnNewFolder() { controller_->OnNewFolder(selection()); }

void FileSystemBrowserPage::OnDelete() { controller_->OnDelete(selection()); }

void FileSystemBrowserPage::OnBrowserClicked(const QModelIndex& item, int column, bool wasCurrent)
{
    // A row that was not yet current has already been through
    // FileBrowserColumnView::currentChanged(), which does its own relisting. That leaves the
    // repeated click, where the current index does not change.
    if (item.isValid()) {
        // Clicking the folder shown again lists it again when it showed nothing.
        if (wasCurrent)
            model_->relist(item);
        controller_->OnBrowserClicked(model_->nodeForIndex(item));
        return;
    }
    // The empty part of a column: the columns after it close, and its folder is the item.
    if (column <= 0) {
        // Put off until the mouse event is done with, and checked again then: if a row has been
        // selected meanwhile, the columns stay as they are.
        QTimer::singleShot(0, fsBrowser_, [this] {
            if (fsBrowser_->selectionModel()->selectedIndexes().isEmpty())
                fsBrowser_->setRootIndex(QModelIndex());
        });
        controller_->OnBrowserClicked(nullptr);
        return;
    }
    // Held as a persistent index because the timer below runs later; if the folder's row is gone
    // by then, the index is invalid and nothing happens.
    const QPersistentModelIndex folder = parentIndexForColumn(column);
    // Making the folder the current item ends the shown path at it. For an empty click in column 2
    // the path becomes [a, b], so parentIndexForColumn(2) still gives b, and with nothing selected
    // the noted column still applies.
    QTimer::singleShot(0, fsBrowser_, [this, folder] {
        if (folder.isValid() && fsBrowser_->selectionModel()->selectedIndexes().isEmpty())
            fsBrowser_->selectionModel()->setCurrentIndex(folder, QItemSelectionModel::NoUpdate);
    });
    controller_->OnBrowserClicked(model_->nodeForIndex(folder));
}

void FileSystemBrowserPage::menuWillOpen()
{
    const QMimeData* data = QApplication::clipboard()->mimeData();
    // One file that still exists is enough to enable Paste; the clipboard's URLs alone are not.
    anyFilesInPasteBoard_ = data && data->hasUrls() && !existingLocalFiles(data->urls()).isEmpty();
    actPaste_->setEnabled(anyFilesInPasteBoard_);
}

// ---- drag and drop ---------------------------------------------------------------------------------

DeviceDragMimeData* FileSystemBrowserPage::mimeDataForRows(int column, const QModelIndexList& rows)
{
    // Remembered so that dropDecision() can tell from which column a drag inside this browser
    // started.
    draggedColumnIndex_ = column;
    FileSystemNodeList nodes;
    for (const QModelIndex& index : rows)
        if (FileSystemNodePtr node = model_->nodeForIndex(index))
            nodes.push_back(node);
    // The drag data can outlive the page. The callback then answers an empty list.
    QPointer<FileSystemBrowserPage> self(this);
    // The caller takes ownership; startDrag() passes it on to its QDrag.
    return new DeviceDragMimeData(std::move(nodes), [self](const FileSystemNodeList& dragged) {
        return self ? self->fetchDraggedItems(dragged) : QStringList();
    });
}

QString FileSystemBrowserPage::stagingFolder() { return platform::privateTempPath(QStringLiteral("dragged")); }

QStringList FileSystemBrowserPage::fetchDraggedItems(const FileSystemNodeList& nodes)
{
    if (nodes.empty())
        return {};
    // A folder of its own for each drag, so two drags of one name never meet.
    const QString staging = stagingFolder();
    // Stays empty when there is no staging folder, which the test below treats like a folder that
    // could not be made.
    QString folder;
    if (!staging.isEmpty()) {
        // The counter goes up before use, so the first drag tries "/1". A number whose folder
        // already exists is skipped.
        do
            folder = staging + QStringLiteral("/%1").arg(++stagingCount_);
        while (QFileInfo::exists(folder));
    }
    if (folder.isEmpty() || !QDir().mkpath(folder)) {
        qCDebug(lcApp).noquote() << "no copies of the dragged items:"
                                 << (folder.isEmpty() ? QStringLiteral("no private temporary folder could be made")
                                                      : QStringLiteral("cannot create the folder ") + folder);
        // The drop gets no files; the word comes once it has returned to the program it went to.
        const int count = static_cast<int>(nodes.size());
        // The name is taken now, and the alert's lambda keeps copies, as the node list may be gone
        // when the timer runs.
        const QString first = nodes.front() ? nodes.front()->localName() : QString();
        QTimer::singleShot(0, this, [count, first] {
            platform::dialogs().runAlert(
                {count == 1 ? QString("\"%1\" could not be copied.").arg(first)
                            : QString("%1 items could not be copied.").arg(count),
                 QStringLiteral("No folder for the copies could be made in a temporary folder. Check that the "
                                "temporary folder (TMPDIR, else /tmp) can be written."),
                 {QStringLiteral("OK")}});
        });
        return {};
    }
    // Must have finished when it returns, because the files are looked for right after it.
    controller_->runDownload({nodes, folder});
    QStringList copies;
    for (const FileSystemNodePtr& node : nodes) {
        const QString copy = folder + QLatin1Char('/') + node->localName();
        // Only what is really there is answered, so an item that produced no copy is left out of
        // the drop.
        if (QFileInfo::exists(copy))
            copies << copy;
    }
    return copies;
}

bool FileSystemBrowserPage::isOwnColumn(const QObject* object) const
{
    // Walks up the parents, since a column is a child of the view's viewport and not of the view
    // itself. A drag from another program has no source object and gives false.
    for (const QObject* o = object; o; o = o->parent())
        if (o == fsBrowser_)
            return true;
    return false;
}

DropDecision FileSystemBrowserPage::dropDecision(const QMimeData* data, const QObject* source, int column, int row,
                                                 bool above) const
{
    DropProposal p;
    // The type of the data is a second sign of a drag of device items, for when the source object
    // is not one of this view's columns.
    p.fromThisBrowser = isOwnColumn(source) || qobject_cast<const DeviceDragMimeData*>(data);
    // Only the format is looked at: asking for the URLs of a drag out of a device would copy it.
    p.hasFileNames = data && !p.fromThisBrowser && data->hasFormat(QStringLiteral("text/uri-list"));
    p.draggedColumn = static_cast<int>(draggedColumnIndex_);
    p.column = column;
    p.row = row;
    p.above = above;
    const FileSystemNodePtr root = model_->root();
    p.rootIsAppNode = root && root->isAppNode();
    if (row >= 0 && column >= 0) {
        const QModelIndex parent = parentIndexForColumn(column);
        // For a deeper column without a parent the lookup is skipped, because an invalid parent
        // would find a row of the root instead.
        if (column == 0 || parent.isValid()) {
            const FileSystemNodePtr node = model_->nodeForIndex(model_->index(row, 0, parent));
            p.rowIsFolder = node && node->isDirectory();
            // A row without a node is treated as the column's empty part.
            if (!node)
                p.row = -1;
        }
    }
    return validateDrop(p);
}

bool FileSystemBrowserPage::acceptDrop(const QMimeData* data, const QObject* source, int column, int row, bool above)
{
    // Decided anew and not taken from the last move event. The URLs are read after this, once the
    // data is known not to be a drag of this browser's own.
    const DropDecision d = dropDecision(data, source, column, row, above);
    if (!d.accept)
        return false;
    QStringList leftOut;
    const QStringList paths = existingLocalFiles(data->urls(), &leftOut);
    if (paths.isEmpty() && leftOut.isEmpty())
        return false;
    const QModelIndex parent = parentIndexForColumn(column);
    FileSystemNodePtr target;
    // The row comes from the decision and not from the pointer, as the decision may send the drop
    // to the column's folder instead, with a row below 0.
    if (d.row >= 0) {
        target = model_->nodeForIndex(model_->index(d.row, 0, parent));
        if (!target || !target->isDirectory())
            return false;
    } else {
        target = parentNodeForColumn(column);
    }
    if (!target)
        return false;
    // The copy, and the word about what cannot be copied, come once the drop has returned to the
    // program it came from.
    QPointer<FileSystemBrowserPage> self(this);
    // Holds the target node and not its index, so a reload before the timer runs cannot turn it
    // into another row.
    QTimer::singleShot(0, this, [self, paths, leftOut, target] {
        if (!self)
            return;
        if (!leftOut.isEmpty())
            tellLeftOut(leftOut);
        if (!paths.isEmpty())
            self->controller_->runUpload({paths, target});
    });
    // When none of the items can be copied the drop is refused, yet the alert that names them
    // still comes.
    return !paths.isEmpty();
}
