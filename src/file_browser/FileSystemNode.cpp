/*
 * Models the items of a device as a tree of nodes that fills itself on demand: the factories make
 * a root or an app list, and children() lists a folder at the first request and keeps the result
 * until refreshChildren() drops it. Once a node exists, its file access goes through device(),
 * which runs a callback inside the service named by rootPath_, or directly when there is none.
 * Lists, pictures and cached values are guarded by one lock per tree. That lock is released during
 * device calls, so methods ask first and store afterwards, checking again what another thread may
 * have stored meanwhile.
 */
#include "file_browser/FileSystemNode.h"

#include "file_browser/Log.h"
#include "file_browser/SafeLoad.h"
#include "settings/Helpers.h"

#include <QMimeDatabase>

#include <exception>
#include <mutex>

// The lock of a whole tree: a root makes it and each child takes over its parent's pointer.
// std::mutex is not recursive, so code holding it must not call another method that locks, such as
// children() or image().
struct FileSystemNode::Tree {
    std::mutex lock;
};

namespace {

// Here "/" names a service, the value kept in rootPath_; the root factories also pass the same
// text as a path, which is a separate argument.
const QString kMediaService = QStringLiteral("/");
const QString kWholeFileSystemService = QStringLiteral("com.apple.afc2");
const QString kArtworkName = QStringLiteral("iTunesArtwork");

}   // namespace

// Listings leave out a folder of this name at any depth, so diskRootNodeWithMobileDevice() is the
// way to reach it.
const QString& FileSystemNode::diskFolderName()
{
    static const QString name = QStringLiteral(".TavrelDisk");
    return name;
}

const QString& FileSystemNode::folderIconKey()
{
    static const QString key = QStringLiteral("folder");
    return key;
}

// ---- paths -------------------------------------------------------------------------------------

QString FileSystemNode::joinPath(const QString& path, const QString& component)
{
    return Helpers::appendPathComponent(path, component);
}

QString FileSystemNode::lastComponent(const QString& path)
{
    QString p = path;
    // Stops at one character, so a path made of slashes alone, such as "//", ends as "/" and not
    // as an empty name.
    while (p.size() > 1 && p.endsWith('/'))
        p.chop(1);
    if (p == "/")
        return p;
    // Without a slash lastIndexOf() gives -1 and mid(0) returns the whole text: "a.txt" stays
    // "a.txt", while "/DCIM/", by now "/DCIM", gives "DCIM".
    return p.mid(p.lastIndexOf('/') + 1);
}

// Accepts exactly one path component. A "/" or ".." joined to a folder's path would lead to an
// item outside that folder, and a NUL would cut the path short wherever it is passed on as a C
// string.
bool FileSystemNode::isSafeName(const QString& name)
{
    return !name.isEmpty() && name != "." && name != ".." && !name.contains('/') && !name.contains(QChar(0));
}

// ---- making nodes ------------------------------------------------------------------------------

FileSystemNode::FileSystemNode(Passkey, iMobileDevicePtr device, const QString& path, const FileSystemNodePtr& parent,
                               std::optional<QString> rootPath, bool isDirectory, const QString& displayName,
                               bool fileSharingEnabled)
    : tree_(parent ? parent->tree_ : std::make_shared<Tree>()), device_(std::move(device)), parent_(parent),
      rootPath_(std::move(rootPath)), relativePath_(lastComponent(path)), displayNameField_(displayName),
      // A child shares its parent's service; an app entry brings its own.
      fileSharingEnabled_(parent && parent->rootPath_ ? parent->fileSharingEnabled_ : fileSharingEnabled),
      isAppEntry_(parent && parent->fsType() == FSTypeAppList), depth_(parent ? parent->depth_ + 1 : 0)
{
    isDirectory_.store(isDirectory);
    // Built from the parent's path and the last component of the given one, so the parent has to
    // be the folder that holds the item. Without a device the path stays empty.
    if (device_)
        fullPath_ = joinPath(parent ? parent->fullPath_ : QStringLiteral("/"), relativePath_);
    // An app entry starts the shown path with its display name and the nodes below extend it:
    // a.txt in the folder Documents of an app called Notes shows as "/Notes/Documents/a.txt",
    // though fullPath_ holds no display name. The app list itself has no parent and keeps this
    // path empty.
    if (!isAppNode())
        displayPath_ = fullPath_;
    else if (parent && !parent->rootPath_)
        displayPath_ = joinPath(QStringLiteral("/"), this->displayName());
    else if (parent)
        displayPath_ = joinPath(parent->displayPath_, relativePath_);
    if (isDirectory) {
        iconKey_ = genericIconKey_ = folderIconKey();
    } else {
        // QMimeDatabase may be used from any thread.
        const QMimeType type = QMimeDatabase().mimeTypeForFile(relativePath_, QMimeDatabase::MatchExtension);
        // The type comes from the extension alone, so no bytes are fetched from the device to
        // choose an icon.
        iconKey_ = type.iconName();
        genericIconKey_ = type.genericIconName();
    }
}

