#pragma once

#include "media_library/TrackRecord.h"

#include <QImage>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <memory>

class MediaLoader;

// The labelled summary of one track that the info panel and the drawer show. It travels as the
// userInfo of "msgUpdateTrackInfo":
//
//   "Artist:", "Title:", "Album:", "Genre:"   text, present when not blank
//   "artwork"                                  QImage, always (the named image "artwork" when
//                                              the track has none)
//   "Duration:", "Bit Rate:", "File Size:"     text, present when the track has the field
//   "Type:", "Comment:"                        the track's value as stored, present when it has it
//   "keys"                                     QStringList of the labels present, in the order above
//   "ShowAnyway"                               "show", added by the poster to show a hidden panel
//
// The summary of no track (nothing()) has only an empty "keys".
using TrackInfoRecord = QVariantMap;

namespace TrackInfo {

inline const QString kArtist = QStringLiteral("Artist:");
inline const QString kTitle = QStringLiteral("Title:");
inline const QString kAlbum = QStringLiteral("Album:");
inline const QString kGenre = QStringLiteral("Genre:");
inline const QString kDuration = QStringLiteral("Duration:");
inline const QString kBitRate = QStringLiteral("Bit Rate:");
inline const QString kFileSize = QStringLiteral("File Size:");
inline const QString kType = QStringLiteral("Type:");
inline const QString kComment = QStringLiteral("Comment:");
inline const QString kArtwork = QStringLiteral("artwork");
inline const QString kKeys = QStringLiteral("keys");
inline const QString kShowAnyway = QStringLiteral("ShowAnyway");
inline const QString kShow = QStringLiteral("show");

// Every label in display order.
const QStringList& labelOrder();

// The summary of track with the given artwork (the named image "artwork" when it is null).
TrackInfoRecord build(const TrackRecord& track, const QImage& artwork);
// The same with the loader's artwork of the track (none without a loader). A null track gives
// the summary of an empty record.
TrackInfoRecord build(const TrackRecordPtr& track, const std::shared_ptr<MediaLoader>& loader);

// The summary of no track, for a selection of no row or several: the panel and the drawer
// then describe nothing (no rows, no artwork, no title).
TrackInfoRecord nothing();

// The image shown for a track without artwork.
QImage defaultArtwork();

}   // namespace TrackInfo
