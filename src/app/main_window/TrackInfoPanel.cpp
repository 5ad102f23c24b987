#include "app/main_window/TrackInfoPanel.h"

#include "app/main_window/TracksController.h"
#include "app/views/TransparentTableView.h"
#include "media_library/MediaLoader.h"

#include <QAbstractButton>
#include <QAction>
#include <QGridLayout>
#include <QLabel>
#include <QMainWindow>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

QLabel* plainLabel(QWidget* parent)
{
    auto* l = new QLabel(parent);
    // Texts from the device are never read as markup.
    l->setTextFormat(Qt::PlainText);
    return l;
}

QPixmap scaledArtwork(const QImage& image, int side)
{
    return QPixmap::fromImage(image.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

} // namespace

// ---- The panel -------------------------------------------------------------------------------

TrackInfoPanel::TrackInfoPanel(QWidget* parent) : QWidget(parent, Qt::Tool)
{
    setObjectName("TrackInfoPanel");
    setWindowTitle(TransparentTableView::kUntitled);
    setAttribute(Qt::WA_TranslucentBackground);
    setFixedSize(kSize);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 14, 14, 12);
    layout->setSpacing(6);

    artworkView_ = new QLabel(this);
    artworkView_->setObjectName("artworkView");
    artworkView_->setFixedSize(TransparentTableView::kArtworkSide, TransparentTableView::kArtworkSide);
    artworkView_->setAlignment(Qt::AlignCenter);
    layout->addWidget(artworkView_, 0, Qt::AlignHCenter);

    txTitle_ = plainLabel(this);
    txTitle_->setObjectName("txTitle");
    txTitle_->setAlignment(Qt::AlignHCenter);
    txTitle_->setStyleSheet("color: white; font-weight: bold;");
    layout->addWidget(txTitle_);

    txArtist_ = plainLabel(this);
    txArtist_->setObjectName("txArtist");
    txArtist_->setAlignment(Qt::AlignHCenter);
    txArtist_->setStyleSheet("color: #c8ccd2;");
    layout->addWidget(txArtist_);

    table_ = new TransparentTableView(this);
    table_->setObjectName("tbInfo");
    table_->setPanelWindow(this);
    table_->setArtworkView(artworkView_);
    table_->setTxArtist(txArtist_);
    table_->setTxTitle(txTitle_);
    layout->addWidget(table_, 1);
}

void TrackInfoPanel::paintEvent(QPaintEvent*)
{
    // A dark, slightly see-through sheet; the table draws only its cells over it.
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    QLinearGradient fill(0, 0, 0, height());
    fill.setColorAt(0, QColor(52, 55, 60, 235));
    fill.setColorAt(1, QColor(28, 29, 32, 235));
    p.fillPath(shape, fill);
    p.setPen(QColor(0, 0, 0, 120));
    p.drawPath(shape);
}

// ---- The drawer ------------------------------------------------------------------------------

TrackInfoDrawer::TrackInfoDrawer(QMainWindow* mainWindow) : QDockWidget(mainWindow), mainWindow_(mainWindow)
{
    setObjectName("trackInfoDrawer");
    setWindowTitle("Track Info");
    setFeatures(QDockWidget::DockWidgetClosable);
    setAllowedAreas(Qt::LeftDockWidgetArea);

    auto* body = new QWidget(this);
    auto* layout = new QVBoxLayout(body);
    layout->setContentsMargins(10, 8, 10, 8);
    layout->setSpacing(8);

    cover_ = new QLabel(body);
    cover_->setObjectName("drawerCover");
    cover_->setFixedSize(160, 160);
    cover_->setAlignment(Qt::AlignCenter);
    layout->addWidget(cover_, 0, Qt::AlignHCenter);

    fieldsHost_ = new QWidget(body);
    fields_ = new QGridLayout(fieldsHost_);
    fields_->setContentsMargins(0, 0, 0, 0);
    fields_->setHorizontalSpacing(8);
    fields_->setVerticalSpacing(3);
    fields_->setColumnStretch(1, 1);
    layout->addWidget(fieldsHost_);
    layout->addStretch(1);

    auto* buttons = new QHBoxLayout();
    inspectorButton_ = new QToolButton(body);
    inspectorButton_->setObjectName("btnShowInspector");
    inspectorButton_->setText("Show Inspector");
    hideButton_ = new QToolButton(body);
    hideButton_->setObjectName("btnHideInfo");
    hideButton_->setText("Hide");
    hideButton_->setCheckable(true);
    buttons->addWidget(inspectorButton_);
    buttons->addStretch(1);
    buttons->addWidget(hideButton_);
    layout->addLayout(buttons);
    setWidget(body);

    auto& center = platform::NotificationCenter::defaultCenter();
    observers_.emplace_back(center, center.addObserver(msgUpdateTrackInfo, [this](const platform::Notification& n) {
        if (!n.userInfo.isEmpty())
            showTrackInfo(n.userInfo);
    }));
    observers_.emplace_back(center, center.addObserver(msgCloseTrackInfoPanel, [this](const platform::Notification&) {
        OnCloseTrackInfoPanel();
    }));
    setupPreviewDrawer();
}

TrackInfoDrawer::~TrackInfoDrawer() = default;

