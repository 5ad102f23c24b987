#pragma once

#include <QString>

#include <optional>

// The diagnostics archive: a zip file with the staged device databases, each entry encrypted
// with the traditional PKWARE method under the password's UTF-8 bytes (unencrypted when it is
// empty).
namespace DiagnosticArchive {

struct Sources {
    std::optional<QString> libraryFile;    // "DeviceLibraryFile"
    std::optional<QString> dynamicFile;    // "DeviceDynamicFile"
    std::optional<QString> locationFile;   // "DeviceLocationFile"
};

// Creates the archive anew at path with the entries whose files exist, in order.
// False when the archive cannot be created.
bool write(const QString& path, const Sources& sources, const QString& password);

}   // namespace DiagnosticArchive
