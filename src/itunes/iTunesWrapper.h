#pragma once

#include "media_library/TrackRecord.h"

#include <QString>
#include <QVariant>
#include <QVariantList>

#include <functional>
#include <memory>
#include <optional>

// Runs the music library's script handlers ("add_track_to_itunes", "get_track_path",
// "update_track_metadata", "add_to_playlist", "create_playlist", "transfer_ratings") one at a
// time on the main thread while the caller waits, and turns records into handler parameters
// and answers into what the transfer relies on.
//
// Parameters are QString (text), int (32-bit integer) or an invalid QVariant (null).
// A handler's answer is a QVariant (text, bool or integer); nullopt is no answer.
class iTunesWrapper {
public:
    using Handler = std::function<std::optional<QVariant>(const QString& handler, const QVariantList& params)>;

    // The one dispatcher from handler name and parameters to the library. Tests put a
    // recording fake behind it with setScriptHandler().
    static std::optional<QVariant> runScript(const QString& handler, const QVariantList& params);
    static void setScriptHandler(Handler handler);   // empty: no script, every call answers nullopt
    static bool hasScriptHandler();

    static bool importToItunes(const TrackRecordPtr& track);
    static bool updateTrackMetadataInITunes(const TrackRecordPtr& track);
    static bool addToITunesPlaylist(const TrackRecordPtr& track, const QString& targetPlaylistStr);
    static std::optional<QString> pathForTrackByPID(const QString& persistentID);
    static bool updateRating(const QVariant& rating, const QString& persistentID);

    static QVariant eventDescStringOrNull(const QVariant& value);
    static QVariant eventDescIntOrNull(const QVariant& value);
};
