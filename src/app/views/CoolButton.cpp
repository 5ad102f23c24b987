/*
 * Paints a push button from pixmaps. The mouse handlers choose the current image into face_, ask
 * for a repaint and hand the event on to QPushButton, which still does the clicking. paintEvent
 * stretches the chosen image over the widget and centres the text on it.
 */
#include "app/views/CoolButton.h"

#include "platform/SystemLog.h"

#include <QMouseEvent>
#include <QPainter>

CoolButton::CoolButton(QWidget* parent) : QPushButton(parent)
{
    setFlat(true);
    setAttribute(Qt::WA_Hover, true);
    platform::systemLog("awake");
}

void CoolButton::setImages(const QPixmap& normal, const QPixmap& over, const QPixmap& down, const QPixmap& disable)
{
    imageNormal_ = normal;
    imageOver_ = over;
    imageDown_ = down;
    imageDisable_ = disable;
    // face_ is a separate member, so without this the button would go on drawing an image of the
    // previous set.
    face_ = imageNormal_;
    update();
}

void CoolButton::checked(bool flag)
{
    isChecked_ = flag;
    // Checking leaves face_ alone because paintEvent shows imageDown_ while isChecked_ is set;
    // unchecking drops back to the normal face.
    if (!flag)
        face_ = imageNormal_;
    update();
}

void CoolButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    const QPixmap face = isChecked_ ? imageDown_ : face_;
    if (!face.isNull())
        p.drawPixmap(rect(), face);
    if (!text().isEmpty()) {
        p.setPen(palette().color(QPalette::ButtonText));
        p.drawText(rect(), Qt::AlignCenter, text());
    }
}

void CoolButton::enterEvent(QEnterEvent* event)
{
    face_ = imageOver_;
    update();
    platform::systemLog("Mouse Entered");
    QPushButton::enterEvent(event);
}

void CoolButton::leaveEvent(QEvent* event)
{
    face_ = imageNormal_;
    update();
    platform::systemLog("Mouse Left");
    QPushButton::leaveEvent(event);
}

void CoolButton::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        isDown_ = true;
        face_ = imageDown_;
        update();
    }
    QPushButton::mousePressEvent(event);
}

void CoolButton::mouseReleaseEvent(QMouseEvent* event)
{
    // Only a release that follows a left press taken here changes the face.
    if (event->button() == Qt::LeftButton && isDown_) {
        isDown_ = false;
        face_ = imageOver_;
        update();
    }
    QPushButton::mouseReleaseEvent(event);
}

void CoolButton::changeEvent(QEvent* event)
{
    // A disabled button is sent no mouse release, so a press it was in the middle of ends here,
    // as a release would end it; otherwise the pressed face would stay after the button is let go.
    if (event->type() == QEvent::EnabledChange && !isEnabled() && isDown_) {
        // With the flag cleared, a later release without a new press changes nothing here.
        isDown_ = false;
        face_ = imageOver_;
        update();
    }
    QPushButton::changeEvent(event);
}
