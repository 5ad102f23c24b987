#pragma once

#include <QPixmap>
#include <QWidget>

// A view drawing a background image, stretched (mode 1) or tiled (mode 2).
class TextureView : public QWidget {
    Q_OBJECT
public:
    explicit TextureView(QWidget* parent = nullptr);
    QPixmap backgroundImage() const { return backgroundImage_; }
    void setBackgroundImage(const QPixmap& p) { backgroundImage_ = p; }
    int backgroundImageDrawMode() const { return drawMode_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    int drawMode_ = 1;

private:
    QPixmap backgroundImage_;
};
