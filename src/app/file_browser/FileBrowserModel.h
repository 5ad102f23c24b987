#pragma once

#include "file_browser/FileSystemNode.h"

#include <QAbstractItemModel>
#include <QHash>
#include <QIcon>
#include <QItemSelection>
#include <QSet>

#include <memory>
#include <vector>

// The device file tree as an item model for the column browser. A folder is listed from the
// device the first time its rows are asked for (rowCount()); hasChildren() answers its folder
// flag without listing. The model keeps its own copy of each listed folder's rows, so a list a
// job drops or refills on another thread changes nothing the view sees until the window reloads
// that column: rows change only between beginRemoveRows()/beginInsertRows() pairs or a reset.
// Each row holds its node (shared), so a node the view shows lives as long as its row.
//
// A folder whose two listings were empty shows no rows and is listed again only when asked to
// (relist(), on navigation and clicks), never by a layout pass; so is a folder whose node dropped
// or renewed its list since its rows were made.
//
// Main thread only.
class FileBrowserModel : public QAbstractItemModel {
    Q_OBJECT
public:
    enum Roles {
        NodeRole = Qt::UserRole + 1,   // FileSystemNodePtr
        PictureRole,                   // QImage: the picture read from the device, or null
        LabelColorRole,                // QColor, or invalid
    };

    explicit FileBrowserModel(QObject* parent = nullptr);
    ~FileBrowserModel() override;

    // Shows a new root (null: nothing); every row goes.
    void setRoot(const FileSystemNodePtr& root);
    FileSystemNodePtr root() const;

    FileSystemNodePtr nodeForIndex(const QModelIndex& index) const;
    // The index of a node shown under parent, by full path; invalid when it is not there.
    QModelIndex indexOfPath(const QModelIndex& parent, const QString& fullPath) const;
    // The rows under parent whose nodes have one of the full paths, each run of adjacent rows
    // as one range; the rows are walked once, whatever the number of paths.
    QItemSelection rowsOfPaths(const QModelIndex& parent, const QSet<QString>& fullPaths) const;

    // A folder that shows no rows is listed again; its rows are inserted when it now has some.
    // A folder whose node no longer holds the list its rows came from is reloaded (reload()).
    void relist(const QModelIndex& folder);
    // The rows under parent (invalid: the root's) listed again from the node: when the node
    // answers the same nodes, their pictures and names are redrawn; otherwise the old rows go and
    // the new ones come.
    void reload(const QModelIndex& parent);
    // Whether the rows under parent were listed (rowCount() asked, or a reload).
    bool isListed(const QModelIndex& parent) const;

    // The icon of a node's icon key, resolved once per key (the icon theme, then its generic
    // name, then the style's folder or file icon).
    static QIcon iconForNode(const FileSystemNode& node);

    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    bool hasChildren(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    struct Entry {
        FileSystemNodePtr node;
        Entry* parent = nullptr;
        int row = 0;
        bool listed = false;
        std::vector<std::unique_ptr<Entry>> rows;
    };
    Entry* entryFor(const QModelIndex& index) const;
    QModelIndex indexForEntry(const Entry* entry) const;
    // The node's children as the model's rows (no signals: for rows the view never saw).
    void fill(Entry& entry, const FileSystemNodeList& nodes) const;
    void listOnce(Entry& entry) const;

    std::unique_ptr<Entry> root_;
};
