#pragma once

#include "devices/iMobileDevice.h"
#include "devices/iPhoneDevice.h"

#include <QColor>
#include <QDateTime>
#include <QImage>
#include <QMetaType>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class FileSystemNode;
using FileSystemNodePtr = std::shared_ptr<FileSystemNode>;
using FileSystemNodeList = std::vector<FileSystemNodePtr>;

// The kind of a node: the list of installed apps, or any file or folder (the other roots and
// the app entries included).
enum FSType : int32_t {
    FSTypeAppList = 2,
    FSTypeItem = 3,
};

// One file or folder of a device's file tree, as the file browser shows it and the file jobs copy
// and delete it. A tree starts at one of the roots below and is listed lazily, folder by folder.
//
// Each node knows its device, the file service that holds it (rootPath: "/" the media area,
// "com.apple.afc2" the whole file system, any other text an app's bundle identifier; none for the
// list of apps), its path and whether it is a folder. Every device call a node makes runs on its
// own service as one unit with the service's selection (device()), so the picture loader, a job
// and the browser may use nodes of different services of one device at the same time.
//
// Ownership: a parent owns its children through its list; a child's parent reference is weak.
// The paths are fixed when a node is made, so a node a job holds keeps its path after its tree
// was dropped.
//
// Threads: every member may be called from any thread. The lists, the picture and the cached
// values are guarded by one lock per tree, never held across a device call; a folder listed by
// two threads at once keeps the list of the first to finish.
//
// Names from the device are outside input: a listing entry that is empty, ".", "..", or holds "/"
// or NUL becomes no node, so no node names its parent and no download leaves the folder it is
// copied into. A tree ends kMaxDepth levels below its root (a deeper folder lists as empty).
class FileSystemNode : public std::enable_shared_from_this<FileSystemNode> {
    struct Passkey {};

public:
    // The name of the hidden disk folder at the media root.
    static const QString& diskFolderName();
    // The icon key of every folder.
    static const QString& folderIconKey();
    // What realImage() reads at most; a larger file keeps its icon.
    static constexpr uint64_t kMaxPictureBytes = 64ull << 20;
    // The longest side of a picture as a node keeps it: a camera photo decodes to tens of
    // megabytes, and a folder's nodes live as long as its tree.
    static constexpr int kMaxPictureSide = 256;
    // realImage() stops trying once this many calls have reached its reading step.
    static constexpr uint64_t kMaxImageVersion = 5;
    // How deep below its root a tree is listed.
    static constexpr int kMaxDepth = 256;

    // The path joined with the component: one separator between them, never two ("/" and "/"
    // give "/", "/" and "a" give "/a"); the project's one path join.
    static QString joinPath(const QString& path, const QString& component);
    // The last component: "/" for "/", "b" for "/a/b/".
    static QString lastComponent(const QString& path);

    // ---- roots (each a new node the caller keeps) -------------------------------------------
    // The media area ("/" on the media service).
    static FileSystemNodePtr fileSystemRootNodeWithMobileDevice(const iMobileDevicePtr& device);
    // The whole file system ("/" on "com.apple.afc2"; jailbroken devices).
    static FileSystemNodePtr deviceRootNodeWithMobileDevice(const iMobileDevicePtr& device);
    // The hidden disk folder at the media root.
    static FileSystemNodePtr diskRootNodeWithMobileDevice(const iMobileDevicePtr& device);
    // The list of installed apps (see initWithMobileDevice()).
    static FileSystemNodePtr appRootNodeWithMobileDevice(const iMobileDevicePtr& device);
    // "/DCIM" of the media area.
    static FileSystemNodePtr cameraRollNodeWithMobileDevice(const iMobileDevicePtr& device);

    // ---- making nodes ----------------------------------------------------------------------
    // A node for the path on the rootPath service (none: the app list's), below parent (none:
    // a root). Its relative path is the path's last component ("/" for "/").
    static FileSystemNodePtr initWithMobileDevice(const iMobileDevicePtr& device, const QString& path,
                                                  const FileSystemNodePtr& parent,
                                                  const std::optional<QString>& rootPath, bool isDirectory);
    // The same, the folder flag asked of the device on the node's service.
    static FileSystemNodePtr initWithMobileDevice(const iMobileDevicePtr& device, const QString& path,
                                                  const FileSystemNodePtr& parent,
                                                  const std::optional<QString>& rootPath);
    // The list of apps: a folder of kind FSTypeAppList without a service. On an iOS device its
    // children are the device's apps (one folder per app record with a name and an identifier, on
    // the app's service, at the record's root), made at once and never listed; on another device
    // it lists like any folder.
    static FileSystemNodePtr initWithMobileDevice(const iMobileDevicePtr& device);
    // The list of apps with an entry for each record that has a name and an identifier, in order.
    static FileSystemNodePtr initWithMobileDevice(const iMobileDevicePtr& device,
                                                  const std::vector<AppBundleRecord>& records);

    // Made by the operations above only.
    FileSystemNode(Passkey, iMobileDevicePtr device, const QString& path, const FileSystemNodePtr& parent,
                   std::optional<QString> rootPath, bool isDirectory, const QString& displayName = QString(),
                   bool fileSharingEnabled = false);
    FileSystemNode(const FileSystemNode&) = delete;
    FileSystemNode& operator=(const FileSystemNode&) = delete;

