/*
 * Turns three lists of shared nodes into a tree model for Qt's views and draws it as a source list
 * with section headers and a gradient selection. Setting the contents records each reachable
 * node's parent and row; later lookups translate between Qt indexes, which carry a raw node
 * pointer, and nodes through that record. The delegate reads name, icon and section style through
 * the model's roles, and the view paints the indentation with the delegate's highlight. Lists and
 * record must change together, inside a model reset.
 */
#include "app/main_window/SourceOutline.h"

#include <QHeaderView>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>

// ---- model ---------------------------------------------------------------------------------

SourceOutlineModel::SourceOutlineModel(QObject* parent) : QAbstractItemModel(parent) {}

void SourceOutlineModel::setContents(std::vector<PlaylistViewItemPtr> navItems,
                                     std::vector<PlaylistViewItemPtr> devicePlaylists,
                                     std::vector<PlaylistViewItemPtr> userPlaylists)
{
    beginResetModel();
    navItems_ = std::move(navItems);
    devicePlaylists_ = std::move(devicePlaylists);
    userPlaylists_ = std::move(userPlaylists);
    // Comes before endResetModel(), as views query the model again once the reset ends and index()
    // finds nothing without the new places.
    rebuildPlaces();
    endResetModel();
}

std::vector<PlaylistViewItemPtr> SourceOutlineModel::childrenOf(const PlaylistViewItem* node) const
{
    if (!node)
        return navItems_;
    switch (node->type()) {
    case SourceItemData:
        return node->subItems();
    case SourceItemMedia: {
        std::vector<PlaylistViewItemPtr> out = devicePlaylists_;
        out.insert(out.end(), userPlaylists_.begin(), userPlaylists_.end());
        return out;
    }
    default:
        return {};
    }
}

// Gives the same result as indexing childrenOf() without copying a list, so a change to the order
// in one must be made in the other.
PlaylistViewItemPtr SourceOutlineModel::child(const PlaylistViewItem* node, int index) const
{
    if (index < 0)
        return nullptr;
    const size_t i = static_cast<size_t>(index);
    if (!node)
        return i < navItems_.size() ? navItems_[i] : nullptr;
    switch (node->type()) {
    case SourceItemData:
        return i < node->subItems().size() ? node->subItems()[i] : nullptr;
    case SourceItemMedia:
        if (i < devicePlaylists_.size())
            return devicePlaylists_[i];
        // With 3 device and 2 user playlists, index 4 gives 4 - 3 = 1, the second user playlist,
        // and index 5 gives 2, past the end. The check above ensures i is not below the device
        // count, so the unsigned subtraction cannot wrap.
        if (i - devicePlaylists_.size() < userPlaylists_.size())
            return userPlaylists_[i - devicePlaylists_.size()];
        return nullptr;
    default:
        return nullptr;
    }
}

void SourceOutlineModel::rebuildPlaces()
{
    places_.clear();
    owners_.clear();
    // Every node the tree reaches, with where it sits; a node listed twice keeps its first place.
    std::vector<const PlaylistViewItem*> pending{nullptr};
    while (!pending.empty()) {
        const PlaylistViewItem* node = pending.back();
        pending.pop_back();
        const std::vector<PlaylistViewItemPtr> children = childrenOf(node);
        for (size_t row = 0; row < children.size(); ++row) {
            const PlaylistViewItemPtr& c = children[row];
            // Skipping a node already placed also ends the walk if a group contains itself. The
            // row counter still moves past skipped entries, so recorded rows keep matching the
            // positions child() uses.
            if (!c || places_.contains(c.get()))
                continue;
            places_.insert(c.get(), {node, static_cast<int>(row)});
            // Shares ownership, so the raw pointers used as keys and stored in indexes refer to
            // live nodes until the next rebuild.
            owners_.insert(c.get(), c);
            pending.push_back(c.get());
        }
    }
}

PlaylistViewItemPtr SourceOutlineModel::itemForIndex(const QModelIndex& index) const
{
    if (!index.isValid() || index.model() != this)
        return nullptr;
    // The pointer serves only as a hash key and is not dereferenced, so an index kept from an
    // older tree can be looked up even though its node may be gone.
    return owners_.value(static_cast<const PlaylistViewItem*>(index.internalPointer()));
}

QModelIndex SourceOutlineModel::indexForItem(const PlaylistViewItem* item) const
{
    auto it = places_.constFind(item);
    if (it == places_.constEnd())
        return {};
    return createIndex(it->row, 0, const_cast<PlaylistViewItem*>(item));
}

