/*
 * Draws and measures a cell made of an optional image and a title, with a special look for section
 * rows and selected rows. paint, sizeHint and updateEditorGeometry each fetch the image through
 * imageOf and shift the text by the image width plus 6, or by 6 alone. That offset has to stay the
 * same in all of them, or the title, the measured width and the editor no longer line up.
 */
#include "app/ImageAndTextCell.h"

#include <QApplication>
#include <QIcon>
#include <QLinearGradient>
#include <QPainter>

#include <cmath>

QRectF ImageAndTextCell::imageRectForBounds(const QRectF& bounds, const QSizeF& imageSize)
{
    if (imageSize.isEmpty())
        return QRectF();
    return QRectF(bounds.x() + 3, bounds.y(), imageSize.width(), imageSize.height());
}

QRectF ImageAndTextCell::titleRectForBounds(const QRectF& bounds, const QSizeF& imageSize, qreal textHeight)
{
    // Example: bounds at 0, 0 of 200 by 20, a 16-wide image and a text height of 14 give an offset
    // of 22 and a title at x 22, y 3, 178 wide.
    const qreal offset = (imageSize.isEmpty() ? 0 : imageSize.width()) + 6;
    return QRectF(bounds.x() + offset, bounds.y() + (bounds.height() - textHeight) / 2, bounds.width() - offset,
                  textHeight);
}

QFont ImageAndTextCell::fontFor(bool isSection)
{
    QFont f = QApplication::font();
    f.setPointSizeF(isSection ? 15 : 12);
    f.setBold(isSection);
    return f;
}

QPixmap ImageAndTextCell::imageOf(const QModelIndex& index, const QStyleOptionViewItem& option)
{
    const QVariant v = index.data(Qt::DecorationRole);
    // A null pixmap falls through to the icon test. If neither gives an image, the null pixmap
    // returned tells callers there is none.
    if (v.canConvert<QPixmap>() && !v.value<QPixmap>().isNull())
        return v.value<QPixmap>();
    if (v.canConvert<QIcon>()) {
        const QIcon icon = v.value<QIcon>();
        if (!icon.isNull())
            return icon.pixmap(option.decorationSize.isValid() ? option.decorationSize : QSize(16, 16));
    }
    return QPixmap();
}

void ImageAndTextCell::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const bool section = index.data(IsSectionRole).toBool();
    const bool highlighted = option.state & QStyle::State_Selected;
    const QRectF frame = option.rect;
    // The view uses one painter for many cells, so the font and pen set here must not leak into
    // the next.
    p->save();
    if (highlighted) {
        // The highlight spans the whole row of the view, from x = 0.
        const qreal width = option.widget ? option.widget->width() : frame.right();
        QLinearGradient g(0, frame.top(), 0, frame.bottom());
        g.setColorAt(0.0, QColor::fromRgbF(0.3f, 0.3f, 0.8f));
        g.setColorAt(0.5, QColor::fromRgbF(0.0f, 0.0f, 0.8f));
        g.setColorAt(1.0, QColor::fromRgbF(0.3f, 0.3f, 0.8f));
        p->fillRect(QRectF(0, frame.top(), width, frame.height()), g);
    }
    const QPixmap image = imageOf(index, option);
    // Converts pixels to layout units: a 32-pixel image with a ratio of 2 takes 16 units.
    const QSizeF imageSize = image.isNull() ? QSizeF() : QSizeF(image.size()) / image.devicePixelRatio();
    if (!image.isNull()) {
        // Vertically centred, the half difference rounded up.
        const qreal top = frame.y() + std::ceil((frame.height() - imageSize.height()) / 2);
        // With a frame 19 high and an image 16 high, the half difference of 1.5 becomes 2.
        p->drawPixmap(QRectF(frame.x() + 3, top, imageSize.width(), imageSize.height()), image, image.rect());
    }
    const QString text = index.data(Qt::DisplayRole).toString();
    if (!text.isEmpty()) {
        const QFont font = fontFor(section);
        p->setFont(font);
        const QFontMetricsF fm(font);
        const QRectF title = titleRectForBounds(frame, imageSize, fm.height());
        const QString shown = fm.elidedText(text, Qt::ElideRight, title.width());
        // The white copy, one unit lower, has to be drawn before the title so that the title
        // covers it. On a highlighted row it is left out.
        if (section && !highlighted) {
            p->setPen(Qt::white);
            p->drawText(title.translated(0, 1), Qt::AlignLeft | Qt::AlignVCenter, shown);
        }
        QColor colour = option.palette.color(QPalette::Text);
        if (highlighted)
            colour = option.palette.color(QPalette::HighlightedText);
        else if (section)
            colour = QColor::fromRgbF(0.28f, 0.28f, 0.28f);
        p->setPen(colour);
        p->drawText(title, Qt::AlignLeft | Qt::AlignVCenter, shown);
    }
    p->restore();
}

QSize ImageAndTextCell::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const bool section = index.data(IsSectionRole).toBool();
    const QFontMetrics fm(fontFor(section));
    const QPixmap image = imageOf(index, option);
    const int offset = (image.isNull() ? 0 : image.width()) + 6;
    const int h = std::max(fm.height(), image.isNull() ? 0 : image.height()) + 4;
    // A title 80 wide without an image, in a font 15 high, asks for 90 by 19.
    return QSize(fm.horizontalAdvance(index.data(Qt::DisplayRole).toString()) + offset + 4, h);
}

void ImageAndTextCell::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                                            const QModelIndex& index) const
{
    // The editor takes the part right of the image, as the title does.
    const QPixmap image = imageOf(index, option);
    const int offset = (image.isNull() ? 0 : image.width()) + 6;
    editor->setGeometry(option.rect.adjusted(offset, 0, 0, 0));
}
