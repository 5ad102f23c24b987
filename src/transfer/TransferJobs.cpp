#include "transfer/TransferJobs.h"

#include "itunes/iTunesLibrary.h"
#include "itunes/iTunesWrapper.h"
#include "media_library/TrackKeys.h"
#include "platform/Dialogs.h"
#include "platform/MainThread.h"
#include "platform/SystemLog.h"
#include "settings/Helpers.h"
#include "settings/Settings.h"
#include "transfer/Log.h"

#include <QDir>
#include <QElapsedTimer>
#include <QScopeGuard>

#include <exception>

namespace {

void logFailure(const char* where, const std::exception* e)
{
    platform::systemLog(QString("%1 failed unexpectedly: %2").arg(where, e ? e->what() : "unknown error"));
}

// The table's reloads during a job: a changed icon is drawn at the next reload, and reloads
// come at most once a second (each one redraws the whole table on the main thread); flush()
// draws what is still waiting.
class TableReloads {
public:
    static constexpr qint64 kIntervalMs = 1000;

    explicit TableReloads(const TracksTransfer::TableReload& table) : table_(table) {}
    TableReloads(const TableReloads&) = delete;
    TableReloads& operator=(const TableReloads&) = delete;

    void changed()
    {
        waiting_ = true;
        if (!sinceReload_.isValid() || sinceReload_.elapsed() >= kIntervalMs)
            flush();
    }
    void flush()
    {
        if (!waiting_)
            return;
        waiting_ = false;
        TracksTransfer::updateStatus(table_);
        sinceReload_.start();
    }

private:
    const TracksTransfer::TableReload& table_;
    bool waiting_ = false;
    QElapsedTimer sinceReload_;
};

// The steps of one track in the music-library loop. False when any of them fails.
bool transferOneTrack(const TrackRecordPtr& track, const iMobileDevicePtr& device,
                      const std::optional<QString>& playlist, bool addToLibrary, bool addToPlaylist, bool avoid,
                      TableReloads& table, platform::Progress& progress, const MediaLoaderPtr& loader)
{
    const QString title = track->stringValue(TrackKeys::Title);
    progress.startJob(QString("Copying %1").arg(title), true);
    track->setString(TrackKeys::IconStatus, TracksTransfer::kIconDownloading);
    table.changed();

    const auto failed = [&](const char* step) {
        qCDebug(lcTransfer).noquote() << "the transfer of" << track->stringValue(TrackKeys::Location) << "failed at"
                                      << step;
        return false;
    };
    if (!TracksTransfer::transferSingleTrack(track, device, avoid))
        return failed("the copy");

    if (!addToLibrary)
        return true;
    // The import, its metadata, the path lookup and the playlist in one hand-over to the main
    // thread: the track is wholly in the library before the next one starts (or a cancel stops
    // the job).
    const char* failedStep = nullptr;
    iTunesWrapper::runTogether([&] {
        if (track->hasText(TrackKeys::Macpath) && !track->hasText(TrackKeys::PersistentID)) {
            progress.startJob(QString("Adding %1 to iTunes Library...").arg(title), false);
            track->setString(TrackKeys::IconStatus, TracksTransfer::kIconAddingToLibrary);
            table.changed();
            if (!iTunesWrapper::importToItunes(track)) {
                failedStep = "the addition to the music library";
                return;
            }
        }
        if (track->hasText(TrackKeys::PersistentID)) {
            progress.startJob(QString("Adding %1 into iTunes Playlist...").arg(title), false);
            if (!TracksTransfer::addTrackToITunes(track, device, addToPlaylist, playlist, loader))
                failedStep = "the addition to the playlist";
        }
    });
    if (failedStep)
        return failed(failedStep);
    return true;
}

}   // namespace

std::optional<platform::Dialogs::Alert> TransferJobs::destinationAlert(const TransferJob& job)
{
    if (job.tracks.empty())
        return std::nullopt;
    const QString folder = job.toPath ? *job.toPath : Settings::settings().transferDestinationPath();
    const QString advice = job.toPath ? QStringLiteral("Choose a folder such as one in your home folder.")
                                      : QStringLiteral("Choose the folder in the Transfer pane of the preferences.");
    if (Helpers::IsEmpty(folder))
        return platform::Dialogs::Alert{job.toPath ? QStringLiteral("No folder was chosen.")
                                                   : QStringLiteral("No folder is set for transferred tracks."),
                                        advice,
                                        {"OK"}};
    const std::optional<QString> path = TracksTransfer::destinationFolderPath(folder);
    if (path && QDir::isAbsolutePath(*path))
        return std::nullopt;
    const QString message = job.toPath
                                ? QString("The folder \"%1\" is not a full path.").arg(folder)
                                : QString("The folder for transferred tracks, \"%1\", is not a full path.").arg(folder);
    return platform::Dialogs::Alert{message, advice, {"OK"}};
}

