/*
 * Mirrors the device's file tree in entries the model owns, so views read rows from here while
 * nodes are asked for their children only at set moments. Each index carries a raw pointer to its
 * entry, and the invalid index stands for the root. Rows come into being silently on the first
 * index() or rowCount() call for a folder; after that relist() and reload() change them between
 * the begin and end signals. An entry's listed flag separates the two cases and has to be set
 * before any signal goes out.
 */
#include "app/file_browser/FileBrowserModel.h"

#include "app/views/ToolTips.h"

#include <QApplication>
#include <QStyle>

FileBrowserModel::FileBrowserModel(QObject* parent) : QAbstractItemModel(parent) {}

FileBrowserModel::~FileBrowserModel() = default;

// Old entries are freed inside the reset because outstanding indexes point straight at them. The
// new root starts unlisted, so its children are read when a view first asks for rows.
void FileBrowserModel::setRoot(const FileSystemNodePtr& root)
{
    beginResetModel();
    if (root) {
        root_ = std::make_unique<Entry>();
        root_->node = root;
    } else {
        root_.reset();
    }
    endResetModel();
}

FileSystemNodePtr FileBrowserModel::root() const { return root_ ? root_->node : nullptr; }

FileBrowserModel::Entry* FileBrowserModel::entryFor(const QModelIndex& index) const
{
    if (!index.isValid())
        return root_.get();
    // Another model's internal pointer is not an Entry, so the cast below would be invalid for it.
    if (index.model() != this)
        return nullptr;
    return static_cast<Entry*>(index.internalPointer());
}

QModelIndex FileBrowserModel::indexForEntry(const Entry* entry) const
{
    if (!entry || entry == root_.get())
        return {};
    return createIndex(entry->row, 0, const_cast<Entry*>(entry));
}

FileSystemNodePtr FileBrowserModel::nodeForIndex(const QModelIndex& index) const
{
    const Entry* e = entryFor(index);
    return e ? e->node : nullptr;
}

// Searches only rows that already exist: a folder not yet listed gives an invalid index rather
// than a listing.
QModelIndex FileBrowserModel::indexOfPath(const QModelIndex& parent, const QString& fullPath) const
{
    const Entry* e = entryFor(parent);
    if (!e)
        return {};
    for (const auto& child : e->rows)
        if (child->node->fullPath() == fullPath)
            return indexForEntry(child.get());
    return {};
}

QItemSelection FileBrowserModel::rowsOfPaths(const QModelIndex& parent, const QSet<QString>& fullPaths) const
{
    QItemSelection rows;
    const Entry* e = entryFor(parent);
    if (!e || fullPaths.isEmpty())
        return rows;
    const auto chosen = [&](size_t row) { return fullPaths.contains(e->rows[row]->node->fullPath()); };
    // Chosen rows 1, 2 and 4 become the ranges 1 to 2 and 4 to 4; the inner loop leaves row just
    // past each run.
    for (size_t row = 0; row < e->rows.size();) {
        if (!chosen(row)) {
            ++row;
            continue;
        }
        const size_t first = row;
        while (row < e->rows.size() && chosen(row))
            ++row;
        rows.select(indexForEntry(e->rows[first].get()), indexForEntry(e->rows[row - 1].get()));
    }
    return rows;
}

void FileBrowserModel::fill(Entry& entry, const FileSystemNodeList& nodes) const
{
    entry.rows.clear();
    entry.rows.reserve(nodes.size());
    int row = 0;
    for (const FileSystemNodePtr& node : nodes) {
        if (!node)
            continue;
        auto child = std::make_unique<Entry>();
        child->node = node;
        child->parent = &entry;
        // Counted apart from the input position because null nodes are skipped: node, null, node
        // gives rows 0 and 1, matching the places in entry.rows that indexForEntry() relies on.
        child->row = row++;
        entry.rows.push_back(std::move(child));
    }
}

