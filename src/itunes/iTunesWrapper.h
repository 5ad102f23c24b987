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
// time on the main thread while the caller waits (a job's worker calls the library itself while
// the job holds its saves), and turns records into handler parameters
// and answers into what the transfer relies on.
//
// Parameters are QString (text), int (32-bit integer) or an invalid QVariant (null).
// A handler's answer is a QVariant (text, bool, integer, or a list for the library's read
// handlers); nullopt is no answer. A handler that fails answers a non-empty error text.
class iTunesWrapper {
public:
    using Handler = std::function<std::optional<QVariant>(const QString& handler, const QVariantList& params)>;

    // The one dispatcher from handler name and parameters to the library: by default the music
    // library of platform::folders().music (or "<home>/Music"), opened at the first call. Calls
    // run on the main thread, but for a worker's while that library is open with its saves held
    // (see runTogether).
    static std::optional<QVariant> runScript(const QString& handler, const QVariantList& params);
    // False while a ScopedScriptHandler without a handler is in place.
    static bool hasScriptHandler();
    // Registers the default music library now, creating it when it is used for the first time,
    // so the settings' music-folder lookup finds its media folder from then on; an existing library
    // is read at its first handler call as before. False when there is none and it cannot be
    // created, or while a ScopedScriptHandler stands in for it.
    static bool registerMusicLibrary();
    // Saves and closes the default music library, so the next call reads it from disk again
    // (as a new run of the application would).
    static void closeMusicLibrary();
    // Holds the default music library's saves while a job makes many changes, so its file is
    // written once, when they are let go (see MusicLibrary::holdSaves). Letting go answers why
    // the changes that waited could not be written, if they could not (they wait on in memory
    // for the next save). Nothing while a ScopedScriptHandler stands in for the library.
    static std::optional<QString> holdLibrarySaves(bool hold);
    // Writes at once what the default music library holds and its file does not; why it could
    // not, if it could not (the changes wait on in memory). Nothing when no library is open,
    // nothing waits, or while a ScopedScriptHandler stands in for the library.
    static std::optional<QString> saveMusicLibrary();
    // Called on a worker before a handler that opens the default music library: when the
    // library is not open yet, its file is read and parsed here, so the main thread only takes
    // the parse over. Nothing on the main thread or while a ScopedScriptHandler stands in.
    static void prepareMusicLibrary();
    // Runs steps on the main thread in one hand-over, one handler call at a time as ever: every
    // runScript() within them runs there directly. A worker that makes several calls for one item
    // (a track's import, its metadata and its playlist) waits for the main thread once, not once
    // per call. While the default library's saves are held (a job) and it is open, a worker's
    // calls go to it on the worker (each under the library's lock) and the steps run right here.
    // Without an application object the steps run on the calling thread.
    static void runTogether(const std::function<void()>& steps);

    // Puts a handler behind runScript() for its lifetime (tests: a recording fake), then brings
    // back the one that was there before; scopes nest. An empty handler is no script: every call
    // answers nullopt.
    class ScopedScriptHandler {
    public:
        explicit ScopedScriptHandler(Handler handler);
        ~ScopedScriptHandler();
        ScopedScriptHandler(const ScopedScriptHandler&) = delete;
        ScopedScriptHandler& operator=(const ScopedScriptHandler&) = delete;

    private:
        int previousDispatch_;
        Handler previousHandler_;
    };

    static bool importToItunes(const TrackRecordPtr& track);
    // Sends "update_track_metadata" 18 items: the persistent id, the 16 fields the meta
    // preferences choose from, and the duration ("length", milliseconds; null when the record
    // has none).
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
