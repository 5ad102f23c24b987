/*
 * Shows a track summary as a two-column table and keeps the surrounding panel in step with it. A
 * notification reaches OnUpdateTrackInfo, which decides whether the panel hides, stays as it is or
 * appears, then replaces the stored summary, fills the artwork and text outlets and resets the
 * model. The model holds no data: it asks the view for each cell, and the view looks up the row's
 * label in allKeys_ and that label's value in trackInfo_. Those two members therefore have to be
 * replaced together, before the reset.
 */
#include "app/views/TransparentTableView.h"

#include "app/AppNotifications.h"
#include "app/main_window/TrackInfoRecord.h"
#include "app/views/NamedImages.h"
#include "app/views/ToolTips.h"
#include "app/windows/WindowSupport.h"

#include <QAbstractTableModel>
#include <QEvent>
#include <QHeaderView>
#include <QLabel>
#include <QPixmap>
#include <QToolBar>

#include <algorithm>

// Adapter between Qt's model interface and the view's data source methods. It is a child of the
// view it points to, so Qt deletes it with the view and no delete is needed here.
class TransparentTableView::Model : public QAbstractTableModel {
public:
    explicit Model(TransparentTableView* view) : QAbstractTableModel(view), view_(view) {}

    int rowCount(const QModelIndex& parent) const override
    {
        // A valid parent would ask for the children of a cell, and a flat table has none.
        return parent.isValid() ? 0 : view_->numberOfRowsInTableView();
    }
    int columnCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : 2; }

    QVariant data(const QModelIndex& index, int role) const override
    {
        if (!index.isValid())
            return {};
        const QString column = view_->columnIdentifier(index.column());
        const bool isKey = column == kKeyColumn;
        switch (role) {
        case Qt::DisplayRole:
            // A plain display text: the item delegate never reads markup in it.
            return view_->objectValueForTableColumn(column, index.row()).toString();
        case Qt::ToolTipRole: {
            if (isKey)
                return {};
            const QString text = view_->objectValueForTableColumn(column, index.row()).toString();
            // An invalid variant means no tip at all for an empty value. Other texts are escaped
            // first, because a tip, unlike the cell, would interpret markup.
            return text.isEmpty() ? QVariant() : QVariant(plainToolTip(text));
        }
        case Qt::TextAlignmentRole:
            return QVariant::fromValue(isKey ? Qt::AlignRight | Qt::AlignVCenter : Qt::AlignLeft | Qt::AlignVCenter);
        case Qt::ForegroundRole:
            return isKey ? QColor(170, 174, 180) : QColor(Qt::white);
        default:
            return {};
        }
    }

    // Called after the view's members have been replaced; the reset makes the table ask again for
    // the row count and the cells.
    void reload()
    {
        beginResetModel();
        endResetModel();
    }

private:
    TransparentTableView* view_;
};

TransparentTableView::TransparentTableView(QWidget* parent) : QTableView(parent) { awakeFromNib(); }

TransparentTableView::~TransparentTableView() = default;

// One-time set-up, run from the constructor. The outlets are still null at this point, so nothing
// here may use them.
void TransparentTableView::awakeFromNib()
{
    firstTime_ = true;
    // No background of its own, nor of the scroll area around the cells.
    setFrameShape(QFrame::NoFrame);
    setAutoFillBackground(false);
    viewport()->setAutoFillBackground(false);
    setAttribute(Qt::WA_TranslucentBackground);
    viewport()->setAttribute(Qt::WA_TranslucentBackground);
    setStyleSheet("QTableView { background: transparent; border: none; }");
    setShowGrid(false);
    horizontalHeader()->hide();
    verticalHeader()->hide();
    horizontalHeader()->setStretchLastSection(true);
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    fitRowHeight();
    setWordWrap(false);
    setTextElideMode(Qt::ElideRight);
    // No selection and no highlight.
    setSelectionMode(QAbstractItemView::NoSelection);
    setFocusPolicy(Qt::NoFocus);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

    // The model reads allKeys_ through the view as soon as it is attached; the list is empty then,
    // so the table starts with no rows.
    model_ = new Model(this);
    setModel(model_);
    setColumnWidth(0, 76);

    auto& center = platform::NotificationCenter::defaultCenter();
    // The callback captures this, so the registration must not outlive the table; the guard is
    // kept as a member for that reason.
    observer_ =
        platform::ObserverGuard(center, center.addObserver(msgUpdateTrackInfo, [this](const platform::Notification& n) {
            OnUpdateTrackInfo(n);
        }));
}

// With a font 16 pixels high the row stays at 20, since 16 + 2 is less; with one 24 pixels high it
// grows to 26.
void TransparentTableView::fitRowHeight()
{
    // Its own height at the normal font; taller only for a font that would not fit in it.
    verticalHeader()->setDefaultSectionSize(std::max(kRowHeight, fontMetrics().height() + 2));
}

