/*
 * Judges where a drop onto the browser may land and answers the data requests of a drag out of it.
 * The drop rules depend on their argument alone, while the drag object keeps its fetched URLs, so
 * every later request of the same drag reuses one result.
 */
#include "app/file_browser/FileBrowserDrag.h"

#include <QByteArray>

DropDecision validateDrop(const DropProposal& p)
{
    if (!p.hasFileNames)
        return {};
    const int row = p.above ? -1 : p.row;
    if (p.column < 0)
        return {};
    const bool sameColumn = p.fromThisBrowser && p.column == p.draggedColumn;
    // The first column of the app list holds the apps; there is no folder to drop into there.
    const bool appList = p.column == 0 && p.rootIsAppNode;
    if (row < 0) {
        if (sameColumn || appList)
            return {};
        return {true, -1};
    }
    // Tested before the refusals below, so a folder row takes a drop even from its own column:
    // with column and draggedColumn both 1, folder row 3 gives {true, 3}, while a file row is
    // refused.
    if (p.rowIsFolder)
        return {true, row};
    if (sameColumn || appList)
        return {};
    return {true, -1};
}

namespace {
const QString kUriList = QStringLiteral("text/uri-list");
}   // namespace

DeviceDragMimeData::DeviceDragMimeData(FileSystemNodeList nodes, Fetch fetch)
    : nodes_(std::move(nodes)), fetch_(std::move(fetch))
{
}

QStringList DeviceDragMimeData::formats() const { return {kUriList, QString::fromLatin1(kNodesFormat)}; }

bool DeviceDragMimeData::hasFormat(const QString& mimeType) const { return formats().contains(mimeType); }

QVariant DeviceDragMimeData::retrieveData(const QString& mimeType, QMetaType type) const
{
    if (mimeType == QLatin1String(kNodesFormat)) {
        QByteArray paths;
        for (const FileSystemNodePtr& n : nodes_)
            paths += n->fullPath().toUtf8() + '\n';
        return paths;
    }
    if (mimeType != kUriList)
        return {};
    if (!fetched_) {
        // Set before the call, so a fetch that yields nothing is not repeated; later requests then
        // answer an empty list.
        fetched_ = true;
        if (fetch_)
            for (const QString& path : fetch_(nodes_))
                urls_ << QUrl::fromLocalFile(path);
    }
    if (type.id() == QMetaType::QByteArray || type.id() == QMetaType::QString) {
        QByteArray list;
        for (const QUrl& url : urls_)
            list += url.toEncoded() + "\r\n";
        if (type.id() == QMetaType::QString)
            return QString::fromUtf8(list);
        return list;
    }
    QVariantList list;
    for (const QUrl& url : urls_)
        list << url;
    return list;
}
