#pragma once

#include <QString>

// The notification the file browser follows, on the default notification centre.
namespace FileBrowserNotifications {

// Show a root of the device's files (object: the source outline's owner; userInfo {"node": the
// root, a FileSystemNodePtr}). Posted by the application's source outline.
inline const QString RefreshFiles = QStringLiteral("msgRefreshFiles");
inline const QString NodeKey = QStringLiteral("node");

}   // namespace FileBrowserNotifications
