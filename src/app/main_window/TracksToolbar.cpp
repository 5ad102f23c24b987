#include "app/main_window/TracksToolbar.h"

#include "app/player/PlayerControls.h"
#include "app/views/NamedImages.h"
#include "app/views/PlayerView.h"

#include <QAction>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QToolBar>
#include <QWidgetAction>

namespace {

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

TracksToolbar::TracksToolbar(QToolBar* bar, MusicPlayer* player, QObject* parent) : QObject(parent), bar_(bar)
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
    playerControls_ = new PlayerControls(player, playerView_);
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
}

QStringList TracksToolbar::identifiers() const
{
    QStringList out;
    for (QAction* a : bar_->actions())
        out << a->objectName();
    return out;
}

bool TracksToolbar::showsTransferItems() const
{
    return bar_->actions().contains(tbiTransferAll_);
}

void TracksToolbar::showTransferItems()
{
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
}

void TracksToolbar::showFileItems(bool writable)
{
    collapse();
    insertItem(tbiNewFolder_, 0);
    insertItem(tbiDownload_, 1);
    insertItem(tbiUpload_, 2);
    insertItem(tbiDelete_, 3);
    insertItem(flexibleSpace(), 4);
    tbiDownload_->setEnabled(false);
    tbiDelete_->setEnabled(false);
    tbiNewFolder_->setEnabled(writable);
    tbiUpload_->setEnabled(writable);
}

void TracksToolbar::showNoItems()
{
    collapse();
    insertItem(flexibleSpace(), 0);
}

void TracksToolbar::collapse()
{
    while (bar_->actions().size() > 1)
        bar_->removeAction(bar_->actions().first());
}

void TracksToolbar::insertItem(QAction* item, int index)
{
    const QList<QAction*> items = bar_->actions();
    QAction* before = index >= 0 && index < items.size() ? items[index] : nullptr;
    bar_->insertAction(before, item);
}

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
