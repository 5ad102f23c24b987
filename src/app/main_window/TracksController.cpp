/*
 * Joins the source outline, the tracks table and the toolbar of the main window, and runs the
 * transfer commands on what they show. The constructor makes the parts; awakeFromNib() later puts
 * their widgets into the window and only then connects their signals. Outline and table events are
 * passed on to the controller of each part. The transfer commands fill a TransferJob and end in
 * runJob(), which copies on a worker thread while the calling thread keeps handling events. The
 * progress object links the two sides: byte counts are written to it and the cancel state is read
 * from it.
 */
#include "app/main_window/TracksController.h"

#include "app/AppNotifications.h"
#include "app/main_window/AppController.h"
#include "app/main_window/SourceOutline.h"
#include "app/main_window/SourceOutlineController.h"
#include "app/main_window/TracksPage.h"
#include "app/main_window/TracksTableController.h"
#include "app/main_window/TracksTableModel.h"
#include "app/main_window/TracksToolbar.h"
#include "app/player/ApplicationPlayer.h"
#include "app/views/GradientView.h"
#include "app/windows/ActivityController.h"
#include "app/windows/ActivityProgress.h"
#include "app/windows/PrefController.h"
#include "app/windows/WindowSupport.h"
#include "devices/iPhoneDevice.h"
#include "itunes/iTunesLibrary.h"
#include "platform/Dialogs.h"
#include "platform/MainThread.h"
#include "settings/Helpers.h"
#include "settings/Settings.h"
#include "ui_MainMenu.h"

#include <QAction>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QStackedWidget>
#include <QToolBar>
#include <QVBoxLayout>
#include <QWidgetAction>

#include <atomic>
#include <thread>

namespace {

// The playlist a job's tracks go to by the preferences: a blank name stored is the default
// playlist, which the preferences window shows for it; with no name stored each track goes to
// the playlist of its device playlist.
std::optional<QString> preferredPlaylist(const Settings& s)
{
    const std::optional<QString> name = s.defaultPlaylistName();
    if (name && Helpers::IsEmpty(*name))
        return PrefController::kDefaultPlaylist;
    return name;
}

}   // namespace

const QString& TracksController::diskFolderName()
{
    // Static because the name is returned by reference and has to outlive the call.
    static const QString name = QStringLiteral(".TavrelDisk");
    return name;
}

TracksController::TracksController(QMainWindow* window, Ui::MainMenu* ui, Services services, QObject* parent)
    : QObject(parent), window_(window), ui_(ui), services_(std::move(services)),
      progress_(std::make_unique<ActivityProgress>())
{
    player_ = services_.player ? services_.player : &applicationPlayer();
    // Missing services get their defaults before services_ is handed to the outline and table
    // controllers below, so both receive the completed set.
    if (!services_.pausePlayers)
        services_.pausePlayers = [] { iTunesLibrary::pauseiTunesPlaying(); };
    if (!services_.isJailbreak)
        services_.isJailbreak = [](const iMobileDevicePtr& device) {
            // The cast gives null for a null device and for one that is not an iPhoneDevice, and
            // both then count as not jailbroken.
            const auto* phone = dynamic_cast<const iPhoneDevice*>(device.get());
            return phone && phone->isJailbreak();
        };

    // The toolbar comes first because the outline and table controllers are constructed with a
    // reference to it.
    toolbar_ = new TracksToolbar(ui_->toolbar, player_, this);
    outline_ = new SourceOutlineController(*this, *toolbar_, services_, this);
    table_ = new TracksTableController(*this, *toolbar_, player_, services_, this);

    // Stands for the device file browser until it hands over its own page.
    fsPage_ = new QWidget();
    // Made without a parent, so this object has to delete it until the window's page stack takes
    // it over.
    fsPage_->setObjectName("fs");
    auto* fsLayout = new QVBoxLayout(fsPage_);
    auto* fsNote = new QLabel("The files of this device are not shown here yet.", fsPage_);
    fsNote->setTextFormat(Qt::PlainText);
    fsNote->setAlignment(Qt::AlignCenter);
    fsLayout->addWidget(fsNote);
}