    // ---- what a node is --------------------------------------------------------------------
    int32_t fsType() const { return fsType_.load(); }
    void setFsType(int32_t type) { fsType_.store(type); }
    // None for a root, or once the parent is gone.
    FileSystemNodePtr parent() const { return parent_.lock(); }
    bool isDirectory() const { return isDirectory_.load(); }
    void setIsDirectory(bool isDirectory) { isDirectory_.store(isDirectory); }
    // The last component of the path the node was made with ("/" for a root made with "/", empty
    // for the app list).
    const QString& relativePath() const { return relativePath_; }
    // The service that holds the node; none for the app list.
    const std::optional<QString>& rootPath() const { return rootPath_; }
    bool fileSharingEnabled() const { return fileSharingEnabled_; }
    // The app's name for an app entry; otherwise the relative path.
    QString displayName() const;
    // The device path: the parent's full path joined with the relative path ("/" joined with it
    // for a root); empty without a device.
    const QString& fullPath() const { return fullPath_; }
    // The full path, except inside an app: "/", the app's name, then the path below the app's
    // root ("/Notes/a.txt" for "/Documents/a.txt" of the app "Notes"); empty for the app list.
    const QString& displayPath() const { return displayPath_; }
    // The name of the node's copy on the computer: the last component of its full path, except
    // for an app entry, whose path ("/" or "/Documents") is the same for every app: the app's
    // name, or its identifier where the name cannot be a file name.
    QString localName() const;
    // In the app list, an app entry or anything inside one.
    bool isAppNode() const;
    bool isDeviceRootNode() const;
    bool isCameraRollNode() const;
    // An app entry: a child of the app list.
    bool isAppEntry() const;
    // Equal full paths.
    bool isEqualTo(const FileSystemNode& other) const { return fullPath() == other.fullPath(); }
    int depth() const { return depth_; }

    // ---- the device ------------------------------------------------------------------------
    // Runs fn with the device's operations on this node's service, the selection and fn as one
    // unit; false, fn not run, without a device or when the service cannot be opened. The app
    // list has no service: fn runs with the device as it is. fn must not wait for another thread
    // that works on the same device.
    bool device(const std::function<void(iMobileDevice&)>& fn) const;
    const iMobileDevicePtr& rawDevice() const { return device_; }

    // ---- children --------------------------------------------------------------------------
    // The children, listed from the device at the first call (two listings: folders, then
    // files); none while a folder has never been listed with some entry: a folder whose two
    // listings are both empty is listed again at the next call. May block on the device.
    std::optional<FileSystemNodeList> children();
    // The children as they stand, without listing.
    std::optional<FileSystemNodeList> listedChildren() const;
    // The number of children, listing them first; 0 for none.
    int childCount();
    // Drops the list, so that the next children() lists the folder again; the list of an iOS
    // device's apps, made from its app records and never listed, stays (a listing of it would
    // list the media area, having no service of its own).
    void refreshChildren();

    // ---- icon and picture -------------------------------------------------------------------
    // The icon to draw, for the view to resolve: folderIconKey() for a folder, else the icon name
    // of the MIME type of the name's extension (QMimeType::iconName()), with its generic one.
    const QString& iconKey() const { return iconKey_; }
    const QString& genericIconKey() const { return genericIconKey_; }
    // What to draw in place of the icon: the picture once read, except for folders other than
    // the app entries; null: the icon.
    QImage image() const;
    // The picture, read from the device at the first calls that can read it (at most once per
    // node, at most kMaxPictureBytes, only files of a picture type; an app entry whose full path
    // is "/" reads "/iTunesArtwork"), kept at most kMaxPictureSide on its longest side; null when
    // there is none: the icon stands.
    QImage realImage();
    uint64_t imageVersion() const;
    std::optional<QColor> labelColor() const;
    void setLabelColor(const std::optional<QColor>& color);

    // ---- size, date, dimension ---------------------------------------------------------------
    // Asked of the device once and kept.
    uint64_t fileSize();
    // Asked of the device at every call, as the capacity text ("12.3 MB").
    QString sizeString();
    // Asked of the device once and kept.
    QDateTime modifiedDate();
    // "W x H" of the picture once read (its size as read); none for a folder and for a file
    // asked before its picture was read (it stays none).
    std::optional<QString> dimension();

    // ---- delete ------------------------------------------------------------------------------
    // Deletes the item from the device, a folder's contents first (depth first, listed when not
    // yet listed). Never the app list. No list is changed: the caller refreshes the parent.
    // False when something could not be deleted.
    bool deleteItem();

private:
    struct Tree;
    // Whether a name from a device listing may become a node.
    static bool isSafeName(const QString& name);
    // The folder's children as listed now; none when both listings are empty.
    std::optional<FileSystemNodeList> listFromDevice();
    QString picturePath() const;

    std::shared_ptr<Tree> tree_;
    const iMobileDevicePtr device_;
    const std::weak_ptr<FileSystemNode> parent_;
    const std::optional<QString> rootPath_;
    const QString relativePath_;
    const QString displayNameField_;
    const bool fileSharingEnabled_;
    const bool isAppEntry_;
    const int depth_;
    QString fullPath_;
    QString displayPath_;
    QString iconKey_;
    QString genericIconKey_;
    std::atomic<int32_t> fsType_{FSTypeItem};
    std::atomic<bool> isDirectory_{false};

    // Guarded by the tree's lock.
    std::optional<FileSystemNodeList> children_;
    bool childrenFromAppRecords_ = false;
    QImage image_;
    QSize pictureSize_;   // of the picture as read, before it was made smaller
    bool isImageFetched_ = false;
    uint64_t imageVersion_ = 1;
    std::optional<uint64_t> cachedSize_;
    std::optional<QDateTime> cachedDate_;
    bool noPicture_ = false;
    std::optional<QString> dimension_;
    std::optional<QColor> labelColor_;
};

Q_DECLARE_METATYPE(FileSystemNodePtr)