FileSystemNodePtr FileSystemNode::initWithMobileDevice(const iMobileDevicePtr& device, const QString& path,
                                                       const FileSystemNodePtr& parent,
                                                       const std::optional<QString>& rootPath, bool isDirectory)
{
    return std::make_shared<FileSystemNode>(Passkey{}, device, path, parent, rootPath, isDirectory);
}

FileSystemNodePtr FileSystemNode::initWithMobileDevice(const iMobileDevicePtr& device, const QString& path,
                                                       const FileSystemNodePtr& parent,
                                                       const std::optional<QString>& rootPath)
{
    // Stays false when the question is not run, which makes a node whose children() returns
    // nothing.
    bool isDirectory = false;
    if (device) {
        const auto ask = [&] { isDirectory = device->isDirectoryAtPath(path); };
        // There is no node yet whose device() could open the service, so it is opened here, with
        // the sharing flag a parent with a service would pass on, and false for a root.
        if (rootPath)
            device->withService(*rootPath, parent && parent->rootPath_ && parent->fileSharingEnabled_, ask);
        else
            ask();
    }
    return initWithMobileDevice(device, path, parent, rootPath, isDirectory);
}

FileSystemNodePtr FileSystemNode::initWithMobileDevice(const iMobileDevicePtr& device)
{
    // The cast of a null device gives null too, so a missing device ends up with the list below,
    // for which children() finds nothing.
    if (auto* phone = dynamic_cast<iPhoneDevice*>(device.get()))
        return initWithMobileDevice(device, phone->appBundles());
    // Another device has one file service: the list is listed from it like any folder.
    auto list = std::make_shared<FileSystemNode>(Passkey{}, device, QString(), nullptr, std::nullopt, true);
    list->setFsType(FSTypeAppList);
    return list;
}

FileSystemNodePtr FileSystemNode::initWithMobileDevice(const iMobileDevicePtr& device,
                                                       const std::vector<AppBundleRecord>& records)
{
    auto list = std::make_shared<FileSystemNode>(Passkey{}, device, QString(), nullptr, std::nullopt, true);
    // Has to come before the entries are made: the constructor reads the parent's type to decide
    // isAppEntry_.
    list->setFsType(FSTypeAppList);
    FileSystemNodeList apps;
    for (const AppBundleRecord& record : records) {
        // The name is what the entry shows and the ID is the service it is read through, so an
        // entry needs both.
        if (record.name.isEmpty() || record.ID.isEmpty())
            continue;
        // The list has no service, so the entry takes ID and sharing flag from its record; nodes
        // below the entry then inherit both.
        apps.push_back(std::make_shared<FileSystemNode>(Passkey{}, device, record.root, list, record.ID, true,
                                                        record.name, record.fileSharingEnabled));
    }
    std::lock_guard<std::mutex> guard(list->tree_->lock);
    list->children_ = std::move(apps);
    // Keeps refreshChildren() from dropping the entries, which came from the records and could not
    // be listed again from a folder. Even an empty list counts as listed, so children() does not
    // ask the device for it.
    list->childrenFromAppRecords_ = true;
    return list;
}

FileSystemNodePtr FileSystemNode::fileSystemRootNodeWithMobileDevice(const iMobileDevicePtr& device)
{
    return initWithMobileDevice(device, QStringLiteral("/"), nullptr, kMediaService);
}

FileSystemNodePtr FileSystemNode::deviceRootNodeWithMobileDevice(const iMobileDevicePtr& device)
{
    return initWithMobileDevice(device, QStringLiteral("/"), nullptr, kWholeFileSystemService);
}

FileSystemNodePtr FileSystemNode::diskRootNodeWithMobileDevice(const iMobileDevicePtr& device)
{
    return initWithMobileDevice(device, joinPath(QStringLiteral("/"), diskFolderName()), nullptr, kMediaService);
}

