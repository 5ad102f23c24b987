#include "platform/Dialogs.h"

#include "platform/SystemLog.h"

#include <mutex>

namespace platform {
namespace {

// Used until the application installs its own: answers every question with the default and logs it.
class NoDialogs : public Dialogs {
public:
    int runAlert(const Alert& alert) override
    {
        systemLog("alert: " + alert.message);
        return 0;
    }
    std::optional<QString> askText(const QString&, const QString&, const QString&) override { return std::nullopt; }
    std::optional<QString> chooseFolder(const QString&, const QString&) override { return std::nullopt; }
    std::optional<QStringList> chooseFiles(const QString&, const QString&, bool, bool) override { return std::nullopt; }
    std::optional<QString> chooseSaveFile(const QString&, const QString&, const QString&) override { return std::nullopt; }
};

std::mutex gLock;
std::shared_ptr<Dialogs> gDialogs;

} // namespace

Dialogs& dialogs()
{
    std::lock_guard<std::mutex> g(gLock);
    if (!gDialogs)
        gDialogs = std::make_shared<NoDialogs>();
    return *gDialogs;
}

DialogsOverride::DialogsOverride(std::shared_ptr<Dialogs> d) : installed_(std::move(d))
{
    std::lock_guard<std::mutex> g(gLock);
    previous_ = gDialogs;
    gDialogs = installed_;
}

DialogsOverride::~DialogsOverride()
{
    std::lock_guard<std::mutex> g(gLock);
    if (gDialogs == installed_)
        gDialogs = previous_;
}

} // namespace platform