TracksController::~TracksController()
{
    // Observation ends before anything is torn down. The QPointer in the handlers is no help at
    // this point, as it turns null only in QObject's own destructor, which runs after this body.
    observers_.clear();
    if (!awake_) {
        // Never placed into the window: still ours.
        delete olPlaylist();
        // The table and outline controllers are children of this object and are deleted after this
        // body, so their widgets can still be reached through them here.
        delete tracksPage();
        delete fsPage_;
    }
}

void TracksController::awakeFromNib()
{
    // A second run would add the pages again and connect the signals twice, so that one click
    // would start two jobs.
    if (awake_)
        return;
    // From here on the window owns the placed widgets. The destructor and setFileBrowserPage()
    // both go by this flag.
    awake_ = true;

    ui_->sourcePaneLayout->addWidget(olPlaylist());
    ui_->contentPages->addWidget(tracksPage());
    if (fileBrowserPage_)
        ui_->contentPages->addWidget(fileBrowserPage_);
    else
        ui_->contentPages->addWidget(fsPage_);
    toolbar_->attach();

    // An empty status line over the device information page.
    txStatus()->setText("");
    tabContents()->setCurrentIndex(0);
    // No outline and no rows yet.
    outlineModel()->clear();
    // The models are emptied before the selection signals are connected further down, so this
    // reset does not run the selection handlers.
    tracksModel()->setTracks({});
    connect(tbTracks(), &TableViewWithContextMenu::doubleClickedRow, this, &TracksController::OnTracksTableDoubleClick);
    // The bar under the table.
    GradientView* bottom = tracksPage()->bottomView();
    bottom->setStartColor(QColor::fromRgbF(205 / 255.0f, 207 / 255.0f, 208 / 255.0f));
    bottom->setEndColor(QColor::fromRgbF(159 / 255.0f, 163 / 255.0f, 166 / 255.0f));
    bottom->matchTextToFill();
    auto& center = platform::NotificationCenter::defaultCenter();
    // The handlers hold a guarded pointer instead of this, so a notification that arrives after
    // the controller is gone does nothing.
    QPointer<TracksController> self(this);
    observers_.emplace_back(center, center.addObserver(AppNotifications::ReloadMediaTracks,
                                                       [self](const platform::Notification& n) {
                                                           if (self)
                                                               self->OnReloadMediaTracks(n.objectAs<MediaLoaderPtr>());
                                                       }));
    observers_.emplace_back(center, center.addObserver(AppNotifications::TransferAllTracks,
                                                       [self](const platform::Notification&) {
                                                           if (self)
                                                               self->OnTransferAllTracks();
                                                       }));
    // The player's controls are the view of the player item (made with the items); the
    // outline's cell is set by the view itself.

    toolbar_->showNoItems();

    // Selection changes during a rebuild come from the outline being refilled, not from a choice,
    // and must not switch the page.
    connect(olPlaylist()->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        if (!outline_->isRebuilding())
            outlineViewSelected();
    });
    // Choosing the chosen node again runs the choice again (the status line is refreshed).
    connect(olPlaylist(), &SourceOutlineView::chosenAgain, this, [this] {
        if (!outline_->isRebuilding())
            outlineViewSelected();
    });
    // This connects to the selection model the view has now. Giving the view another model later
    // would replace its selection model and lose the connection, so the table's model has to be in
    // place before this line.
    connect(tbTracks()->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &TracksController::tableViewSelectionDidChange);
    connect(tbTracks()->horizontalHeader(), &QHeaderView::sortIndicatorChanged, this,
            &TracksController::sortDescriptorsDidChange);
    // textChanged also fires when the text is set by code, so clearing the field from the program
    // runs the search too.
    connect(searchField(), &QLineEdit::textChanged, this, &TracksController::OnSearchTrack);
    connect(tracksPage()->btnSelectAll(), &QPushButton::clicked, this, &TracksController::OnSelectAll);
    connect(tracksPage()->btnSelectInverse(), &QPushButton::clicked, this, &TracksController::OnSelectInverse);

    // Whatever its name suggests, this action copies the selected rows only. The loader's full
    // list goes through actTransferAllTracks().
    connect(tbiTransferAll(), &QAction::triggered, this, &TracksController::OnTransferSelected);
    connect(tbiCopyDevice(), &QAction::triggered, this, &TracksController::OnCopyToMac);
    connect(tbiSendiTunes(), &QAction::triggered, this, &TracksController::OnCopyToITunes);
    connect(toolbar_->actCopyAddToiTunes(), &QAction::triggered, this, &TracksController::OnCopyAddToiTunes);
    connect(toolbar_->actTransferAllTracks(), &QAction::triggered, this, &TracksController::OnTransferAllTracks);
    // Without an AppController the sync falls back to the TransferAllTracks notification, which
    // the observer registered above picks up and turns into OnTransferAllTracks().
    connect(tbiSync(), &QAction::triggered, this, [] {
        if (AppController* app = AppController::app())
            app->OnAutoSync();
        else
            platform::NotificationCenter::defaultCenter().post(AppNotifications::TransferAllTracks);
    });
    // The menu shares its QAction objects with the connections above, so a command picked there
    // runs the same slot, and enabling or disabling an action shows in the menu as well.
    tbTracks()->setContextActions({tbiTransferAll(), tbiCopyDevice(), tbiSendiTunes(), toolbar_->actCopyAddToiTunes(),
                                   toolbar_->actTransferAllTracks()});
}