void TrackInfoDrawer::setupPreviewDrawer()
{
    setMinimumWidth(kMinWidth);
    setMaximumWidth(kMaxWidth);
    if (mainWindow_ && mainWindow_->dockWidgetArea(this) != Qt::LeftDockWidgetArea) {
        mainWindow_->addDockWidget(Qt::LeftDockWidgetArea, this);
        mainWindow_->resizeDocks({this}, {kMinWidth}, Qt::Horizontal);
    }
    hide();
}

bool TrackInfoDrawer::isOpen() const
{
    return !isHidden();
}

void TrackInfoDrawer::ShowPreviewPanel()
{
    if (isOpen())
        return;
    show();
}

void TrackInfoDrawer::OnCloseTrackInfoPanel()
{
    if (isOpen())
        hide();
}

void TrackInfoDrawer::showTrackInfo(const TrackInfoRecord& info)
{
    // The summary of no track has no artwork: nothing is shown then.
    if (!info.contains(TrackInfo::kArtwork)) {
        cover_->clear();
    } else {
        const QImage artwork = info.value(TrackInfo::kArtwork).value<QImage>();
        cover_->setPixmap(scaledArtwork(artwork.isNull() ? TrackInfo::defaultArtwork() : artwork, cover_->width()));
    }

    while (QLayoutItem* item = fields_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    int row = 0;
    for (const QString& label : info.value(TrackInfo::kKeys).toStringList()) {
        if (!TrackInfo::labelOrder().contains(label))
            continue;
        QLabel* key = plainLabel(fieldsHost_);
        key->setText(label);
        key->setAlignment(Qt::AlignRight | Qt::AlignTop);
        key->setStyleSheet("color: #666;");
        QLabel* value = plainLabel(fieldsHost_);
        value->setObjectName(label);
        value->setText(info.value(label).toString());
        value->setWordWrap(true);
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
        fields_->addWidget(key, row, 0);
        fields_->addWidget(value, row, 1);
        ++row;
    }
}

QString TrackInfoDrawer::fieldText(const QString& label) const
{
    const auto* value = fieldsHost_->findChild<QLabel*>(label, Qt::FindDirectChildrenOnly);
    return value ? value->text() : QString();
}

// ---- The controller --------------------------------------------------------------------------

TrackInfoController::TrackInfoController(QMainWindow* mainWindow, QObject* parent)
    : QObject(parent), mainWindow_(mainWindow)
{
    drawer_ = new TrackInfoDrawer(mainWindow);
    panel_ = new TrackInfoPanel(mainWindow);

    showInspector_ = new QAction("Show Inspector", this);
    showInspector_->setObjectName("actionShowInspector");
    showInspector_->setShortcut(QKeySequence("Ctrl+I"));
    showInspector_->setShortcutContext(Qt::ApplicationShortcut);
    if (mainWindow)
        mainWindow->addAction(showInspector_);
    connect(showInspector_, &QAction::triggered, this, [this] {
        if (selection_)
            OnShowInspector(selection_(), loader_ ? loader_() : nullptr, poster_);
    });
    connect(drawer_->inspectorButton(), &QToolButton::clicked, showInspector_, &QAction::trigger);
    QToolButton* hide = drawer_->hideButton();
    connect(hide, &QToolButton::clicked, this, [this, hide] { OnHideInfoPanel(hide); });
}

TrackInfoController::~TrackInfoController()
{
    delete panel_.data();
    delete drawer_.data();
}

TrackInfoController* TrackInfoController::attach(QMainWindow* mainWindow, TracksController* tracks)
{
    auto* info = new TrackInfoController(mainWindow, mainWindow);
    if (!tracks)
        return info;
    const QPointer<TrackInfoController> self(info);
    const QPointer<TracksController> page(tracks);
    tracks->setPreviewPanelOpener([self] {
        if (self)
            self->ShowPreviewPanel();
    });
    tracks->setTrackInfoMaker([page](const TrackRecordPtr& track) {
        return TrackInfo::build(track, page ? page->loader() : nullptr);
    });
    info->setSelectionSource([page] { return page ? page->selectedTracks() : TrackList(); },
                             [page] { return page ? page->loader() : nullptr; }, tracks);
    return info;
}

void TrackInfoController::setSelectionSource(SelectionSource selection, LoaderSource loader, std::any poster)
{
    selection_ = std::move(selection);
    loader_ = std::move(loader);
    poster_ = std::move(poster);
}

void TrackInfoController::setupPreviewDrawer()
{
    drawer_->setupPreviewDrawer();
}

void TrackInfoController::ShowPreviewPanel()
{
    drawer_->ShowPreviewPanel();
}

void TrackInfoController::OnCloseTrackInfoPanel()
{
    drawer_->OnCloseTrackInfoPanel();
}

void TrackInfoController::OnShowInspector(const TrackList& selected, const std::shared_ptr<MediaLoader>& loader,
                                          const std::any& poster)
{
    if (selected.size() != 1 || !selected.front())
        return;
    TrackInfoRecord info = TrackInfo::build(selected.front(), loader);
    info.insert(TrackInfo::kShowAnyway, TrackInfo::kShow);
    platform::NotificationCenter::defaultCenter().post(msgUpdateTrackInfo, poster, info);
}

void TrackInfoController::OnHideInfoPanel(QAbstractButton* sender)
{
    platform::NotificationCenter::defaultCenter().post(msgCloseTrackInfoPanel);
    if (sender)
        sender->setChecked(false);
}
