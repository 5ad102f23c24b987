#include "platform/Folders.h"

#include <QDir>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <memory>
#include <mutex>

namespace platform {
namespace {
std::mutex gFoldersLock;
std::unique_ptr<Folders> gFolders;
} // namespace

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
    if (!gFolders)
        gFolders = std::make_unique<Folders>(Folders::fromSystem());
    return *gFolders;
}

void setFolders(const Folders& f)
{
    std::lock_guard<std::mutex> g(gFoldersLock);
    gFolders = std::make_unique<Folders>(f);
}

QString privateTempFolder()
{
    // QTemporaryDir creates the folder with mode 0700.
    static QTemporaryDir dir(QDir::tempPath() + "/Tavrel-XXXXXX");
    return dir.path();
}

} // namespace platform
