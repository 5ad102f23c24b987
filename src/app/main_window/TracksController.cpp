#include "app/main_window/TracksController.h"

#include "app/main_window/AppController.h"
#include "app/main_window/SourceOutline.h"
#include "app/main_window/TracksPage.h"
#include "app/main_window/TracksTableModel.h"
#include "app/player/ApplicationPlayer.h"
#include "app/player/PlayerControls.h"
#include "app/views/GradientView.h"
#include "app/views/NamedImages.h"
#include "app/views/PlayerView.h"
#include "app/windows/ActivityController.h"
#include "app/windows/ActivityProgress.h"
#include "app/windows/WindowSupport.h"
#include "itunes/iTunesLibrary.h"
#include "platform/Dialogs.h"
#include "platform/SystemLog.h"
#include "platform/UserDefaults.h"
#include "player/MusicPlayer.h"
#include "player/PlayTracksInfo.h"
#include "settings/Helpers.h"
#include "settings/Settings.h"
#include "ui_MainMenu.h"

#include <QAction>
#include <QHBoxLayout>
#include <QHash>
#include <QHeaderView>
#include <QItemSelection>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QScopeGuard>
#include <QStackedWidget>
#include <QToolBar>
#include <QVBoxLayout>
#include <QWidgetAction>

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>

namespace {

constexpr QSize kOutlineIconSize(16, 16);

bool isIOSDevice(const iMobileDevicePtr& device)
{
    if (!device)
        return false;
    const int32_t type = device->deviceType();
    return type == iMobileDeviceTypeiPodTouch || type == iMobileDeviceTypeiPhone || type == iMobileDeviceTypeiPad;
}

// A playlist member id as a 64-bit integer: numbers by value, texts by their leading number.
qint64 memberID(const QVariant& id)
{
    if (id.typeId() == QMetaType::QString)
        return TrackRecord::leadingInteger(id.toString());
    return id.toLongLong();
}

const char* cacheKeyFor(SourceItemType kind)
{
    switch (kind) {
    case SourceItemDisk:
        return "disk";
    case SourceItemRootStorage:
        return "root";
    case SourceItemFileSystem:
        return "file";
    case SourceItemApps:
        return "app";
    default:
        return "";
    }
}

// An empty widget that takes the free width of a toolbar.
class FlexibleSpace : public QWidget {
public:
    explicit FlexibleSpace(QWidget* parent = nullptr) : QWidget(parent)
    {
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    }
};

// The search field of the toolbar: 150 wide when there is room, down to 100 when the window is
// too narrow for every item, so that it is not folded away into the toolbar's overflow menu.
class SearchField : public QLineEdit {
public:
    static constexpr int kWidth = 150;
    static constexpr int kMinimumWidth = 100;

    SearchField()
    {
        setMinimumWidth(kMinimumWidth);
        setMaximumWidth(kWidth);
    }
    QSize sizeHint() const override { return QSize(kWidth, QLineEdit::sizeHint().height()); }
};

} // namespace

const QString& TracksController::diskFolderName()
{
    static const QString name = QStringLiteral(".TavrelDisk");
    return name;
}

