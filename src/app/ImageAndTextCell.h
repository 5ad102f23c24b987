#pragma once

#include <QPixmap>
#include <QRectF>
#include <QStyledItemDelegate>

// The image-and-text cell of the source outline: an optional image 3 points from the left,
// the title after it (6 points plus the image width in), vertically centred; section rows in
// 15-point bold grey with a white shadow; a highlighted row painted with a blue gradient across
// the whole width of its view.
//
// Model roles: Qt::DisplayRole the title, Qt::DecorationRole a QPixmap or QIcon, IsSectionRole a bool.
class ImageAndTextCell : public QStyledItemDelegate {
    Q_OBJECT
public:
    static constexpr int IsSectionRole = Qt::UserRole + 100;

    using QStyledItemDelegate::QStyledItemDelegate;

    // The image's place in the cell bounds: none without an image.
    static QRectF imageRectForBounds(const QRectF& bounds, const QSizeF& imageSize);
    // The title's place: moved right by the offset (image width + 6, or 6), centred vertically
    // for a text of the given height.
    static QRectF titleRectForBounds(const QRectF& bounds, const QSizeF& imageSize, qreal textHeight);
    static QFont fontFor(bool isSection);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const override;

private:
    static QPixmap imageOf(const QModelIndex& index, const QStyleOptionViewItem& option);
};
