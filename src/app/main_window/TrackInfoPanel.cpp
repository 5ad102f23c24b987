#include "app/main_window/TrackInfoPanel.h"

#include "app/AppNotifications.h"
#include "app/main_window/TracksController.h"
#include "app/views/NamedImages.h"
#include "app/views/TransparentTableView.h"
#include "app/windows/WindowSupport.h"
#include "media_library/MediaLoader.h"

#include <QAbstractButton>
#include <QAction>
#include <QEvent>
#include <QGridLayout>
#include <QLabel>
#include <QMainWindow>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace {

QLabel* plainLabel(QWidget* parent)
{
    auto* l = new QLabel(parent);
    // Texts from the device are never read as markup.
    l->setTextFormat(Qt::PlainText);
    return l;
}

// Marks the drawer's key labels.
constexpr char kKeyProperty[] = "trackInfoKey";

// The keys are a dim grey: #666 on a light window; on a dark one, a grey that still reads on it,
// as far from the window's colour as #666 is from white, toward the theme's text.
QString keyStyle(const QPalette& palette)
{
    const QColor window = palette.color(QPalette::Window);
    if (window.lightness() >= 128)
        return QStringLiteral("color: #666;");
    const QColor text = palette.color(QPalette::WindowText);
    const auto toward = [](int from, int to) { return from + (to - from) * 3 / 5; };
    const QColor key(toward(window.red(), text.red()), toward(window.green(), text.green()),
                     toward(window.blue(), text.blue()));
    return QStringLiteral("color: %1;").arg(key.name());
}

}   // namespace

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
    table_->setAccessibleName(tr("Track Info"));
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

void TrackInfoPanel::changeEvent(QEvent* event)
{
    // The panel is kept with the window: a font changed later reaches its styled title, artist
    // and table too.
    if (event->type() == QEvent::FontChange)
        WindowSupport::restyleForFont(this);
    QWidget::changeEvent(event);
}

// ---- The drawer ------------------------------------------------------------------------------

TrackInfoDrawer::TrackInfoDrawer(QMainWindow* mainWindow)
    : QWidget(mainWindow, Qt::Tool | Qt::FramelessWindowHint), mainWindow_(mainWindow), watchedWindow_(mainWindow)
{
    setObjectName("trackInfoDrawer");
    setWindowTitle("Track Info");
    // A drawer is part of its window: it never takes the focus from it.
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFocusPolicy(Qt::NoFocus);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 10, 12, 10);
    layout->setSpacing(8);

    cover_ = new QLabel(this);
    cover_->setObjectName("drawerCover");
    cover_->setFixedSize(160, 160);
    cover_->setAlignment(Qt::AlignCenter);
    layout->addWidget(cover_, 0, Qt::AlignHCenter);

    fieldsHost_ = new QWidget(this);
    fields_ = new QGridLayout(fieldsHost_);
    fields_->setContentsMargins(0, 0, 0, 0);
    fields_->setHorizontalSpacing(8);
    fields_->setVerticalSpacing(3);
    fields_->setColumnStretch(1, 1);
    layout->addWidget(fieldsHost_);
    layout->addStretch(1);

    auto* buttons = new QHBoxLayout();
    inspectorButton_ = new QToolButton(this);
    inspectorButton_->setObjectName("btnShowInspector");
    inspectorButton_->setText("Show Inspector");
    hideButton_ = new QToolButton(this);
    hideButton_->setObjectName("btnHideInfo");
    hideButton_->setText("Hide");
    hideButton_->setCheckable(true);
    buttons->addWidget(inspectorButton_);
    buttons->addStretch(1);
    buttons->addWidget(hideButton_);
    layout->addLayout(buttons);

    auto& center = platform::NotificationCenter::defaultCenter();
    observers_.emplace_back(center, center.addObserver(msgUpdateTrackInfo, [this](const platform::Notification& n) {
        if (!n.userInfo.isEmpty())
            showTrackInfo(n.userInfo);
    }));
    observers_.emplace_back(center, center.addObserver(msgCloseTrackInfoPanel, [this](const platform::Notification&) {
        OnCloseTrackInfoPanel();
    }));
    if (mainWindow_)
        mainWindow_->installEventFilter(this);
    setupPreviewDrawer();
}

TrackInfoDrawer::~TrackInfoDrawer()
{
    if (mainWindow_)
        mainWindow_->removeEventFilter(this);
}

void TrackInfoDrawer::setupPreviewDrawer()
{
    setMinimumSize(kMinWidth, kContentHeight);
    setMaximumWidth(kMaxWidth);
    resize(kMinWidth, std::max(kContentHeight, sizeHint().height()));
    open_ = false;
    follow();
}

