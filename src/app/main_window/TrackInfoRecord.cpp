#include "app/main_window/TrackInfoRecord.h"

#include "app/views/NamedImages.h"
#include "media_library/MediaLoader.h"
#include "settings/Helpers.h"

#include <algorithm>

const QString msgUpdateTrackInfo = QStringLiteral("msgUpdateTrackInfo");
const QString msgCloseTrackInfoPanel = QStringLiteral("msgCloseTrackInfoPanel");

namespace TrackInfo {

const QStringList& labelOrder()
{
    static const QStringList order{kArtist, kTitle, kAlbum, kGenre, kDuration, kBitRate, kFileSize, kType, kComment};
    return order;
}

TrackInfoRecord nothing()
{
    return TrackInfoRecord{{kKeys, QStringList()}};
}

QImage defaultArtwork()
{
    return NamedImages::pixmap(kArtwork).toImage();
}

TrackInfoRecord build(const TrackRecord& track, const QImage& artwork)
{
    TrackInfoRecord info;
    QStringList keys;
    const auto addText = [&](const QString& label, const char* field) {
        if (!track.contains(field))
            return;
        const QString text = track.stringValue(field);
        if (Helpers::IsEmpty(text))
            return;
        info.insert(label, text);
        keys << label;
    };
    addText(kArtist, "artist");
    addText(kTitle, "title");
    addText(kAlbum, "album");
    addText(kGenre, "genre");

    info.insert(kArtwork, artwork.isNull() ? defaultArtwork() : artwork);

    const auto add = [&](const QString& label, const char* field, const QVariant& value) {
        if (!track.contains(field))
            return;
        info.insert(label, value);
        keys << label;
    };
    add(kDuration, "length", Helpers::stringOfTime(static_cast<qint32>(track.intValue("length"))));
    add(kBitRate, "bitRate", QString::number(static_cast<qint32>(track.intValue("bitRate"))));
    add(kFileSize, "size", Helpers::CapacityString(static_cast<quint64>(std::max<qint64>(0, track.intValue("size")))));
    add(kType, "fileType", track.value("fileType"));
    add(kComment, "comment", track.value("comment"));

    info.insert(kKeys, keys);
    return info;
}

TrackInfoRecord build(const TrackRecordPtr& track, const std::shared_ptr<MediaLoader>& loader)
{
    if (!track)
        return build(TrackRecord(), QImage());
    const QImage artwork = loader ? loader->artworkForTrack(track) : QImage();
    return build(*track, artwork);
}

} // namespace TrackInfo