FileSystemNodePtr FileSystemNode::appRootNodeWithMobileDevice(const iMobileDevicePtr& device)
{
    return initWithMobileDevice(device);
}

FileSystemNodePtr FileSystemNode::cameraRollNodeWithMobileDevice(const iMobileDevicePtr& device)
{
    return initWithMobileDevice(device, QStringLiteral("/DCIM"), nullptr, kMediaService);
}

// ---- what a node is ----------------------------------------------------------------------------

QString FileSystemNode::displayName() const { return displayNameField_.isEmpty() ? relativePath_ : displayNameField_; }

QString FileSystemNode::localName() const
{
    // Falls back step by step to a name usable as a single path component: an app shown as "A/B"
    // is named by its ID instead.
    if (isAppEntry_) {
        if (isSafeName(displayNameField_))
            return displayNameField_;
        if (rootPath_ && isSafeName(*rootPath_))
            return *rootPath_;
    }
    return lastComponent(fullPath_);
}

bool FileSystemNode::isAppNode() const
{
    // Decided by exclusion: a node without a service, such as the app list, or with one other than
    // these three belongs to the apps.
    return !rootPath_ || (*rootPath_ != kMediaService && *rootPath_ != iPhoneDevice::mediaServiceName() &&
                          *rootPath_ != kWholeFileSystemService);
}

bool FileSystemNode::isDeviceRootNode() const { return rootPath_ && *rootPath_ == kWholeFileSystemService; }

bool FileSystemNode::isCameraRollNode() const { return fullPath_.contains(QLatin1String("/DCIM")); }

bool FileSystemNode::isAppEntry() const { return isAppEntry_; }

// ---- the device --------------------------------------------------------------------------------

bool FileSystemNode::device(const std::function<void(iMobileDevice&)>& fn) const
{
    // False means fn did not run. Callers let fn write into their locals and read them right
    // afterwards, so fn must have finished on return, and each local needs a preset for this case,
    // such as the 0 in fileSize().
    if (!device_ || !fn)
        return false;
    iMobileDevice& d = *device_;
    if (!rootPath_) {
        fn(d);
        return true;
    }
    return d.withService(*rootPath_, fileSharingEnabled_, [&] { fn(d); });
}

// ---- children ----------------------------------------------------------------------------------

std::optional<FileSystemNodeList> FileSystemNode::listedChildren() const
{
    // Hands out a copy, so the caller can walk it without the lock while another thread drops the
    // list. Unset means not listed, which differs from an empty list.
    std::lock_guard<std::mutex> guard(tree_->lock);
    return children_;
}

std::optional<FileSystemNodeList> FileSystemNode::children()
{
    if (std::optional<FileSystemNodeList> listed = listedChildren())
        return listed;
    // The depth limit also ends recursive walks such as deleteItem() when a folder leads back into
    // itself.
    if (!isDirectory() || depth_ >= kMaxDepth)
        return std::nullopt;
    // Listed without the lock: a device call may take long, and views read the tree meanwhile.
    std::optional<FileSystemNodeList> listed = listFromDevice();
    // Two threads may have listed the same folder at once: the first list stored wins and both
    // callers get its nodes. A failed listing stores nothing, so the next call asks the device
    // again.
    std::lock_guard<std::mutex> guard(tree_->lock);
    if (!children_ && listed)
        children_ = std::move(listed);
    return children_;
}

int FileSystemNode::childCount()
{
    // Lists the folder if that has not happened yet; 0 stands for an empty folder as well as for a
    // failed listing.
    const std::optional<FileSystemNodeList> list = children();
    return list ? static_cast<int>(list->size()) : 0;
}

void FileSystemNode::refreshChildren()
{
    std::lock_guard<std::mutex> guard(tree_->lock);
    // The next children() call makes new nodes, so sizes, dates and pictures cached in the old
    // ones are read afresh.
    if (!childrenFromAppRecords_)
        children_.reset();
}

