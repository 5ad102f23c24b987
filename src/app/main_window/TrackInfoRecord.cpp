/*
 * Turns a stored track into the labelled map that the track info views show. Text, artwork and
 * numbers are gathered in one pass, and the labels that got a row are listed under kKeys.
 */
#include "app/main_window/TrackInfoRecord.h"

#include "app/views/NamedImages.h"
#include "media_library/MediaLoader.h"
#include "media_library/TrackKeys.h"
#include "settings/Helpers.h"

#include <algorithm>

namespace TrackInfo {

const QStringList& labelOrder()
{
    // build() appends its labels in this same order, so the two must change together.
    static const QStringList order{kArtist, kTitle, kAlbum, kGenre, kDuration, kBitRate, kFileSize, kType, kComment};
    return order;
}

TrackInfoRecord nothing() { return TrackInfoRecord{{kKeys, QStringList()}}; }

QImage defaultArtwork() { return NamedImages::pixmap(kArtwork).toImage(); }

TrackInfoRecord build(const TrackRecord& track, const QImage& artwork)
{
    TrackInfoRecord info;
    QStringList keys;
    // A label enters keys only together with its value, so keys never names a row that is missing
    // from the map.
    const auto addText = [&](const QString& label, const QString& field) {
        if (!track.contains(field))
            return;
        const QString text = track.stringValue(field);
        if (Helpers::IsEmpty(text))
            return;
        info.insert(label, text);
        keys << label;
    };
    addText(kArtist, TrackKeys::Artist);
    addText(kTitle, TrackKeys::Title);
    addText(kAlbum, TrackKeys::Album);
    addText(kGenre, TrackKeys::Genre);

    // The artwork is not listed in keys, which holds text rows only.
    info.insert(kArtwork, artwork.isNull() ? defaultArtwork() : artwork);

    const auto add = [&](const QString& label, const QString& field, const QVariant& value) {
        if (!track.contains(field))
            return;
        info.insert(label, value);
        keys << label;
    };
    add(kDuration, TrackKeys::Length, Helpers::stringOfTime(static_cast<qint32>(track.intValue(TrackKeys::Length))));
    add(kBitRate, TrackKeys::BitRate, QString::number(static_cast<qint32>(track.intValue(TrackKeys::BitRate))));
    // A negative size counts as 0, because casting -1 straight to quint64 would give
    // 18446744073709551615.
    add(kFileSize, TrackKeys::Size,
        Helpers::CapacityString(static_cast<quint64>(std::max<qint64>(0, track.intValue(TrackKeys::Size)))));
    add(kType, TrackKeys::FileType, track.value(TrackKeys::FileType));
    add(kComment, TrackKeys::Comment, track.value(TrackKeys::Comment));

    info.insert(kKeys, keys);
    return info;
}

TrackInfoRecord build(const TrackRecordPtr& track, const std::shared_ptr<MediaLoader>& loader)
{
    // The map still carries the default artwork here, unlike nothing(), which has no artwork
    // entry.
    if (!track)
        return build(TrackRecord(), QImage());
    const QImage artwork = loader ? loader->artworkForTrack(track) : QImage();
    return build(*track, artwork);
}

}   // namespace TrackInfo
