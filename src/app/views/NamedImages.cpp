/*
 * Finds images and documents compiled into the program and turns them into pixmaps, icons or files
 * on disk. Image names go through resourceFor, which yields a resource path or an empty string,
 * and an empty one ends as a null pixmap or icon. pixmap keeps what it makes in a cache shared by
 * its callers and guarded by a mutex.
 */
#include "app/views/NamedImages.h"

#include "app/Log.h"
#include "platform/Folders.h"

#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHash>
#include <QMutex>
#include <QPainter>
#include <QSvgRenderer>

#include <algorithm>

// Stands outside the namespace because Q_INIT_RESOURCE cannot be used inside one. The static makes
// the registration run once, at the first lookup.
static void initImageResources()
{
    static const bool done = [] {
        Q_INIT_RESOURCE(tavrel_images);
        Q_INIT_RESOURCE(docs);
        return true;
    }();
    (void)done;
}

namespace NamedImages {
namespace {

QString resourceFor(const QString& name)
{
    initImageResources();
    QString base = name;
    const int dot = static_cast<int>(base.lastIndexOf('.'));
    // "error.png" becomes "error"; a name whose only dot comes first is kept whole.
    if (dot > 0)
        base = base.left(dot);
    for (const char* ext : {".svg", ".png"}) {
        const QString path = ":/tavrel/images/" + base + ext;
        if (QFile::exists(path))
            return path;
    }
    return {};
}

}   // namespace

bool exists(const QString& name) { return !resourceFor(name).isEmpty(); }

QPixmap fittedPixmap(const QImage& image, int side, qreal ratio)
{
    // With side 32 and ratio 2, a 200 by 100 image becomes 64 by 32 pixels, shown as 32 by 16
    // points.
    const int pixels = qRound(side * ratio);
    QPixmap out = QPixmap::fromImage(image.scaled(pixels, pixels, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    out.setDevicePixelRatio(ratio);
    return out;
}

QPixmap pixmap(const QString& name, const QSize& size)
{
    static QMutex lock;
    static QHash<QString, QPixmap> cache;
    // Drawn with as many pixels as the densest screen shows in the size, so a scaled screen
    // shows the drawing sharp; the pixmap keeps the size in points.
    const qreal ratio = qGuiApp ? std::max<qreal>(1.0, qGuiApp->devicePixelRatio()) : 1.0;
    // Size and ratio are in the key, since each combination needs its own drawing.
    const QString key = name + QString("@%1x%2@%3").arg(size.width()).arg(size.height()).arg(ratio);
    // Held until the return, so the drawing too is done by one thread at a time.
    QMutexLocker g(&lock);
    auto it = cache.constFind(key);
    if (it != cache.constEnd())
        return it.value();
    const QString path = resourceFor(name);
    QPixmap out;
    if (path.endsWith(".svg")) {
        QSvgRenderer svg(path);
        const QSize s = size.isValid() ? size : svg.defaultSize();
        QImage img(s * ratio, QImage::Format_ARGB32_Premultiplied);
        // Lets the painter work in points while the image has ratio times as many pixels each way.
        img.setDevicePixelRatio(ratio);
        img.fill(Qt::transparent);
        QPainter p(&img);
        svg.render(&p, QRectF(QPointF(0, 0), QSizeF(s)));
        p.end();
        out = QPixmap::fromImage(img);
    } else if (!path.isEmpty()) {
        out.load(path);
        if (size.isValid()) {
            out = out.scaled(size * ratio, Qt::KeepAspectRatio, Qt::SmoothTransformation);
            out.setDevicePixelRatio(ratio);
        }
    }
    // An unknown name is stored as a null pixmap, so it is not searched for again.
    cache.insert(key, out);
    return out;
}

QIcon icon(const QString& name)
{
    const QString path = resourceFor(name);
    return path.isEmpty() ? QIcon() : QIcon(path);
}

QString documentResource(const QString& fileName)
{
    initImageResources();
    const QString path = ":/tavrel/docs/" + fileName;
    return QFile::exists(path) ? path : QString();
}

QString documentFile(const QString& fileName)
{
    const QString res = documentResource(fileName);
    if (res.isEmpty())
        return {};
    const QString target = platform::privateTempPath(fileName);
    if (target.isEmpty())
        return {};
    if (!QFileInfo::exists(target)) {
        QFile source(res);
        if (!source.copy(target))
            qCDebug(lcApp).noquote() << "cannot copy" << res << "to" << target << ":" << source.errorString();
        // A file copied out of the resources is read-only; this gives the owner write access.
        QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner);
    }
    return QFileInfo::exists(target) ? target : QString();
}

}   // namespace NamedImages
