/*
 * Turns a connection to the house_arrest service into file access inside one app's area. The
 * constructor only stores the bundle id and the mode; vend() sends the request, and only after it
 * succeeds does opened() start the file service on that connection. The AMDevice factories at the
 * end run this sequence inside the device's bracket.
 */
#include "device_services/AFCApplicationDirectory.h"

#include "device_services/AMDevice.h"

namespace {

const QString kHouseArrestService = QStringLiteral("com.apple.mobile.house_arrest");

}   // namespace

AFCApplicationDirectory::AFCApplicationDirectory(AMDevice& device, QString bundleId, bool enableFileSharing)
    : AFCDirectoryAccess(kHouseArrestService, device), bundleId_(std::move(bundleId)), fileSharing_(enableFileSharing)
{
}

bool AFCApplicationDirectory::vend()
{
    const QVariantMap request{
        {QStringLiteral("Command"), fileSharing_ ? QStringLiteral("VendDocuments") : QStringLiteral("VendContainer")},
        {QStringLiteral("Identifier"), bundleId_},
    };
    const std::optional<QVariant> reply = sendRequestAndWaitForSingleReply(request);
    if (!reply)
        return false;
    // Checked before toMap(), which turns a string, say, into an empty map; that has no "Error"
    // entry and would pass for a grant.
    if (reply->typeId() != QMetaType::QVariantMap) {
        setLastError(QStringLiteral("Reply is not a dictionary"));
        return false;
    }
    const QVariantMap m = reply->toMap();
    if (m.contains(QStringLiteral("Error"))) {
        setLastError(QStringLiteral("The device refused to vend %1").arg(bundleId_));
        return false;
    }
    return true;
}

std::unique_ptr<AFCApplicationDirectory> AFCApplicationDirectory::initWithAMDevice(AMDevice& device,
                                                                                   const QString& bundleId,
                                                                                   bool enableFileSharing)
{
    // The constructor is private, so std::make_unique could not call it.
    std::unique_ptr<AFCApplicationDirectory> access(new AFCApplicationDirectory(device, bundleId, enableFileSharing));
    if (!access->service())
        return nullptr;
    if (!access->vend()) {
        // A refused vend leaves nothing open behind it.
        access->service()->close();
        return nullptr;
    }
    // Must follow vend(): the file service is opened on the connection the request just went over.
    return opened(std::move(access));
}

std::unique_ptr<AFCApplicationDirectory> AFCApplicationDirectory::initWithAMDevice(AMDevice& device,
                                                                                   const QString& bundleId)
{
    return initWithAMDevice(device, bundleId, false);
}

std::unique_ptr<AFCApplicationDirectory> AMDevice::newAFCApplicationDirectory(const QString& bundleId)
{
    return newAFCApplicationDirectory(bundleId, false);
}

std::unique_ptr<AFCApplicationDirectory> AMDevice::newAFCApplicationDirectory(const QString& bundleId,
                                                                              bool enableFileSharing)
{
    // The bracket covers the whole opening, the vend request included; the captured references are
    // used only during this call.
    return factoryBracket(
        [&] { return AFCApplicationDirectory::initWithAMDevice(*this, bundleId, enableFileSharing); });
}
