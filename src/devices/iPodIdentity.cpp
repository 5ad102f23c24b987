/*
 * Gathers a volume's identity in a chain where each step needs the one before: the mount path
 * gives a device number, that gives the USB serial, and the serial is the key into the preferences
 * file. A broken link ends the chain, and read() returns what it has so far, with the other fields
 * at their defaults.
 */
#include "devices/iPodIdentity.h"

#include "devices/MountTable.h"
#include "devices/UsbSerial.h"
#include "platform/Plist.h"
#include "settings/Helpers.h"

#include <QFileInfo>
#include <QVariantMap>

#include <climits>

namespace {

// A preferences file larger than this is not one.
constexpr qint64 kMaxPreferencesBytes = 64 << 20;

// The mount table's entry for the mount point; the last mount on a point is the visible one.
std::optional<MountEntry> mountEntryFor(const QString& mountPath, const QString& mountInfoPath)
{
    std::optional<MountEntry> found;
    // Mount points are cleaned before the comparison because mountPath is clean already. The loop
    // runs to the end on purpose, so a later match replaces an earlier one.
    for (const MountEntry& e : readMountInfo(mountInfoPath))
        if (Helpers::lexicallyCleanPath(e.mountPoint) == mountPath)
            found = e;
    return found;
}

// The iPod's entry under "Devices" of the preferences file in folder; empty when there is none.
QVariantMap preferencesEntry(const QString& folder, const QString& usbSerial)
{
    const QString file = folder + "/com.apple.iPod.plist";
    const QFileInfo info(file);
    // The size is checked before the parser reads the file.
    if (!info.isFile() || info.size() > kMaxPreferencesBytes)
        return {};
    const std::optional<QVariant> plist = platform::plist::readFile(file);
    // Each level must really be a map; a value of another type is treated like a missing one.
    if (!plist || plist->typeId() != QMetaType::QVariantMap)
        return {};
    const QVariant devices = plist->toMap().value("Devices");
    if (devices.typeId() != QMetaType::QVariantMap)
        return {};
    const QVariant device = devices.toMap().value(usbSerial);
    if (device.typeId() != QMetaType::QVariantMap)
        return {};
    return device.toMap();
}

}   // namespace

iPodIdentity iPodIdentity::read(const QString& mountPath, const iPodEnvironment& env)
{
    iPodIdentity identity;
    if (mountPath.isEmpty())
        return identity;
    const std::optional<MountEntry> entry = mountEntryFor(mountPath, env.mountInfoPath);
    if (!entry)
        return identity;
    identity.uuid = usbSerialNumber(env.sysfsRoot, entry->major, entry->minor);
    if (!identity.uuid)
        return identity;

    const std::optional<QString> folder =
        env.preferencesFolder ? env.preferencesFolder : Helpers::GetPreferencesDirectory();
    if (!folder)
        return identity;
    const QVariantMap values = preferencesEntry(*folder, *identity.uuid);
    // A missing key gives an invalid QVariant, which fails the type test and leaves the field
    // absent.
    const QVariant serial = values.value("Serial Number");
    if (serial.typeId() == QMetaType::QString)
        identity.serialNumber = serial.toString();
    const QVariant firmware = values.value("Firmware Version String");
    if (firmware.typeId() == QMetaType::QString)
        identity.firmwareVersion = firmware.toString();
    const QVariant family = values.value("Family ID");
    // The conversion keeps the low 32 bits: 11 stays 11, while 4294967295 becomes -1.
    if (family.typeId() == QMetaType::LongLong || family.typeId() == QMetaType::ULongLong)
        identity.familyId = static_cast<int32_t>(family.toULongLong());
    else if (family.typeId() == QMetaType::Double) {
        const double d = family.toDouble();
        // The range is tested first because casting a double that does not fit is undefined. 11.9
        // becomes 11, and NaN fails both comparisons and gives 0.
        identity.familyId = (d > INT32_MIN && d < INT32_MAX) ? static_cast<int32_t>(d) : 0;
    }
    return identity;
}
