#include "platform/Folders.h"

#include "platform/Log.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {
std::mutex gFoldersLock;
std::unique_ptr<Folders> gSystemFolders;
// The overrides alive, oldest first; the last one's folders are in use.
std::vector<const FoldersOverride*> gOverrides;
const Folders* gInUse = nullptr;   // the last override's folders; null: the system's
}   // namespace

Folders Folders::fromSystem()
{
    Folders f;
    f.home = QDir::homePath();
    f.music = QStandardPaths::writableLocation(QStandardPaths::MusicLocation);
    f.desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    f.config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/Tavrel";
    return f;
}

const Folders& folders()
{
    std::lock_guard<std::mutex> g(gFoldersLock);
    if (gInUse)
        return *gInUse;
    if (!gSystemFolders)
        gSystemFolders = std::make_unique<Folders>(Folders::fromSystem());
    return *gSystemFolders;
}

FoldersOverride::FoldersOverride(const Folders& f) : folders_(f)
{
    std::lock_guard<std::mutex> g(gFoldersLock);
    gOverrides.push_back(this);
    gInUse = &folders_;
}

FoldersOverride::~FoldersOverride()
{
    std::lock_guard<std::mutex> g(gFoldersLock);
    gOverrides.erase(std::remove(gOverrides.begin(), gOverrides.end(), this), gOverrides.end());
    gInUse = gOverrides.empty() ? nullptr : &gOverrides.back()->folders_;
}

namespace {

constexpr char kTempPrefix[] = "Tavrel-";
constexpr int kTempPrefixSize = sizeof(kTempPrefix) - 1;
constexpr int kTempRandomSize = 6;   // mkdtemp's XXXXXX
constexpr char kOwnerFile[] = "/.owner";

// Whether path still names the file open as fd: a sweeping process may have removed it.
bool stillNamed(int fd, const QByteArray& path)
{
    struct stat open {
    }, named{};
    return ::fstat(fd, &open) == 0 && ::lstat(path.constData(), &named) == 0 && open.st_dev == named.st_dev &&
           open.st_ino == named.st_ino;
}

bool isTempFolderName(const char* name)
{
    if (std::strncmp(name, kTempPrefix, kTempPrefixSize) != 0)
        return false;
    const char* random = name + kTempPrefixSize;
    for (int i = 0; i < kTempRandomSize; ++i) {
        const char c = random[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    }
    return random[kTempRandomSize] == '\0';
}

}   // namespace

std::unique_ptr<HeldTempFolder> HeldTempFolder::create(const QString& base, QString& error)
{
    for (int attempt = 0; attempt < 16; ++attempt) {
        QByteArray path = QFile::encodeName(base + QLatin1Char('/') + QLatin1String(kTempPrefix)) + "XXXXXX";
        if (!::mkdtemp(path.data())) {
            error = qt_error_string(errno);
            return nullptr;
        }
        const QByteArray owner = path + kOwnerFile;
        const int fd = ::open(owner.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            error = qt_error_string(errno);
            ::rmdir(path.constData());
            return nullptr;
        }
        // Between the open and the lock, a process sweeping the base may have taken the folder
        // for abandoned: it then holds the lock or has removed the folder, and another is made.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && stillNamed(fd, owner))
            return std::unique_ptr<HeldTempFolder>(new HeldTempFolder(QFile::decodeName(path), fd));
        ::close(fd);
    }
    error = QStringLiteral("every new folder was taken for abandoned");
    return nullptr;
}

HeldTempFolder::~HeldTempFolder()
{
    QDir(path_).removeRecursively();
    ::close(lockFd_);
}

QString temporaryBase()
{
    // Qt's temporary path is empty when TMPDIR names no folder; the C library takes /tmp then.
    const QString base = QDir::tempPath();
    return base.isEmpty() ? QStringLiteral("/tmp") : base;
}

void removeAbandonedTempFolders(const QString& base)
{
    const QByteArray folder = QFile::encodeName(base);
    DIR* dir = ::opendir(folder.constData());
    if (!dir)
        return;
    const uid_t me = ::getuid();
    while (const dirent* entry = ::readdir(dir)) {
        if (!isTempFolderName(entry->d_name))
            continue;
        const QByteArray path = folder + '/' + entry->d_name;
        struct stat st {};
        if (::lstat(path.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != me)
            continue;
        const QByteArray owner = path + kOwnerFile;
        const int fd = ::open(owner.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0)
            continue;
        struct stat held {};
        // Free to lock: the process that held it has ended. The folder goes while the lock is
        // held, so that no new holder can take it meanwhile.
        if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == me &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0 && stillNamed(fd, owner)) {
            qCDebug(lcPlatform).noquote()
                << "removing the temporary folder" << QFile::decodeName(path) << "that an ended process left";
            QDir(QFile::decodeName(path)).removeRecursively();
        }
        ::close(fd);
    }
    ::closedir(dir);
}

QString privateTempFolder()
{
    static const std::unique_ptr<HeldTempFolder> held = [] {
        const QString base = temporaryBase();
        QString error;
        std::unique_ptr<HeldTempFolder> folder = HeldTempFolder::create(base, error);
        // Said once: every later call gets the same empty path.
        if (!folder)
            qCDebug(lcPlatform).noquote() << "cannot create the private temporary folder in" << base << ":" << error;
        return folder;
    }();
    return held ? held->path() : QString();
}

QString privateTempPath(const QString& name)
{
    const QString folder = privateTempFolder();
    return folder.isEmpty() ? QString() : folder + QLatin1Char('/') + name;
}

}   // namespace platform
