#pragma once

#include "app/main_window/PlaylistViewItem.h"
#include "devices/iMobileDevice.h"
#include "media_library/MediaLoader.h"

#include <QObject>
#include <QPixmap>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <functional>

class SourceOutlineModel;
class SourceOutlineView;
class TracksController;
class TracksToolbar;
struct TracksControllerServices;

// The source outline of the tracks page, for its controller: the rebuild for a device's loader
// (with the hidden welcome folder on iOS devices), what choosing a node does (the page, the
// toolbar set and the rows) and the file-tree roots of the storage and apps nodes.
class SourceOutlineController : public QObject {
    Q_OBJECT
public:
    using FileRootMaker = std::function<QVariant(SourceItemType kind, const iMobileDevicePtr& device)>;

    // The view is made here and is the controller's to place; services outlive this.
    SourceOutlineController(TracksController& owner, TracksToolbar& toolbar, const TracksControllerServices& services,
                            QObject* parent = nullptr);

    SourceOutlineModel* model() const { return model_; }
    SourceOutlineView* view() const { return view_; }
    // While the outline is rebuilt, its selection changes are not choices.
    bool isRebuilding() const { return rebuilding_; }

    // The nodes of the loader's device (null: none), with every group open and the information
    // node chosen.
    void rebuild(const MediaLoaderPtr& loader);
    // What choosing the selected node does.
    void choose();
    // The root the maker gives for the kind, made once per device shown; invalid without one.
    QVariant fileRootFor(SourceItemType kind);
    // The hidden folder with the welcome document, made when the device has none.
    void ensureWelcomeFolder(const iMobileDevicePtr& device);

    MediaLoaderPtr loader() const { return loader_; }
    iPodPlaylistPtr currentPlaylist() const { return currentPlaylist_; }
    const QVariantMap& nodeCaches() const { return nodeCaches_; }
    void setFileRootMaker(FileRootMaker maker) { fileRootMaker_ = std::move(maker); }

    static QString imageNameForPlaylistType(int32_t type);
    static QPixmap imageForPlaylistType(int32_t type);
    static QPixmap imageForPlaylist(const iPodPlaylistPtr& playlist);

private:
    TracksController& owner_;
    TracksToolbar& toolbar_;
    const TracksControllerServices& services_;
    SourceOutlineModel* model_ = nullptr;
    SourceOutlineView* view_ = nullptr;
    MediaLoaderPtr loader_;
    iPodPlaylistPtr currentPlaylist_;
    QVariantMap nodeCaches_;
    FileRootMaker fileRootMaker_;
    bool rebuilding_ = false;
};
