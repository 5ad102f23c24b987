#include "platform/Folders.h"

#include "platform/Log.h"

#include <QDir>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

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

QString privateTempFolder()
{
    // Qt's temporary path is empty when TMPDIR names no folder; the C library takes /tmp then.
    static const QString base = QDir::tempPath().isEmpty() ? QStringLiteral("/tmp") : QDir::tempPath();
    // QTemporaryDir creates the folder with mode 0700.
    static QTemporaryDir dir(base + "/Tavrel-XXXXXX");
    // Said once: every later call gets the same empty path.
    [[maybe_unused]] static const bool checked = [] {
        if (!dir.isValid())
            qCDebug(lcPlatform).noquote()
                << "cannot create the private temporary folder in" << base << ":" << dir.errorString();
        return true;
    }();
    return dir.path();
}

QString privateTempPath(const QString& name)
{
    const QString folder = privateTempFolder();
    return folder.isEmpty() ? QString() : folder + QLatin1Char('/') + name;
}

}   // namespace platform