void FileBrowserModel::listOnce(Entry& entry) const
{
    if (entry.listed)
        return;
    // Set before the children are read, so a failed or empty listing is not tried again at each
    // layout pass. relist() is what tries once more.
    entry.listed = true;
    if (!entry.node->isDirectory())
        return;
    if (const std::optional<FileSystemNodeList> children = entry.node->children())
        fill(entry, *children);
}

bool FileBrowserModel::isListed(const QModelIndex& parent) const
{
    const Entry* e = entryFor(parent);
    return e && e->listed;
}

void FileBrowserModel::relist(const QModelIndex& folder)
{
    Entry* e = entryFor(folder);
    // Never shown: the first rowCount() lists it.
    if (!e || !e->node->isDirectory() || !e->listed)
        return;
    if (!e->rows.empty()) {
        // The rows stand for the list the node had then; one dropped or listed anew since (a
        // copy into the folder, a delete in it, a new folder) is shown now.
        const std::optional<FileSystemNodeList> listed = e->node->listedChildren();
        // Order counts as well as content, since nodes are compared position by position. A node
        // that no longer holds a list also counts as changed.
        bool same = listed && listed->size() == e->rows.size();
        for (size_t i = 0; same && i < e->rows.size(); ++i)
            same = (*listed)[i] == e->rows[i]->node;
        if (!same)
            reload(folder);
        return;
    }
    const std::optional<FileSystemNodeList> children = e->node->children();
    if (!children || children->empty())
        return;
    // Built aside first, since beginInsertRows() needs the final count before the entry's rows
    // change, and null nodes make that count differ from the size of the list.
    Entry fresh;
    fill(fresh, *children);
    if (fresh.rows.empty())
        return;
    beginInsertRows(folder, 0, static_cast<int>(fresh.rows.size()) - 1);
    e->rows = std::move(fresh.rows);
    // fill() pointed each parent at the local entry, which is gone when this returns.
    for (auto& child : e->rows)
        child->parent = e;
    endInsertRows();
}

void FileBrowserModel::reload(const QModelIndex& parent)
{
    Entry* e = entryFor(parent);
    if (!e || !e->node->isDirectory())
        return;
    // A listing that fails is treated as an empty one, so the folder's old rows are removed.
    const FileSystemNodeList nodes = e->node->children().value_or(FileSystemNodeList());
    bool same = e->listed && nodes.size() == e->rows.size();
    for (size_t i = 0; same && i < nodes.size(); ++i)
        same = nodes[i] == e->rows[i]->node;
    // Keeping the entries when the nodes match keeps indexes, and with them selection and open
    // columns, valid; only the drawn roles are announced as changed.
    if (same) {
        if (!e->rows.empty())
            emit dataChanged(index(0, 0, parent), index(static_cast<int>(e->rows.size()) - 1, 0, parent),
                             {Qt::DisplayRole, Qt::DecorationRole, PictureRole});
        return;
    }
    // Has to precede the signals: a view answering them calls rowCount(), and with the flag unset
    // listOnce() would fill the rows in the middle of the change.
    e->listed = true;
    // An empty folder must skip this step, as the last row would be -1, which is no valid range.
    if (!e->rows.empty()) {
        beginRemoveRows(parent, 0, static_cast<int>(e->rows.size()) - 1);
        e->rows.clear();
        endRemoveRows();
    }
    Entry fresh;
    fill(fresh, nodes);
    if (!fresh.rows.empty()) {
        beginInsertRows(parent, 0, static_cast<int>(fresh.rows.size()) - 1);
        e->rows = std::move(fresh.rows);
        for (auto& child : e->rows)
            child->parent = e;
        endInsertRows();
    }
}

