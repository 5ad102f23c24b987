#pragma once

#include <QColor>
#include <QWidget>

#include <memory>
#include <vector>

// One wedge of the pie: its share of the circle (1.0 is the whole circle) and its colours.
class PieSection {
public:
    static std::shared_ptr<PieSection> CreateByPercent(double percent, double borderWidth, const QColor& fillColor,
                                                       const QColor& borderColor);
    double percent() const { return percent_; }
    void setPercent(double v) { percent_ = v; }
    double borderWidth() const { return borderWidth_; }
    void setBorderWidth(double v) { borderWidth_ = v; }
    QColor fillColor() const { return fillColor_; }
    void setFillColor(const QColor& c) { fillColor_ = c; }
    QColor borderColor() const { return borderColor_; }
    void setBorderColor(const QColor& c) { borderColor_ = c; }

private:
    double percent_ = 0.0;
    double borderWidth_ = 1.0;
    QColor fillColor_ = Qt::black;
    QColor borderColor_ = Qt::blue;
};

// A pie chart of wedges pushed 2 points apart from the centre, drawn counter-clockwise from
// the positive x axis with y upward.
class PieView : public QWidget {
    Q_OBJECT
public:
    explicit PieView(QWidget* parent = nullptr);

    void reset();
    void addSection(const std::shared_ptr<PieSection>& section);
    const std::vector<std::shared_ptr<PieSection>>& sections() const { return sections_; }

    // Draws the sections into a painter whose area is w x h (y downward, as Qt paints).
    static void drawSections(QPainter& p, double w, double h, const std::vector<std::shared_ptr<PieSection>>& sections);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::vector<std::shared_ptr<PieSection>> sections_;
};

// The mark of one legend line beside the pie: a small square in the colour of its slice, drawn
// as the pie draws the slice (the fill at alpha 0.7 over what lies beneath, in its border).
class PieLegendSwatch : public QWidget {
    Q_OBJECT
public:
    explicit PieLegendSwatch(QWidget* parent = nullptr);

    QColor colour() const { return colour_; }
    void setColour(const QColor& fill, const QColor& border);
    QSize sizeHint() const override { return QSize(12, 12); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor colour_;
    QColor border_;
};
