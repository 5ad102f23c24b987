#pragma once

#include "device_services/AFCDirectoryAccess.h"

#include <QString>

#include <memory>

// The file service inside one app's area, vended by the app-sandbox service: its whole container,
// or its documents when file sharing is asked for. Everything of AFCDirectoryAccess applies; "/"
// is the vended area.
class AFCApplicationDirectory : public AFCDirectoryAccess {
public:
    // Asks the app-sandbox service for the app's area ({"Command": "VendDocuments" or
    // "VendContainer", "Identifier": bundle id}) and opens the file service on the same
    // connection. Null when the device sends no reply, refuses (an "Error" entry) or the file
    // service cannot be opened; the service connection is then closed. Inside the device's
    // factory bracket.
    static std::unique_ptr<AFCApplicationDirectory> initWithAMDevice(AMDevice& device, const QString& bundleId,
                                                                     bool enableFileSharing);
    // The container.
    static std::unique_ptr<AFCApplicationDirectory> initWithAMDevice(AMDevice& device, const QString& bundleId);

    const QString& bundleId() const { return bundleId_; }
    // Whether the documents (true) or the whole container (false) are served.
    bool fileSharingEnabled() const { return fileSharing_; }

private:
    AFCApplicationDirectory(AMDevice& device, QString bundleId, bool enableFileSharing);
    bool vend();

    const QString bundleId_;
    const bool fileSharing_;
};