TracksController::TracksController(QMainWindow* window, Ui::MainMenu* ui, Services services, QObject* parent)
    : QObject(parent), window_(window), ui_(ui), services_(std::move(services)),
      progress_(std::make_unique<ActivityProgress>())
{
    player_ = services_.player ? services_.player : &applicationPlayer();
    if (!services_.pausePlayers)
        services_.pausePlayers = [] { iTunesLibrary::pauseiTunesPlaying(); };
    if (!services_.isJailbreak)
        services_.isJailbreak = [](const iMobileDevicePtr&) { return false; };

    outlineModel_ = new SourceOutlineModel(this);
    olPlaylist_ = new SourceOutlineView();
    olPlaylist_->setModel(outlineModel_);

    tracksPage_ = new TracksPage();
    tracksModel_ = new TracksTableModel(this);
    QPointer<MusicPlayer> player(player_);
    tracksModel_->setPlayingTrackPID([player] { return player ? player->playingTrackPID() : 0; });
    tracksPage_->tbTracks()->setModel(tracksModel_);
    const auto& columns = tracksModel_->columns();
    for (size_t i = 0; i < columns.size(); ++i)
        tracksPage_->tbTracks()->setColumnWidth(static_cast<int>(i), columns[i].width);

    // Stands for the device file browser until it adds its own page under the same name.
    fsPage_ = new QWidget();
    fsPage_->setObjectName("fs");
    auto* fsLayout = new QVBoxLayout(fsPage_);
    auto* fsNote = new QLabel("The files of this device are not shown here yet.", fsPage_);
    fsNote->setTextFormat(Qt::PlainText);
    fsNote->setAlignment(Qt::AlignCenter);
    fsLayout->addWidget(fsNote);

    buildToolbarItems();
}

TracksController::~TracksController()
{
    observers_.clear();
    if (!awake_) {
        // Never placed into the window: still ours.
        delete olPlaylist_;
        delete tracksPage_;
        delete fsPage_;
    }
}

QAction* TracksController::makeItem(const QString& identifier, const QString& label, const QString& image,
                                    const QString& tip)
{
    auto* a = new QAction(NamedImages::icon(image), label, this);
    a->setObjectName(identifier);
    a->setToolTip(tip);
    return a;
}

void TracksController::buildToolbarItems()
{
    tbiTransferAll_ = makeItem("transferall", "Transfer", "toolbar-transfer", "Copy the chosen tracks and add them to the music library");
    tbiCopyDevice_ = makeItem("copydevice", "To Folder", "toolbar-copy-folder", "Copy the chosen tracks into a folder");
    tbiSendiTunes_ = makeItem("senditunes", "To Library", "toolbar-send-to-library", "Add the chosen tracks to the music library");
    tbiNewFolder_ = makeItem("new", "New Folder", "toolbar-new-folder", "Make a folder on the device");
    tbiDownload_ = makeItem("download", "Download", "toolbar-download", "Copy the chosen files to this computer");
    tbiUpload_ = makeItem("upload", "Upload", "toolbar-upload", "Copy files from this computer to the device");
    tbiDelete_ = makeItem("delete", "Delete", "toolbar-delete", "Delete the chosen files from the device");
    tbiSync_ = makeItem("sync", "Sync", "toolbar-sync", "Transfer every track of the device");

    playerView_ = new PlayerView();
    playerView_->setObjectName("playerView");
    auto* pl = new QHBoxLayout(playerView_);
    pl->setContentsMargins(0, 0, 0, 0);
    playerControls_ = new PlayerControls(player_, playerView_);
    pl->addWidget(playerControls_);
    playerItem_ = new QWidgetAction(this);
    playerItem_->setObjectName("player");
    playerItem_->setDefaultWidget(playerView_);

    searchField_ = new SearchField();
    searchField_->setObjectName("searchField");
    searchField_->setPlaceholderText("Search");
    searchField_->setClearButtonEnabled(true);
    searchItem_ = new QWidgetAction(this);
    searchItem_->setObjectName("searchbar");
    searchItem_->setDefaultWidget(searchField_);

    actCopyAddToiTunes_ = new QAction("Copy and Add to Library", this);
    actCopyAddToiTunes_->setObjectName("copyaddtoitunes");
    actTransferAllTracks_ = new QAction("Transfer All Tracks", this);
    actTransferAllTracks_->setObjectName("transferalltracks");
}

