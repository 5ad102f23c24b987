#pragma once

#include <QString>

#include <chrono>
#include <functional>
#include <optional>

// What a disk-mode iPod works with: where it finds its identity, and the clock that paces the
// progress of its copies. The defaults are the real system's; tests point them at fixture trees
// and clocks of their own.
struct iPodEnvironment {
    QString mountInfoPath = "/proc/self/mountinfo";
    QString sysfsRoot = "/sys";
    // The preferences folder holding "com.apple.iPod.plist"; nullopt: Helpers::GetPreferencesDirectory().
    std::optional<QString> preferencesFolder;
    // Empty: the steady clock.
    std::function<std::chrono::steady_clock::time_point()> copyClock;
};
