#pragma once

#include <QString>

// The notifications the application's windows post to one another, on the default notification
// centre, with the keys of what they carry. The names of the libraries below live beside their
// posters (DeviceNotifications, MediaNotifications, PlayerNotifications, ...).

// Posted by the tracks page: a one-row selection or the show-inspector command (object: the
// tracks page; userInfo: a TrackInfoRecord); without userInfo the panel hides.
inline const QString msgUpdateTrackInfo = QStringLiteral("msgUpdateTrackInfo");
// Posted by the tracks page on a selection of no or several rows and by the hide command
// (no object, no userInfo): the drawer closes.
inline const QString msgCloseTrackInfoPanel = QStringLiteral("msgCloseTrackInfoPanel");

namespace AppNotifications {

// The tracks page shows the tracks of a loader (object: the MediaLoaderPtr; null clears it).
inline const QString ReloadMediaTracks = QStringLiteral("msgReloadMediaTracks");
// The tracks page copies every track of the device (no object, no userInfo).
inline const QString TransferAllTracks = QStringLiteral("msgTransferAllTracks");
// The file browser's root: FileBrowserNotifications::RefreshFiles.

// The status window's run: it posts StartProgress (userInfo: the action) just before its modal
// loop and CancelProgress when the user cancels; it follows UpdateProgress (userInfo {"message",
// "current", "total"}) and ends its run on ProgressCanceled.
inline const QString StartProgress = QStringLiteral("msgStartProgress");
inline const QString CancelProgress = QStringLiteral("msgCancelProgress");
inline const QString UpdateProgress = QStringLiteral("msgUpdateProgress");
inline const QString ProgressCanceled = QStringLiteral("msgProgressCanceled");
inline const QString MessageKey = QStringLiteral("message");
inline const QString CurrentKey = QStringLiteral("current");
inline const QString TotalKey = QStringLiteral("total");

}   // namespace AppNotifications
