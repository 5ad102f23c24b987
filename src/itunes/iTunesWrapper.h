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
// A handler's answer is a QVariant (text, bool, integer, or a list for the library's read
// handlers); nullopt is no answer. A handler that fails answers a non-empty error text.
class iTunesWrapper {
public:
    using Handler = std::function<std::optional<QVariant>(const QString& handler, const QVariantList& params)>;

    // The one dispatcher from handler name and parameters to the library. Tests put a
    // recording fake behind it with setScriptHandler().
    static std::optional<QVariant> runScript(const QString& handler, const QVariantList& params);
    static void setScriptHandler(Handler handler);   // empty: no script, every call answers nullopt
    static bool hasScriptHandler();
    // Back to the default: the music library of platform::folders().music (or "<home>/Music"),
    // opened at the first call. A library opened before is saved and closed, so the next call
    // reads it from disk again.
    static void resetScriptHandler();

    static bool importToItunes(const TrackRecordPtr& track);
    static bool updateTrackMetadataInITunes(const TrackRecordPtr& track);
    static bool addToITunesPlaylist(const TrackRecordPtr& track, const QString& targetPlaylistStr);
    static std::optional<QString> pathForTrackByPID(const QString& persistentID);
    static bool updateRating(const QVariant& rating, const QString& persistentID);

    static QVariant eventDescStringOrNull(const QVariant& value);
    static QVariant eventDescIntOrNull(const QVariant& value);

    // True for exactly 16 hexadecimal digits, the only form of a persistent id.
    static bool isPersistentID(const QString& text);
    // A "macpath" as a file path: a file URL (as the library match leaves it) becomes its path,
    // a path stays as it is; nullopt for any other URL.
    static std::optional<QString> localPathForMacpath(const QString& macpath);
};