QIcon FileBrowserModel::iconForNode(const FileSystemNode& node)
{
    static QHash<QString, QIcon> cache;
    // The separator keeps pairs apart that would otherwise join to the same text, such as "ab"
    // with "c" and "a" with "bc".
    const QString key = node.iconKey() + QLatin1Char('\n') + node.genericIconKey();
    const auto found = cache.constFind(key);
    if (found != cache.constEnd())
        return *found;
    QIcon icon;
    if (node.iconKey() == FileSystemNode::folderIconKey()) {
        icon = QIcon::fromTheme(QStringLiteral("folder"));
        if (icon.isNull())
            icon = QApplication::style()->standardIcon(QStyle::SP_DirIcon);
    } else {
        if (!node.iconKey().isEmpty())
            icon = QIcon::fromTheme(node.iconKey());
        if (icon.isNull() && !node.genericIconKey().isEmpty())
            icon = QIcon::fromTheme(node.genericIconKey());
        if (icon.isNull())
            icon = QApplication::style()->standardIcon(QStyle::SP_FileIcon);
    }
    cache.insert(key, icon);
    return icon;
}

QModelIndex FileBrowserModel::index(int row, int column, const QModelIndex& parent) const
{
    Entry* e = entryFor(parent);
    if (!e || column != 0 || row < 0)
        return {};
    // The bounds check needs the rows, so asking for an index can itself read the folder from the
    // device.
    listOnce(*e);
    if (row >= static_cast<int>(e->rows.size()))
        return {};
    return createIndex(row, 0, e->rows[static_cast<size_t>(row)].get());
}

// A top-level row's parent is the root entry, which indexForEntry() turns into the invalid index.
QModelIndex FileBrowserModel::parent(const QModelIndex& child) const
{
    const Entry* e = child.isValid() ? entryFor(child) : nullptr;
    if (!e || !e->parent)
        return {};
    return indexForEntry(e->parent);
}

int FileBrowserModel::rowCount(const QModelIndex& parent) const
{
    Entry* e = entryFor(parent);
    // By Qt's convention only column 0 has children.
    if (!e || parent.column() > 0)
        return 0;
    listOnce(*e);
    return static_cast<int>(e->rows.size());
}

int FileBrowserModel::columnCount(const QModelIndex&) const { return 1; }

bool FileBrowserModel::hasChildren(const QModelIndex& parent) const
{
    const Entry* e = entryFor(parent);
    return e && e->node->isDirectory();
}

QVariant FileBrowserModel::data(const QModelIndex& index, int role) const
{
    const Entry* e = index.isValid() ? entryFor(index) : nullptr;
    if (!e)
        return {};
    const FileSystemNode& node = *e->node;
    switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole:
        return node.displayName();
    case Qt::ToolTipRole:
        return plainToolTip(node.displayPath());
    case Qt::AccessibleDescriptionRole:
        // Only the arrow and the icon show a folder: a screen reader reads this.
        return node.isDirectory() ? tr("Folder") : tr("File");
    case Qt::DecorationRole: {
        // The device's own picture wins over the icon; iconForNode() is the fallback for nodes
        // without one.
        const QImage picture = node.image();
        if (!picture.isNull())
            return QIcon(QPixmap::fromImage(picture));
        return iconForNode(node);
    }
    case PictureRole:
        return node.image();
    case LabelColorRole:
        if (const std::optional<QColor> colour = node.labelColor())
            return *colour;
        return {};
    case NodeRole:
        return QVariant::fromValue(e->node);
    default:
        return {};
    }
}

Qt::ItemFlags FileBrowserModel::flags(const QModelIndex& index) const
{
    const Entry* e = index.isValid() ? entryFor(index) : nullptr;
    // The invalid index is the root's empty area, which can thus take drops into the root folder
    // itself.
    if (!e)
        return Qt::ItemIsDropEnabled;
    Qt::ItemFlags f = Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemIsDragEnabled;
    if (e->node->isDirectory())
        f |= Qt::ItemIsDropEnabled;
    else
        f |= Qt::ItemNeverHasChildren;
    return f;
}
