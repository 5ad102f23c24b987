#pragma once

#include <QString>

#include <optional>

// The USB serial-number string of the device behind a block device, from sysfs: the node
// /sys/dev/block/MAJ:MIN resolved, then walked up to its nearest ancestor whose "uevent" says
// DEVTYPE=usb_device, whose "serial" file (newline stripped) is the answer. nullopt when the
// block device is unknown, no USB device lies above it, or the nearest one has no serial (or an
// empty one). The walk never leaves the sysfs root.
std::optional<QString> usbSerialNumber(const QString& sysfsRoot, unsigned major, unsigned minor);
