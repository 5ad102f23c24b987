#pragma once

#include "media_library/MediaLoader.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>

#include <memory>
#include <vector>

// One entry of a play list. In a notification it travels as a QVariantMap with the keys
// "path" (device path), "title" and "pid"; the player fills in "localPath" once the copy is made.
struct PlayTrackItem {
    QString path;
    QString title;
    qint64 pid = 0;
    QString localPath;

    QVariantMap toMap() const;
    static PlayTrackItem fromMap(const QVariantMap& map);
};

// The request that starts the preview player: the user information of "msgPlayTracks".
// Keys: "tracks" (a list of PlayTrackItem maps), "loader" (MediaLoaderPtr), "currentIndex"
// (int), "owner" (QObject*, told when a track starts), "selector" (name of a no-argument
// invokable of the owner, "reloadData" for the tracks table).
struct PlayTracksInfo {
    std::vector<PlayTrackItem> tracks;
    MediaLoaderPtr loader;
    int currentIndex = 0;
    QPointer<QObject> owner;
    QByteArray selector;

    QVariantMap toUserInfo() const;
    // Reads what it can: a missing or mistyped "tracks" gives an empty list, a missing loader
    // a null one; entries of "tracks" that are not maps are dropped.
    static PlayTracksInfo fromUserInfo(const QVariantMap& userInfo);
};

Q_DECLARE_METATYPE(MediaLoaderPtr)