QModelIndex SourceOutlineModel::index(int row, int column, const QModelIndex& parent) const
{
    if (column != 0)
        return {};
    const PlaylistViewItemPtr parentNode = itemForIndex(parent);
    // A stale parent has no node, and child() would take that null for the root and return a
    // top-level node.
    if (parent.isValid() && !parentNode)
        return {};
    const PlaylistViewItemPtr c = child(parentNode.get(), row);
    if (!c || !places_.contains(c.get()))
        return {};
    return createIndex(row, 0, c.get());
}

QModelIndex SourceOutlineModel::parent(const QModelIndex& index) const
{
    if (!index.isValid())
        return {};
    auto it = places_.constFind(static_cast<const PlaylistViewItem*>(index.internalPointer()));
    if (it == places_.constEnd() || !it->parent)
        return {};
    return indexForItem(it->parent);
}

int SourceOutlineModel::rowCount(const QModelIndex& parent) const
{
    if (parent.column() > 0)
        return 0;
    if (!parent.isValid())
        return static_cast<int>(navItems_.size());
    const PlaylistViewItemPtr node = itemForIndex(parent);
    return node ? static_cast<int>(childrenOf(node.get()).size()) : 0;
}

int SourceOutlineModel::columnCount(const QModelIndex&) const { return 1; }

QVariant SourceOutlineModel::data(const QModelIndex& index, int role) const
{
    const PlaylistViewItemPtr node = itemForIndex(index);
    if (!node)
        return {};
    switch (role) {
    case Qt::DisplayRole:
        return node->name();
    case Qt::DecorationRole:
        return node->image().isNull() ? QVariant() : QVariant(node->image());
    case ItemTypeRole:
        return static_cast<int>(node->type());
    case TagRole:
        return node->tag();
    case SectionRole:
        return node->isSection();
    default:
        return {};
    }
}

Qt::ItemFlags SourceOutlineModel::flags(const QModelIndex& index) const
{
    const PlaylistViewItemPtr node = itemForIndex(index);
    if (!node)
        return Qt::NoItemFlags;
    if (!node->isSelectable())
        return Qt::ItemIsEnabled;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

// ---- cell ----------------------------------------------------------------------------------

int ImageAndTextCell::titleOffset(const QPixmap& image)
{
    return image.isNull() ? 6 : static_cast<int>(image.deviceIndependentSize().width()) + 6;
}

// The gradient spans the height of rect, so the indentation and the cell, painted separately,
// match when their tops and heights agree.
void ImageAndTextCell::paintHighlight(QPainter* painter, const QRect& rect)
{
    QLinearGradient g(rect.topLeft(), rect.bottomLeft());
    g.setColorAt(0.0, QColor::fromRgbF(0.3f, 0.3f, 0.8f));
    g.setColorAt(0.5, QColor::fromRgbF(0.0f, 0.0f, 0.8f));
    g.setColorAt(1.0, QColor::fromRgbF(0.3f, 0.3f, 0.8f));
    painter->fillRect(rect, g);
}

void ImageAndTextCell::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const bool selected = option.state & QStyle::State_Selected;
    const bool section = index.data(SourceOutlineModel::SectionRole).toBool();
    const QPixmap image = index.data(Qt::DecorationRole).value<QPixmap>();
    const QString text = index.data(Qt::DisplayRole).toString();
    const QRect r = option.rect;

    painter->save();
    if (selected) {
        // Across the whole row, from the left edge of the view.
        const int right = option.widget ? option.widget->width() : r.right();
        // The cell begins after the indentation, hence the fill from x = 0. QRect::right() is left
        // + width - 1, so a cell at 14 with width 200 has right() 213 and needs a fill 214 wide.
        paintHighlight(painter, QRect(0, r.top(), std::max(right, r.right() + 1), r.height()));
    }
    if (!image.isNull()) {
        const QSizeF size = image.deviceIndependentSize();
        // Vertically centred, the half difference rounded up.
        const int y = r.top() + static_cast<int>(std::ceil((r.height() - size.height()) / 2.0));
        painter->drawPixmap(QPointF(r.left() + 3, y), image);
    }

    QFont font = option.font;
    if (section) {
        font.setBold(true);
        font.setPointSizeF(font.pointSizeF() + 1);
    }
    painter->setFont(font);
    const int offset = titleOffset(image);
    // A 200-point cell with a 16-point icon leaves 200 - 22 - 2 = 176 points; a cell too narrow
    // for its icon gets 0 instead of a negative width.
    const QRect textRect(r.left() + offset, r.top(), std::max(0, r.width() - offset - 2), r.height());
    const QString shown = QFontMetrics(font).elidedText(text, Qt::ElideRight, textRect.width());
    const int flags = Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine;
    QColor colour;
    // Tested before section because the information node can be both; when chosen it is white
    // without a shadow.
    if (selected) {
        colour = Qt::white;
    } else if (section) {
        colour = QColor::fromRgbF(0.28f, 0.28f, 0.28f);
        painter->setPen(Qt::white);
        painter->drawText(textRect.translated(0, 1), flags, shown);
    } else {
        colour = option.palette.color(QPalette::Text);
    }
    painter->setPen(colour);
    painter->drawText(textRect, flags, shown);
    painter->restore();
}

