#pragma once

#include <QString>

// The notifications of a media load, on the default notification centre.
namespace MediaNotifications {
// A line for the status area about the step the load has reached (object: the text); posted on
// the loading thread.
inline const QString TaskMessage = QStringLiteral("msgTaskMessage");
// The load has ended and its tracks and playlists may be read (no object, no userInfo); posted
// on the main thread.
inline const QString FinishLoadingContents = QStringLiteral("msgFinishLoadingContents");
}   // namespace MediaNotifications
