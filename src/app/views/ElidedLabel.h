#pragma once

#include <QLabel>
#include <QString>

// A one-line label whose text, when it is wider than the label, is shown cut at its end with an
// ellipsis ("…") instead of being clipped wherever the edge falls. text() stays the whole text;
// the tool tip shows it while the label shows it shortened. Its text is plain text.
class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(QWidget* parent = nullptr);

    // The text as the label shows it now.
    QString shownText() const;

    // As narrow as an ellipsis: a long text never widens the window the label is in.
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;
};
