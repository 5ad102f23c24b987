#pragma once

#include "devices/iMobileDevice.h"
#include "media_library/MediaLoader.h"
#include "media_library/TrackRecord.h"
#include "platform/Dialogs.h"
#include "platform/Progress.h"
#include "transfer/TracksTransfer.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

// One transfer job, built on the main thread and handed to the worker.
struct TransferJob {
    TrackList tracks;                  // in order
    bool addToPlaylist = false;        // after the import, also place each track in a playlist
    std::optional<QString> playlist;   // none: the playlist named like the track's device playlist
    std::optional<QString> toPath;     // a folder: a plain copy into it, without the music library
    MediaLoaderPtr loader;             // the shown device's loader, whose playlists name the playlist
};

// The worker's side of a transfer job: its body and the two loops over its tracks, reporting
// through a progress. Every track whose step fails, in either loop, shows the failure icon.
class TransferJobs {
public:
    TransferJobs() = delete;

    static constexpr const char* kNoSelectionMessage = "You must select at least one track before you can transfer.";
    // Below the library's own message when its file could not be written at the end of a job.
    static constexpr const char* kLibraryNotSavedAdvice =
        "The copied tracks stay in the music library while the application runs, and it is saved again at the "
        "next change and when you quit. Make room on the disk, or check that the library's folder can be written.";

    // The alert for a job with tracks whose folder cannot take them: the folder of a copy to a
    // folder, or the destination of the preferences for the other jobs, is not set or is not a
    // full path (a relative one would put the tracks under the process's working folder).
    // Nothing when the folder will do, or when the job has no tracks.
    static std::optional<platform::Dialogs::Alert> destinationAlert(const TransferJob& job);

    // The body of a job's worker thread: waits for the progress to run, pauses the other players
    // when the preferences ask for it, runs the job's loop (a folder copy when the job has a
    // folder, the music-library transfer otherwise) and ends with the progress closed and the
    // device's copy delegate taken off, whatever happened.
    static void copyTracksProc(const TransferJob& job, const iMobileDevicePtr& device, platform::Progress& progress,
                               const TracksTransfer::TableReload& table, const std::function<void()>& pausePlayers);

    // Copies each track (unless the music library holds it and duplicates are avoided), imports
    // it and places it in the playlist (none: the one named like its playlist in the loader);
    // the table is redrawn at most once a second while icons change, and at the end. When a
    // track got into the library, the loader's tracks (the job's without a loader) are marked
    // as a load would.
    static void transferTracksInto(const TrackList& tracks, const iMobileDevicePtr& device,
                                   const std::optional<QString>& playlist, bool addToLibrary, bool addToPlaylist,
                                   const TracksTransfer::TableReload& table, platform::Progress& progress,
                                   const MediaLoaderPtr& loader);
    // Adds the tracks just imported (their persistent IDs) to the music library's index and
    // marks every record of tracks that the library holds and that carries no mark yet, nor the
    // failure icon of a transfer; the table is redrawn.
    static void markTracksInLibrary(const TrackList& tracks, const QStringList& imported,
                                    const TracksTransfer::TableReload& table);
    // Copies each track that has a file into the folder under its pattern name.
    static void transferTracksTo(const TrackList& tracks, const iMobileDevicePtr& device, const QString& folder,
                                 const TracksTransfer::TableReload& table, platform::Progress& progress);
};
