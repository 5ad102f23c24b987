#pragma once

#include <QString>

// The notifications the preview player observes, with the keys of what they carry.
namespace PlayerNotifications {

// Starts the preview player on a list of tracks; userInfo: a PlayTracksInfo (toUserInfo()).
inline const QString PlayTracks = QStringLiteral("msgPlayTracks");
// Stops the preview player (no object, no userInfo).
inline const QString StopPlaying = QStringLiteral("msgStopPlaying");
// The system volume or mute changed; posted by KNVolumeControl on the main thread. Object: a
// QVariantMap, {"action": "mute"} for a mute change, empty for a volume change.
inline const QString SystemVolumeChanged = QStringLiteral("msgSystemVolumeChanged");
inline const QString ActionKey = QStringLiteral("action");
inline const QString MuteAction = QStringLiteral("mute");

// The keys of a PlayTracksInfo's userInfo.
inline const QString TracksKey = QStringLiteral("tracks");
inline const QString LoaderKey = QStringLiteral("loader");
inline const QString CurrentIndexKey = QStringLiteral("currentIndex");
inline const QString OwnerKey = QStringLiteral("owner");
inline const QString SelectorKey = QStringLiteral("selector");
// The keys of one entry of "tracks" (a PlayTrackItem's map).
inline const QString PathKey = QStringLiteral("path");
inline const QString TitleKey = QStringLiteral("title");
inline const QString PidKey = QStringLiteral("pid");
inline const QString LocalPathKey = QStringLiteral("localPath");

}   // namespace PlayerNotifications
