#include "app/file_browser/FileBrowserPreview.h"

#include "app/file_browser/FileBrowserModel.h"
#include "app/views/NamedImages.h"

#include <QFormLayout>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QTextLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace {

// The label of a file's name: its lines break between words and, where one word is wider than
// the label, within the word. A plain word-wrapped label breaks between words only, so a long
// name without spaces made it as wide as the name, and the preview, centred in its column, showed
// a piece of it from its middle with both ends cut off.
class NameLabel : public QLabel {
public:
    explicit NameLabel(QWidget* parent) : QLabel(parent) { setTextFormat(Qt::PlainText); }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override
    {
        QTextLayout layout(text(), font());
        return laidOut(layout, width);
    }
    QSize sizeHint() const override
    {
        const int width = std::min(fontMetrics().horizontalAdvance(text()) + 1, FileBrowserPreview::kPictureSide);
        return {width, heightForWidth(width)};
    }
    QSize minimumSizeHint() const override { return {0, fontMetrics().height()}; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setPen(palette().color(foregroundRole()));
        QTextLayout layout(text(), font());
        laidOut(layout, contentsRect().width());
        layout.draw(&painter, contentsRect().topLeft());
    }

private:
    // Lays the text out in lines of the width; answers the height of the lines.
    int laidOut(QTextLayout& layout, int width) const
    {
        QTextOption option(alignment());
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        qreal y = 0;
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(std::max(1, width));
            line.setPosition(QPointF(0, y));
            y += line.height();
        }
        layout.endLayout();
        return std::max(fontMetrics().height(), static_cast<int>(std::ceil(y)));
    }
};

}   // namespace

FileBrowserPreview::FileBrowserPreview(QWidget* parent) : QWidget(parent)
{
    setObjectName("PreviewView");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 12);
    picture_ = new QLabel(this);
    picture_->setObjectName("previewPicture");
    picture_->setAlignment(Qt::AlignCenter);
    picture_->setMinimumSize(kPictureSide, kPictureSide);
    layout->addWidget(picture_, 0, Qt::AlignHCenter);

    name_ = new NameLabel(this);
    name_->setObjectName("previewName");
    name_->setAlignment(Qt::AlignHCenter);
    QFont bold = name_->font();
    bold.setBold(true);
    name_->setFont(bold);
    layout->addWidget(name_);

    auto* form = new QFormLayout();
    form->setLabelAlignment(Qt::AlignRight);
    // The preview is as wide as its column only. Under a large font a value that does not fit
    // beside its label goes below it, and breaks between its words where it is still too wide.
    form->setRowWrapPolicy(QFormLayout::WrapLongRows);
    size_ = new QLabel(this);
    date_ = new QLabel(this);
    dimension_ = new QLabel(this);
    for (QLabel* l : {name_, size_, date_, dimension_})
        l->setTextFormat(Qt::PlainText);
    for (QLabel* l : {size_, date_, dimension_})
        l->setWordWrap(true);
    form->addRow(QStringLiteral("Size:"), size_);
    form->addRow(QStringLiteral("Modified:"), date_);
    form->addRow(QStringLiteral("Dimensions:"), dimension_);
    layout->addLayout(form);
    layout->addStretch(1);
}

void FileBrowserPreview::showNode(const FileSystemNodePtr& node)
{
    node_ = node;
    showsPicture_ = false;
    if (!node) {
        picture_->clear();
        for (QLabel* l : {name_, size_, date_, dimension_})
            l->clear();
        return;
    }
    const QImage image = node->realImage();
    if (!image.isNull()) {
        showsPicture_ = true;
        picture_->setPixmap(NamedImages::fittedPixmap(image, kPictureSide, picture_->devicePixelRatioF()));
    } else {
        picture_->setPixmap(FileBrowserModel::iconForNode(*node).pixmap(128, 128));
    }
    name_->setText(node->displayName());
    size_->setText(node->sizeString());
    // A device gives the instant in UTC: it is shown on the computer's clock.
    date_->setText(QLocale().toString(node->modifiedDate().toLocalTime(), QLocale::ShortFormat));
    dimension_->setText(node->dimension().value_or(QString()));
}
