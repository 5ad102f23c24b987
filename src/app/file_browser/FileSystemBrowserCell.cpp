/*
 * Draws one row of the column browser and reports the size it wants. Painting goes from back to
 * front: selection panel, label tint, picture or icon, folder arrow, then the name shortened to
 * the room left. Everything it shows comes through the model's roles and flags, so it never
 * touches a node itself.
 */
#include "app/file_browser/FileSystemBrowserCell.h"

#include "app/file_browser/FileBrowserModel.h"

#include <QApplication>
#include <QPainter>
#include <QStyle>

#include <algorithm>

FileSystemBrowserCell::FileSystemBrowserCell(QObject* parent) : QStyledItemDelegate(parent) {}

QRect FileSystemBrowserCell::imageRectForBounds(const QRect& bounds)
{
    // Centres the icon vertically: a row 8 pixels taller than the icon puts it 4 pixels below the
    // top.
    const int dy = static_cast<int>((bounds.height() - kIconSize) * 0.5);
    return {bounds.x() + 4, bounds.y() + dy, kIconSize, kIconSize};
}

QRect FileSystemBrowserCell::titleRectForBounds(const QRect& bounds)
{
    return {bounds.x() + kTitleOffset, bounds.y(), bounds.width() - kTitleOffset, bounds.height()};
}

QSize FileSystemBrowserCell::cellSizeForBounds(const QSize& textSize)
{
    // The name is drawn a point below the row's top; a row grows only for a font too tall for it.
    return {textSize.width() + kTitleOffset, std::max({kRowHeight, textSize.height() + 2, kIconSize})};
}

void FileSystemBrowserCell::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    QStyle* style = opt.widget ? opt.widget->style() : QApplication::style();
    const QRect frame = opt.rect;

    painter->save();
    // The selection and focus background, without the style's own icon and text.
    opt.text.clear();
    // Only this copy is emptied; the name is drawn later from the index, with the font and palette
    // of the untouched option.
    opt.icon = QIcon();
    opt.features &= ~QStyleOptionViewItem::HasDecoration;
    style->drawPrimitive(QStyle::PE_PanelItemViewItem, &opt, painter, opt.widget);

    const QVariant label = index.data(FileBrowserModel::LabelColorRole);
    if (label.canConvert<QColor>() && label.value<QColor>().isValid()) {
        QColor colour = label.value<QColor>();
        // Mostly transparent, because the tint lies over the selection background, which has to
        // stay visible through it.
        colour.setAlphaF(0.2f);
        painter->fillRect(frame, colour);
    }

    const QRect imageRect = imageRectForBounds(frame);
    const QImage picture = index.data(FileBrowserModel::PictureRole).value<QImage>();
    if (!picture.isNull()) {
        painter->setRenderHint(QPainter::SmoothPixmapTransform);
        // The picture is scaled to fill the square whatever its proportions.
        painter->drawImage(imageRect, picture);
    } else {
        const QIcon icon = index.data(Qt::DecorationRole).value<QIcon>();
        icon.paint(painter, imageRect);
    }

    const bool selected = option.state & QStyle::State_Selected;
    const bool folder = !(index.flags() & Qt::ItemNeverHasChildren);
    QRect textRect(frame.x() + kTitleOffset, frame.y() + 1, frame.width() - kTitleOffset, frame.height() - 1);
    if (folder) {
        // The arrow that tells a folder, at the right.
        QStyleOption arrow;
        arrow.initFrom(opt.widget);
        // In a frame at x 0 and 200 wide, right() is 199, so the arrow covers 187 to 194 and the
        // name's rectangle ends at 183, leaving a gap between them.
        arrow.rect = QRect(frame.right() - 12, frame.y() + (frame.height() - 8) / 2, 8, 8);
        arrow.palette = option.palette;
        if (selected)
            arrow.palette.setColor(QPalette::ButtonText, option.palette.color(QPalette::HighlightedText));
        style->drawPrimitive(QStyle::PE_IndicatorArrowRight, &arrow, painter, opt.widget);
        textRect.setRight(frame.right() - 16);
    }
    painter->setPen(option.palette.color(selected ? QPalette::HighlightedText : QPalette::Text));
    const QString text = index.data(Qt::DisplayRole).toString();
    // The text is shortened with option.fontMetrics, so the painter needs the matching font or the
    // measured width would not fit what is drawn.
    painter->setFont(option.font);
    painter->drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter,
                      option.fontMetrics.elidedText(text, Qt::ElideRight, textRect.width()));
    painter->restore();
}

QSize FileSystemBrowserCell::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const QString text = index.data(Qt::DisplayRole).toString();
    // The 4 extra pixels give the name some slack, so a column sized to this hint does not shorten
    // a name that just fits.
    return cellSizeForBounds(QSize(option.fontMetrics.horizontalAdvance(text) + 4, option.fontMetrics.height()));
}