std::optional<FileSystemNodeList> FileSystemNode::listFromDevice()
{
    std::vector<iMobileFileSystemNode> folders, files;
    const bool ran = device([&](iMobileDevice& d) {
        folders = d.contentsOfDirectory(fullPath_, iMobilePathTypeFolders);
        files = d.contentsOfDirectory(fullPath_, iMobilePathTypeFiles);
    });
    // An answer without a single entry cannot be told from a failure, so it is not kept. A folder
    // reporting just "." and ".." passes this test and is kept as an empty list.
    if (!ran || (folders.empty() && files.empty()))
        return std::nullopt;
    // Needs a node owned by a shared_ptr, which is why the factories use make_shared; otherwise
    // this throws.
    const FileSystemNodePtr self = shared_from_this();
    FileSystemNodeList list;
    list.reserve(folders.size() + files.size());
    // Names come from the device and become parts of paths, so those that are not one component
    // are dropped. The log shows them percent-encoded, which keeps a line break or NUL out of the
    // line.
    const auto safe = [this](const QString& name) {
        if (isSafeName(name))
            return true;
        // Every listing holds "." and ".."; anything else here is worth a line.
        if (name != "." && name != "..")
            qCDebug(lcFiles).noquote() << "listing of" << fullPath_ << ": the entry"
                                       << name.toUtf8().toPercentEncoding() << "names no item of this folder, left out";
        return false;
    };
    // Folders come before files, each group in the device's order; the kind is known from the
    // query, so no item has to be asked about singly.
    for (const iMobileFileSystemNode& entry : folders) {
        if (safe(entry.name()) && entry.name() != diskFolderName())
            list.push_back(std::make_shared<FileSystemNode>(Passkey{}, device_, entry.name(), self, rootPath_, true));
    }
    for (const iMobileFileSystemNode& entry : files) {
        if (safe(entry.name()))
            list.push_back(std::make_shared<FileSystemNode>(Passkey{}, device_, entry.name(), self, rootPath_, false));
    }
    return list;
}

// ---- icon and picture --------------------------------------------------------------------------

QImage FileSystemNode::image() const
{
    // A plain folder has no picture, but an app entry, though a directory too, can carry the
    // app's.
    if (isDirectory() && !isAppEntry_)
        return {};
    std::lock_guard<std::mutex> guard(tree_->lock);
    return image_;
}

QString FileSystemNode::picturePath() const
{
    // An app rooted at "/" has its artwork beside its folders, at "/iTunesArtwork"; with another
    // root the entry's own path is tried.
    if (isAppEntry_ && fullPath_ == "/")
        return joinPath(fullPath_, kArtworkName);
    return fullPath_;
}

