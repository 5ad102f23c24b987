#pragma once

#include "file_browser/FileSystemNode.h"

#include <QList>
#include <QMimeData>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <optional>

// Drops onto the file browser: what the drag offers and where it would land, and what the
// browser makes of it.
struct DropProposal {
    bool hasFileNames = false;      // local file names are offered (never the browser's own drag)
    bool fromThisBrowser = false;   // the drag started in this browser
    int draggedColumn = -1;         // the column it started in
    int column = -1;                // the column under the pointer (-1: none)
    int row = -1;                   // the row under the pointer (-1: the column's empty part)
    bool above = false;             // between rows rather than on one
    bool rowIsFolder = false;       // the row's item is a folder
    bool rootIsAppNode = false;     // the browser shows the app list (or an app)
};

struct DropDecision {
    bool accept = false;
    int row = -1;   // where the drop lands: a folder row, or -1 for the column's folder
    bool operator==(const DropDecision&) const = default;
};

// The drop rules: no file names, no column, the drag's own column and the first column of the
// app list are refused; a drop between rows or on a file lands in the column's folder, a drop on
// a folder in that folder.
DropDecision validateDrop(const DropProposal& proposal);

// The data of a drag out of the browser. Other programs get "text/uri-list"; the dragged device
// items are copied into a new staging folder only when the drop asks for that data (fetch), and
// the URLs of the copies are the answer. Asking for the data of this browser's own drag is never
// needed: its drop checks look at hasFormat() and the source only.
class DeviceDragMimeData : public QMimeData {
    Q_OBJECT
public:
    static constexpr const char* kNodesFormat = "application/x-tavrel-device-items";

    // fetch copies the nodes and answers the local paths of the copies (empty: nothing could be
    // copied); it runs on the main thread, once per drag.
    using Fetch = std::function<QStringList(const FileSystemNodeList& nodes)>;
    DeviceDragMimeData(FileSystemNodeList nodes, Fetch fetch);

    const FileSystemNodeList& nodes() const { return nodes_; }
    // Whether fetch has run.
    bool fetched() const { return fetched_; }

    QStringList formats() const override;
    bool hasFormat(const QString& mimeType) const override;

protected:
    QVariant retrieveData(const QString& mimeType, QMetaType type) const override;

private:
    FileSystemNodeList nodes_;
    Fetch fetch_;
    mutable bool fetched_ = false;
    mutable QList<QUrl> urls_;
};
