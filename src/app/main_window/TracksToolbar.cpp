/*
 * Builds the actions of one toolbar up front and swaps which of them it shows: the transfer items
 * with the player and search field, the file items, or neither. attach() has to come first, as it
 * puts in the sync action, which collapse() leaves in place and the other items are inserted
 * before. After a change of items, and when the bar is resized or shown, fitToWidth() tries
 * tighter and tighter looks through applyFit() until widthWanted() fits the bar.
 */
#include "app/main_window/TracksToolbar.h"

#include "app/player/PlayerControls.h"
#include "app/views/NamedImages.h"
#include "app/views/PlayerView.h"

#include <QAction>
#include <QEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QToolBar>
#include <QWidgetAction>

#include <algorithm>

namespace {

// An empty widget that takes the free width of a toolbar.
class FlexibleSpace : public QWidget {
public:
    explicit FlexibleSpace(QWidget* parent = nullptr) : QWidget(parent)
    {
        // Expanding takes the room left over. The transfer items have one space on each side of
        // the player, which keeps it between the buttons and the search field.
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
    // The width is the wanted one, not the line edit's own, so that widthWanted() sees the field
    // shrink from 150 to 100.
    QSize sizeHint() const override { return QSize(wanted_, QLineEdit::sizeHint().height()); }
    void setNarrow(bool narrow)
    {
        const int wanted = narrow ? kMinimumWidth : kWidth;
        // An unchanged width asks for no new layout, as fitToWidth() calls this at each fit it
        // tries.
        if (wanted == wanted_)
            return;
        wanted_ = wanted;
        updateGeometry();
    }

private:
    int wanted_ = kWidth;
};

// The fit at which the search field takes its least width.
constexpr int kNarrowSearch = PlayerControls::kNarrowTitle + 1;

}   // namespace

TracksToolbar::TracksToolbar(QToolBar* bar, MusicPlayer* player, QObject* parent) : QObject(parent), bar_(bar)
{
    tbiTransferAll_ = makeItem("transferall", "Transfer", "toolbar-transfer",
                               "Copy the chosen tracks and add them to the music library");
    tbiCopyDevice_ = makeItem("copydevice", "To Folder", "toolbar-copy-folder", "Copy the chosen tracks into a folder");
    tbiSendiTunes_ =
        makeItem("senditunes", "To Library", "toolbar-send-to-library", "Add the chosen tracks to the music library");
    tbiNewFolder_ = makeItem("new", "New Folder", "toolbar-new-folder", "Make a folder on the device");
    tbiDownload_ = makeItem("download", "Download", "toolbar-download", "Copy the chosen files to this computer");
    tbiUpload_ = makeItem("upload", "Upload", "toolbar-upload", "Copy files from this computer to the device");
    tbiDelete_ = makeItem("delete", "Delete", "toolbar-delete", "Delete the chosen files from the device");
    tbiSync_ = makeItem("sync", "Sync", "toolbar-sync", "Transfer every track of the device");

    // Made without a parent: the widget action takes ownership of it in setDefaultWidget, as it
    // does of the search field below.
    playerView_ = new PlayerView();
    playerView_->setObjectName("playerView");
    auto* pl = new QHBoxLayout(playerView_);
    pl->setContentsMargins(0, 0, 0, 0);
    playerControls_ = new PlayerControls(player, playerView_);
    pl->addWidget(playerControls_);
    playerItem_ = new QWidgetAction(this);
    playerItem_->setObjectName("player");
    playerItem_->setDefaultWidget(playerView_);

    searchField_ = new SearchField();
    searchField_->setObjectName("searchField");
    searchField_->setPlaceholderText("Search");
    searchField_->setAccessibleName("Search");
    searchField_->setClearButtonEnabled(true);
    searchItem_ = new QWidgetAction(this);
    searchItem_->setObjectName("searchbar");
    searchItem_->setDefaultWidget(searchField_);

    actCopyAddToiTunes_ = new QAction("Copy and Add to Library", this);
    actCopyAddToiTunes_->setObjectName("copyaddtoitunes");
    actTransferAllTracks_ = new QAction("Transfer All Tracks", this);
    actTransferAllTracks_->setObjectName("transferalltracks");
}

// The identifier becomes the object name, which identifiers() reads back from the bar.
QAction* TracksToolbar::makeItem(const QString& identifier, const QString& label, const QString& image,
                                 const QString& tip)
{
    auto* a = new QAction(NamedImages::icon(image), label, this);
    a->setObjectName(identifier);
    a->setToolTip(tip);
    return a;
}

void TracksToolbar::attach()
{
    bar_->addAction(tbiSync_);
    bar_->setIconSize(QSize(24, 24));
    // The filter tells of the bar's size changes without a toolbar class of its own.
    bar_->installEventFilter(this);
    fitToWidth();
}

bool TracksToolbar::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == bar_ && (event->type() == QEvent::Resize || event->type() == QEvent::Show))
        fitToWidth();
    // The event is passed on, so the bar still handles its own resize and show.
    return QObject::eventFilter(watched, event);
}

