#include "app/main_window/SourceOutlineController.h"

#include "app/AppNotifications.h"
#include "app/main_window/SourceOutline.h"
#include "app/main_window/TracksController.h"
#include "app/main_window/TracksPage.h"
#include "app/main_window/TracksToolbar.h"
#include "app/views/NamedImages.h"
#include "file_browser/FileBrowserNotifications.h"
#include "platform/NotificationCenter.h"

#include <QLabel>
#include <QScopeGuard>
#include <QStackedWidget>

namespace {

constexpr QSize kOutlineIconSize(16, 16);

// Every device but a disk-mode iPod is an iOS device, also one whose product type names none of
// the known families or could not be read: its file areas are there all the same.
bool isIOSDevice(const iMobileDevicePtr& device) { return device && device->deviceType() != iMobileDeviceTypeDiskPod; }

const char* cacheKeyFor(SourceItemType kind)
{
    switch (kind) {
    case SourceItemDisk:
        return "disk";
    case SourceItemRootStorage:
        return "root";
    case SourceItemFileSystem:
        return "file";
    case SourceItemApps:
        return "app";
    default:
        return "";
    }
}

}   // namespace

SourceOutlineController::SourceOutlineController(TracksController& owner, TracksToolbar& toolbar,
                                                 const TracksControllerServices& services, QObject* parent)
    : QObject(parent), owner_(owner), toolbar_(toolbar), services_(services)
{
    model_ = new SourceOutlineModel(this);
    view_ = new SourceOutlineView();
    view_->setModel(model_);
}

QString SourceOutlineController::imageNameForPlaylistType(int32_t type)
{
    switch (type) {
    case PlaylistTypeNormal:
        return "user playlist.png";
    case PlaylistTypeLibrary:
        return "library.png";
    case PlaylistTypeMusic:
        return "songs.png";
    case PlaylistTypeMovies:
        return "movies.png";
    case PlaylistTypeRingtones:
        return "ringtones.png";
    case PlaylistTypePodcasts:
        return "podcasts.png";
    default:
        return {};
    }
}

QPixmap SourceOutlineController::imageForPlaylistType(int32_t type)
{
    const QString name = imageNameForPlaylistType(type);
    return name.isEmpty() ? QPixmap() : NamedImages::pixmap(name, kOutlineIconSize);
}

QPixmap SourceOutlineController::imageForPlaylist(const iPodPlaylistPtr& playlist)
{
    return playlist ? imageForPlaylistType(playlist->type()) : QPixmap();
}

void SourceOutlineController::ensureWelcomeFolder(const iMobileDevicePtr& device)
{
    const QString folder = "/" + TracksController::diskFolderName();
    if (device->itemExistsAtPath(folder, nullptr))
        return;
    // Neither result is reported: without the folder the disk item is simply not listed.
    device->createDirectory(folder);
    const QString document = services_.welcomeDocument.isEmpty()
                                 ? NamedImages::documentFile(TracksController::kWelcomeDocument)
                                 : services_.welcomeDocument;
    if (!document.isEmpty())
        device->uploadFile(folder + "/" + TracksController::kWelcomeDocument, document);
}

