#pragma once

#include "app/player/PlayerControls.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <vector>

class MusicPlayer;
class PlayerView;
class QAction;
class QLineEdit;
class QToolBar;
class QWidgetAction;

// The items of the main window's toolbar that the tracks page puts up, and the sets it shows:
// the transfer commands with the player and the search field for a playlist, the file commands
// for the device's file areas, and nothing but a flexible space otherwise. The Sync item stays
// at the end of the bar in every set.
class TracksToolbar : public QObject {
    Q_OBJECT
public:
    // The items for the bar are made at once; the player's controls are the view of the player
    // item.
    TracksToolbar(QToolBar* bar, MusicPlayer* player, QObject* parent = nullptr);

    // Puts the Sync item on the bar, at its end for good.
    void attach();
    QToolBar* bar() const { return bar_; }

    // The sets. The transfer set is put up only when it is not shown already, with the commands
    // that need a selection disabled; the file set disables the commands that need a chosen
    // file, and the commands that write when the area cannot be written.
    void showTransferItems();
    void showFileItems(bool writable);
    void showNoItems();
    bool showsTransferItems() const;

    // The identifiers of the bar's items, in order ("flexible" for a flexible space).
    QStringList identifiers() const;

    // How far the items have given way to fit the bar's width (0: not at all). As the bar
    // narrows, the player gives way first (PlayerControls::Fit), then the search field narrows
    // to its least width (in between), and last the items show their images without their
    // labels; the commands, the search field and the Sync item stay on the bar, never folded
    // into its overflow menu, down to the main window's minimum width.
    int fit() const { return fit_; }
    static constexpr int kIconsOnly = PlayerControls::kLeast + 2;

    QAction* tbiTransferAll() const { return tbiTransferAll_; }
    QAction* tbiCopyDevice() const { return tbiCopyDevice_; }
    QAction* tbiSendiTunes() const { return tbiSendiTunes_; }
    QAction* tbiNewFolder() const { return tbiNewFolder_; }
    QAction* tbiDownload() const { return tbiDownload_; }
    QAction* tbiUpload() const { return tbiUpload_; }
    QAction* tbiDelete() const { return tbiDelete_; }
    QAction* tbiSync() const { return tbiSync_; }
    QWidgetAction* playerItem() const { return playerItem_; }
    QLineEdit* searchField() const { return searchField_; }
    // The commands of the table's context menu that have no toolbar item.
    QAction* actCopyAddToiTunes() const { return actCopyAddToiTunes_; }
    QAction* actTransferAllTracks() const { return actTransferAllTracks_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Gives way as far as the bar's width asks, and no further.
    void fitToWidth();
    void applyFit(int fit);
    int widthWanted() const;

    QAction* makeItem(const QString& identifier, const QString& label, const QString& image, const QString& tip);
    // Removes every item but the last (permanent) one.
    void collapse();
    void insertItem(QAction* item, int index);
    QAction* flexibleSpace();

    QToolBar* bar_;
    QAction *tbiTransferAll_ = nullptr, *tbiCopyDevice_ = nullptr, *tbiSendiTunes_ = nullptr;
    QAction *tbiNewFolder_ = nullptr, *tbiDownload_ = nullptr, *tbiUpload_ = nullptr, *tbiDelete_ = nullptr;
    QAction* tbiSync_ = nullptr;
    PlayerView* playerView_ = nullptr;
    PlayerControls* playerControls_ = nullptr;
    QWidgetAction* playerItem_ = nullptr;
    QLineEdit* searchField_ = nullptr;
    QWidgetAction* searchItem_ = nullptr;
    std::vector<QAction*> spaces_;   // flexible spaces, reused
    QAction *actCopyAddToiTunes_ = nullptr, *actTransferAllTracks_ = nullptr;
    int fit_ = -1;
    bool fitting_ = false;
};
