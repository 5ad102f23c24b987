#pragma once

#include "media_library/iPodPlaylist.h"

#include <QPixmap>
#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

// The kind of a node of the source outline.
enum SourceItemType : int32_t {
    SourceItemPlaylist = 0,      // a device playlist
    SourceItemInformation = 1,   // the device information page
    SourceItemMedia = 2,         // the "MEDIA" group: device playlists, then user playlists
    SourceItemData = 3,          // the "DATA" group of iOS devices
    SourceItemDisk = 4,          // the hidden disk folder
    SourceItemRootStorage = 5,   // the whole file system (jailbroken devices)
    SourceItemFileSystem = 6,    // the media file system
    SourceItemApps = 7,          // the installed apps
};

class PlaylistViewItem;
using PlaylistViewItemPtr = std::shared_ptr<PlaylistViewItem>;

// One node of the source outline: its kind, label and icon, the device playlist it shows (kind
// 0 only) and, for the data group, its own children.
class PlaylistViewItem {
public:
    PlaylistViewItem() = default;
    PlaylistViewItem(const QString& name, SourceItemType type) : type_(type), name_(name) {}

    static PlaylistViewItemPtr create(const QString& name, SourceItemType type)
    {
        return std::make_shared<PlaylistViewItem>(name, type);
    }

    SourceItemType type() const { return type_; }
    void setType(SourceItemType t) { type_ = t; }
    const QString& name() const { return name_; }
    void setName(const QString& n) { name_ = n; }
    const QPixmap& image() const { return image_; }
    void setImage(const QPixmap& p) { image_ = p; }
    // The playlist belongs to the media loader the outline was built from.
    const iPodPlaylistPtr& playlist() const { return playlist_; }
    void setPlaylist(const iPodPlaylistPtr& p) { playlist_ = p; }

    const std::vector<PlaylistViewItemPtr>& subItems() const { return subItems_; }
    void addChild(const PlaylistViewItemPtr& child) { subItems_.push_back(child); }

    // Groups (kinds 2 and 3) expand; the information node and the group headers draw as sections.
    bool isExpandable() const { return type_ == SourceItemMedia || type_ == SourceItemData; }
    bool isSection() const { return type_ == SourceItemInformation || isExpandable(); }
    // Every node but the two group headers can be chosen.
    bool isSelectable() const { return !isExpandable(); }
    // The tag of the node's playlist, 0 without one.
    int32_t tag() const { return playlist_ ? playlist_->tag() : 0; }

private:
    SourceItemType type_ = SourceItemPlaylist;
    QString name_;
    QPixmap image_;
    iPodPlaylistPtr playlist_;
    std::vector<PlaylistViewItemPtr> subItems_;
};