void TransparentTableView::changeEvent(QEvent* event)
{
    // The base class handles the event first, then the row height is measured again with the new
    // font.
    QTableView::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        fitRowHeight();
}

QString TransparentTableView::columnIdentifier(int column) const { return column == 0 ? kKeyColumn : kValueColumn; }

int TransparentTableView::numberOfRowsInTableView() const { return static_cast<int>(allKeys_.size()); }

// A row outside the list gives an invalid variant, and so does a label that has no entry in
// trackInfo_; either one displays as empty text.
QVariant TransparentTableView::objectValueForTableColumn(const QString& columnIdentifier, int row) const
{
    if (row < 0 || row >= allKeys_.size())
        return {};
    const QString& label = allKeys_.at(row);
    if (columnIdentifier == kKeyColumn)
        return label;
    return trackInfo_.value(label);
}

// For a main window at x 100 that is 1000 wide and a panel 300 wide, x is 100 + 1000 - 300 = 800,
// which lines up the right edges.
QPoint TransparentTableView::firstPlacement(const QRect& mainWindowFrame, const QSize& panelFrameSize, int top)
{
    return QPoint(mainWindowFrame.x() + mainWindowFrame.width() - panelFrameSize.width(), top);
}

int TransparentTableView::belowToolbars(const QWidget* mainWindow)
{
    if (!mainWindow)
        return 0;
    // Starting from the frame's top gives a usable result when no toolbar counts.
    int below = mainWindow->frameGeometry().top();
    for (const QToolBar* bar : mainWindow->findChildren<QToolBar*>()) {
        // A toolbar that floats is a window of its own, so its position says nothing about the
        // space taken inside the main window.
        if (!bar->isVisible() || bar->window() != mainWindow)
            continue;
        // The bar's bottom edge in screen coordinates, the same system as frameGeometry(). The
        // lowest bar wins, whatever order findChildren returns them in.
        below = std::max(below, bar->mapToGlobal(QPoint(0, bar->height())).y());
    }
    return below;
}

void TransparentTableView::OnUpdateTrackInfo(const platform::Notification& n)
{
    // No summary: the panel goes away.
    if (n.userInfo.isEmpty()) {
        if (window_)
            window_->hide();
        return;
    }
    // Taken before the panel may be shown below. Without a panel window this is false, yet a
    // summary with the show request still passes the next test and is stored. Only the presence of
    // that key counts, not its value.
    const bool visible = window_ && window_->isVisible();
    // A hidden panel stays hidden, with what it showed, unless asked to show anyway.
    if (!n.userInfo.contains(TrackInfo::kShowAnyway) && !visible)
        return;
    // Showing it: placed once, then where the user leaves it.
    if (window_ && !visible) {
        // The flag is cleared only when the panel is really placed, so updates to a panel that is
        // already visible do not use up the first placement.
        if (firstTime_) {
            const QWidget* main = WindowSupport::mainWindow();
            const QRect mainFrame = main ? main->frameGeometry() : QRect(0, 0, 0, 0);
            // The panel's frame is known once its window exists.
            window_->winId();
            window_->move(firstPlacement(mainFrame, window_->frameGeometry().size(), belowToolbars(main)));
            firstTime_ = false;
        }
        window_->show();
        window_->raise();
        window_->activateWindow();
    }
    // What is shown: the summary without the show request and the artwork, which has a view of its own.
    trackInfo_ = n.userInfo;
    trackInfo_.remove(TrackInfo::kShowAnyway);
    allKeys_ = trackInfo_.value(TrackInfo::kKeys).toStringList();
    // Read before the entry is removed on the next line. A summary without artwork gives a null
    // image, which makes showArtwork() clear the view.
    artwork_ = trackInfo_.value(TrackInfo::kArtwork).value<QImage>();
    trackInfo_.remove(TrackInfo::kArtwork);
    showArtwork();
    const QString artist = trackInfo_.value(TrackInfo::kArtist).toString();
    const QString title = trackInfo_.value(TrackInfo::kTitle).toString();
    // The outlets are QPointers: they are null when never set and become null when the label is
    // destroyed.
    if (txArtist_)
        txArtist_->setText(artist);
    if (txTitle_)
        txTitle_->setText(title);
    // The fallback is used only when the title entry is missing; an entry with an empty text gives
    // an empty window title.
    if (window_)
        window_->setWindowTitle(trackInfo_.contains(TrackInfo::kTitle) ? title : kUntitled);
    model_->reload();
}

void TransparentTableView::showArtwork()
{
    if (!artworkView_)
        return;
    // Without the clear, the previous track's picture would stay beside the new texts.
    if (artwork_.isNull()) {
        artworkView_->clear();
        return;
    }
    // The device pixel ratio is passed along so that the picture can be fitted for the screen the
    // view is on.
    artworkView_->setPixmap(NamedImages::fittedPixmap(artwork_, kArtworkSide, artworkView_->devicePixelRatioF()));
}