void TracksController::awakeFromNib()
{
    if (awake_)
        return;
    awake_ = true;

    ui_->sourcePaneLayout->addWidget(olPlaylist_);
    ui_->contentPages->addWidget(tracksPage_);
    ui_->contentPages->addWidget(fsPage_);
    ui_->toolbar->addAction(tbiSync_);
    ui_->toolbar->setIconSize(QSize(24, 24));

    // An empty status line over the device information page.
    txStatus()->setText("");
    tabContents()->setCurrentIndex(0);
    // No outline and no rows yet.
    outlineModel_->clear();
    tracksModel_->setTracks({});
    connect(tbTracks(), &TableViewWithContextMenu::doubleClickedRow, this, &TracksController::OnTracksTableDoubleClick);
    // The bar under the table.
    GradientView* bottom = tracksPage_->bottomView();
    bottom->setStartColor(QColor::fromRgbF(205 / 255.0f, 207 / 255.0f, 208 / 255.0f));
    bottom->setEndColor(QColor::fromRgbF(159 / 255.0f, 163 / 255.0f, 166 / 255.0f));
    auto& center = platform::NotificationCenter::defaultCenter();
    QPointer<TracksController> self(this);
    observers_.emplace_back(center, center.addObserver("msgReloadMediaTracks", [self](const platform::Notification& n) {
        if (self)
            self->OnReloadMediaTracks(n.objectAs<MediaLoaderPtr>());
    }));
    observers_.emplace_back(center, center.addObserver("msgTransferAllTracks", [self](const platform::Notification&) {
        if (self)
            self->OnTransferAllTracks();
    }));
    // The player's controls are the view of the player item (made with the items); the
    // outline's cell is set by the view itself.

    collapseToolbar();
    insertToolbarItem(flexibleSpace(), 0);

    connect(olPlaylist_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        if (!rebuilding_)
            outlineViewSelected();
    });
    // Choosing the chosen node again runs the choice again (the status line is refreshed).
    connect(olPlaylist_, &QAbstractItemView::clicked, this, [this](const QModelIndex& index) {
        if (!rebuilding_ && olPlaylist_->selectionModel()->isSelected(index))
            outlineViewSelected();
    });
    connect(tbTracks()->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &TracksController::tableViewSelectionDidChange);
    connect(tbTracks()->horizontalHeader(), &QHeaderView::sortIndicatorChanged, this,
            &TracksController::sortDescriptorsDidChange);
    connect(searchField_, &QLineEdit::textChanged, this, &TracksController::OnSearchTrack);
    connect(tracksPage_->btnSelectAll(), &QPushButton::clicked, this, &TracksController::OnSelectAll);
    connect(tracksPage_->btnSelectInverse(), &QPushButton::clicked, this, &TracksController::OnSelectInverse);

    connect(tbiTransferAll_, &QAction::triggered, this, &TracksController::OnTransferSelected);
    connect(tbiCopyDevice_, &QAction::triggered, this, &TracksController::OnCopyToMac);
    connect(tbiSendiTunes_, &QAction::triggered, this, &TracksController::OnCopyToITunes);
    connect(actCopyAddToiTunes_, &QAction::triggered, this, &TracksController::OnCopyAddToiTunes);
    connect(actTransferAllTracks_, &QAction::triggered, this, &TracksController::OnTransferAllTracks);
    connect(tbiSync_, &QAction::triggered, this, [] {
        if (AppController* app = AppController::app())
            app->OnAutoSync();
        else
            platform::NotificationCenter::defaultCenter().post("msgTransferAllTracks");
    });
    tbTracks()->setContextActions({tbiTransferAll_, tbiCopyDevice_, tbiSendiTunes_, actCopyAddToiTunes_,
                                   actTransferAllTracks_});
}

// ---- accessors -----------------------------------------------------------------------------

TableViewWithContextMenu* TracksController::tbTracks() const { return tracksPage_->tbTracks(); }
QLabel* TracksController::txStatus() const { return tracksPage_->txStatus(); }
QStackedWidget* TracksController::tabContents() const { return ui_->contentPages; }
QToolBar* TracksController::toolbar() const { return ui_->toolbar; }
const TrackList& TracksController::displayTracks() const { return tracksModel_->tracks(); }

