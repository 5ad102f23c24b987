#include "app/views/SummaryView.h"

#include <QPainter>

void SummaryView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), Qt::white);
}
