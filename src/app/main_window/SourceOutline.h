#pragma once

#include "app/main_window/PlaylistViewItem.h"

#include <QAbstractItemModel>
#include <QHash>
#include <QStyledItemDelegate>
#include <QTreeView>

#include <vector>

// The tree of the source outline: the top-level nodes, the children of the data group (its own
// list) and of the media group (the device playlists followed by the user playlists).
class SourceOutlineModel : public QAbstractItemModel {
    Q_OBJECT
public:
    enum Roles {
        ItemTypeRole = Qt::UserRole + 1,   // the node's SourceItemType
        TagRole,                           // the tag of the node's playlist, 0 without one
        SectionRole,                       // true for the information node and the two groups
    };

    explicit SourceOutlineModel(QObject* parent = nullptr);

    // Replaces the whole tree (the view is reset).
    void setContents(std::vector<PlaylistViewItemPtr> navItems, std::vector<PlaylistViewItemPtr> devicePlaylists,
                     std::vector<PlaylistViewItemPtr> userPlaylists);
    void clear() { setContents({}, {}, {}); }

    const std::vector<PlaylistViewItemPtr>& navItems() const { return navItems_; }
    const std::vector<PlaylistViewItemPtr>& devicePlaylists() const { return devicePlaylists_; }
    const std::vector<PlaylistViewItemPtr>& userPlaylists() const { return userPlaylists_; }

    // The children of a node (null: the root), in order.
    std::vector<PlaylistViewItemPtr> childrenOf(const PlaylistViewItem* node) const;
    // The i-th child of a node; null for an index out of range.
    PlaylistViewItemPtr child(const PlaylistViewItem* node, int index) const;

    PlaylistViewItemPtr itemForIndex(const QModelIndex& index) const;
    QModelIndex indexForItem(const PlaylistViewItem* item) const;

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& index) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    struct Place {
        const PlaylistViewItem* parent;   // null: top level
        int row;
    };
    void rebuildPlaces();

    std::vector<PlaylistViewItemPtr> navItems_;
    std::vector<PlaylistViewItemPtr> devicePlaylists_;
    std::vector<PlaylistViewItemPtr> userPlaylists_;
    QHash<const PlaylistViewItem*, Place> places_;
    QHash<const PlaylistViewItem*, PlaylistViewItemPtr> owners_;
};

// The data cell of the outline: the node's icon 3 points in, its name beside it, the section
// style (bold grey text with a white shadow) for the information node and the groups, and a
// blue gradient across the whole row for the chosen node. Names are drawn as plain text.
class ImageAndTextCell : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    static constexpr int kSectionRowHeight = 22;
    static constexpr int kRowHeight = 20;

    // Where the text starts: the image's width plus 6 (6 without an image).
    static int titleOffset(const QPixmap& image);
    // The highlight of a chosen row, as a vertical gradient over rect.
    static void paintHighlight(QPainter* painter, const QRect& rect);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

// The outline view. Nodes that cannot be chosen (the group headers) never take the selection:
// clicking one leaves the selection where it was. A click that changes the selection is told
// by the selection model; a click on the node already chosen, which changes nothing there, is
// told by chosenAgain(), so that every click is one choice.
class SourceOutlineView : public QTreeView {
    Q_OBJECT
public:
    explicit SourceOutlineView(QWidget* parent = nullptr);

signals:
    // A click (press and release) on the node that was chosen before the press.
    void chosenAgain(const QModelIndex& index);

protected:
    QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex& index,
                                                         const QEvent* event = nullptr) const override;
    void drawBranches(QPainter* painter, const QRect& rect, const QModelIndex& index) const override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QPersistentModelIndex pressedChosen_;   // the chosen node the last left press fell on
};