QStringList TracksController::toolbarIdentifiers() const
{
    QStringList out;
    for (QAction* a : toolbar()->actions())
        out << a->objectName();
    return out;
}

// ---- toolbar -------------------------------------------------------------------------------

void TracksController::collapseToolbar()
{
    QToolBar* bar = toolbar();
    while (bar->actions().size() > 1)
        bar->removeAction(bar->actions().first());
}

void TracksController::insertToolbarItem(QAction* item, int index)
{
    QToolBar* bar = toolbar();
    const QList<QAction*> items = bar->actions();
    QAction* before = index >= 0 && index < items.size() ? items[index] : nullptr;
    bar->insertAction(before, item);
}

QAction* TracksController::flexibleSpace()
{
    const QList<QAction*> shown = toolbar()->actions();
    for (QAction* s : spaces_)
        if (!shown.contains(s))
            return s;
    auto* a = new QWidgetAction(this);
    a->setObjectName("flexible");
    a->setDefaultWidget(new FlexibleSpace());
    spaces_.push_back(a);
    return a;
}

// ---- source outline ------------------------------------------------------------------------

QString TracksController::imageNameForPlaylistType(int32_t type)
{
    switch (type) {
    case PlaylistTypeNormal:
        return "user playlist.png";
    case PlaylistTypeLibrary:
        return "library.png";
    case PlaylistTypeMusic:
        return "songs.png";
    case PlaylistTypeMovies:
        return "movies.png";
    case PlaylistTypeRingtones:
        return "ringtones.png";
    case PlaylistTypePodcasts:
        return "podcasts.png";
    default:
        return {};
    }
}

QPixmap TracksController::imageForPlaylistType(int32_t type)
{
    const QString name = imageNameForPlaylistType(type);
    return name.isEmpty() ? QPixmap() : NamedImages::pixmap(name, kOutlineIconSize);
}

QPixmap TracksController::imageForPlaylist(const iPodPlaylistPtr& playlist)
{
    return playlist ? imageForPlaylistType(playlist->type()) : QPixmap();
}

bool TracksController::shouldSelectItem(const PlaylistViewItem* node)
{
    return node && node->isSelectable();
}

void TracksController::ensureWelcomeFolder(const iMobileDevicePtr& device)
{
    const QString folder = "/" + diskFolderName();
    if (device->itemExistsAtPath(folder, nullptr))
        return;
    // Neither result is reported: without the folder the disk item is simply not listed.
    device->createDirectory(folder);
    const QString document =
        services_.welcomeDocument.isEmpty() ? NamedImages::documentFile(kWelcomeDocument) : services_.welcomeDocument;
    if (!document.isEmpty())
        device->uploadFile(folder + "/" + kWelcomeDocument, document);
}

