/*
 * Draws a label's text shortened to fit, leaving the stored text whole. shownText computes the
 * shortened form afresh from the present width, and both the painting and the tool tip use it, so
 * they agree after a resize.
 */
#include "app/views/ElidedLabel.h"

#include "app/views/ToolTips.h"

#include <QEvent>
#include <QHelpEvent>
#include <QPainter>
#include <QStyle>
#include <QToolTip>

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    // Ignored lets a layout make the label narrower than its text.
    setSizePolicy(QSizePolicy::Ignored, sizePolicy().verticalPolicy());
}

QString ElidedLabel::shownText() const
{
    return fontMetrics().elidedText(text(), Qt::ElideRight, std::max(0, contentsRect().width() - 2 * margin()));
}

QSize ElidedLabel::minimumSizeHint() const
{
    const QSize base = QLabel::minimumSizeHint();
    return QSize(fontMetrics().horizontalAdvance(QChar(0x2026)) + 2 * margin(), base.height());
}

void ElidedLabel::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    const QRect area = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
    style()->drawItemText(&p, area, static_cast<int>(alignment()) | Qt::TextSingleLine, palette(), isEnabled(),
                          shownText(), foregroundRole());
}

bool ElidedLabel::event(QEvent* event)
{
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        // The tip appears only if something was cut; otherwise one still showing is hidden.
        if (shownText() != text())
            QToolTip::showText(help->globalPos(), plainToolTip(text()), this);
        else
            QToolTip::hideText();
        return true;
    }
    return QLabel::event(event);
}
