/*
 * Paints a plain white panel and sets black text colours for the active and inactive palette
 * groups, leaving the disabled group as inherited.
 */
#include "app/views/SummaryView.h"

#include <QPainter>
#include <QPalette>

SummaryView::SummaryView(QWidget* parent) : QWidget(parent)
{
    QPalette p = palette();
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text}) {
        p.setColor(QPalette::Active, role, Qt::black);
        p.setColor(QPalette::Inactive, role, Qt::black);
    }
    setPalette(p);
}

void SummaryView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), Qt::white);
}