void TracksController::OnReloadMediaTracks(const MediaLoaderPtr& loader)
{
    txStatus()->setText("");
    loader_ = loader;
    tabContents()->setCurrentIndex(0);
    // The roots of the previous device are not kept.
    nodeCaches_.clear();
    if (!loader) {
        outlineModel_->clear();
        return;
    }
    // The information node first.
    std::vector<PlaylistViewItemPtr> nav, devicePlaylists, userPlaylists;
    auto info = PlaylistViewItem::create("Information", SourceItemInformation);
    info->setImage(NamedImages::pixmap("information", kOutlineIconSize));
    nav.push_back(info);
    // iOS devices: the data group with the device's file areas.
    const iMobileDevicePtr& device = loader->myDevice();
    if (isIOSDevice(device)) {
        auto data = PlaylistViewItem::create("DATA", SourceItemData);
        nav.push_back(data);
        ensureWelcomeFolder(device);
        bool isFolder = false;
        if (device->itemExistsAtPath("/" + diskFolderName(), &isFolder) && isFolder) {
            auto disk = PlaylistViewItem::create("Disk", SourceItemDisk);
            disk->setImage(NamedImages::pixmap("usbdisk16.png", kOutlineIconSize));
            data->addChild(disk);
        }
        if (services_.isJailbreak(device)) {
            auto root = PlaylistViewItem::create("Root Storage", SourceItemRootStorage);
            root->setImage(NamedImages::pixmap("folder", kOutlineIconSize));
            data->addChild(root);
        }
        auto files = PlaylistViewItem::create("File System", SourceItemFileSystem);
        files->setImage(NamedImages::pixmap("folder", kOutlineIconSize));
        data->addChild(files);
        auto apps = PlaylistViewItem::create("Apps", SourceItemApps);
        apps->setImage(NamedImages::pixmap("app16.png", kOutlineIconSize));
        data->addChild(apps);
    }
    // The media group: the device's built-in and other playlists, then its user playlists.
    nav.push_back(PlaylistViewItem::create("MEDIA", SourceItemMedia));
    for (const iPodPlaylistPtr& p : loader->allPublicPlaylists()) {
        if (!p)
            continue;
        auto node = PlaylistViewItem::create(p->name(), SourceItemPlaylist);
        node->setPlaylist(p);
        node->setImage(imageForPlaylist(p));
        devicePlaylists.push_back(node);
    }
    for (const iPodPlaylistPtr& p : loader->allUserPlaylists()) {
        if (!p)
            continue;
        auto node = PlaylistViewItem::create(p->name(), SourceItemPlaylist);
        node->setPlaylist(p);
        node->setImage(NamedImages::pixmap(p->isSmart() ? "playlist-smart.png" : "user playlist.png", kOutlineIconSize));
        userPlaylists.push_back(node);
    }
    // Shown with every group open and the information node chosen.
    {
        rebuilding_ = true;
        auto done = qScopeGuard([this] { rebuilding_ = false; });
        outlineModel_->setContents(std::move(nav), std::move(devicePlaylists), std::move(userPlaylists));
        olPlaylist_->expandAll();
        const QModelIndex first = outlineModel_->index(0, 0);
        olPlaylist_->selectionModel()->select(first, QItemSelectionModel::ClearAndSelect);
        olPlaylist_->selectionModel()->setCurrentIndex(first, QItemSelectionModel::NoUpdate);
    }
    outlineViewSelected();
}

QVariant TracksController::fileRootFor(SourceItemType kind)
{
    const QString key = QString::fromLatin1(cacheKeyFor(kind));
    if (nodeCaches_.contains(key))
        return nodeCaches_.value(key);
    if (!fileRootMaker_ || !loader_)
        return {};
    const QVariant root = fileRootMaker_(kind, loader_->myDevice());
    if (root.isValid())
        nodeCaches_.insert(key, root);
    return root;
}

void TracksController::showFileBrowserPage()
{
    // The file browser's own page, when it has added one, else the stand-in.
    for (int i = 0; i < tabContents()->count(); ++i) {
        QWidget* page = tabContents()->widget(i);
        if (page != fsPage_ && page->objectName() == "fs") {
            tabContents()->setCurrentWidget(page);
            return;
        }
    }
    tabContents()->setCurrentWidget(fsPage_);
}