// ---- state and outlets ---------------------------------------------------------------------

MediaLoaderPtr TracksController::loader() const { return outline_->loader(); }
iPodPlaylistPtr TracksController::currentPlaylist() const { return outline_->currentPlaylist(); }
const TrackList& TracksController::displayTracks() const { return table_->model()->tracks(); }
QString TracksController::keywords() const { return table_->keywords(); }
TrackList TracksController::selectedTracks() const { return table_->selectedTracks(); }

SourceOutlineModel* TracksController::outlineModel() const { return outline_->model(); }
SourceOutlineView* TracksController::olPlaylist() const { return outline_->view(); }
TracksTableModel* TracksController::tracksModel() const { return table_->model(); }
TracksPage* TracksController::tracksPage() const { return table_->page(); }
TableViewWithContextMenu* TracksController::tbTracks() const { return tracksPage()->tbTracks(); }
QLabel* TracksController::txStatus() const { return tracksPage()->txStatus(); }
QStackedWidget* TracksController::tabContents() const { return ui_->contentPages; }
QToolBar* TracksController::toolbar() const { return ui_->toolbar; }
QLineEdit* TracksController::searchField() const { return toolbar_->searchField(); }
QWidget* TracksController::fileBrowserPage() const { return fileBrowserPage_ ? fileBrowserPage_.data() : fsPage_; }

QAction* TracksController::tbiTransferAll() const { return toolbar_->tbiTransferAll(); }
QAction* TracksController::tbiCopyDevice() const { return toolbar_->tbiCopyDevice(); }
QAction* TracksController::tbiSendiTunes() const { return toolbar_->tbiSendiTunes(); }
QAction* TracksController::tbiNewFolder() const { return toolbar_->tbiNewFolder(); }
QAction* TracksController::tbiDownload() const { return toolbar_->tbiDownload(); }
QAction* TracksController::tbiUpload() const { return toolbar_->tbiUpload(); }
QAction* TracksController::tbiDelete() const { return toolbar_->tbiDelete(); }
QAction* TracksController::tbiSync() const { return toolbar_->tbiSync(); }
QWidgetAction* TracksController::playerItem() const { return toolbar_->playerItem(); }
QStringList TracksController::toolbarIdentifiers() const { return toolbar_->identifiers(); }
int TracksController::toolbarFit() const { return toolbar_->fit(); }