void SourceOutlineController::rebuild(const MediaLoaderPtr& loader)
{
    owner_.txStatus()->setText("");
    loader_ = loader;
    owner_.tabContents()->setCurrentIndex(0);
    // The roots of the previous device are not kept.
    nodeCaches_.clear();
    if (!loader) {
        // No device: nothing of the one before stays in the table, selected or described.
        model_->clear();
        if (currentPlaylist_) {
            currentPlaylist_ = nullptr;
            owner_.refreshTracksToDisplay();
        } else if (!owner_.displayTracks().empty()) {
            owner_.refreshTracksToDisplay();
        }
        return;
    }
    // The information node first.
    std::vector<PlaylistViewItemPtr> nav, devicePlaylists, userPlaylists;
    auto info = PlaylistViewItem::create("Information", SourceItemInformation);
    info->setImage(NamedImages::pixmap("information", kOutlineIconSize));
    nav.push_back(info);
    // iOS devices: the data group with the device's file areas.
    const iMobileDevicePtr& device = loader->myDevice();
    if (isIOSDevice(device)) {
        auto data = PlaylistViewItem::create("DATA", SourceItemData);
        nav.push_back(data);
        ensureWelcomeFolder(device);
        bool isFolder = false;
        if (device->itemExistsAtPath("/" + TracksController::diskFolderName(), &isFolder) && isFolder) {
            auto disk = PlaylistViewItem::create("Disk", SourceItemDisk);
            disk->setImage(NamedImages::pixmap("usbdisk16.png", kOutlineIconSize));
            data->addChild(disk);
        }
        if (services_.isJailbreak(device)) {
            auto root = PlaylistViewItem::create("Root Storage", SourceItemRootStorage);
            root->setImage(NamedImages::pixmap("folder", kOutlineIconSize));
            data->addChild(root);
        }
        auto files = PlaylistViewItem::create("File System", SourceItemFileSystem);
        files->setImage(NamedImages::pixmap("folder", kOutlineIconSize));
        data->addChild(files);
        auto apps = PlaylistViewItem::create("Apps", SourceItemApps);
        apps->setImage(NamedImages::pixmap("app16.png", kOutlineIconSize));
        data->addChild(apps);
    }
    // The media group: the device's built-in and other playlists, then its user playlists.
    nav.push_back(PlaylistViewItem::create("MEDIA", SourceItemMedia));
    for (const iPodPlaylistPtr& p : loader->allPublicPlaylists()) {
        if (!p)
            continue;
        auto node = PlaylistViewItem::create(p->name(), SourceItemPlaylist);
        node->setPlaylist(p);
        node->setImage(imageForPlaylist(p));
        devicePlaylists.push_back(node);
    }
    for (const iPodPlaylistPtr& p : loader->allUserPlaylists()) {
        if (!p)
            continue;
        auto node = PlaylistViewItem::create(p->name(), SourceItemPlaylist);
        node->setPlaylist(p);
        node->setImage(
            NamedImages::pixmap(p->isSmart() ? "playlist-smart.png" : "user playlist.png", kOutlineIconSize));
        userPlaylists.push_back(node);
    }
    // Shown with every group open and the information node chosen.
    {
        rebuilding_ = true;
        auto done = qScopeGuard([this] { rebuilding_ = false; });
        model_->setContents(std::move(nav), std::move(devicePlaylists), std::move(userPlaylists));
        view_->expandAll();
        const QModelIndex first = model_->index(0, 0);
        view_->selectionModel()->select(first, QItemSelectionModel::ClearAndSelect);
        view_->selectionModel()->setCurrentIndex(first, QItemSelectionModel::NoUpdate);
    }
    choose();
}

QVariant SourceOutlineController::fileRootFor(SourceItemType kind)
{
    const QString key = QString::fromLatin1(cacheKeyFor(kind));
    if (nodeCaches_.contains(key))
        return nodeCaches_.value(key);
    if (!fileRootMaker_ || !loader_)
        return {};
    const QVariant root = fileRootMaker_(kind, loader_->myDevice());
    if (root.isValid())
        nodeCaches_.insert(key, root);
    return root;
}

void SourceOutlineController::choose()
{
    // The chosen node (none: handled like a playlist node without a playlist).
    const QModelIndexList rows = view_->selectionModel()->selectedRows();
    const PlaylistViewItemPtr node = rows.isEmpty() ? nullptr : model_->itemForIndex(rows.first());
    const iPodPlaylistPtr old = currentPlaylist_;

    if (node && node->playlist()) {
        // A playlist: its tracks on the tracks page, with the transfer commands in the toolbar.
        currentPlaylist_ = node->playlist();
        owner_.tabContents()->setCurrentWidget(owner_.tracksPage());
        toolbar_.showTransferItems();
    } else {
        // Any other node: the page and toolbar set of its kind.
        currentPlaylist_ = nullptr;
        const SourceItemType kind = node ? node->type() : SourceItemPlaylist;
        switch (kind) {
        case SourceItemInformation:
            owner_.tabContents()->setCurrentIndex(0);
            toolbar_.showNoItems();
            owner_.txStatus()->setText("");
            break;
        case SourceItemDisk:
        case SourceItemRootStorage:
        case SourceItemFileSystem:
        case SourceItemApps: {
            toolbar_.showFileItems(kind != SourceItemApps);
            const QVariant root = fileRootFor(kind);
            if (root.isValid())
                platform::NotificationCenter::defaultCenter().post(FileBrowserNotifications::RefreshFiles, &owner_,
                                                                   {{FileBrowserNotifications::NodeKey, root}});
            owner_.tabContents()->setCurrentWidget(owner_.fileBrowserPage());
            break;
        }
        default:
            break;
        }
    }
    // A new playlist brings new rows; the status line is refreshed for any playlist.
    if (currentPlaylist_ != old)
        owner_.refreshTracksToDisplay();
    if (currentPlaylist_)
        owner_.updateItemsStatus();
}
