#pragma once

#include <QPixmap>
#include <QPushButton>

// A button drawn from images: normal, hovered, pressed; a checked button shows its pressed face.
class CoolButton : public QPushButton {
    Q_OBJECT
public:
    explicit CoolButton(QWidget* parent = nullptr);

    void setImages(const QPixmap& normal, const QPixmap& over, const QPixmap& down, const QPixmap& disable = {});
    void checked(bool flag);
    bool isCheckedFace() const { return isChecked_; }
    // The face shown now: imageNormal, imageOver or imageDown.
    QPixmap imageBackground() const { return face_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QPixmap imageNormal_, imageOver_, imageDown_, imageDisable_, face_;
    bool isChecked_ = false;
    bool isDown_ = false;
};
