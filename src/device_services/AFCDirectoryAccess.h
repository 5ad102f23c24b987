#pragma once

#include "device_services/AFCFileInfo.h"
#include "device_services/AFCFileReference.h"
#include "device_services/AMService.h"

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>

class AMDevice;

// A connection to a device's file service: path operations, listings, file and device
// information, open files and whole-file copies in both directions. What "/" shows depends on
// the service (the subclasses). Device paths are texts sent as UTF-8.
//
// Failures answer false, nullopt or null with the reason in lasterror(): "<call> failed: Return
// code = 0x%04X" for the framework's calls, or a fixed text ("Connection is not open", "Input
// path is nil", ...). A success clears it. Every operation tests its arguments first (nullopt is
// the missing argument), then the connection.
//
// Operations may run on several threads at once (the framework serialises what reaches the
// device); the last-error text is then the one set last. close() lets the framework's connection
// go once no open file holds it any more.
class AFCDirectoryAccess : public AMService {
public:
    // Copies move data in pieces of this size.
    static constexpr size_t kCopyBufferSize = 256 * 1024;
    // A recursive listing goes no deeper than this many folders below its start.
    static constexpr int kMaxListingDepth = 256;

    ~AFCDirectoryAccess() override;

    // The name of the service this connection runs on ("com.apple.afc", ...).
    const QString& serviceName() const { return serviceName_; }

    // 0 clears the last error and answers true; anything else sets "<from> failed: Return code
    // = 0x%04X" (upper-case hexadecimal, at least four digits).
    bool checkStatus(int32_t status, const char* from);
    // False with "Connection is not open" once closed.
    bool ensureConnectionIsOpen();
    bool isOpen() const;
    void close();

    // Information: every value by afcInfoValue().
    std::optional<QVariantMap> deviceInfo();
    std::optional<AFCFileInfo> getFileInfo(const std::optional<QString>& path);
    // Whether the path names anything; a missing path answers false and leaves the last error.
    bool fileExistsAtPath(const std::optional<QString>& path);

    // The names in a folder in the device's order, without "." and ".." (and without anything
    // that cannot be one entry's name: an empty name, or one holding "/"). A file answers
    // nullopt with the "AFCDirectoryOpen" failure.
    std::optional<QStringList> directoryContents(const std::optional<QString>& path);
    // Every path below a folder, depth first: a folder's children ("<folder>/<name>") and what
    // lies below each, then the folder itself with a trailing "/". A file lists just its own
    // path. Symbolic links are listed as entries and never followed, so no link cycle makes the
    // walk endless. Sorted by plain text comparison, or in walk order.
    std::optional<QStringList> recursiveDirectoryContents(const std::optional<QString>& path);
    std::optional<QStringList> recursiveDirectoryContentsWithoutSorting(const std::optional<QString>& path);
    // includeSelf false lists files (and links) only, never a folder.
    std::optional<QStringList> recursiveDirectoryContentsWithoutSorting(const std::optional<QString>& path,
                                                                        bool includeSelf);

    bool mkdir(const std::optional<QString>& path);
    bool unlink(const std::optional<QString>& path);
    bool rename(const std::optional<QString>& oldPath, const std::optional<QString>& newPath);
    // A hard or symbolic link at path naming target.
    bool link(const std::optional<QString>& path, const std::optional<QString>& target);
    bool symlink(const std::optional<QString>& path, const std::optional<QString>& target);
    // Sets the modification time (to the millisecond); a date before 1970 is refused.
    bool setmodtime(const std::optional<QString>& path, const std::optional<QDateTime>& date);

    // Open files, or null: read only; write (created, emptied); read and write (neither).
    std::unique_ptr<AFCFileReference> openForRead(const QString& path);
    std::unique_ptr<AFCFileReference> openForWrite(const QString& path);
    std::unique_ptr<AFCFileReference> openForReadWrite(const QString& path);