QRect TrackInfoDrawer::placement(const QRect& mainWindowFrame, const QSize& drawerFrameSize)
{
    const int room = mainWindowFrame.height() - drawerFrameSize.height() - kTrailingOffset;
    const int down = std::clamp(room, 0, kLeadingOffset);
    return QRect(QPoint(mainWindowFrame.left() - drawerFrameSize.width(), mainWindowFrame.top() + down),
                 drawerFrameSize);
}

void TrackInfoDrawer::follow()
{
    const bool beside = open_ && mainWindow_ && mainWindow_->isVisible() && !mainWindow_->isMinimized();
    if (!beside) {
        if (isVisible())
            hide();
        return;
    }
    // A frameless window's frame is its geometry.
    move(placement(mainWindow_->frameGeometry(), size()).topLeft());
    if (!isVisible())
        show();
}

bool TrackInfoDrawer::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == watchedWindow_) {
        switch (event->type()) {
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::Show:
        case QEvent::Hide:
        case QEvent::WindowStateChange:
            follow();
            break;
        default:
            break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void TrackInfoDrawer::changeEvent(QEvent* event)
{
    // A new theme recolours the keys shown. A new font reaches them only through their style
    // sheet being set again, as a styled label keeps the font it was styled with.
    const bool font = event->type() == QEvent::FontChange;
    if (font || event->type() == QEvent::PaletteChange)
        for (QLabel* key : fieldsHost_->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly))
            if (key->property(kKeyProperty).toBool()) {
                if (font)
                    key->setStyleSheet(QString());
                key->setStyleSheet(keyStyle(palette()));
            }
    QWidget::changeEvent(event);
    // The fields and buttons take another size under a new font: the drawer fits them at once,
    // not only with the next track.
    if (font)
        fitHeight();
}

void TrackInfoDrawer::paintEvent(QPaintEvent*)
{
    // The window's own background, with an edge on the three sides away from the window.
    QPainter p(this);
    p.fillRect(rect(), palette().window());
    p.setPen(palette().color(QPalette::Mid));
    const QRect r = rect().adjusted(0, 0, -1, -1);
    p.drawLine(r.topLeft(), r.topRight());
    p.drawLine(r.topLeft(), r.bottomLeft());
    p.drawLine(r.bottomLeft(), r.bottomRight());
}

void TrackInfoDrawer::ShowPreviewPanel()
{
    if (open_)
        return;
    open_ = true;
    follow();
}

void TrackInfoDrawer::OnCloseTrackInfoPanel()
{
    if (!open_)
        return;
    open_ = false;
    follow();
}

void TrackInfoDrawer::showTrackInfo(const TrackInfoRecord& info)
{
    // The summary of no track has no artwork: nothing is shown then.
    if (!info.contains(TrackInfo::kArtwork)) {
        cover_->clear();
    } else {
        const QImage artwork = info.value(TrackInfo::kArtwork).value<QImage>();
        cover_->setPixmap(NamedImages::fittedPixmap(artwork.isNull() ? TrackInfo::defaultArtwork() : artwork,
                                                    cover_->width(), cover_->devicePixelRatioF()));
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
        key->setProperty(kKeyProperty, true);
        key->setStyleSheet(keyStyle(palette()));
        QLabel* value = plainLabel(fieldsHost_);
        value->setObjectName(label);
        value->setText(info.value(label).toString());
        value->setWordWrap(true);
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
        fields_->addWidget(key, row, 0);
        fields_->addWidget(value, row, 1);
        // Shown now rather than when the layout gets to it, so that they count in its height.
        key->show();
        value->show();
        ++row;
    }
    fitHeight();
}

void TrackInfoDrawer::fitHeight()
{
    // Its own size, or what its fields and buttons need when they would not fit in it: many
    // fields, a long comment that wraps, a large font; no wider than its widest. Its minimum
    // keeps its layout from setting one, so the layout would squeeze the fields over each other
    // and the cover, and cut the labels and buttons at its sides.
    QLayout* own = layout();
    own->activate();
    const int width = std::clamp(own->totalMinimumSize().width(), kMinWidth, kMaxWidth);
    const int needed = own->hasHeightForWidth() ? own->totalHeightForWidth(width) : own->totalSizeHint().height();
    resize(width, std::max(kContentHeight, needed));
    follow();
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
    tracks->setTrackInfoMaker(
        [page](const TrackRecordPtr& track) { return TrackInfo::build(track, page ? page->loader() : nullptr); });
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

void TrackInfoController::setupPreviewDrawer() { drawer_->setupPreviewDrawer(); }

void TrackInfoController::ShowPreviewPanel() { drawer_->ShowPreviewPanel(); }

void TrackInfoController::OnCloseTrackInfoPanel() { drawer_->OnCloseTrackInfoPanel(); }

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