QSize ImageAndTextCell::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const bool section = index.data(SourceOutlineModel::SectionRole).toBool();
    const QPixmap image = index.data(Qt::DecorationRole).value<QPixmap>();
    QFont font = option.font;
    if (section) {
        font.setBold(true);
        font.setPointSizeF(font.pointSizeF() + 1);
    }
    const QFontMetrics metrics(font);
    const int width = titleOffset(image) + metrics.horizontalAdvance(index.data().toString()) + 4;
    // The row grows past its own height only when a large font or picture would not fit in it.
    const int content =
        std::max(metrics.height() + 2, static_cast<int>(std::ceil(image.deviceIndependentSize().height())));
    // With a 15-point font height and a 30-point picture, content is max(17, 30) = 30, above
    // either minimum.
    return QSize(width, std::max(section ? kSectionRowHeight : kRowHeight, content));
}

// ---- view ----------------------------------------------------------------------------------

SourceOutlineView::SourceOutlineView(QWidget* parent) : QTreeView(parent)
{
    setObjectName("olPlaylist");
    setAccessibleName("Sources");
    setHeaderHidden(true);
    setRootIsDecorated(false);
    // Users cannot open or close a group, and a model reset collapses the tree, so the groups have
    // to be expanded in code after each setContents().
    setItemsExpandable(false);
    setExpandsOnDoubleClick(false);
    setIndentation(14);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setFrameShape(QFrame::NoFrame);
    // The view does not take ownership of a delegate; the parent argument has it deleted with the
    // view.
    setItemDelegate(new ImageAndTextCell(this));
    // A light blue-grey of its own, so its items are drawn in black whatever the application's
    // palette: a dark theme's light text would not read on it.
    QPalette p = palette();
    p.setColor(QPalette::Base, QColor(221, 227, 234));
    p.setColor(QPalette::Active, QPalette::Text, Qt::black);
    p.setColor(QPalette::Inactive, QPalette::Text, Qt::black);
    setPalette(p);
    setAutoFillBackground(true);
}

QItemSelectionModel::SelectionFlags SourceOutlineView::selectionCommand(const QModelIndex& index,
                                                                        const QEvent* event) const
{
    // For a header the base class could answer with clear-and-select, which would drop the old
    // selection and choose nothing.
    if (!index.isValid() || !(model()->flags(index) & Qt::ItemIsSelectable))
        return QItemSelectionModel::NoUpdate;
    return QTreeView::selectionCommand(index, event);
}

void SourceOutlineView::drawBranches(QPainter* painter, const QRect& rect, const QModelIndex& index) const
{
    // No branch lines or arrows: the groups are always open. The indentation of a chosen row
    // carries its highlight.
    if (selectionModel() && selectionModel()->isSelected(index))
        ImageAndTextCell::paintHighlight(painter, rect);
}

void SourceOutlineView::mousePressEvent(QMouseEvent* event)
{
    pressedChosen_ = QPersistentModelIndex();
    if (event->button() == Qt::LeftButton) {
        const QModelIndex index = indexAt(event->position().toPoint());
        // Checked before the base class handles the press, since that selects the node and would
        // make a first click look like a repeated one.
        if (index.isValid() && selectionModel() && selectionModel()->isSelected(index))
            pressedChosen_ = index;
    }
    QTreeView::mousePressEvent(event);
}

void SourceOutlineView::mouseReleaseEvent(QMouseEvent* event)
{
    // Taken before the base class runs, whose signals may reach slots that reset the model; a
    // persistent index then turns invalid and the check below ends the call.
    const QPersistentModelIndex pressed = pressedChosen_;
    pressedChosen_ = QPersistentModelIndex();
    QTreeView::mouseReleaseEvent(event);
    if (event->button() != Qt::LeftButton || !pressed.isValid())
        return;
    // Releasing over another node, or a press that deselected the node, is not a repeated choice.
    if (indexAt(event->position().toPoint()) == pressed && selectionModel() && selectionModel()->isSelected(pressed))
        emit chosenAgain(pressed);
}
