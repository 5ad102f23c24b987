#pragma once

#include "devices/iMobileDevice.h"
#include "media_library/TrackRecord.h"
#include "transfer/TracksTransfer.h"

#include <QString>

#include <optional>

// One transfer job, built on the main thread and handed to the worker.
struct TransferJob {
    TrackList tracks;                     // in order
    bool addToPlaylist = false;           // after the import, also place each track in a playlist
    std::optional<QString> playlist;      // none: the playlist named like the track's device playlist
    std::optional<QString> toPath;        // a folder: a plain copy into it, without the music library
};

// The two loops of a transfer job over its tracks, on the worker thread, reporting through the
// progress window. Every track whose step fails, in either loop, shows the failure icon.
class TransferJobs {
public:
    TransferJobs() = delete;

    static constexpr const char* kNoSelectionMessage = "You must select at least one track before you can transfer.";

    // Copies each track (unless the music library holds it and duplicates are avoided), imports
    // it and places it in the playlist; the table is redrawn after each change of a status icon.
    static void transferTracksInto(const TrackList& tracks, const iMobileDevicePtr& device,
                                   const std::optional<QString>& playlist, bool addToLibrary, bool addToPlaylist,
                                   const TracksTransfer::TableReload& table);
    // Copies each track that has a file into the folder under its pattern name.
    static void transferTracksTo(const TrackList& tracks, const iMobileDevicePtr& device, const QString& folder,
                                 const TracksTransfer::TableReload& table);
};
