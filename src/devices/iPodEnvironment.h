#pragma once

#include <QString>

#include <optional>

// Where a disk-mode iPod finds its identity. The defaults are the real system's; tests point
// them at fixture trees.
struct iPodEnvironment {
    QString mountInfoPath = "/proc/self/mountinfo";
    QString sysfsRoot = "/sys";
    // The preferences folder holding "com.apple.iPod.plist"; nullopt: Helpers::GetPreferencesDirectory().
    std::optional<QString> preferencesFolder;
};