void TracksController::outlineViewSelected()
{
    // The chosen node (none: handled like a playlist node without a playlist).
    const QModelIndexList rows = olPlaylist_->selectionModel()->selectedRows();
    const PlaylistViewItemPtr node = rows.isEmpty() ? nullptr : outlineModel_->itemForIndex(rows.first());
    const iPodPlaylistPtr old = currentPlaylist_;

    if (node && node->playlist()) {
        // A playlist: its tracks on the tracks page, with the transfer commands in the toolbar.
        currentPlaylist_ = node->playlist();
        if (restoreMediaService_ && loader_)
            restoreMediaService_(loader_->myDevice());
        tabContents()->setCurrentWidget(tracksPage_);
        if (!toolbar()->actions().contains(tbiTransferAll_)) {
            collapseToolbar();
            insertToolbarItem(tbiTransferAll_, 0);
            insertToolbarItem(tbiCopyDevice_, 1);
            insertToolbarItem(tbiSendiTunes_, 2);
            insertToolbarItem(flexibleSpace(), 3);
            insertToolbarItem(playerItem_, 4);
            insertToolbarItem(flexibleSpace(), 5);
            insertToolbarItem(searchItem_, 6);
            tbiCopyDevice_->setEnabled(false);
            tbiSendiTunes_->setEnabled(false);
        }
    } else {
        // Any other node: the page and toolbar set of its kind.
        currentPlaylist_ = nullptr;
        const SourceItemType kind = node ? node->type() : SourceItemPlaylist;
        switch (kind) {
        case SourceItemInformation:
            tabContents()->setCurrentIndex(0);
            collapseToolbar();
            insertToolbarItem(flexibleSpace(), 0);
            txStatus()->setText("");
            break;
        case SourceItemDisk:
        case SourceItemRootStorage:
        case SourceItemFileSystem:
        case SourceItemApps: {
            collapseToolbar();
            insertToolbarItem(tbiNewFolder_, 0);
            insertToolbarItem(tbiDownload_, 1);
            insertToolbarItem(tbiUpload_, 2);
            insertToolbarItem(tbiDelete_, 3);
            insertToolbarItem(flexibleSpace(), 4);
            tbiDownload_->setEnabled(false);
            tbiDelete_->setEnabled(false);
            const bool writable = kind != SourceItemApps;
            tbiNewFolder_->setEnabled(writable);
            tbiUpload_->setEnabled(writable);
            const QVariant root = fileRootFor(kind);
            if (root.isValid())
                platform::NotificationCenter::defaultCenter().post("msgRefreshFiles", this, {{"node", root}});
            showFileBrowserPage();
            break;
        }
        default:
            break;
        }
    }
    // A new playlist brings new rows; the status line is refreshed for any playlist.
    if (currentPlaylist_ != old)
        refreshTracksToDisplay();
    if (currentPlaylist_)
        updateItemsStatus();
}

// ---- tracks table --------------------------------------------------------------------------

TrackList TracksController::tracksOfPlaylist(const iPodPlaylistPtr& playlist) const
{
    TrackList out;
    if (!playlist || !loader_)
        return out;
    // The first record of each id.
    QHash<qint64, TrackRecordPtr> byID;
    const TrackList& all = loader_->allTracks();
    byID.reserve(static_cast<qsizetype>(all.size()));
    for (const TrackRecordPtr& t : all)
        if (t)
            if (const qint64 pid = t->intValue("pid"); !byID.contains(pid))
                byID.insert(pid, t);
    qint64 n = 0;
    for (const QVariant& id : playlist->trackIDs()) {
        ++n;   // ids without a record still count
        const auto it = byID.constFind(memberID(id));
        if (it == byID.constEnd())
            continue;
        it.value()->setInt("order", n);
        out.push_back(it.value());
    }
    return out;
}

TrackList TracksController::tracksForTypeOfPlaylist(const iPodPlaylistPtr& playlist) const
{
    TrackList out;
    if (!playlist || !loader_)
        return out;
    QString flag;
    switch (playlist->type()) {
    case PlaylistTypeLibrary:
        break;
    case PlaylistTypeMusic:
        flag = "is_song";
        break;
    case PlaylistTypeMovies:
        flag = "is_movie";
        break;
    case PlaylistTypeTVShows:
        flag = "is_tv_show";
        break;
    case PlaylistTypeRingtones:
        flag = "is_ringtone";
        break;
    case PlaylistTypePodcasts:
        flag = "is_podcast";
        break;
    default:
        return out;
    }
    for (const TrackRecordPtr& t : loader_->allTracks()) {
        if (!t || (!flag.isEmpty() && !t->boolValue(flag)))
            continue;
        out.push_back(t);
        t->setInt("order", static_cast<qint64>(out.size()));
    }
    return out;
}

