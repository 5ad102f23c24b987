#include "app/views/InfoView.h"

#include <QPainter>

void InfoView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    // The bottom edge in upward coordinates is the last pixel row on screen.
    p.fillRect(QRectF(100, height() - 1, width() - 200, 1), QColor(Qt::lightGray));
}