QImage FileSystemNode::realImage()
{
    if (isDirectory() && !isAppEntry_)
        return {};
    {
        std::lock_guard<std::mutex> guard(tree_->lock);
        if (!image_.isNull())
            return image_;
        // Counts the calls that found no picture stored, including those for unsupported files,
        // and stops rising at the limit.
        if (imageVersion_ >= kMaxImageVersion)
            return {};
        ++imageVersion_;
    }
    const QString path = picturePath();
    if (!SafeLoad::SupportFileAtPath(path))
        return {};
    {
        // One read per node, whatever comes of it.
        std::lock_guard<std::mutex> guard(tree_->lock);
        // Claimed before the read begins, so a second thread arriving meanwhile gets an empty
        // image instead of fetching the same file.
        if (isImageFetched_)
            return {};
        isImageFetched_ = true;
    }
    std::optional<QByteArray> bytes;
    uint64_t size = 0;
    device([&](iMobileDevice& d) {
        size = d.getSizeOfItemAtPath(path);
        // The reported size is tested first to spare a long transfer. The read asks for one byte
        // beyond the limit because the file may hold more than reported: were the limit 100, a
        // result of 101 bytes would show that it was exceeded.
        if (size <= kMaxPictureBytes)
            bytes = d.readFileAtPath(path, 0, kMaxPictureBytes + 1);
    });
    // Comes before the test for missing bytes: a file skipped for its size has none either and
    // would be logged as unreadable.
    if (size > kMaxPictureBytes || (bytes && static_cast<uint64_t>(bytes->size()) > kMaxPictureBytes)) {
        qCDebug(lcFiles).noquote() << "no picture of" << path << ": larger than" << kMaxPictureBytes << "bytes";
        return {};
    }
    if (!bytes) {
        qCDebug(lcFiles).noquote() << "no picture of" << path << ": the device could not read it";
        return {};
    }
    QImage picture;
    // Exceptions of the decoder end here, so a caller on any thread has just a null image to
    // handle.
    try {
        picture = SafeLoad::safeImageWithData(*bytes, SafeLoad::IsPNGFileAtPath(path));
    } catch (const std::exception& e) {
        qCDebug(lcFiles).noquote() << "no picture of" << path << ":" << e.what();
        return {};
    } catch (...) {
        qCDebug(lcFiles).noquote() << "no picture of" << path << ": the decoder failed";
        return {};
    }
    if (picture.isNull() || picture.width() == 0 || picture.height() == 0) {
        qCDebug(lcFiles).noquote() << "no picture of" << path << ": not a picture that can be shown";
        return {};
    }
    // The size before scaling is kept for dimension(). Were the limit 1000, a picture of 4000 x
    // 2000 would be stored as 1000 x 500 and still be described as "4000 x 2000".
    const QSize read = picture.size();
    if (read.width() > kMaxPictureSide || read.height() > kMaxPictureSide) {
        QSize kept = read.scaled(kMaxPictureSide, kMaxPictureSide, Qt::KeepAspectRatio);
        kept = kept.expandedTo(QSize(1, 1));   // a thin picture keeps a row of pixels
        picture = picture.scaled(kept, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    // Picture and size change under one lock, so dimension() cannot meet the new picture with the
    // old size.
    std::lock_guard<std::mutex> guard(tree_->lock);
    image_ = picture;
    pictureSize_ = read;
    return image_;
}

uint64_t FileSystemNode::imageVersion() const
{
    std::lock_guard<std::mutex> guard(tree_->lock);
    return imageVersion_;
}

std::optional<QColor> FileSystemNode::labelColor() const
{
    std::lock_guard<std::mutex> guard(tree_->lock);
    return labelColor_;
}

void FileSystemNode::setLabelColor(const std::optional<QColor>& color)
{
    std::lock_guard<std::mutex> guard(tree_->lock);
    labelColor_ = color;
}

// ---- size, date, dimension ---------------------------------------------------------------------

uint64_t FileSystemNode::fileSize()
{
    {
        std::lock_guard<std::mutex> guard(tree_->lock);
        if (cachedSize_)
            return *cachedSize_;
    }
    uint64_t size = 0;
    device([&](iMobileDevice& d) { size = d.getSizeOfItemAtPath(fullPath_); });
    std::lock_guard<std::mutex> guard(tree_->lock);
    // The first value stored wins, so all callers see the same size; a 0 from a service that did
    // not run is kept as well.
    if (!cachedSize_)
        cachedSize_ = size;
    return *cachedSize_;
}

QString FileSystemNode::sizeString()
{
    uint64_t size = 0;
    // Asks the device each time, past the cached size, so this text can differ from fileSize()
    // once the file has changed.
    device([&](iMobileDevice& d) { size = d.getSizeOfItemAtPath(fullPath_); });
    return Helpers::CapacityString(size);
}

QDateTime FileSystemNode::modifiedDate()
{
    {
        std::lock_guard<std::mutex> guard(tree_->lock);
        if (cachedDate_)
            return *cachedDate_;
    }
    // The time of the call stands in when the device cannot be asked, and is then cached like a
    // real date.
    QDateTime date = QDateTime::currentDateTime();
    device([&](iMobileDevice& d) { date = d.modificationDateOfItemAtPath(fullPath_); });
    std::lock_guard<std::mutex> guard(tree_->lock);
    if (!cachedDate_)
        cachedDate_ = date;
    return *cachedDate_;
}

std::optional<QString> FileSystemNode::dimension()
{
    std::lock_guard<std::mutex> guard(tree_->lock);
    // Reads no file: the answer rests on the picture realImage() stored, so that call has to come
    // first. A call without a picture sets noPicture_, and later calls return here.
    if (isDirectory() || noPicture_)
        return dimension_;
    if (!image_.isNull()) {
        dimension_ = QString("%1 x %2").arg(pictureSize_.width()).arg(pictureSize_.height());
        return dimension_;
    }
    noPicture_ = true;
    return dimension_;
}

// ---- delete ------------------------------------------------------------------------------------

bool FileSystemNode::deleteItem()
{
    // Other types, such as the app list, are refused before the device is asked.
    if (fsType() != FSTypeItem)
        return false;
    bool contentsDeleted = true;
    if (isDirectory()) {
        // The contents go before their folder. The child's call stands left of && so that it runs
        // for each child even after one has failed.
        if (const std::optional<FileSystemNodeList> list = children())
            for (const FileSystemNodePtr& child : *list)
                contentsDeleted = child->deleteItem() && contentsDeleted;
    }
    bool deleted = false;
    device([&](iMobileDevice& d) { deleted = d.deleteItemAtPath(fullPath_); });
    if (!deleted)
        qCDebug(lcFiles).noquote() << "the device did not delete" << fullPath_;
    // True when the item and everything listed below it went. The parent's list still holds this
    // node until its refreshChildren() is called.
    return contentsDeleted && deleted;
}
