#pragma once

// A device file copied to the computer through a framework's read loop alone: 256 KiB chunks
// until the device answers the end of the file.

#include "device_services/MobileDeviceFramework.h"

#include <QFile>
#include <QString>
#include <QTemporaryFile>

#include <vector>

namespace frameworkdownload {

constexpr uint64_t kChunk = 256 * 1024;

// The bytes go to a temporary file beside localPath, renamed into place only once the device
// answered the end of the file: a failed open, read or write leaves nothing under localPath, and
// the temporary file is removed. An existing localPath is not replaced. error says what failed.
inline bool download(MobileDeviceFramework& framework, const afc_connection& afc, const QString& devicePath,
                     const QString& localPath, std::vector<char>& buffer, QString& error)
{
    if (QFile::exists(localPath)) {
        error = QStringLiteral("Won't overwrite existing file");
        return false;
    }
    buffer.resize(kChunk);
    afc_file_ref file = 0;
    if (const int32_t status = framework.AFCFileRefOpen(afc, devicePath, AFC_OPEN_READ, file)) {
        error = QStringLiteral("AFCFileRefOpen failed: %1").arg(status);
        return false;
    }
    QTemporaryFile out(localPath + QStringLiteral(".part-XXXXXX"));
    bool ok = out.open();
    if (!ok)
        error = QStringLiteral("Can't open output file");
    while (ok) {
        uint64_t length = kChunk;
        if (const int32_t status = framework.AFCFileRefRead(afc, file, buffer.data(), length)) {
            error = QStringLiteral("AFCFileRefRead failed: %1").arg(status);
            ok = false;
            break;
        }
        if (length == 0)
            break;
        if (out.write(buffer.data(), static_cast<qint64>(length)) != static_cast<qint64>(length)) {
            error = QStringLiteral("Can't write output file");
            ok = false;
        }
    }
    framework.AFCFileRefClose(afc, file);
    if (ok && (!out.flush() || !out.rename(localPath))) {
        error = QStringLiteral("Can't write output file");
        ok = false;
    }
    // A temporary file that was not renamed is removed with out; a renamed one is kept.
    out.setAutoRemove(!ok);
    return ok;
}

}   // namespace frameworkdownload
