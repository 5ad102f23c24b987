#include "app/file_browser/FileBrowserPreview.h"

#include "app/file_browser/FileBrowserModel.h"

#include <QFormLayout>
#include <QLabel>
#include <QLocale>
#include <QVBoxLayout>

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

    name_ = new QLabel(this);
    name_->setObjectName("previewName");
    name_->setAlignment(Qt::AlignHCenter);
    name_->setWordWrap(true);
    QFont bold = name_->font();
    bold.setBold(true);
    name_->setFont(bold);
    layout->addWidget(name_);

    auto* form = new QFormLayout();
    form->setLabelAlignment(Qt::AlignRight);
    size_ = new QLabel(this);
    date_ = new QLabel(this);
    dimension_ = new QLabel(this);
    for (QLabel* l : {name_, size_, date_, dimension_})
        l->setTextFormat(Qt::PlainText);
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
        picture_->setPixmap(QPixmap::fromImage(
            image.scaled(kPictureSide, kPictureSide, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
    } else {
        picture_->setPixmap(FileBrowserModel::iconForNode(*node).pixmap(128, 128));
    }
    name_->setText(node->displayName());
    size_->setText(node->sizeString());
    // A device gives the instant in UTC: it is shown on the computer's clock.
    date_->setText(QLocale().toString(node->modifiedDate().toLocalTime(), QLocale::ShortFormat));
    dimension_->setText(node->dimension().value_or(QString()));
}
