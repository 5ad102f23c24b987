#pragma once

#include "devices/iMobileDevice.h"
#include "media_library/MediaLoader.h"
#include "media_library/TrackRecord.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

// The copy engine of the track transfer: names a track's file on this computer from the naming
// pattern, copies it from the device, avoids importing a track the music library already holds,
// places imported tracks in a music-library playlist and sets the status icon of the track's row.
// Class methods only; all of them run on the transfer worker thread. Preferences are read from
// Settings::settings() at each use.
class TracksTransfer {
public:
    TracksTransfer() = delete;

    // The tracks table's reload; run on the main thread by updateStatus(). Empty: no table.
    using TableReload = std::function<void()>;

    // Status icon names.
    static constexpr const char* kIconDownloading = "downloading";
    static constexpr const char* kIconAddingToLibrary = "addingToLibrary.png";
    static constexpr const char* kIconSucceeded = "already-in-itunes.png";
    static constexpr const char* kIconFailed = "error.png";

    // Makes the track's file available on this computer, into the folder "transferDestinationPath".
    // Without duplicate avoidance the track is copied and its "persistentID" dropped, so that it is
    // imported as a new library track; with it, a track the library already holds is not copied.
    static bool transferSingleTrack(const TrackRecordPtr& track, const iMobileDevicePtr& device, bool avoidDupes);

    // Brings "macpath" up to date from the music library and, when add is true, places the track in
    // the named playlist, or (no name) in the playlist named like the first playlist of the loader
    // (the shown device's; null: none) that holds it, master playlists aside. False when the library
    // does not know the track's file or the playlist call failed.
    static bool addTrackToITunes(const TrackRecordPtr& track, const iMobileDevicePtr& device, bool add,
                                 const std::optional<QString>& playlist, const MediaLoaderPtr& loader);
    // The name of the loader's playlist that the track of this pid belongs in: the first user
    // playlist that holds it, master playlists aside; a user playlist without a name, or none,
    // leaves it to the first public playlist that holds it. Nullopt: none, or it has no name.
    static std::optional<QString> devicePlaylistName(const MediaLoader& loader, const QVariant& pid);

    // Copies the track into the folder (an absolute path, or a file URL of the local host) under
    // its pattern name, applying the file-exists policy. False for an empty or relative folder.
    static bool copyTrackInto(const TrackRecordPtr& track, const iMobileDevicePtr& device, const QString& folder);
    // Copies the track's device file to exactly this path. The bytes go to a temporary file beside
    // the target, which replaces the target only when the device copy ran to its end.
    static bool copyTrackTo(const TrackRecordPtr& track, const iMobileDevicePtr& device, const QString& target);

    // The relative path of the track's file: folders and file name with extension.
    static QString generateTrackFileName(const TrackRecordPtr& track);
    static QString removeSpecialCharacters(const std::optional<QString>& text);
    static QString getUIntAsPathString(uint32_t value);
    // The target after the file-exists policy: the path itself, a numbered free name, or "" (skip).
    static std::optional<QString> incramentFilePathIfExists(const std::optional<QString>& path);
    // Creates the parent folder of the path with its intermediate folders.
    static void createFilePath(const QString& path);

    static void updateStatus(const TableReload& table);
    static void updateStatusForTrack(const TrackRecordPtr& track, bool succeeded);

    // The folder text of a destination: a file URL of the local host loses its scheme and host and
    // is percent-decoded (nullopt for a malformed escape); any other text is a path as it stands.
    static std::optional<QString> destinationFolderPath(const QString& folder);

private:
    // copyTrackTo(); with the pattern target the copy was named from, a file that took the target
    // meanwhile stays unless the file-exists policy overwrites, and the policy names another.
    static bool copyTrackToPath(const TrackRecordPtr& track, const iMobileDevicePtr& device, const QString& target,
                                const QString& patternTarget);
};