void TracksController::setFileBrowserPage(QWidget* page)
{
    // Null is ignored, so a page once set cannot be taken back through this method.
    if (!page || page == fileBrowserPage_)
        return;
    fileBrowserPage_ = page;
    // Before awakeFromNib() the page is only remembered, and is placed there. The index check
    // keeps a page that is already in the stack from being added again.
    if (awake_ && tabContents()->indexOf(page) < 0)
        tabContents()->addWidget(page);
    // The stand-in is not needed any more.
    if (fsPage_) {
        // removeWidget() only takes the page out of the stack and does not delete it, hence the
        // delete that follows.
        if (awake_)
            tabContents()->removeWidget(fsPage_);
        delete fsPage_;
        fsPage_ = nullptr;
    }
}

// ---- source outline ------------------------------------------------------------------------

void TracksController::OnReloadMediaTracks(const MediaLoaderPtr& loader) { outline_->rebuild(loader); }
void TracksController::outlineViewSelected() { outline_->choose(); }
QString TracksController::imageNameForPlaylistType(int32_t type)
{
    return SourceOutlineController::imageNameForPlaylistType(type);
}
QPixmap TracksController::imageForPlaylistType(int32_t type)
{
    return SourceOutlineController::imageForPlaylistType(type);
}
QPixmap TracksController::imageForPlaylist(const iPodPlaylistPtr& playlist)
{
    return SourceOutlineController::imageForPlaylist(playlist);
}
bool TracksController::shouldSelectItem(const PlaylistViewItem* node) { return node && node->isSelectable(); }
void TracksController::setFileRootMaker(FileRootMaker maker) { outline_->setFileRootMaker(std::move(maker)); }
const QVariantMap& TracksController::nodeCaches() const { return outline_->nodeCaches(); }

// ---- tracks table --------------------------------------------------------------------------

void TracksController::refreshTracksToDisplay() { table_->refresh(); }
// Without a list of its own the status describes the rows now displayed, not the selection.
void TracksController::updateItemsStatus() { table_->updateItemsStatus(displayTracks()); }
void TracksController::updateItemsStatus(const TrackList& list) { table_->updateItemsStatus(list); }
TrackList TracksController::tracksOfPlaylist(const iPodPlaylistPtr& playlist) const
{
    return table_->tracksOfPlaylist(playlist);
}
TrackList TracksController::tracksForTypeOfPlaylist(const iPodPlaylistPtr& playlist) const
{
    return table_->tracksForTypeOfPlaylist(playlist);
}
void TracksController::OnSearchTrack() { table_->search(); }
void TracksController::OnSelectAll() { table_->selectAll(); }
void TracksController::OnSelectInverse() { table_->selectInverse(); }
void TracksController::OnTracksTableDoubleClick(int clickedRow) { table_->doubleClick(clickedRow); }
void TracksController::tableViewSelectionDidChange() { table_->selectionDidChange(); }
void TracksController::sortDescriptorsDidChange(int column, Qt::SortOrder order) { table_->sortBy(column, order); }
void TracksController::setTrackInfoMaker(TrackInfoMaker maker) { table_->setTrackInfoMaker(std::move(maker)); }
void TracksController::setPreviewPanelOpener(std::function<void()> opener)
{
    table_->setPreviewPanelOpener(std::move(opener));
}

// ---- transfer ------------------------------------------------------------------------------

void TracksController::OnTransferSelected()
{
    TransferJob job;
    job.tracks = selectedTracks();
    if (job.tracks.empty()) {
        // This is the one transfer command that tells the user about an empty selection; the other
        // selection commands return silently.
        platform::dialogs().runAlert({TransferJobs::kNoSelectionMessage, QString(), {"OK"}});
        return;
    }
    const Settings& s = Settings::settings();
    // Adding to a playlist is fixed here, whatever the addToPlaylist() setting says. That setting
    // counts only in OnCopyAddToiTunes() and OnTransferAllTracks().
    job.addToPlaylist = true;
    // With choosePlaylist() on, the stored playlist name is deliberately not applied and the job's
    // playlist stays as constructed.
    if (!s.choosePlaylist())
        job.playlist = preferredPlaylist(s);
    runJob(std::move(job));
}

