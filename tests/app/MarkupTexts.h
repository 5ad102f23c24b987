#pragma once

// Texts from a device that hold markup, and what labels and tool tips make of them.

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QTemporaryDir>
#include <QTextDocument>

namespace apptest {

// A picture that an image tag in a text names: a label or tool tip that reads the text as markup
// reads the file as well, and is then at least as tall as the picture.
struct MarkupPicture {
    static constexpr int kHeight = 300;
    QTemporaryDir dir;
    QString path = dir.filePath("picture.png");
    bool made = false;

    MarkupPicture()
    {
        QImage picture(40, kHeight, QImage::Format_RGB32);
        picture.fill(Qt::red);
        made = dir.isValid() && picture.save(path);
    }
    // An image tag naming the picture; a file name holds no '/', but markup writes one as "&#47;".
    QString tag(bool slashesAsEntities = true) const
    {
        return "<img src=\"file:" + (slashesAsEntities ? QString(path).replace("/", "&#47;") : path) + "\">";
    }
};

// The text as a label or tool tip of that format shows it.
inline QString textAsShown(const QString& text, Qt::TextFormat format)
{
    if (format == Qt::PlainText || (format == Qt::AutoText && !Qt::mightBeRichText(text)))
        return text;
    QTextDocument document;
    document.setHtml(text);
    return document.toPlainText();
}

// The tool tip shown now, or none.
inline QLabel* shownToolTip()
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->inherits("QTipLabel") && w->isVisible())
            return qobject_cast<QLabel*>(w);
    return nullptr;
}

}   // namespace apptest