    // Copies a local file to a device path that does not exist yet ("Won't overwrite existing
    // file" otherwise), posting the copy notifications. A copy that does not run to its end
    // answers false with its reason and leaves no partial file on the device.
    bool copyLocalFileToRemoteFile(const QString& localPath, const QString& remotePath);
    // Copies a local file, link or folder tree into a device folder under its own name: links
    // become device links with the same text, folders are made and filled. The first failure
    // ends it.
    bool copyLocalFileToRemoteDir(const QString& localPath, const QString& remoteFolder);
    // Copies a device file to a local path where nothing stands yet ("Won't overwrite existing
    // file" otherwise). The bytes go to a new file beside the target, which takes the target's
    // name only when every byte arrived, and never replaces anything that appeared there
    // meanwhile; a failed copy leaves nothing behind.
    bool copyRemoteFile(const QString& remotePath, const QString& localPath);

protected:
    // Starts the named service on the device (inside its factory bracket).
    AFCDirectoryAccess(const QString& serviceName, AMDevice& device);
    // Opens the file service on the service connection; when it cannot, the service connection
    // is closed and false answered.
    bool openFileService();

    // The object when its service started and its file service opened; null otherwise.
    template <class T>
    static std::unique_ptr<T> opened(std::unique_ptr<T> access)
    {
        if (!access->service() || !access->openFileService())
            return nullptr;
        return access;
    }

private:
    // The open connection, or null with "Connection is not open".
    std::shared_ptr<AFCConnection> connection();
    // The same once every argument is given; null with the text of the first one missing.
    struct Argument {
        const std::optional<QString>& value;
        const QString& missing;
    };
    std::shared_ptr<AFCConnection> connectionFor(std::initializer_list<Argument> arguments);
    // For one path: "Input path is nil".
    std::shared_ptr<AFCConnection> connectionFor(const std::optional<QString>& path);
    std::optional<QVariantMap> readKeyValues(AFCConnection& c, afc_dictionary& list);
    std::optional<QStringList> readNames(AFCConnection& c, const QString& path, int32_t& openStatus);
    std::optional<QStringList> walk(AFCConnection& c, const QString& start, bool includeSelf);
    std::unique_ptr<AFCFileReference> openFile(const QString& path, int64_t mode);
    bool makeLink(int64_t type, const std::optional<QString>& path, const std::optional<QString>& target);
    bool copyLocalEntry(const QString& localPath, const QString& remoteFolder, int depth);

    const QString serviceName_;
    mutable std::mutex afcLock_;   // guards afc_
    std::shared_ptr<AFCConnection> afc_;
};

// The device's media area ("com.apple.afc").
class AFCMediaDirectory : public AFCDirectoryAccess {
public:
    // The connection, or null (inside the device's factory bracket).
    static std::unique_ptr<AFCMediaDirectory> initWithAMDevice(AMDevice& device);

protected:
    explicit AFCMediaDirectory(AMDevice& device);
};

// The media area as the media library's own connection.
class MediaLibraryDirectory : public AFCMediaDirectory {
public:
    static std::unique_ptr<MediaLibraryDirectory> initWithAMDevice(AMDevice& device);

private:
    explicit MediaLibraryDirectory(AMDevice& device);
};

// The device's crash logs ("com.apple.crashreportcopymobile").
class AFCCrashLogDirectory : public AFCDirectoryAccess {
public:
    static std::unique_ptr<AFCCrashLogDirectory> initWithAMDevice(AMDevice& device);

private:
    explicit AFCCrashLogDirectory(AMDevice& device);
};

// The whole file system ("com.apple.afc2"), offered only by some devices.
class AFCRootDirectory : public AFCDirectoryAccess {
public:
    static std::unique_ptr<AFCRootDirectory> initWithAMDevice(AMDevice& device);

private:
    explicit AFCRootDirectory(AMDevice& device);
};