void TracksToolbar::applyFit(int fit)
{
    // The search field's step sits between two steps of the player. At kNarrowSearch, one past
    // kNarrowTitle, the player stays at kNarrowTitle while the field shrinks; later fits are one
    // ahead of the player's, hence the fit - 1.
    playerControls_->setFit(std::min<int>(fit < kNarrowSearch ? fit : fit - 1, PlayerControls::kLeast));
    static_cast<SearchField*>(searchField_)->setNarrow(fit >= kNarrowSearch);
    bar_->setToolButtonStyle(fit >= kIconsOnly ? Qt::ToolButtonIconOnly : Qt::ToolButtonTextUnderIcon);
    // The sizes the bar asks for next are those of the items as they are now.
    for (QWidget* w : {static_cast<QWidget*>(playerControls_), static_cast<QWidget*>(playerView_)}) {
        // Layouts remember their size hints. Without this, widthWanted() could measure the player
        // as it was at the fit before.
        if (w->layout())
            w->layout()->invalidate();
        w->updateGeometry();
    }
    fit_ = fit;
}

int TracksToolbar::widthWanted() const
{
    // What the bar's layout asks for its items as they are now, side by side.
    const QMargins margins =
        bar_->contentsMargins() + (bar_->layout() ? bar_->layout()->contentsMargins() : QMargins());
    const int spacing = bar_->layout() ? bar_->layout()->spacing() : 0;
    int wanted = margins.left() + margins.right();
    int items = 0;
    for (QAction* a : bar_->actions()) {
        if (!a->isVisible())
            continue;
        const QWidget* w = bar_->widgetForAction(a);
        if (!w)
            continue;
        // A plain widget without a layout, such as the flexible space, has a hint of -1, which
        // would otherwise take a pixel off the sum.
        wanted += std::max(0, w->sizeHint().width());
        ++items;
    }
    // Gaps lie between items, so there is one fewer: widths 40, 60 and 100 with a spacing of 4 and
    // no margins make 208, and 216 with the extra room.
    if (items > 1)
        wanted += spacing * (items - 1);
    // The bar's own handle and a little room, so that it never runs out of space by a pixel.
    return wanted + 8;
}

void TracksToolbar::fitToWidth()
{
    // applyFit() changes the items and may resize the bar, which comes back here through the event
    // filter; the flag stops that from starting a second search inside the first.
    if (fitting_)
        return;
    fitting_ = true;
    const int room = bar_->width();
    // Starts from the roomiest look each time, so a bar that has grown wider gets its labels and
    // full search field back.
    int fit = 0;
    for (; fit < kIconsOnly; ++fit) {
        applyFit(fit);
        if (widthWanted() <= room)
            break;
    }
    // The last look is applied without measuring, since there is nothing tighter to try.
    if (fit == kIconsOnly)
        applyFit(kIconsOnly);
    fitting_ = false;
}

QStringList TracksToolbar::identifiers() const
{
    QStringList out;
    for (QAction* a : bar_->actions())
        out << a->objectName();
    return out;
}

// One item answers for the whole set, as the transfer items are put in and taken out together.
bool TracksToolbar::showsTransferItems() const { return bar_->actions().contains(tbiTransferAll_); }

void TracksToolbar::showTransferItems()
{
    // Items already shown are left alone, which keeps their enabled state; going on would disable
    // two of them again.
    if (showsTransferItems())
        return;
    collapse();
    insertItem(tbiTransferAll_, 0);
    insertItem(tbiCopyDevice_, 1);
    insertItem(tbiSendiTunes_, 2);
    insertItem(flexibleSpace(), 3);
    insertItem(playerItem_, 4);
    insertItem(flexibleSpace(), 5);
    insertItem(searchItem_, 6);
    tbiCopyDevice_->setEnabled(false);
    tbiSendiTunes_->setEnabled(false);
    fitToWidth();
}

void TracksToolbar::showFileItems(bool writable)
{
    collapse();
    insertItem(tbiNewFolder_, 0);
    insertItem(tbiDownload_, 1);
    insertItem(tbiUpload_, 2);
    insertItem(tbiDelete_, 3);
    insertItem(flexibleSpace(), 4);
    // Both start disabled each time the items are put in, whatever state they were left in.
    tbiDownload_->setEnabled(false);
    tbiDelete_->setEnabled(false);
    tbiNewFolder_->setEnabled(writable);
    tbiUpload_->setEnabled(writable);
    fitToWidth();
}

void TracksToolbar::showNoItems()
{
    collapse();
    insertItem(flexibleSpace(), 0);
    fitToWidth();
}

void TracksToolbar::collapse()
{
    // Removes from the front until one action is left. That is the sync action, last in the bar
    // because insertions go before it. Removed actions are not deleted and can be inserted again.
    while (bar_->actions().size() > 1)
        bar_->removeAction(bar_->actions().first());
}

void TracksToolbar::insertItem(QAction* item, int index)
{
    const QList<QAction*> items = bar_->actions();
    // An index past the end gives null, and insertAction then appends. An item put there would
    // land behind the sync action and be the one collapse() keeps.
    QAction* before = index >= 0 && index < items.size() ? items[index] : nullptr;
    bar_->insertAction(before, item);
}

// Hands out a space that is not in the bar, making a new one if there is none. Insert it before
// asking again, or the same one comes back.
QAction* TracksToolbar::flexibleSpace()
{
    const QList<QAction*> shown = bar_->actions();
    for (QAction* s : spaces_)
        if (!shown.contains(s))
            return s;
    auto* a = new QWidgetAction(this);
    a->setObjectName("flexible");
    a->setDefaultWidget(new FlexibleSpace());
    spaces_.push_back(a);
    return a;
}
