#pragma once

#include <QString>

// The keys of a TrackRecord, one constant each. Everything that reads or writes a record names
// its keys through these. The texts are also what the track table's column identifiers are.
// A reader that sets many keys per record resolves them once into static TrackRecord::Key
// objects built from these constants.
namespace TrackKeys {

// What every reader gives.
inline const QString Pid = QStringLiteral("pid");   // device-wide track id
inline const QString Title = QStringLiteral("title");
inline const QString Artist = QStringLiteral("artist");
inline const QString Album = QStringLiteral("album");
inline const QString Genre = QStringLiteral("genre");
inline const QString Location = QStringLiteral("location");       // device path of the media file
inline const QString Size = QStringLiteral("size");               // bytes
inline const QString Length = QStringLiteral("length");           // milliseconds
inline const QString IconStatus = QStringLiteral("iconStatus");   // image name of the row's status icon

// What the track databases give.
inline const QString TrackNumber = QStringLiteral("trackNumber");
inline const QString TotalTracks = QStringLiteral("totalTracks");
inline const QString Year = QStringLiteral("year");
inline const QString PlayCount = QStringLiteral("playCount");
inline const QString Stars = QStringLiteral("stars");
inline const QString Comment = QStringLiteral("comment");
inline const QString FileType = QStringLiteral("fileType");
inline const QString BitRate = QStringLiteral("bitRate");
inline const QString SampleRate = QStringLiteral("sampleRate");
inline const QString DiscNumber = QStringLiteral("disc_number");
inline const QString DiscCount = QStringLiteral("disc_count");
inline const QString AlbumArtist = QStringLiteral("album_artist");
inline const QString Composer = QStringLiteral("composer");
inline const QString Description = QStringLiteral("description");
inline const QString DescriptionLong = QStringLiteral("description_long");
inline const QString ArtworkCacheId = QStringLiteral("artwork_cache_id");
inline const QString ArtworkRelativePath = QStringLiteral("artwork_relative_path");
// The binary database's 64-bit id by which the artwork database names the track's images.
inline const QString Dbid = QStringLiteral("dbid");

// Media classes; several may be set.
inline const QString IsSong = QStringLiteral("is_song");
inline const QString IsMovie = QStringLiteral("is_movie");
inline const QString IsTVShow = QStringLiteral("is_tv_show");
inline const QString IsPodcast = QStringLiteral("is_podcast");
inline const QString IsRingtone = QStringLiteral("is_ringtone");
inline const QString IsAudioBook = QStringLiteral("is_audio_book");
inline const QString IsMusicVideo = QStringLiteral("is_music_video");
inline const QString IsItunesU = QStringLiteral("is_itunes_u");
inline const QString IsVoiceMemo = QStringLiteral("is_voice_memo");
inline const QString IsCompilation = QStringLiteral("is_compilation");

// Further columns of the SQLite libraries.
inline const QString Grouping = QStringLiteral("grouping");
inline const QString CategoryId = QStringLiteral("category_id");
inline const QString ContentRating = QStringLiteral("content_rating");
inline const QString ContentRatingLevel = QStringLiteral("content_rating_level");
inline const QString ArtworkStatus = QStringLiteral("artwork_status");
inline const QString Filename = QStringLiteral("filename");   // the raw location column

// Set after the load: by the music library match and the transfer.
inline const QString PersistentID = QStringLiteral("persistentID");   // id of the matching library track
inline const QString Macpath = QStringLiteral("macpath");             // where the track is on this computer
inline const QString Status = QStringLiteral("status");               // "copied" once copied or matched

// Set by the tracks table: the 1-based row of the track in the list shown.
inline const QString Order = QStringLiteral("order");

}   // namespace TrackKeys
