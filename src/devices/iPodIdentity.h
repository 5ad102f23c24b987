#pragma once

#include "devices/iPodEnvironment.h"

#include <QString>

#include <cstdint>
#include <optional>

// What the system knows of a disk-mode iPod: the USB serial-number string of the device behind
// its volume (the mount table's entry for the mount path, then the sysfs walk), and the values of
// the iPod's entry under "Devices" in the system's iPod preferences ("com.apple.iPod.plist").
// Each value is absent when its source is missing or unreadable; without a USB serial there is no
// preferences entry to look up.
struct iPodIdentity {
    std::optional<QString> uuid;              // the USB serial
    std::optional<QString> serialNumber;      // "Serial Number"
    std::optional<QString> firmwareVersion;   // "Firmware Version String"
    int64_t familyId = 0;                     // "Family ID" as a 32-bit integer; 0 when none

    // The identity of the volume mounted at mountPath (absolute and clean).
    static iPodIdentity read(const QString& mountPath, const iPodEnvironment& env);
};
