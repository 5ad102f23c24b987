/*
 * Keeps the process's dialogs as a list of overrides behind one lock and hands out the newest, or
 * a shared NoDialogs when the list is empty. The lock covers the lookup but not the use of the
 * returned reference, so an override has to outlive the calls made through it.
 */
#include "platform/Dialogs.h"

#include "platform/SystemLog.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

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
    // Goes through runAlert() so that the message is logged here too; the check box reads as not
    // ticked.
    AlertAnswer runAlertWithSuppression(const Alert& alert) override { return {runAlert(alert), false}; }
    std::optional<QString> askText(const QString&, const QString&, const QString&, const QString&) override
    {
        return std::nullopt;
    }
    std::optional<QString> chooseFolder(const QString&, const QString&, const QString&) override
    {
        return std::nullopt;
    }
    std::optional<QStringList> chooseFiles(const QString&, const QString&, bool, bool, const QString&) override
    {
        return std::nullopt;
    }
    std::optional<QString> chooseSaveFile(const QString&, const QString&, const QString&) override
    {
        return std::nullopt;
    }
};

std::mutex gLock;
// The overrides alive, oldest first; the last one's dialogs are in use.
std::vector<std::pair<const DialogsOverride*, std::shared_ptr<Dialogs>>> gOverrides;
std::shared_ptr<Dialogs> gNoDialogs;

}   // namespace

Dialogs& dialogs()
{
    std::lock_guard<std::mutex> g(gLock);
    if (!gOverrides.empty())
        return *gOverrides.back().second;
    if (!gNoDialogs)
        gNoDialogs = std::make_shared<NoDialogs>();
    return *gNoDialogs;
}

DialogsOverride::DialogsOverride(std::shared_ptr<Dialogs> d)
{
    // A null d is replaced here because dialogs() dereferences the newest entry without a test.
    if (!d)
        d = std::make_shared<NoDialogs>();
    std::lock_guard<std::mutex> g(gLock);
    gOverrides.emplace_back(this, std::move(d));
}

DialogsOverride::~DialogsOverride()
{
    std::lock_guard<std::mutex> g(gLock);
    // Searched by address rather than popped, because overrides may end in any order: with A and
    // then B alive, ending A must leave B in use.
    const auto it =
        std::find_if(gOverrides.begin(), gOverrides.end(), [this](const auto& e) { return e.first == this; });
    if (it != gOverrides.end())
        gOverrides.erase(it);
}

}   // namespace platform
