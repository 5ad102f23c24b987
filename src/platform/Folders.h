#pragma once

#include <QString>

#include <memory>

namespace platform {

// The user's standard folders. The process uses the system's; a test replaces them with folders
// of its own through a FoldersOverride, made before anything reads them.
struct Folders {
    QString home;
    QString music;   // empty when the system knows none
    QString desktop;
    QString config;   // the application's config folder (user defaults live here)

    static Folders fromSystem();
};

// The folders of the newest FoldersOverride alive, else the system's.
const Folders& folders();

// Makes f the process's folders while it lives. The newest override alive is the one in use:
// when it ends, the one before it is back, and one that ends while a newer one is alive only
// drops out.
class FoldersOverride {
public:
    explicit FoldersOverride(const Folders& f);
    ~FoldersOverride();
    FoldersOverride(const FoldersOverride&) = delete;
    FoldersOverride& operator=(const FoldersOverride&) = delete;

private:
    Folders folders_;
};

// A new folder base + "/Tavrel-XXXXXX" (mode 0700), removed with its contents when the object
// ends. The process holds a lock on its ".owner" file, which the kernel drops when the process ends
// however it ends (a kill, a crash, a power cut): so a later process can tell the folders that no
// live process holds any more (removeAbandonedTempFolders).
class HeldTempFolder {
public:
    static std::unique_ptr<HeldTempFolder> create(const QString& base, QString& error);
    ~HeldTempFolder();
    HeldTempFolder(const HeldTempFolder&) = delete;
    HeldTempFolder& operator=(const HeldTempFolder&) = delete;
    const QString& path() const { return path_; }

private:
    HeldTempFolder(QString path, int lockFd) : path_(std::move(path)), lockFd_(lockFd) {}
    QString path_;
    int lockFd_;
};

// The folder the private temporary folders are made in: Qt's temporary path, or /tmp.
QString temporaryBase();

// Removes from base the folders of HeldTempFolder whose process ended without removing them.
// A live process's folder, a folder without the lock file (another program's, or one not yet
// held) and anything else stay.
void removeAbandonedTempFolders(const QString& base);

// The process's private temporary folder (mode 0700), created at the first call and removed
// with its contents when the process ends. Never a fixed name in the shared temporary folder.
QString privateTempFolder();
// The path of name in that folder; empty when the folder could not be made (a bare "/name"
// would be a file in the file-system root).
QString privateTempPath(const QString& name);

}   // namespace platform