void TransferJobs::copyTracksProc(const TransferJob& job, const iMobileDevicePtr& device, platform::Progress& progress,
                                  const TracksTransfer::TableReload& table, const std::function<void()>& pausePlayers)
{
    progress.waitForRunning();
    // The window closes whatever happens below.
    auto end = qScopeGuard([&] {
        progress.close();
        if (device && device->implementsSetCopyDelegate())
            device->setCopyDelegate(nullptr);
    });
    try {
        // A folder that cannot take the tracks fails the whole job before any track is tried.
        if (const std::optional<platform::Dialogs::Alert> alert = destinationAlert(job)) {
            platform::performOnMainThreadAndWait([&alert] { platform::dialogs().runAlert(*alert); });
            return;
        }
        if (Settings::settings().pauseITunesPlaying() && pausePlayers)
            pausePlayers();
        // Each import is in the library before the next track starts; the library's file is
        // written once, at the end of the job.
        iTunesWrapper::holdLibrarySaves(true);
        auto save = qScopeGuard([] {
            // The tracks are in the library all the same: the user learns that its file is behind.
            if (const std::optional<QString> failure = iTunesWrapper::holdLibrarySaves(false))
                platform::performOnMainThreadAndWait([&failure] {
                    platform::dialogs().runAlert({*failure, kLibraryNotSavedAdvice, {"OK"}});
                });
        });
        if (job.toPath)
            transferTracksTo(job.tracks, device, *job.toPath, table, progress);
        else
            transferTracksInto(job.tracks, device, job.playlist, true, job.addToPlaylist, table, progress, job.loader);
    } catch (const std::exception& e) {
        platform::systemLog(QString("The transfer stopped unexpectedly: %1").arg(e.what()));
    } catch (...) {
        platform::systemLog("The transfer stopped unexpectedly");
    }
}

void TransferJobs::transferTracksInto(const TrackList& tracks, const iMobileDevicePtr& device,
                                      const std::optional<QString>& playlist, bool addToLibrary, bool addToPlaylist,
                                      const TracksTransfer::TableReload& table, platform::Progress& progress,
                                      const MediaLoaderPtr& loader)
{
    progress.setCancel(false);
    if (tracks.empty()) {
        platform::performOnMainThreadAndWait([] {
            platform::dialogs().runAlert({kNoSelectionMessage, QString(), {"OK"}});
        });
        return;
    }
    const bool avoid = Settings::settings().avoidDuplicates();
    // The index of the device's playlists that each track's placement asks is built here, on the
    // worker, not in the first track's hand-over to the main thread.
    if (addToLibrary && addToPlaylist && !playlist && loader)
        loader->playlistIndex();
    // The tracks the library did not hold yet: once one of them is in it, the library index is
    // brought up to date (below).
    TrackList notInLibrary;
    for (const TrackRecordPtr& track : tracks)
        if (track && !track->hasText(TrackKeys::PersistentID))
            notInLibrary.push_back(track);
    TableReloads reloads(table);
    const int n = static_cast<int>(tracks.size());
    for (int i = 1; i <= n; ++i) {
        if (progress.canceled())
            break;   // the remaining tracks keep their icons
        const TrackRecordPtr& track = tracks[static_cast<size_t>(i - 1)];
        if (!track)
            continue;
        progress.startTask(QString("Transferring track %1 of %2").arg(i).arg(n));
        bool ok = false;
        try {
            ok = transferOneTrack(track, device, playlist, addToLibrary, addToPlaylist, avoid, reloads, progress,
                                  loader);
        } catch (const std::exception& e) {
            logFailure("Transferring a track", &e);
            ok = false;
        } catch (...) {
            logFailure("Transferring a track", nullptr);
            ok = false;
        }
        TracksTransfer::updateStatusForTrack(track, ok);
        reloads.changed();
        progress.updateTaskProgress(i, n);
    }
    QStringList imported;
    for (const TrackRecordPtr& track : notInLibrary)
        if (track->hasText(TrackKeys::PersistentID))
            imported.append(track->stringValue(TrackKeys::PersistentID));
    // The marking ends with a redraw of its own.
    if (!imported.isEmpty())
        markTracksInLibrary(loader ? loader->allTracks() : tracks, imported, table);
    else
        reloads.flush();
}

void TransferJobs::markTracksInLibrary(const TrackList& tracks, const QStringList& imported,
                                       const TracksTransfer::TableReload& table)
{
    // The index is what every later load of the run matches against, so it learns the tracks
    // now in the library; the device's other records of the same songs are marked at once.
    try {
        iTunesLibrary::itLibrary().learnTracks(imported);
        // A track whose transfer failed keeps showing it, also when the library now holds a
        // song of the same names.
        for (const TrackRecordPtr& track : tracks)
            if (track && !track->hasText(TrackKeys::PersistentID) &&
                track->stringValue(TrackKeys::IconStatus) != TracksTransfer::kIconFailed)
                iTunesLibrary::isTrackInITunes(track);
    } catch (const std::exception& e) {
        logFailure("Reading the music library", &e);
    } catch (...) {
        logFailure("Reading the music library", nullptr);
    }
    TracksTransfer::updateStatus(table);
}

void TransferJobs::transferTracksTo(const TrackList& tracks, const iMobileDevicePtr& device, const QString& folder,
                                    const TracksTransfer::TableReload& table, platform::Progress& progress)
{
    const int n = static_cast<int>(tracks.size());
    TableReloads reloads(table);
    progress.startTask("Prepare to copy tracks...");
    for (int i = 1; i <= n; ++i) {
        if (progress.canceled())
            break;
        const TrackRecordPtr& track = tracks[static_cast<size_t>(i - 1)];
        if (track && Helpers::IsEmpty(track->stringValue(TrackKeys::Location))) {
            // No file to copy: the track fails as a failed copy does, not left out unseen.
            TracksTransfer::updateStatusForTrack(track, false);
            reloads.changed();
        } else if (track) {
            progress.startJob(QString("Copying %1").arg(track->stringValue(TrackKeys::Title)), true);
            bool ok = false;
            try {
                ok = TracksTransfer::copyTrackInto(track, device, folder);
            } catch (const std::exception& e) {
                logFailure("Copying a track", &e);
            } catch (...) {
                logFailure("Copying a track", nullptr);
            }
            if (!ok) {
                TracksTransfer::updateStatusForTrack(track, false);
                reloads.changed();
            }
            progress.startTask(QString("%1 / %2 copied").arg(i).arg(n));
        }
        progress.updateTaskProgress(i, n);
    }
    reloads.flush();
}
