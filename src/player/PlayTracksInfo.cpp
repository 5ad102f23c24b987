/*
 * Turns a play request and its track entries into the variant maps a notification carries, and
 * reads them back. Both directions use the same keys, so a field added to a writer needs its
 * counterpart in the reader. The request functions handle the list, loader, index and owner, and
 * leave the fields of an entry to the entry's own functions.
 */
#include "player/PlayTracksInfo.h"

#include "player/PlayerNotifications.h"

#include <QVariantList>

using namespace PlayerNotifications;

QVariantMap PlayTrackItem::toMap() const
{
    QVariantMap m;
    m.insert(PathKey, path);
    m.insert(TitleKey, title);
    m.insert(PidKey, static_cast<qlonglong>(pid));
    // fromMap reads an absent key as an empty string, so leaving the key out loses nothing.
    if (!localPath.isEmpty())
        m.insert(LocalPathKey, localPath);
    return m;
}

PlayTrackItem PlayTrackItem::fromMap(const QVariantMap& map)
{
    PlayTrackItem item;
    item.path = map.value(PathKey).toString();
    item.title = map.value(TitleKey).toString();
    item.pid = map.value(PidKey).toLongLong();
    item.localPath = map.value(LocalPathKey).toString();
    return item;
}

QVariantMap PlayTracksInfo::toUserInfo() const
{
    QVariantList list;
    list.reserve(static_cast<qsizetype>(tracks.size()));
    for (const PlayTrackItem& item : tracks)
        list.append(item.toMap());
    QVariantMap info;
    info.insert(TracksKey, list);
    info.insert(LoaderKey, QVariant::fromValue(loader));
    info.insert(CurrentIndexKey, currentIndex);
    // An owner that has already been deleted goes in as a null pointer.
    info.insert(OwnerKey, QVariant::fromValue(owner.data()));
    info.insert(SelectorKey, QString::fromLatin1(selector));
    return info;
}

PlayTracksInfo PlayTracksInfo::fromUserInfo(const QVariantMap& userInfo)
{
    PlayTracksInfo info;
    const QVariant tracks = userInfo.value(TracksKey);
    // The exact type is compared because toList would also convert other types, such as a
    // QStringList.
    if (tracks.metaType() == QMetaType::fromType<QVariantList>()) {
        const QVariantList list = tracks.toList();
        info.tracks.reserve(static_cast<size_t>(list.size()));
        for (const QVariant& v : list) {
            if (v.metaType() == QMetaType::fromType<QVariantMap>())
                info.tracks.push_back(PlayTrackItem::fromMap(v.toMap()));
        }
    }
    const QVariant loader = userInfo.value(LoaderKey);
    if (loader.canConvert<MediaLoaderPtr>())
        info.loader = loader.value<MediaLoaderPtr>();
    // A missing index becomes 0, the first track.
    info.currentIndex = userInfo.value(CurrentIndexKey).toInt();
    const QVariant owner = userInfo.value(OwnerKey);
    if (owner.canConvert<QObject*>())
        info.owner = owner.value<QObject*>();
    info.selector = userInfo.value(SelectorKey).toString().toLatin1();
    return info;
}