void TracksController::OnCopyToMac()
{
    TransferJob job;
    job.tracks = selectedTracks();
    if (job.tracks.empty())
        return;
    // The selection is read before the dialog opens, so the job copies what was selected when the
    // command was given. No folder means the dialog was dismissed, and nothing is started.
    const std::optional<QString> folder = platform::dialogs().chooseFolder("Choose a Location", QString(), "Save");
    if (!folder)
        return;
    job.toPath = *folder;
    runJob(std::move(job));
}

void TracksController::OnCopyToITunes()
{
    TransferJob job;
    job.tracks = selectedTracks();
    if (job.tracks.empty())
        return;
    // Playlists are switched off explicitly, and neither a folder nor a playlist name is set.
    job.addToPlaylist = false;
    runJob(std::move(job));
}

void TracksController::OnCopyAddToiTunes()
{
    TransferJob job;
    job.tracks = selectedTracks();
    if (job.tracks.empty())
        return;
    const Settings& s = Settings::settings();
    // The playlist name is filled in even when the setting turns adding off, so code that reads
    // the job has to look at addToPlaylist first.
    job.addToPlaylist = s.addToPlaylist();
    job.playlist = preferredPlaylist(s);
    runJob(std::move(job));
}

void TracksController::OnTransferAllTracks()
{
    TransferJob job;
    // Takes all tracks of the loader, whatever is selected or searched for. Without a loader the
    // list stays empty, and the job still goes to runJob() with no check here.
    if (const MediaLoaderPtr shown = loader())
        job.tracks = shown->allTracks();
    const Settings& s = Settings::settings();
    job.addToPlaylist = s.addToPlaylist();
    job.playlist = preferredPlaylist(s);
    runJob(std::move(job));
}

// Returns only when the copy has ended, although events are handled meanwhile. The job is taken by
// value because it is moved into the worker.
void TracksController::runJob(TransferJob job)
{
    // A job whose tracks have nowhere to go fails at once, with no progress window.
    if (const std::optional<platform::Dialogs::Alert> alert = TransferJobs::destinationAlert(job)) {
        platform::dialogs().runAlert(*alert);
        return;
    }
    // The job keeps the loader it started with, so a reload that gives the outline another loader
    // during the copy does not change the source.
    job.loader = loader();
    const iMobileDevicePtr device = job.loader ? job.loader->myDevice() : nullptr;
    // The delegate is set before the worker starts, so that transferBytes() and shouldContinue()
    // below are in place from the first track on.
    if (device && device->implementsSetCopyDelegate())
        device->setCopyDelegate(this);
    // The worker holds a reference to this local flag, so this function must not return before the
    // worker is joined.
    std::atomic<bool> finished{false};
    // After this statement the local job is moved from and must not be read, which is why the
    // device was fetched from it beforehand.
    std::thread worker([this, job = std::move(job), device, &finished] {
        copyTracksProc(job, device);
        // The flag is set before the wake-up. The other way round, the poll could wake, still read
        // false and go back to waiting.
        finished.store(true);
        platform::wakePolls();
    });
    // The worker must already be running here, since it is the one that closes this window.
    ActivityController::Show();
    // The worker has closed the window; what it does after that never waits for this thread.
    WindowSupport::pollEventLoopUntil([&finished] { return finished.load(); });
    // Only the wake-up call can still be pending in the worker, so this wait is short. It cannot
    // be dropped: destroying a std::thread that is still joinable terminates the program.
    worker.join();
}

void TracksController::copyTracksProc(const TransferJob& job, const iMobileDevicePtr& device)
{
    // Runs on the worker thread. The reload callback holds a guarded pointer to the model, so a
    // reload requested after the model is gone is skipped.
    QPointer<TracksTableModel> model(tracksModel());
    const TracksTransfer::TableReload table = [model] {
        if (model)
            model->reloadData();
    };
    // progress_ belongs to the controller and is used again for each job, and it is the same
    // object the two delegate methods below work on.
    TransferJobs::copyTracksProc(job, device, *progress_, table, services_.pausePlayers);
}

void TracksController::transferBytes(int64_t done, int64_t total) { progress_->updateJobProgress(done, total); }

// Turns false once the progress object reports a cancel, which is how a cancel reaches a copy in
// progress on the device.
bool TracksController::shouldContinue() { return !progress_->canceled(); }
