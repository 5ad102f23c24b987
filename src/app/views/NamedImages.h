#pragma once

#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QString>

// Images of the application loaded by name ("track16", "error.png", "iPod", ...), drawn by the
// team as SVG under resources/images/. An extension in the name is ignored; an unknown name
// gives a null pixmap.
namespace NamedImages {

QPixmap pixmap(const QString& name, const QSize& size = QSize());
QIcon icon(const QString& name);
// image fitted in a square of side points, keeping its proportions, with a pixel for each of a
// screen of the pixel ratio, whatever density the image itself was made for.
QPixmap fittedPixmap(const QImage& image, int side, qreal ratio);
bool exists(const QString& name);

// The resource path of a bundled document ("Tavrel.pdf", "Welcome to Tavrel.pdf").
QString documentResource(const QString& fileName);
// A bundled document copied to the private temporary folder (so other programs can open it);
// empty when it is not bundled or no private temporary folder could be made.
QString documentFile(const QString& fileName);

}   // namespace NamedImages
