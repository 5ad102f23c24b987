#include "player/PlayTracksInfo.h"

#include <QVariantList>

QVariantMap PlayTrackItem::toMap() const
{
    QVariantMap m;
    m.insert("path", path);
    m.insert("title", title);
    m.insert("pid", static_cast<qlonglong>(pid));
    if (!localPath.isEmpty())
        m.insert("localPath", localPath);
    return m;
}

PlayTrackItem PlayTrackItem::fromMap(const QVariantMap& map)
{
    PlayTrackItem item;
    item.path = map.value("path").toString();
    item.title = map.value("title").toString();
    item.pid = map.value("pid").toLongLong();
    item.localPath = map.value("localPath").toString();
    return item;
}

QVariantMap PlayTracksInfo::toUserInfo() const
{
    QVariantList list;
    list.reserve(static_cast<qsizetype>(tracks.size()));
    for (const PlayTrackItem& item : tracks)
        list.append(item.toMap());
    QVariantMap info;
    info.insert("tracks", list);
    info.insert("loader", QVariant::fromValue(loader));
    info.insert("currentIndex", currentIndex);
    info.insert("owner", QVariant::fromValue(owner.data()));
    info.insert("selector", QString::fromLatin1(selector));
    return info;
}

PlayTracksInfo PlayTracksInfo::fromUserInfo(const QVariantMap& userInfo)
{
    PlayTracksInfo info;
    const QVariant tracks = userInfo.value("tracks");
    if (tracks.metaType() == QMetaType::fromType<QVariantList>()) {
        const QVariantList list = tracks.toList();
        info.tracks.reserve(static_cast<size_t>(list.size()));
        for (const QVariant& v : list) {
            if (v.metaType() == QMetaType::fromType<QVariantMap>())
                info.tracks.push_back(PlayTrackItem::fromMap(v.toMap()));
        }
    }
    const QVariant loader = userInfo.value("loader");
    if (loader.canConvert<MediaLoaderPtr>())
        info.loader = loader.value<MediaLoaderPtr>();
    info.currentIndex = userInfo.value("currentIndex").toInt();
    const QVariant owner = userInfo.value("owner");
    if (owner.canConvert<QObject*>())
        info.owner = owner.value<QObject*>();
    info.selector = userInfo.value("selector").toString().toLatin1();
    return info;
}
