#pragma once

#include <QRect>
#include <QSize>
#include <QStyledItemDelegate>

// Draws one row of the file browser: a 16 x 16 icon or picture 4 points in and centred
// vertically, the name after it (cut at its end when it does not fit), an optional label colour
// behind the row, and an arrow at the right for folders.
class FileSystemBrowserCell : public QStyledItemDelegate {
    Q_OBJECT
public:
    static constexpr int kIconSize = 16;
    static constexpr int kTitleOffset = 22;
    static constexpr int kRowHeight = 20;

    explicit FileSystemBrowserCell(QObject* parent = nullptr);

    // Where the icon goes in a row's bounds.
    static QRect imageRectForBounds(const QRect& bounds);
    // Where the name goes.
    static QRect titleRectForBounds(const QRect& bounds);
    // The size of a row for a name of the given size.
    static QSize cellSizeForBounds(const QSize& textSize);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};