void TracksController::refreshTracksToDisplay()
{
    TrackList list;
    if (currentPlaylist_) {
        const int32_t type = currentPlaylist_->type();
        list = (type == PlaylistTypeNormal || type == PlaylistTypeSmart) ? tracksOfPlaylist(currentPlaylist_)
                                                                          : tracksForTypeOfPlaylist(currentPlaylist_);
    }
    if (!keywords_.isEmpty()) {
        // Matched as the text it is, never as a pattern.
        keywords_ = keywords_.toLower();
        TrackList shown;
        for (const TrackRecordPtr& t : list) {
            if (t->stringValue("title").toLower().contains(keywords_) ||
                t->stringValue("artist").toLower().contains(keywords_) ||
                t->stringValue("album").toLower().contains(keywords_))
                shown.push_back(t);
        }
        list = std::move(shown);
    }
    // The new rows come unselected, in list order.
    tracksModel_->setTracks(std::move(list));
    tableViewSelectionDidChange();
}

void TracksController::updateItemsStatus()
{
    updateItemsStatus(displayTracks());
}

void TracksController::updateItemsStatus(const TrackList& list)
{
    const int c = static_cast<int>(list.size());
    txStatus()->setText(c < 2 ? QString("%1 Item").arg(c) : QString("%1 Items").arg(c));
}

void TracksController::OnSearchTrack()
{
    keywords_ = searchField_->text().trimmed();
    refreshTracksToDisplay();
    updateItemsStatus();
}

void TracksController::sortDescriptorsDidChange(int column, Qt::SortOrder order)
{
    const auto& columns = tracksModel_->columns();
    if (column < 0 || column >= static_cast<int>(columns.size()))
        return;
    tracksModel_->sortBy(columns[static_cast<size_t>(column)].identifier, order == Qt::AscendingOrder);
    tableViewSelectionDidChange();
}

