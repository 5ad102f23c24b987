#pragma once

#include <QString>

// The notifications of a copy from this computer to a device
// (AFCDirectoryAccess::copyLocalFileToRemoteFile()), on the default notification centre. The
// object is the AFCDirectoryAccess* that copies; the user info holds "Source" (local path),
// "Target" (device path) and "Size" (bytes, 64-bit), and from the first progress on "Done" (bytes
// copied so far, 64-bit). Nothing in the application observes them.
inline const QString AFCFileCopyBeginNotification = QStringLiteral("AFCFileCopyBegin");
inline const QString AFCFileCopyProgressNotification = QStringLiteral("AFCFileCopyProgress");
inline const QString AFCFileCopyDoneNotification = QStringLiteral("AFCFileCopyDone");
inline const QString AFCFileCopySourceKey = QStringLiteral("Source");
inline const QString AFCFileCopyTargetKey = QStringLiteral("Target");
inline const QString AFCFileCopySizeKey = QStringLiteral("Size");
inline const QString AFCFileCopyDoneKey = QStringLiteral("Done");
