/*
 * Paints the background pixmap over the whole widget, tiled when the mode is 2 and stretched
 * otherwise; without an image it paints nothing.
 */
#include "app/views/TextureView.h"

#include <QPainter>

TextureView::TextureView(QWidget* parent) : QWidget(parent) {}

void TextureView::paintEvent(QPaintEvent*)
{
    if (backgroundImage_.isNull())
        return;
    QPainter p(this);
    if (drawMode_ == 2)
        p.fillRect(rect(), QBrush(backgroundImage_));
    else
        p.drawPixmap(rect(), backgroundImage_);
}