TrackList TracksController::selectedTracks() const
{
    QModelIndexList rows = tbTracks()->selectionModel()->selectedRows();
    std::sort(rows.begin(), rows.end(), [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
    TrackList out;
    for (const QModelIndex& r : rows)
        if (TrackRecordPtr t = tracksModel_->trackAt(r.row()))
            out.push_back(t);
    return out;
}

void TracksController::tableViewSelectionDidChange()
{
    const QModelIndexList rows = tbTracks()->selectionModel()->selectedRows();
    // The commands that act on a selection need one.
    tbiCopyDevice_->setEnabled(!rows.isEmpty());
    tbiSendiTunes_->setEnabled(!rows.isEmpty());
    auto& center = platform::NotificationCenter::defaultCenter();
    // One row: the drawer opens and the track's summary goes to the info panel.
    const TrackRecordPtr track = rows.size() == 1 ? tracksModel_->trackAt(rows.first().row()) : nullptr;
    if (track) {
        if (showPreviewPanel_)
            showPreviewPanel_();
        QVariantMap record = trackInfoMaker_ ? trackInfoMaker_(track) : track->toMap();
        if (platform::UserDefaults::standard().boolForKey("alwaysShowInspector"))
            record.insert("ShowAnyway", "show");
        center.post("msgUpdateTrackInfo", this, record);
        return;
    }
    // No row or several: the drawer closes.
    center.post("msgCloseTrackInfoPanel");
}

void TracksController::OnSelectAll()
{
    tbTracks()->selectAll();
    tbTracks()->setFocus();
}

void TracksController::OnSelectInverse()
{
    QItemSelectionModel* sm = tbTracks()->selectionModel();
    QItemSelection inverse;
    const int rows = tracksModel_->rowCount();
    const int lastColumn = tracksModel_->columnCount() - 1;
    for (int r = 0; r < rows; ++r)
        if (!sm->isRowSelected(r, QModelIndex()))
            inverse.select(tracksModel_->index(r, 0), tracksModel_->index(r, lastColumn));
    sm->select(inverse, QItemSelectionModel::ClearAndSelect);
}

void TracksController::OnTracksTableDoubleClick(int clickedRow)
{
    // Several rows selected: the preview starts from the first of them.
    QModelIndexList rows = tbTracks()->selectionModel()->selectedRows();
    int r = clickedRow;
    if (rows.size() >= 2)
        r = std::min_element(rows.begin(), rows.end(), [](const QModelIndex& a, const QModelIndex& b) {
                return a.row() < b.row();
            })->row();
    if (r < 0)
        return;
    if (Settings::settings().pauseITunesPlaying() && services_.pausePlayers)
        services_.pausePlayers();
    // The playable tracks of the rows, in row order, with the clicked one to start from.
    PlayTracksInfo info;
    const TrackList& shown = displayTracks();
    for (size_t i = 0; i < shown.size(); ++i) {
        const TrackRecordPtr& t = shown[i];
        if (!(t->boolValue("is_song") || t->boolValue("is_ringtone")) || Helpers::IsEmpty(t->stringValue("location")))
            continue;
        PlayTrackItem item;
        item.path = t->stringValue("location");
        item.title = t->stringValue("title");
        item.pid = t->intValue("pid");
        if (static_cast<int>(i) == r)
            info.currentIndex = static_cast<int>(info.tracks.size());
        info.tracks.push_back(item);
    }
    info.loader = loader_;
    info.owner = tbTracks();
    info.selector = "reloadData";
    platform::NotificationCenter::defaultCenter().post(kMsgPlayTracks, this, info.toUserInfo());
}

// ---- transfer ------------------------------------------------------------------------------

void TracksController::OnTransferSelected()
{
    TransferJob job;
    job.tracks = selectedTracks();
    if (job.tracks.empty()) {
        platform::dialogs().runAlert({TransferJobs::kNoSelectionMessage, QString(), {"OK"}});
        return;
    }
    const Settings& s = Settings::settings();
    job.addToPlaylist = true;
    if (!s.choosePlaylist())
        job.playlist = s.defaultPlaylistName();
    runJob(std::move(job));
}

void TracksController::OnCopyToMac()
{
    TransferJob job;
    job.tracks = selectedTracks();
    if (job.tracks.empty())
        return;
    const std::optional<QString> folder = platform::dialogs().chooseFolder("Choose a Location", QString());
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
    job.addToPlaylist = s.addToPlaylist();
    job.playlist = s.defaultPlaylistName();
    runJob(std::move(job));
}

void TracksController::OnTransferAllTracks()
{
    TransferJob job;
    if (loader_)
        job.tracks = loader_->allTracks();
    const Settings& s = Settings::settings();
    job.addToPlaylist = s.addToPlaylist();
    job.playlist = s.defaultPlaylistName();
    runJob(std::move(job));
}

void TracksController::runJob(TransferJob job)
{
    job.loader = loader_;
    const iMobileDevicePtr device = loader_ ? loader_->myDevice() : nullptr;
    if (device && device->implementsSetCopyDelegate())
        device->setCopyDelegate(this);
    std::atomic<bool> finished{false};
    std::thread worker([this, job = std::move(job), device, &finished] {
        copyTracksProc(job, device);
        finished.store(true);
    });
    ActivityController::Show();
    // The worker has closed the window; what it does after that never waits for this thread.
    WindowSupport::pollEventLoopUntil([&finished] { return finished.load(); });
    worker.join();
}

void TracksController::copyTracksProc(const TransferJob& job, const iMobileDevicePtr& device)
{
    QPointer<TracksTableModel> model(tracksModel_);
    const TracksTransfer::TableReload table = [model] {
        if (model)
            model->reloadData();
    };
    TransferJobs::copyTracksProc(job, device, *progress_, table, services_.pausePlayers);
}

void TracksController::transferBytes(int64_t done, int64_t total)
{
    progress_->updateJobProgress(done, total);
}

bool TracksController::shouldContinue()
{
    return !progress_->canceled();
}
