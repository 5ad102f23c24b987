#pragma once

#include "app/main_window/PlaylistViewItem.h"
#include "devices/iMobileDevice.h"
#include "media_library/MediaLoader.h"
#include "platform/NotificationCenter.h"
#include "platform/Progress.h"
#include "transfer/TransferJobs.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <vector>

class MusicPlayer;
class QAction;
class QLabel;
class QLineEdit;
class QMainWindow;
class QStackedWidget;
class QToolBar;
class QWidgetAction;
class SourceOutlineController;
class SourceOutlineModel;
class SourceOutlineView;
class TableViewWithContextMenu;
class TracksPage;
class TracksTableController;
class TracksTableModel;
class TracksToolbar;
namespace Ui {
class MainMenu;
}

// What the tracks page works with; every member has a default.
struct TracksControllerServices {
    MusicPlayer* player = nullptr;                              // default: the application's player
    std::function<void()> pausePlayers;                         // default: the music library's pause
    std::function<bool(const iMobileDevicePtr&)> isJailbreak;   // default: the iOS device's own answer
    QString welcomeDocument;                                    // default: the bundled welcome document
};

// The controller of the tracks page of the main window: the source outline of the shown device,
// the tracks table of the chosen playlist with its search, and the transfer commands that copy
// the chosen tracks to this computer and into the music library. The rest of the application
// talks to this class; the outline, the toolbar and the table are helpers it owns
// (SourceOutlineController, TracksToolbar, TracksTableController), and a job's worker runs in
// transfer/ (TransferJobs).
//
// Everything runs on the main thread, except the body of a transfer job, which runs on a worker
// thread of its own while the progress window holds the main thread in its modal loop.
class TracksController : public QObject, public iMobileDeviceCopyDelegate {
    Q_OBJECT
public:
    // The name of the hidden folder at the root of an iOS device's media file system that holds
    // the welcome document.
    static const QString& diskFolderName();
    static constexpr const char* kWelcomeDocument = "Welcome to Tavrel.pdf";

    using Services = TracksControllerServices;

    TracksController(QMainWindow* window, Ui::MainMenu* ui, Services services = {}, QObject* parent = nullptr);
    ~TracksController() override;

    // Set-up, once, on the main thread: the outline, the tracks page and the toolbar items are
    // placed into the main window, and the notifications observed.
    void awakeFromNib();

    // ---- Source outline -------------------------------------------------------------------
    // Rebuilds the outline for a device's loader (null: no device).
    void OnReloadMediaTracks(const MediaLoaderPtr& loader);
    // What choosing the selected node does: the page, the toolbar set and the table.
    void outlineViewSelected();
    static QString imageNameForPlaylistType(int32_t type);
    static QPixmap imageForPlaylistType(int32_t type);
    static QPixmap imageForPlaylist(const iPodPlaylistPtr& playlist);
    // Whether a node can be chosen (a null node cannot).
    static bool shouldSelectItem(const PlaylistViewItem* node);

    // The file-tree roots of the storage and apps items come from the device file tree, which
    // installs the maker: it answers the root to show for a kind (4 to 7) of a device, or an
    // invalid value when it has none. Without a maker those items switch the page and the
    // toolbar but show no files. Nothing needs to put a device back on its media service when
    // a playlist is chosen: the interface's operations always work there, and the file tree
    // names its own service for each of its calls (iMobileDevice::withService()).
    using FileRootMaker = std::function<QVariant(SourceItemType kind, const iMobileDevicePtr& device)>;
    void setFileRootMaker(FileRootMaker maker);
    // The roots made for the device shown, by "disk", "root", "file" and "app".
    const QVariantMap& nodeCaches() const;
    // The device file browser's page ("fs"), shown for the storage and apps items in place of
    // the stand-in page; the browser hands it over once. The page goes into the content pages
    // (and so to the window) when the controller is set up, or at once when it already is.
    void setFileBrowserPage(QWidget* page);

    // ---- Tracks table ---------------------------------------------------------------------
    void refreshTracksToDisplay();
    void updateItemsStatus();
    void updateItemsStatus(const TrackList& list);
    TrackList tracksOfPlaylist(const iPodPlaylistPtr& playlist) const;
    TrackList tracksForTypeOfPlaylist(const iPodPlaylistPtr& playlist) const;
    void OnSearchTrack();
    void OnSelectAll();
    void OnSelectInverse();
    // A double-click on a row (-1: outside the rows): previews the playable tracks.
    void OnTracksTableDoubleClick(int clickedRow);
    void tableViewSelectionDidChange();
    void sortDescriptorsDidChange(int column, Qt::SortOrder order);

    // The track info panel's side: the record shown for a track, and the opening of the panel.
    // Without a maker, the record holds the track's own values.
    using TrackInfoMaker = std::function<QVariantMap(const TrackRecordPtr& track)>;
    void setTrackInfoMaker(TrackInfoMaker maker);
    void setPreviewPanelOpener(std::function<void()> opener);

    // ---- Transfer -------------------------------------------------------------------------
    void OnTransferSelected();
    void OnCopyToMac();
    void OnCopyToITunes();
    void OnCopyAddToiTunes();
    void OnTransferAllTracks();
    // The worker's body; it reports through the progress window.
    void copyTracksProc(const TransferJob& job, const iMobileDevicePtr& device);
    // Copy-delegate callbacks, on the worker thread.
    void transferBytes(int64_t done, int64_t total) override;
    bool shouldContinue() override;

    // ---- State, for the window and for tests ----------------------------------------------
    MediaLoaderPtr loader() const;
    iPodPlaylistPtr currentPlaylist() const;
    const TrackList& displayTracks() const;
    QString keywords() const;
    TrackList selectedTracks() const;
    MusicPlayer* player() const { return player_; }

    SourceOutlineModel* outlineModel() const;
    SourceOutlineView* olPlaylist() const;
    TracksTableModel* tracksModel() const;
    TracksPage* tracksPage() const;
    TableViewWithContextMenu* tbTracks() const;
    QLabel* txStatus() const;
    QStackedWidget* tabContents() const;
    QToolBar* toolbar() const;
    QLineEdit* searchField() const;
    // The page shown for the storage and apps items: the file browser's, else the stand-in.
    QWidget* fileBrowserPage() const;

    QAction* tbiTransferAll() const;
    QAction* tbiCopyDevice() const;
    QAction* tbiSendiTunes() const;
    QAction* tbiNewFolder() const;
    QAction* tbiDownload() const;
    QAction* tbiUpload() const;
    QAction* tbiDelete() const;
    QAction* tbiSync() const;
    QWidgetAction* playerItem() const;
    // The identifiers of the toolbar's items, in order ("flexible" for a flexible space).
    QStringList toolbarIdentifiers() const;
    // How far the toolbar's items have given way to its width (0: not at all).
    int toolbarFit() const;

private:
    // Starts a job on its worker and holds the main thread in the progress window until it ends.
    void runJob(TransferJob job);

    QPointer<QMainWindow> window_;
    Ui::MainMenu* ui_;
    Services services_;
    MusicPlayer* player_ = nullptr;
    std::unique_ptr<platform::Progress> progress_;   // the progress window's

    // The helpers; each a child of this controller.
    TracksToolbar* toolbar_ = nullptr;
    SourceOutlineController* outline_ = nullptr;
    TracksTableController* table_ = nullptr;
    QWidget* fsPage_ = nullptr;           // the stand-in for the file browser's page
    QPointer<QWidget> fileBrowserPage_;   // the file browser's own, once handed over
    std::vector<platform::ObserverGuard> observers_;
    bool awake_ = false;
};
